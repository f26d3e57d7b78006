/*
 * Checks crc32_ieee against the standard CRC-32 check value for the digits 1 to 9.
 */
#include <gtest/gtest.h>
#include "runtime/m68k.h"
TEST(Crc32, KnownVector) { EXPECT_EQ(crc32_ieee("123456789", 9), 0xCBF43926u); }
