#include <gtest/gtest.h>

#include "runtime/m68k.h"

TEST(Crc32, KnownVectors) {
  EXPECT_EQ(crc32_ieee("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee("", 0), 0u);
  // Continuing a running value equals one pass over the whole input.
  EXPECT_EQ(crc32_ieee("6789", 4, crc32_ieee("12345", 5)), 0xCBF43926u);
}
