// One layer image of a layered frame, as the presentation enhancements hand
// it to the presenters.
#pragma once

#include <cstdint>

#if __has_include("enhance/video_enhance.h")
#include "enhance/video_enhance.h"
#else
struct LayerDraw {
  const uint32_t* image;  // ARGB pixels
  int32_t width;
  int32_t height;
  int32_t stride;  // in pixels
  int32_t layer;   // texture number 0..21
  uint64_t key;    // identifies the image content
  float x;         // top-left corner in picture coordinates
  float y;
  int32_t clip[4];  // x, y, width, height; all 0 when not clipped
};
#endif
