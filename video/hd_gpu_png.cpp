/*
 * Builds a complete PNG in memory, then hands it to the file helpers in one piece. The pixels are
 * first flattened into filtered rows, then wrapped in a zlib stream, and that stream becomes the
 * single IDAT chunk. Byte order differs by layer: chunk fields and the Adler-32 go through put32,
 * high byte first, while the block lengths inside the stream are low byte first.
 */
#include "video/hd_gpu_png.h"

#include <algorithm>
#include <cstdio>

#include "host/file_checks.h"
#include "runtime/m68k.h"

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// The CRC covers the type and the data but not the length, so start is taken after the length is
// written.
void chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  put32(out, uint32_t(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32_ieee(out.data() + start, out.size() - start));
}

uint32_t adler32(const std::vector<uint8_t>& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    // Reducing at each byte keeps both sums below 65,521, so b fits the upper half of the result.
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

}  // namespace

std::vector<uint8_t> png_encode_rgb(const uint32_t* argb, uint32_t width, uint32_t height) {
  // Scan lines: filter byte 0, then R, G, B.
  std::vector<uint8_t> raw;
  raw.reserve(size_t(height) * (1 + width * 3));
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t p = argb[size_t(y) * width + x];
      raw.push_back(uint8_t(p >> 16));
      raw.push_back(uint8_t(p >> 8));
      raw.push_back(uint8_t(p));
    }
  }
  // zlib stream of stored blocks of at most 65,535 bytes.
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t pos = 0;
  // 70,000 raw bytes give blocks of 65,535 and 4,465, the second marked last. The body runs once
  // even for empty input, because the stream needs a final block.
  do {
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    // Length, then its complement: 4,465 is 0x1171, written 71 11 8E EE.
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
    pos += n;
  } while (pos < raw.size());
  put32(z, adler32(raw));

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

bool png_write_rgb(const std::string& path, const uint32_t* argb, uint32_t width, uint32_t height,
                   std::string* reason) {
  static const uint8_t magic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const FileKind kind = {0, magic, sizeof(magic), "a PNG picture", nullptr};
  std::vector<uint8_t> png = png_encode_rgb(argb, width, height);
  char why[kFileReasonBytes];
  const int fd = open_output_file(path.c_str(), nullptr, kind, why, sizeof(why));
  const bool ok = fd >= 0 && write_and_close(fd, png.data(), png.size(), why, sizeof(why));
  if (!ok && reason) *reason = why;
  return ok;
}
