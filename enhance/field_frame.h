// The field frame builder: an accepted frame (256 or 320 x 224, full-screen
// scroll, no interlace or shadow/highlight) taken apart into layer images
// with plane steps and camera values, used only when the layers give back
// the captured picture exactly.
//
// Phases of build_field_frame, in order: acceptance; scroll values, steps
// and cut; row capture; true motion of scroll jumps; second capture at the
// previous scroll; frame palette; layer drawing; camera smoothing; zero-diff
// check; acceptance record and previous-camera check; sprite glide; plane
// history; dither blending and plane B softening; bookkeeping.
//
// Plane steps are whole pixels: x positive when the view moves right (the
// horizontal scroll value decreased), y positive when it moves down; the
// current plane picture at (x, y) shows what the previous one showed at
// (x + dx, y + dy).
#pragma once

#include <cstdint>
#include <cstdio>

#include "enhance/frame_capture.h"
#include "host/file_checks.h"
#include "video/render.h"

// Rows of one frame captured by layer (rows 0..223, columns below the width).
struct CapturedPlanes {
  // Plane bytes: bits 0-3 colour, 4-5 palette line, bit 6 opaque, bit 7 priority.
  uint8_t plane_a[240][320];  // plane A, or the window where it covers plane A
  uint8_t plane_b[240][320];
  uint8_t sprite_colour[240][320];
  uint8_t sprite_present[240][320];
  uint8_t sprite_priority[240][320];
  uint8_t backdrop[240];
  uint8_t visible_layer[240][320];  // 0 plane B or backdrop, 1 plane A, 2 a sprite
};

// The layer a pixel shows (0 plane B or backdrop, 1 plane A, 2 a sprite)
// from its plane A and plane B bytes and its sprite pixel.
inline uint8_t visible_layer_of(uint8_t a, uint8_t b, uint8_t sprite, uint8_t sprite_priority) {
  const bool a_front = (a & 0xC0) == 0xC0;
  const bool b_front = (b & 0xC0) == 0xC0;
  if (sprite) return sprite_priority ? 2 : a_front ? 1 : b_front ? 0 : 2;
  return a_front ? 1 : b_front ? 0 : (a & 0x40) ? 1 : 0;
}

// A captured row that the builder and the softening take apart: the
// picture's width, no margin, display on, no shadow/highlight or overlays.
inline bool plain_row(const RasterRow& row, int width) {
  return int(row.width) == width && int(row.active_width) == width && row.margin == 0 &&
         row.display && !row.shadow_highlight && !row.shade_overlay && !row.pattern_overlay;
}

// What the next build needs of the last accepted frame.
struct PreviousField {
  int32_t line_count;
  int32_t width;
  int32_t plane_b_vscroll;
  int32_t plane_b_hscroll;
  int32_t valid;  // its layered build was completed
  uint32_t real_picture[240][320];
  int32_t plane_a_vscroll;
  int32_t plane_a_hscroll;
  uint8_t plane_a[240][320];
  uint8_t plane_b[240][320];
  uint8_t visible_layer[240][320];
};

// Each plane's camera position in pixels since the last cut.
struct CameraPosition {
  int32_t plane_b_x, plane_b_y, plane_a_x, plane_a_y;
};

struct PlaneHistorySlot {
  int32_t used;
  int32_t plane_b_x, plane_b_y, plane_a_x, plane_a_y;
  uint8_t plane_a[240][320];
  uint8_t plane_b[240][320];
};

// One axis of the steady camera.
struct CameraSmoother {
  double trail;  // how far the shown camera trails the true one, -12..12
  int32_t history[32];  // recent deltas, oldest first
  int32_t history_count;
  int32_t still_frames;
  int32_t gentle_step;  // 0 none, 1..9 the ramp position of the next move
  double trail_start;
  double trail_change;
  double follow;
  double follow_start;
  double follow_change;
};

extern CapturedPlanes captured_planes;
// 1 when the last build_field_frame captured all rows of its capture into
// captured_planes; 0 from the start of every build until then.
extern int32_t captured_planes_whole;
extern CapturedPlanes previous_scroll_planes;
extern PreviousField previous_field;
extern CameraPosition camera_position;
extern PlaneHistorySlot plane_history[10];
extern int32_t plane_history_index;  // slot written last, -1 when empty
extern uint32_t frame_palette[64];
extern Vdp rescroll_vdp;
extern CameraSmoother camera_smoothers[2];  // horizontal, vertical

// The zero-diff and previous-camera checks.
extern PixelBox zero_diff_box;        // (9999, 9999, -1, -1) when nothing differed
extern PixelBox previous_camera_box;  // (-1, -1, -1, -1) when the check did not run
extern uint64_t build_serial;
extern uint32_t zero_dump_count, prev_dump_count;
extern uint32_t composed_picture[240][320];
extern uint32_t zero_diff_picture[240][320];
extern uint32_t previous_camera_picture[240][320];
extern uint32_t previous_camera_diff[240][320];

// suffix: 256 chars, receives the tail of the self-check row.
void build_field_frame(FrameCapture& capture, char* suffix, uint64_t frame_number);

// One step of a camera axis with the frame's delta (steady camera).
void smooth_camera_axis(CameraSmoother& smoother, int delta);
void clear_camera_smoothers();

// Replaces (dx, dy) by the displacement the plane pictures really show when a
// jump above 3 pixels is explained far better by another one within -8..8.
void correct_scroll_jump(const uint8_t (*current)[320], const uint8_t (*previous)[320], int width,
                         int32_t* dx, int32_t* dy);

// Empties the plane history ring and zeroes the camera positions.
void empty_plane_history();

// Values of one build that the bookkeeping reports.
struct FieldBuild {
  uint64_t frame_number;
  char* suffix;
  int32_t width;
  int32_t layers_ok;
  int32_t cut;
  int32_t followed;
  PlaneStep plane_b_step;  // cam_dx, cam_dy
  PlaneStep plane_a_step;
  double build_ms;
  uint64_t zero_diff_px;
  uint64_t prev_cmp_px;
  uint64_t prev_bad_px;
  int32_t plane_b_hscroll, plane_b_vscroll, plane_a_hscroll, plane_a_vscroll;
};
void finish_field_frame(const FieldBuild& build);

// The sprite log (SARVO_SPRITE_LOG), opened at the first build; it stops at
// its first failed write. Closed by video_report.
extern OutputLog sprite_log;
extern int32_t sprite_log_tried;
