// The frame capture, the double-buffered layered frame sets and the frame
// end with its switch words.
//
// capture_scanline, the machine's line callback, copies every visible line
// with per-line hashes of the VDP state into the FrameCapture and keeps the
// VDP record as it stood at the end of the visible picture. video_frame_end
// consumes the capture once per frame and fills the LayeredFrameSet that the
// writers use (number set_index); video_flip hands it to the readers (number
// set_index ^ 1).
//
// All state here is process-wide and lock-free: the engine worker's submit
// and wait order every hand-over between the frame thread and the main thread.
#pragma once

#include <cstdint>

#include "enhance/video_enhance.h"
#include "runtime/fnv.h"
#include "video/vdp.h"

// ---- frame capture ----

struct FrameCapture {
  Vdp vdp;                       // at the end of the last visible line
  uint32_t lines[240][320];      // each visible line's first `width` pixels
  uint64_t regs_hash[240];       // registers (10, 15, 19..23 as 0) after the line
  uint64_t vsram_hash[240];
  uint64_t cram_hash[240];
  uint64_t hscroll_hash[240];    // the line's H-scroll table entry
  uint64_t sprite_table_hash[240];  // only while the self-check file is open
  uint64_t vram_hash[240];          // every 16th line, only with the self-check file
  uint64_t start_vram_hash;      // all of VRAM after line 0
  int32_t width;                 // picture width at line 0
  int32_t visible_lines;         // at the line that completed the capture
  int32_t lines_seen;            // last captured line + 1
  int32_t bad;                   // width outside 1..320 or changed within the frame
  int32_t complete;              // last visible line captured, not consumed yet
};

extern FrameCapture* frame_capture;  // null while no capture runs
extern int32_t layered_output_on;   // the presenter may get layers

void capture_scanline(void* user, Machine* machine, int line);

// The VRAM word at address a (wrapping at 64 KiB).
inline uint32_t vram_word(const Vdp& vdp, uint32_t a) {
  return uint32_t(vdp.vram[a & 0xFFFF]) << 8 | vdp.vram[(a + 1) & 0xFFFF];
}

// FNV-1a 64 with the published basis, as every hash of the capture uses it.
constexpr uint64_t kVideoHashBasis = kFnvBasis;
uint64_t video_hash(const uint8_t* bytes, uint32_t count, uint64_t h = kVideoHashBasis);
uint64_t hash_registers(const Vdp& vdp);
uint64_t hash_vsram(const Vdp& vdp);
uint64_t hash_cram(const Vdp& vdp);
// VRAM address of a line's H-scroll table entry (plane A's word, then B's).
uint32_t hscroll_entry_address(const Vdp& vdp, int line);
uint64_t hash_hscroll_entry(const Vdp& vdp, int line);
uint64_t hash_sprite_table(const Vdp& vdp);
// All 65,536 VRAM bytes; remembers the last bytes hashed so that VRAM that
// changed only near its end is hashed again from there on.
uint64_t hash_vram(const uint8_t* vram);

// ---- layered frame sets ----

struct PixelBox {
  int32_t x0, y0, x1, y1;
};
struct LayerRect {
  int32_t x, y, w, h;
};
struct PlaneStep {
  int32_t x, y;
};
// A camera value over the frame interval: at fraction t, base + t x change.
struct CameraValue {
  double base, change;
};

struct GlideLayer {
  uint32_t image[240][320];
  PixelBox box;  // painted pixels, x1 and y1 exclusive; empty (320, 240, 0, 0)
};

// Draw ids of the layer images.
enum : int32_t {
  DRAW_PLANE_B_LOW = 0,
  DRAW_PLANE_A_LOW = 1,
  DRAW_PLANE_B_HIGH = 2,
  DRAW_PLANE_A_HIGH = 3,
  DRAW_SPRITES_LOW = 4,
  DRAW_SPRITES_HIGH = 5,
  DRAW_WINDOW_LOW = 20,
  DRAW_WINDOW_HIGH = 21,
};

// Entries of layer_used.
enum : int32_t {
  USED_PLANE_B_LOW = 0,
  USED_PLANE_A_LOW = 1,
  USED_SPRITES_LOW = 2,
  USED_PLANE_B_HIGH = 3,
  USED_PLANE_A_HIGH = 4,
  USED_SPRITES_HIGH = 5,
  USED_WINDOW_LOW = 6,
  USED_WINDOW_HIGH = 7,
};

struct LayeredFrameSet {
  uint32_t plane_b_low[272][352];  // plane images: picture (x, y) at (x + 16, y + 16)
  uint32_t plane_b_high[272][352];
  uint32_t plane_a_low[272][352];
  uint32_t plane_a_high[272][352];
  uint32_t window_low[240][320];
  uint32_t window_high[240][320];
  uint32_t sprites_low[240][320];
  uint32_t sprites_high[240][320];
  GlideLayer glide_layers[8][2];  // slot, priority
  int32_t glide_slot_count;
  int32_t glide_slot_dx[8];
  int32_t glide_slot_dy[8];
  int32_t glide_slot_front[8];
  int32_t glide_slot_order[8];  // back to front
  int32_t glide_valid;
  int32_t glide_slot_still[8];
  int32_t layers_valid;
  PlaneStep plane_b_step;
  PlaneStep plane_a_step;
  int32_t view_width;
  int32_t view_height;
  LayerRect plane_b_rect;
  LayerRect plane_a_rect;
  int32_t layer_used[8];
  uint64_t serial;
  CameraValue camera_x;
  CameraValue camera_y;
  CameraValue follow_x;
  CameraValue follow_y;
  uint32_t picture[240][512];
  int32_t picture_width;
  int32_t picture_height;
  int32_t picture_valid;
};

extern LayeredFrameSet layered_frame_sets[2];
extern int32_t set_index;    // the writers' set; readers use set_index ^ 1
extern int32_t frame_built;  // the frame end ran with a capture since the last flip

inline LayeredFrameSet& writing_set() { return layered_frame_sets[set_index]; }
inline const LayeredFrameSet& finished_set() { return layered_frame_sets[set_index ^ 1]; }

// ---- switch words ----

// -1 undecided (decided on first use from the environment), then 0 or 1.
extern int32_t true_motion_switch;
extern int32_t party_follow_switch;
extern int32_t frame_shown;
extern int32_t steady_camera_switch;
extern int32_t soften_level;  // -1 undecided, then 0..3
extern int32_t shadow_blend_switch;
extern int32_t dither_blend_switch;
extern int32_t sprite_glide_switch;
extern int32_t field_layers_on;
extern int32_t fast_forward;
extern int32_t gentle_start;
extern int32_t vram_written_mid_frame;

extern Vdp work_vdp;  // scratch copy that the renderers work on

// Decides an undecided switch from its environment variable: 0 when the
// value begins with "0", else 1; then prints `format` with on_text or
// off_text (no line when format is null). A value that does not begin with
// "0" or "1" is reported.
void decide_switch(int32_t* word, const char* variable, const char* format, const char* on_text,
                   const char* off_text);
void decide_steady_camera();
void decide_party_follow();
void decide_sprite_glide();
void decide_soften_level();
