// PNG writer for pictures meant for a person to look at: 8-bit RGB, no
// compression (stored deflate blocks), so it needs no zlib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// PNG bytes of a width x height picture of 0xAARRGGBB pixels (alpha dropped).
std::vector<uint8_t> png_encode_rgb(const uint32_t* argb, uint32_t width, uint32_t height);

// Writes png_encode_rgb to path, only over an earlier PNG picture (see
// open_output_file in host/file_checks.h); true on success, false with the
// reason when refused or failed.
bool png_write_rgb(const std::string& path, const uint32_t* argb, uint32_t width, uint32_t height,
                   std::string* reason = nullptr);
