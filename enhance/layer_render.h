// Layer rendering of an accepted frame: the eight layer images of the set
// being written (plane B and plane A, each low and high, with a 16-pixel
// border; window and sprites, each low and high), drawn from the rows the
// builder captured with the frame palette. Border pixels come from the
// previous frame at the plane's previous position, the plane history ring or
// the second capture at the previous scroll; plane B falls back to the
// backdrop colour, plane A to transparent.
#pragma once

#include <cstdint>

#include "enhance/frame_capture.h"

void draw_field_layers(const FrameCapture& capture, const uint32_t palette[64], int previous_scroll_ok,
                       int moving, int plane_b_dx, int plane_b_dy, int plane_a_dx, int plane_a_dy);

// The window area of a capture's registers 17 and 18.
struct WindowArea {
  int32_t hpos, right, vpos, down;
  bool column(int x) const { return (x < hpos) != (right != 0); }
  bool row(int y) const { return (y < vpos) != (down != 0); }
  bool contains(int x, int y) const { return column(x) || row(y); }
};
WindowArea window_area(const Vdp& vdp);
