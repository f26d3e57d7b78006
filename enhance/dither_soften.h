// Dither and see-through checker blending of layer images, softening of the
// plane B layers, and the softened full picture of frames without layers.
//
// A run is at least four pixels alternating strictly between two colours
// (a, b, a, b, ...); it is replaced only where the row above or below also
// has a run: two visible colours become their average, a visible colour
// alternating with transparent pixels becomes that colour at alpha 0x80
// where the pattern is a true checkerboard.
#pragma once

#include <cstdint>

#include "enhance/frame_capture.h"

extern uint8_t dither_run_mask[272][352];
extern uint8_t opaque_mask[272][352];
extern uint32_t soften_scratch[256][352];
extern uint8_t soften_mask[240][320];

void mark_dither_runs(const uint32_t* row, int width, uint8_t* mask);
void blend_dither_picture(uint32_t* image, int width);
void blend_dither_layer(uint32_t* image, int width, int obey_shadow_switch);
// Detection and blend pass over a rectangle of rows of `stride` pixels.
void blend_dither_region(uint32_t* origin, int stride, int rows, int width, bool zero_admitted);

void blend_field_dither(LayeredFrameSet& set, int width);
void soften_plane_b_layers(LayeredFrameSet& set, int width);
void soften_picture(const FrameCapture& capture);
// soften_picture right after build_field_frame with the same capture: the
// rows the builder captured are used instead of capturing them again.
void soften_built_picture(const FrameCapture& capture);

// Neighbour and centre weights of soften levels 1..3.
struct SoftenWeights {
  uint32_t neighbour, centre;
};
SoftenWeights soften_weights(int level);
