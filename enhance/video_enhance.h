// Presentation enhancements as the host sees them: the per-frame capture
// hooks, the layered field frames and the enhancement switches.
//
// This build has no enhancements: the capture never starts, no layered frame
// or blend list is ever offered, and the switches are only remembered.
#pragma once

#include <cstdint>

struct Machine;

// One layer of a blended high-refresh picture, back to front.
struct LayerDraw {
  const uint32_t* image;  // ARGB pixels
  int32_t width;
  int32_t height;
  int32_t stride;  // in pixels
  int32_t layer;   // texture number 0..21
  uint64_t key;    // identifies the image content
  float x;
  float y;
  int32_t clip[4];  // x, y, width, height; all 0 when not clipped
};

// 1 when the capture is ready (or not needed), 0 on failure.
int video_capture_start(Machine* machine, int windowed);
void video_frame_end(Machine* machine);
void video_flip();
// The reader slot's full picture (rows of 512 pixels) for this size, or null.
const uint32_t* enhanced_picture(uint32_t width, uint32_t height);
int build_blend_draw_list(LayerDraw* records, int capacity, int width, int height, float weight);
void set_video_enhancement_flags(int field_layers, int dither_blend, int sprite_glide);
void set_video_fast_forward(int flag);
void set_frame_shown(int flag);
void set_soften_level(int level);
void set_steady_camera(int on);
void set_gentle_start(int on);
void video_report();

// The remembered switches (for the settings code and tests).
struct VideoEnhancementSwitches {
  int field_layers;
  int dither_blend;
  int sprite_glide;
  int fast_forward;
  int frame_shown;
  int soften_level;
  int steady_camera;
  int gentle_start;
};
const VideoEnhancementSwitches& video_enhancement_switches();
