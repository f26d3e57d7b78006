#include <gtest/gtest.h>

#include <vector>

#include "runtime/m68k.h"

TEST(Crc32, KnownVectors) {
  EXPECT_EQ(crc32_ieee("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee("", 0), 0u);
  // Continuing a running value equals one pass over the whole input.
  EXPECT_EQ(crc32_ieee("6789", 4, crc32_ieee("12345", 5)), 0xCBF43926u);
}

// The eight-bytes-at-a-time loop agrees with the bit-by-bit definition at
// every length and start, however the input splits into eight-byte blocks.
TEST(Crc32, LongInputsMatchTheBitwiseDefinition) {
  std::vector<uint8_t> bytes(300);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  for (size_t start : {0u, 1u, 3u, 7u})
    for (size_t n : {8u, 15u, 16u, 17u, 64u, 255u, 293u}) {
      EXPECT_EQ(crc32_ieee(bytes.data() + start, n), bitwise(bytes.data() + start, n)) << start << " " << n;
      EXPECT_EQ(crc32_ieee(bytes.data() + start + 5, n - 5, crc32_ieee(bytes.data() + start, 5)),
                bitwise(bytes.data() + start, n));
    }
}
