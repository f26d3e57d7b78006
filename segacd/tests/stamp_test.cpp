#include <gtest/gtest.h>

#include <array>

#include "segacd/tests/cd_test_util.h"

namespace {

using cdtest::make_hardware;
using Cell = std::array<uint8_t, 32>;

// One 8x8 image cell at Word RAM 0x1000, drawn from stamp 1 (16x16) placed at the
// top-left of a 256x256 screen whose map is at 0x2000; trace table at 0x3000.
class StampTest : public ::testing::Test {
 protected:
  std::unique_ptr<CdHardware> hw = make_hardware();
  uint8_t* ram = hw->word_ram;

  void SetUp() override {
    hw->gate.memory_mode = 2;  // 2M, held by the sub CPU
    hw->gate.irq_mask = 0x02;
    // Source pixels of the stamp's top-left cell: top row 1..8, left column 9..15.
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) set_source(x, y, y == 0 ? x + 1 : (x == 0 ? y + 8 : 0));
    map(0, 0x0001);
    reg(0, 0x0000);
    reg(1, 0x0800);  // map at 0x2000
    reg(2, 0x0000);  // one cell high
    reg(3, 0x0400);  // image at 0x1000
    reg(4, 0x0000);
    reg(5, 8);
    reg(6, 8);
  }
  // Pixel (x, y) of stamp 1's first cell: cell 4 at byte 0x80.
  void set_source(uint32_t x, uint32_t y, uint32_t p) {
    uint8_t& b = ram[0x80 + y * 4 + (x >> 1)];
    b = (x & 1) ? uint8_t((b & 0xF0) | p) : uint8_t((b & 0x0F) | (p << 4));
  }
  void map(uint32_t index, uint16_t w) {
    ram[0x2000 + index * 2] = uint8_t(w >> 8);
    ram[0x2001 + index * 2] = uint8_t(w);
  }
  void reg(uint32_t i, uint16_t v) {
    ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0xFF8058 + 2 * i, v), CD_DONE);
  }
  uint16_t read_reg(uint32_t i) {
    uint16_t v = 0;
    EXPECT_EQ(cd_read16(hw.get(), CD_CPU_SUB, 0xFF8058 + 2 * i, &v), CD_DONE);
    return v;
  }
  // Trace entry for line n: start (x, y) in whole dots, steps in 1/2048 dots.
  void trace(uint32_t n, int32_t x, int32_t y, int16_t dx, int16_t dy) {
    uint8_t* e = ram + 0x3000 + n * 8;
    const uint16_t v[4] = {uint16_t(x << 3), uint16_t(y << 3), uint16_t(dx), uint16_t(dy)};
    for (int i = 0; i < 4; ++i) {
      e[i * 2] = uint8_t(v[i] >> 8);
      e[i * 2 + 1] = uint8_t(v[i]);
    }
  }
  // V counts down to 0 during an operation, so every start writes it again.
  void start(uint16_t lines = 8) {
    reg(6, lines);
    ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0xFF8066, 0x0C00), CD_DONE);
  }
  void run(uint32_t n) { cd_hardware_advance(hw.get(), n, nullptr); }
  Cell image() {
    Cell c;
    std::memcpy(c.data(), ram + 0x1000, 32);
    return c;
  }
};

TEST_F(StampTest, IdentityTrace) {
  for (uint32_t n = 0; n < 8; ++n) trace(n, 0, int32_t(n), 0x0800, 0);
  start();
  EXPECT_EQ(read_reg(0) & 0x8000, 0x8000);
  run(8 * 40 - 1);
  EXPECT_EQ(read_reg(0) & 0x8000, 0x8000);
  EXPECT_EQ(read_reg(6), 1);  // lines still to draw
  EXPECT_EQ(cd_irq_level(hw.get()), 0);
  run(1);
  EXPECT_EQ(read_reg(0), 0x0000);
  EXPECT_EQ(read_reg(6), 0);
  EXPECT_EQ(cd_irq_level(hw.get()), 1);
  const Cell expected = {0x12, 0x34, 0x56, 0x78, 0x90, 0, 0, 0, 0xA0, 0, 0, 0, 0xB0, 0, 0, 0,
                         0xC0, 0,    0,    0,    0xD0, 0, 0, 0, 0xE0, 0, 0, 0, 0xF0, 0, 0, 0};
  EXPECT_EQ(image(), expected);
  EXPECT_EQ(hw->stamp.dots, 64u);
}

TEST_F(StampTest, RotatedTrace) {
  // Walking down the source column for each line transposes the cell (a quarter turn and a mirror).
  for (uint32_t n = 0; n < 8; ++n) trace(n, int32_t(n), 0, 0, 0x0800);
  start();
  run(320);
  const Cell expected = {0x19, 0xAB, 0xCD, 0xEF, 0x20, 0, 0, 0, 0x30, 0, 0, 0, 0x40, 0, 0, 0,
                         0x50, 0,    0,    0,    0x60, 0, 0, 0, 0x70, 0, 0, 0, 0x80, 0, 0, 0};
  EXPECT_EQ(image(), expected);
}

TEST_F(StampTest, ScaledTrace) {
  // Half steps: each source dot twice; line n reads source row n / 2.
  for (uint32_t n = 0; n < 8; ++n) trace(n, 0, int32_t(n / 2), 0x0400, 0);
  start();
  run(320);
  const Cell expected = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0x99, 0, 0, 0, 0x99, 0, 0, 0,
                         0xAA, 0,    0,    0,    0xAA, 0,    0,    0,    0xBB, 0, 0, 0, 0xBB, 0, 0, 0};
  EXPECT_EQ(image(), expected);
}

TEST_F(StampTest, MapFlipsUndoMatchingTraces) {
  const Cell identity = {0x12, 0x34, 0x56, 0x78, 0x90, 0, 0, 0, 0xA0, 0, 0, 0, 0xB0, 0, 0, 0,
                         0xC0, 0,    0,    0,    0xD0, 0, 0, 0, 0xE0, 0, 0, 0, 0xF0, 0, 0, 0};
  // Horizontal flip: read the stamp right to left.
  map(0, 0x8001);
  for (uint32_t n = 0; n < 8; ++n) trace(n, 15, int32_t(n), -0x0800, 0);
  start();
  run(320);
  EXPECT_EQ(image(), identity);
  // Half turn: both axes reversed.
  std::memset(ram + 0x1000, 0, 32);
  map(0, 0x4001);
  for (uint32_t n = 0; n < 8; ++n) trace(n, 15, int32_t(15 - n), -0x0800, 0);
  start();
  run(320);
  EXPECT_EQ(image(), identity);
  // Quarter turn: (xs, ys) = (15 - Y, X).
  std::memset(ram + 0x1000, 0, 32);
  map(0, 0x2001);
  for (uint32_t n = 0; n < 8; ++n) trace(n, int32_t(n), 15, 0, -0x0800);
  start();
  run(320);
  EXPECT_EQ(image(), identity);
}

TEST_F(StampTest, OffScreenDotsAndRepeat) {
  map(16 * 16 - 1, 0x0001);  // also at the bottom-right stamp of the screen
  for (uint32_t n = 0; n < 8; ++n) trace(n, 256, int32_t(n), 0x0800, 0);  // one screen to the right
  std::memset(ram + 0x1000, 0x55, 32);
  start();
  run(320);
  EXPECT_EQ(image(), Cell{});  // outside without RPT: written as 0
  reg(0, 0x0001);  // RPT: the screen wraps
  for (uint32_t n = 0; n < 8; ++n) trace(n, 256 + 240, int32_t(240 + n), 0x0800, 0);
  start();
  run(320);
  EXPECT_EQ(image()[0], 0x12);
  EXPECT_EQ(image()[4], 0x90);
}

TEST_F(StampTest, PriorityModes) {
  for (uint32_t n = 0; n < 8; ++n) trace(n, 0, int32_t(n), 0x0800, 0);
  std::memset(ram + 0x1000, 0x0F, 32);  // odd pixels set, even pixels clear
  hw->gate.memory_mode = 2 | (1 << 3);  // only over zero pixels
  start();
  run(320);
  EXPECT_EQ(image()[0], 0x1F);
  EXPECT_EQ(image()[1], 0x3F);
  EXPECT_EQ(image()[5], 0x0F);
  std::memset(ram + 0x1000, 0x66, 32);
  hw->gate.memory_mode = 2 | (2 << 3);  // only non-zero source pixels
  start();
  run(320);
  EXPECT_EQ(image()[0], 0x12);
  EXPECT_EQ(image()[4], 0x96);
  EXPECT_EQ(image()[5], 0x66);
}

TEST_F(StampTest, TimeRunsOnlyWhileSubHolds2M) {
  for (uint32_t n = 0; n < 8; ++n) trace(n, 0, int32_t(n), 0x0800, 0);
  start();
  run(100);
  hw->gate.memory_mode = 1;  // main holds Word RAM: the unit waits
  run(100000);
  EXPECT_EQ(hw->stamp.busy, 1);
  EXPECT_EQ(hw->stamp.lines_done, 2u);
  hw->gate.memory_mode = 2;
  run(219);
  EXPECT_EQ(hw->stamp.busy, 1);
  run(1);
  EXPECT_EQ(hw->stamp.busy, 0);
}

TEST_F(StampTest, Timing) {
  // 256 dots by 16 lines take 16 x 1,280 Subclocks.
  reg(5, 256);
  reg(2, 1);
  start(16);
  run(16 * 1280 - 1);
  EXPECT_EQ(hw->stamp.busy, 1);
  run(1);
  EXPECT_EQ(hw->stamp.busy, 0);
  // H = 0: a Subclock per line and nothing drawn; V = 0 ends at once.
  std::memset(ram + 0x1000, 0x77, 32);
  reg(5, 0);
  start(3);
  run(2);
  EXPECT_EQ(hw->stamp.busy, 1);
  run(1);
  EXPECT_EQ(hw->stamp.busy, 0);
  EXPECT_EQ(ram[0x1000], 0x77);
  hw->gate.irq_pending = 0;
  start(0);
  run(1);
  EXPECT_EQ(hw->stamp.busy, 0);
  EXPECT_EQ(cd_irq_level(hw.get()), 1);
}

TEST_F(StampTest, RegisterMasksAndTraceByteWrites) {
  const uint16_t masks[7] = {0x0007, 0xFFE0, 0x001F, 0xFFF8, 0x003F, 0x01FF, 0x00FF};
  for (uint32_t i = 0; i < 7; ++i) {
    reg(i, 0xFFFF);
    EXPECT_EQ(read_reg(i), masks[i]) << i;
  }
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF8066, 0x0C), CD_DONE);
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF8067, 0x00), CD_DONE);
  EXPECT_EQ(hw->stamp.busy, 0);
  EXPECT_EQ(hw->stamp.registers[7], 0);
  EXPECT_EQ(read_reg(7), 0);
}

}  // namespace
