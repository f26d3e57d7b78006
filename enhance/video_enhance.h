// Presentation enhancements as the host sees them: the capture that starts at
// start-up, the end of every emulated frame, the double-buffered results
// (full picture and layered field frame), the draw list of the high-refresh
// presenter, the switches the settings set, the cache reset after a loaded
// state and the exit report.
//
// Threads: video_frame_end runs on the thread that ran the frame (the engine
// worker in a frame job, or the main thread); everything else runs on the
// main thread between frame jobs.
#pragma once

#include <cstdint>

struct Machine;

// One layer image to draw, back to front.
struct LayerDraw {
  const uint32_t* image;  // first pixel to draw, ARGB (0 = transparent)
  int32_t width;          // pixels to draw
  int32_t height;
  int32_t stride;    // pixels per image row
  int32_t layer_id;  // draw id 0..21, the presenter's texture slot
  uint64_t key;      // serial x 32 + layer_id: a new key means a new image
  float x;           // top-left position in picture pixels
  float y;
  int32_t clip[4];  // x, y, w, h; w or h not above 0: no clipping
};

// 1 ready (or nothing to do: headless without self-check), 0 failure.
int video_capture_start(Machine* machine, int windowed);
void video_frame_end(Machine* machine);
void video_flip();
// The readers' full picture (rows of 512 pixels) when it has this size, or null.
const uint32_t* enhanced_picture(int width, int height);
// Fills the draw records of the readers' layered frame at weight 0..1 (0 the
// previous game frame's placement, 1 the finished one's); 0 when none.
int build_blend_draw_list(LayerDraw* list, int capacity, int width, int height, double weight);

void set_video_enhancement_flags(int field_layers, int dither_blend, int sprite_glide);
void set_video_fast_forward(int on);
void set_frame_shown(int shown);
void set_soften_level(int level);
void set_steady_camera(int on);
void set_gentle_start(int on);
void reset_enhancement_caches();
void video_report();

// The soften level that SARVO_SOFTEN asks for, by the one rule every reader
// of the variable uses: -1 when it is unset or empty; otherwise its first byte
// as a signed 8-bit value, below "0" giving 0, "0".."3" that digit and above
// "3" giving 3. A value other than a single digit 0..3 is reported (once for
// each such value).
int soften_env_level();
