/*
 * Decodes an LZ stream into a byte vector. Stream holds the read position and the current flag
 * word, and unpack_program takes flags from it to choose between a literal, a short copy, a long
 * copy and the end command. Flag words and data bytes share one position, so flags and bytes must
 * be read in exactly the stream's order. Each read is checked against the data's size, and each
 * failure leaves through one helper that records the offset and the output size.
 */
#include "images/media/unpack.h"

#include <cstdio>

namespace media {

namespace {

class Stream {
 public:
  Stream(const uint8_t* data, size_t size, size_t at) : data_(data), size_(size), at_(at) {}

  bool byte(uint8_t* out) {
    if (at_ >= size_) return false;
    *out = data_[at_++];
    return true;
  }
  // The next flag; a new flag word is read as soon as the sixteenth flag of
  // the current one has been taken.
  bool flag(int* out) {
    *out = word_ & 1;
    // The reload comes before any data byte that follows the sixteenth flag, so the next flag word
    // lies ahead of that byte in the stream. Delaying it would take data for flags.
    word_ >>= 1;
    if (--left_ == 0) return reload();
    return true;
  }
  bool reload() {
    uint8_t lo = 0, hi = 0;
    if (!byte(&lo) || !byte(&hi)) return false;
    word_ = uint16_t(lo | (hi << 8));
    left_ = 16;
    return true;
  }
  size_t at() const { return at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_;
  uint16_t word_ = 0;
  int left_ = 0;
};

}  // namespace

bool unpack_program(const uint8_t* data, size_t size, size_t start, size_t max_output, UnpackResult* out,
                    std::string* error) {
  // On failure bytes keeps what was unpacked so far and end stays at start; end moves only after
  // the end command.
  out->bytes.clear();
  out->end = start;
  Stream s(data, size, start);
  char msg[160];
  auto fail = [&](const char* what) {
    std::snprintf(msg, sizeof msg, "%s at stream offset 0x%zX (output 0x%zX bytes)", what, s.at(), out->bytes.size());
    if (error) *error = msg;
    return false;
  };
  auto copy = [&](uint32_t count, uint32_t distance) {
    if (distance > out->bytes.size()) return fail("copy from before the output's start");
    if (out->bytes.size() + count > max_output) return fail("output larger than allowed");
    // Byte by byte, because a copy may overlap its own output: distance 1 and count 4 repeat the
    // last byte four times.
    for (uint32_t i = 0; i < count; ++i) out->bytes.push_back(out->bytes[out->bytes.size() - distance]);
    return true;
  };
  if (!s.reload()) return fail("stream ends");
  for (;;) {
    int f = 0;
    if (!s.flag(&f)) return fail("stream ends");
    if (f) {
      uint8_t b = 0;
      if (!s.byte(&b)) return fail("stream ends");
      if (out->bytes.size() >= max_output) return fail("output larger than allowed");
      out->bytes.push_back(b);
      continue;
    }
    if (!s.flag(&f)) return fail("stream ends");
    if (!f) {
      int x = 0, y = 0;
      uint8_t d = 0;
      if (!s.flag(&x) || !s.flag(&y) || !s.byte(&d)) return fail("stream ends");
      // Count is 2 to 5 and distance 1 to 256: x=1, y=0, d=0xFC copies 4 bytes from 4 back.
      if (!copy(uint32_t(2 * x + y + 2), 256u - d)) return false;
      continue;
    }
    uint8_t lo = 0, hi = 0;
    if (!s.byte(&lo) || !s.byte(&hi)) return fail("stream ends");
    // Thirteen bits of distance, 1 to 0x2000: lo=0xF0, hi=0xFB give 0x10000 - 0xFFF0 = 0x10, and
    // n=3 copies 5 bytes.
    const uint32_t distance = 0x10000u - (0xE000u | (uint32_t(hi & 0xF8) << 5) | lo);
    const uint32_t n = hi & 7u;
    if (n) {
      if (!copy(n + 2, distance)) return false;
      continue;
    }
    uint8_t c = 0;
    if (!s.byte(&c)) return fail("stream ends");
    // With n zero a third byte decides: 0 ends the stream, 1 writes nothing, and 2 to 255 copy 3
    // to 256 bytes.
    if (c == 0) break;
    if (c == 1) continue;
    if (!copy(uint32_t(c) + 1, distance)) return false;
  }
  out->end = s.at();
  return true;
}

}  // namespace media
