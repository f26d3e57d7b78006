/*
 * Checks the unpacker against hand-made streams, against data packed by the test helper, and
 * against damaged streams. Success is judged by both the output and the reported end position,
 * which shows how much input was consumed. Failures are judged by part of the error text.
 */
#include "images/media/unpack.h"

#include <gtest/gtest.h>

#include <random>

#include "images/media/tests/media_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Vector {
  const char* what;
  Bytes packed;
  Bytes unpacked;
};

TEST(Unpack, StatedStreams) {
  // Flags come from little-endian words, lowest bit first. 0xB3 gives 1 1 (two literals), 0 0 1 1
  // (short copy, 3 + 2 = 5 bytes), then 0 1 (long command), whose zero count byte ends the stream.
  // In the second case the low three bits of 0xFD are 5, so 5 + 2 = 7 bytes are copied.
  const Vector cases[] = {
      {"literals, a short copy of 5 from -2, the end",
       {0xB3, 0x00, 0x41, 0x42, 0xFE, 0x00, 0xF8, 0x00},
       {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41}},
      {"a long copy of 7 from -3",
       {0x57, 0x00, 0x61, 0x62, 0x63, 0xFD, 0xFD, 0x00, 0xF8, 0x00},
       {0x61, 0x62, 0x63, 0x61, 0x62, 0x63, 0x61, 0x62, 0x63, 0x61}},
      // Flags 1 then 0 1: a no-op (count byte 1) consumes three bytes; then 0 1 and the end.
      {"a no-op command", {0x15, 0x00, 0x7A, 0x00, 0xF8, 0x01, 0x00, 0xF8, 0x00}, {0x7A}},
      // Fifteen literals, then the sixteenth flag (1): the next flag word comes
      // before that literal's byte.
      {"the sixteenth flag reloads before its data",
       {0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x02, 0x00, 16, 0x00, 0xF8, 0x00},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      // A long copy with a count byte: 0 1, lo hi (hi & 7 = 0), c = 9: ten bytes from -1.
      {"a long copy with a count byte", {0x15, 0x00, 0x55, 0xFF, 0xF8, 0x09, 0x00, 0xF8, 0x00}, Bytes(11, 0x55)},
  };
  for (const Vector& v : cases) {
    // The stream may start anywhere in a larger buffer.
    Bytes buffer(v.packed.size() + 4, 0xEE);
    std::copy(v.packed.begin(), v.packed.end(), buffer.begin() + 3);
    media::UnpackResult out;
    std::string error;
    ASSERT_TRUE(media::unpack_program(buffer.data(), buffer.size(), 3, 1 << 16, &out, &error))
        << v.what << ": " << error;
    EXPECT_EQ(out.bytes, v.unpacked) << v.what;
    // The end is an index into the whole buffer, not a length. One 0xEE byte follows the stream,
    // so reading too far would show here.
    EXPECT_EQ(out.end, 3 + v.packed.size()) << v.what;
  }
}

TEST(Unpack, RoundTripsPackedData) {
  std::mt19937 rng(7);
  // Random bytes, runs, repeated phrases near and far: every command kind.
  Bytes data;
  while (data.size() < 40000) {
    const int kind = int(rng() % 4);
    if (kind == 0) {
      for (int i = 0; i < int(rng() % 40); ++i) data.push_back(uint8_t(rng()));
    } else if (kind == 1) {
      data.insert(data.end(), 2 + rng() % 300, uint8_t(rng()));
    } else if (data.size() > 16) {
      // The size check above keeps the modulus from being zero. Kind 2 stays within 250 bytes
      // back, kind 3 reaches up to 8000.
      const size_t back = 1 + rng() % std::min<size_t>(data.size() - 1, kind == 2 ? 250 : 8000);
      const size_t n = 2 + rng() % (kind == 2 ? 6 : 280);
      // The source moves along as data grows, so when back is smaller than n the copy repeats its
      // own output, as overlapping copies in the format do.
      for (size_t i = 0; i < n; ++i) data.push_back(data[data.size() - back]);
    }
  }
  for (int noops : {0, 5}) {
    const Bytes packed = media_test::pack_program(data, noops);
    media::UnpackResult out;
    std::string error;
    // The limit equals the output size exactly, so it must be inclusive.
    ASSERT_TRUE(media::unpack_program(packed.data(), packed.size(), 0, data.size(), &out, &error)) << error;
    EXPECT_EQ(out.bytes, data);
    EXPECT_EQ(out.end, packed.size());
  }
}

TEST(Unpack, BrokenStreamsFail) {
  struct Case {
    const char* what;
    Bytes packed;
    size_t limit;
    const char* message;
  };
  // The third case asks for a copy from -2 while the output is empty. The last is the first stated
  // stream, whose 7 bytes exceed the limit of 6.
  const Case cases[] = {
      {"no flag word", {0x01}, 100, "stream ends"},
      {"no end command", {0x03, 0x00, 0x41, 0x42}, 100, "stream ends"},
      {"a copy before the output", {0x00, 0x00, 0xFE}, 100, "copy from before"},
      {"output beyond the limit", {0xB3, 0x00, 0x41, 0x42, 0xFE, 0x00, 0xF8, 0x00}, 6, "larger than allowed"},
  };
  for (const Case& c : cases) {
    media::UnpackResult out;
    std::string error;
    EXPECT_FALSE(media::unpack_program(c.packed.data(), c.packed.size(), 0, c.limit, &out, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
