/*
 * Checks the gate array registers as the two CPUs see them: the main CPU through 0xA12000 and the
 * sub CPU through 0xFF8000. Most tests write a register from one side and read it back from one or
 * both, while some set fields of the hardware directly to reach a state quickly. Two value tables
 * drive the read-back and memory-mode tests, one test per row. Time stands still unless a test
 * calls cd_hardware_advance, so the stopwatch, reset, timer and fader checks can land on an exact
 * clock.
 */
#include <gtest/gtest.h>

#include "segacd/tests/cd_test_util.h"

namespace {

using cdtest::make_hardware;

// GoogleTest constructs a new fixture for each test and each table row, so every one starts with
// its own hardware and no register state carries over. The write helpers return the access result
// for the caller to check or drop. The read helpers check it themselves and return the value.
class GateArrayTest : public ::testing::Test {
 protected:
  std::unique_ptr<CdHardware> hw = make_hardware();

  int mw8(uint32_t off, uint8_t v) { return cd_write8(hw.get(), CD_CPU_MAIN, 0xA12000 + off, v); }
  int sw8(uint32_t off, uint8_t v) { return cd_write8(hw.get(), CD_CPU_SUB, 0xFF8000 + off, v); }
  int mw16(uint32_t off, uint16_t v) { return cd_write16(hw.get(), CD_CPU_MAIN, 0xA12000 + off, v); }
  int sw16(uint32_t off, uint16_t v) { return cd_write16(hw.get(), CD_CPU_SUB, 0xFF8000 + off, v); }
  uint8_t mr8(uint32_t off) {
    // The filler makes a read that stores nothing show up as 0xEE instead of an indeterminate
    // value.
    uint8_t v = 0xEE;
    EXPECT_EQ(cd_read8(hw.get(), CD_CPU_MAIN, 0xA12000 + off, &v), CD_DONE) << std::hex << off;
    return v;
  }
  uint8_t sr8(uint32_t off) {
    uint8_t v = 0xEE;
    EXPECT_EQ(cd_read8(hw.get(), CD_CPU_SUB, 0xFF8000 + off, &v), CD_DONE) << std::hex << off;
    return v;
  }
  uint16_t mr16(uint32_t off) {
    uint16_t v = 0xEEEE;
    EXPECT_EQ(cd_read16(hw.get(), CD_CPU_MAIN, 0xA12000 + off, &v), CD_DONE);
    return v;
  }
  uint16_t sr16(uint32_t off) {
    uint16_t v = 0xEEEE;
    EXPECT_EQ(cd_read16(hw.get(), CD_CPU_SUB, 0xFF8000 + off, &v), CD_DONE);
    return v;
  }
};

TEST_F(GateArrayTest, ResetValues) {
  EXPECT_EQ(mr8(0x03), 0x01);  // 2M, Word RAM with the main CPU
  EXPECT_EQ(sr8(0x03), 0x01);
  // The horizontal interrupt vector register is the one here that starts with all bits set.
  EXPECT_EQ(mr16(0x06), 0xFFFF);
  EXPECT_EQ(sr8(0x01), 0);  // peripheral reset still running
  for (uint32_t off : {0x00u, 0x01u, 0x02u, 0x0Eu, 0x0Fu, 0x10u, 0x1Fu, 0x20u, 0x2Fu})
    EXPECT_EQ(mr8(off), 0) << std::hex << off;
  for (uint32_t off : {0x00u, 0x02u, 0x31u, 0x33u, 0x4Du, 0x4Eu, 0x4Fu}) EXPECT_EQ(sr8(off), 0) << std::hex << off;
}

// Each register written by one side, read back on both sides.
struct ReadBackCase {
  const char* name;
  int writer;        // CD_CPU_MAIN or CD_CPU_SUB
  uint32_t offset;   // written byte
  uint8_t value;
  // The expected reads are int, not uint8_t, so that -1 cannot collide with a real byte such as
  // 0xFF.
  int main_reads;    // -1: not checked
  uint32_t main_offset;
  int sub_reads;
  uint32_t sub_offset;
};

// Joins the fixture's access helpers with GetParam(), which supplies one table row.
class GateArrayReadBack : public GateArrayTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(GateArrayReadBack, BothSides) {
  const ReadBackCase& c = GetParam();
  const int r = c.writer == CD_CPU_MAIN ? mw8(c.offset, c.value) : sw8(c.offset, c.value);
  // Ignored writes must report CD_DONE as well: the register is claimed even when the writing side
  // cannot change it.
  EXPECT_EQ(r, CD_DONE);
  if (c.main_reads >= 0) {
    EXPECT_EQ(mr8(c.main_offset), c.main_reads);
  }
  if (c.sub_reads >= 0) {
    EXPECT_EQ(sr8(c.sub_offset), c.sub_reads);
  }
}

// Writing 0xFF, or another value with surplus bits, shows which bits a register keeps: the
// interrupt mask reads back 0x7E, so bits 0 and 7 are dropped, and the CDC address turns 0xFB into
// 0x0B. In the prg_bank row the main side reads 0xC1, the two bank bits plus bit 0 left from
// reset, while the sub side sees only 0x01. Rows for ignored writes expect the reset value 0 on
// both sides. The name becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Registers, GateArrayReadBack,
    ::testing::Values(
        ReadBackCase{"main_flag", CD_CPU_MAIN, 0x0E, 0xA5, 0xA5, 0x0E, 0xA5, 0x0E},
        ReadBackCase{"main_flag_sub_write_ignored", CD_CPU_SUB, 0x0E, 0x5A, 0x00, 0x0E, 0x00, 0x0E},
        ReadBackCase{"sub_flag", CD_CPU_SUB, 0x0F, 0x81, 0x81, 0x0F, 0x81, 0x0F},
        ReadBackCase{"sub_flag_main_write_ignored", CD_CPU_MAIN, 0x0F, 0x42, 0x00, 0x0F, 0x00, 0x0F},
        ReadBackCase{"command_high", CD_CPU_MAIN, 0x10, 0x12, 0x12, 0x10, 0x12, 0x10},
        ReadBackCase{"command_low", CD_CPU_MAIN, 0x1F, 0x34, 0x34, 0x1F, 0x34, 0x1F},
        ReadBackCase{"command_sub_write_ignored", CD_CPU_SUB, 0x11, 0x77, 0x00, 0x11, 0x00, 0x11},
        ReadBackCase{"status_high", CD_CPU_SUB, 0x20, 0x56, 0x56, 0x20, 0x56, 0x20},
        ReadBackCase{"status_low", CD_CPU_SUB, 0x2F, 0x78, 0x78, 0x2F, 0x78, 0x2F},
        ReadBackCase{"status_main_write_ignored", CD_CPU_MAIN, 0x21, 0x99, 0x00, 0x21, 0x00, 0x21},
        ReadBackCase{"write_protect", CD_CPU_MAIN, 0x02, 0x2A, 0x2A, 0x02, 0x2A, 0x02},
        ReadBackCase{"write_protect_sub_ignored", CD_CPU_SUB, 0x02, 0x10, 0x00, 0x02, 0x00, 0x02},
        ReadBackCase{"main_control", CD_CPU_MAIN, 0x01, 0xFF, 0x03, 0x01, -1, 0},
        ReadBackCase{"prg_bank", CD_CPU_MAIN, 0x03, 0xC0, 0xC1, 0x03, 0x01, 0x03},
        ReadBackCase{"hint_vector_high", CD_CPU_MAIN, 0x06, 0xFD, 0xFD, 0x06, -1, 0},
        ReadBackCase{"led", CD_CPU_SUB, 0x00, 0xFF, -1, 0, 0x03, 0x00},
        ReadBackCase{"timer", CD_CPU_SUB, 0x31, 0x7F, -1, 0, 0x7F, 0x31},
        ReadBackCase{"timer_high_byte_reads_zero", CD_CPU_SUB, 0x30, 0x55, -1, 0, 0x00, 0x30},
        ReadBackCase{"irq_mask", CD_CPU_SUB, 0x33, 0xFF, -1, 0, 0x7E, 0x33},
        ReadBackCase{"font_colour", CD_CPU_SUB, 0x4D, 0x21, -1, 0, 0x21, 0x4D},
        ReadBackCase{"font_colour_high_ignored", CD_CPU_SUB, 0x4C, 0x21, -1, 0, 0x00, 0x4C},
        ReadBackCase{"font_bits_high", CD_CPU_SUB, 0x4E, 0x80, -1, 0, 0x80, 0x4E},
        ReadBackCase{"font_bits_low", CD_CPU_SUB, 0x4F, 0x01, -1, 0, 0x01, 0x4F},
        ReadBackCase{"cdc_destination", CD_CPU_SUB, 0x04, 0x03, 0x03, 0x04, 0x03, 0x04},
        ReadBackCase{"cdc_address", CD_CPU_SUB, 0x05, 0xFB, -1, 0, 0x0B, 0x05},
        ReadBackCase{"dma_address_reads_zero", CD_CPU_SUB, 0x0A, 0x12, -1, 0, 0x00, 0x0A},
        ReadBackCase{"stamp_size", CD_CPU_SUB, 0x59, 0xFF, -1, 0, 0x07, 0x59},
        ReadBackCase{"stamp_map_high", CD_CPU_SUB, 0x5A, 0xFF, -1, 0, 0xFF, 0x5A},
        ReadBackCase{"stamp_map_low_masked", CD_CPU_SUB, 0x5B, 0xFF, -1, 0, 0xE0, 0x5B},
        ReadBackCase{"stamp_h_dots", CD_CPU_SUB, 0x62, 0xFF, -1, 0, 0x01, 0x62},
        ReadBackCase{"stamp_trace_byte_ignored", CD_CPU_SUB, 0x66, 0xFF, -1, 0, 0x00, 0x66}),
    [](const ::testing::TestParamInfo<ReadBackCase>& i) { return std::string(i.param.name); });

// Offsets outside the handled registers have to return CD_UNMAPPED rather than CD_DONE, for reads
// and writes and for both access widths.
TEST_F(GateArrayTest, UnhandledOffsetsAreNotClaimed) {
  uint8_t v;
  EXPECT_EQ(cd_read8(hw.get(), CD_CPU_MAIN, 0xA1200A, &v), CD_UNMAPPED);
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_MAIN, 0xA1200B, 1), CD_UNMAPPED);
  EXPECT_EQ(cd_read8(hw.get(), CD_CPU_MAIN, 0xA12030, &v), CD_UNMAPPED);
  EXPECT_EQ(cd_read8(hw.get(), CD_CPU_SUB, 0xFF8068, &v), CD_UNMAPPED);
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF8100, 0), CD_UNMAPPED);
  uint16_t w;
  EXPECT_EQ(cd_read16(hw.get(), CD_CPU_SUB, 0xFF8068, &w), CD_UNMAPPED);
}

TEST_F(GateArrayTest, WordsAreTwoByteAccesses) {
  // The high byte belongs to the even address, so 0xBEEF puts 0xBE at 0x10 and 0xEF at 0x11.
  EXPECT_EQ(mw16(0x10, 0xBEEF), CD_DONE);
  EXPECT_EQ(sr16(0x10), 0xBEEF);
  EXPECT_EQ(sw16(0x2E, 0x1234), CD_DONE);
  EXPECT_EQ(mr16(0x2E), 0x1234);
  EXPECT_EQ(mw16(0x06, 0xFD0C), CD_DONE);
  EXPECT_EQ(mr16(0x06), 0xFD0C);
  // Word write of the timer carries the value in its low byte.
  EXPECT_EQ(sw16(0x30, 0x0005), CD_DONE);
  EXPECT_EQ(sr16(0x30), 0x0005);
  // Only the low byte reaches the font colour; the 0xFF meant for 0x4C is dropped, hence 0x0021.
  EXPECT_EQ(sw16(0x4C, 0xFF21), CD_DONE);
  EXPECT_EQ(sr16(0x4C), 0x0021);
}

TEST_F(GateArrayTest, HintVectorOverlaysFirmwareVector) {
  // The 68000 keeps its level 4 autovector as a long word at 0x70. The register replaces just the
  // low half at 0x72, for word and byte reads alike.
  mw16(0x06, 0x0356);
  uint8_t b;
  uint16_t w;
  ASSERT_EQ(cd_read16(hw.get(), CD_CPU_MAIN, 0x72, &w), CD_DONE);
  EXPECT_EQ(w, 0x0356);
  cd_read8(hw.get(), CD_CPU_MAIN, 0x72, &b);
  EXPECT_EQ(b, 0x03);
  cd_read8(hw.get(), CD_CPU_MAIN, 0x73, &b);
  EXPECT_EQ(b, 0x56);
  // The high half must still come from the firmware image, joined high byte first.
  cd_read16(hw.get(), CD_CPU_MAIN, 0x70, &w);
  EXPECT_EQ(w, (hw->firmware[0x70] << 8) | hw->firmware[0x71]);
}

TEST_F(GateArrayTest, SubResetCountFollowsSresFallingEdge) {
  const uint32_t start = hw->gate.sub_reset_count;
  // Bit 0 is already 0 after reset, so this write makes no falling edge and must not count.
  mw8(0x01, 0x00);
  EXPECT_EQ(hw->gate.sub_reset_count, start);
  mw8(0x01, 0x01);
  EXPECT_EQ(hw->gate.sub_reset_count, start);
  EXPECT_TRUE(cd_sub_released(hw.get()));
  // Bit 1 withholds the sub CPU even though bit 0 stays set; with no falling edge of bit 0, the
  // count is unchanged.
  mw8(0x01, 0x03);
  EXPECT_FALSE(cd_sub_released(hw.get()));
  mw8(0x01, 0x00);
  EXPECT_EQ(hw->gate.sub_reset_count, start + 1);
  // Repeating the 0 makes no new edge, so one reset is counted once.
  mw8(0x01, 0x00);
  EXPECT_EQ(hw->gate.sub_reset_count, start + 1);
}

TEST_F(GateArrayTest, LevelTwoRequestLatchesOnlyWhileEnabled) {
  mw8(0x00, 0x01);  // masked: lost
  EXPECT_EQ(mr8(0x00), 0x00);
  // Bit 2 of the mask enables level 2. The main CPU sees that enable as bit 7 of register 0x00 and
  // a pending request as bit 0, so 0x80 means enabled with nothing pending.
  sw8(0x33, 0x04);
  EXPECT_EQ(cd_irq_level(hw.get()), 0);  // unmasking later does not raise it
  EXPECT_EQ(mr8(0x00), 0x80);
  mw8(0x00, 0x01);
  mw8(0x00, 0x01);  // a second request leaves one pending
  EXPECT_EQ(mr8(0x00), 0x81);
  EXPECT_EQ(cd_irq_level(hw.get()), 2);
  // Acknowledging drops the pending bit but leaves the enable, so the read goes from 0x81 to 0x80.
  cd_irq_ack(hw.get(), 2);
  EXPECT_EQ(mr8(0x00), 0x80);
  EXPECT_EQ(cd_irq_level(hw.get()), 0);
  mw8(0x00, 0x00);  // bit 0 clear requests nothing
  EXPECT_EQ(mr8(0x00), 0x80);
}

// Memory-mode transitions: (start mode, writer, value) -> mode.
struct ModeCase {
  const char* name;
  uint8_t start;
  int writer;
  uint8_t value;
  uint8_t expected;
};

class MemoryModeTransition : public GateArrayTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(MemoryModeTransition, Applies) {
  const ModeCase& c = GetParam();
  // Setting the field directly makes each row independent of the writes that would normally lead
  // to its start mode.
  hw->gate.memory_mode = c.start;
  if (c.writer == CD_CPU_MAIN) mw8(0x03, c.value);
  else sw8(0x03, c.value);
  EXPECT_EQ(hw->gate.memory_mode, c.expected);
  // The main side is compared on the low three bits only, since bits 6 and 7 of the same byte hold
  // the PRG bank. The sub side must show all five mode bits.
  EXPECT_EQ(mr8(0x03) & 7, c.expected & 7);
  EXPECT_EQ(sr8(0x03), c.expected & 0x1F);
}

// In these values bit 0 is RET, bit 1 DMNA, bit 2 selects 1M mode and bits 3 and 4 are the
// priority. For example, from 0x19 the main CPU writes DMNA: RET clears, DMNA sets and the
// priority 0x18 stays, giving 0x1A. When the sub CPU writes 0x0F from 0x02, mode, RET and priority
// come from the value but DMNA clears, giving 0x0D.
INSTANTIATE_TEST_SUITE_P(
    Modes, MemoryModeTransition,
    ::testing::Values(
        ModeCase{"main_dmna_gives_word_ram_to_sub", 0x01, CD_CPU_MAIN, 0x02, 0x02},
        ModeCase{"main_dmna_keeps_priority", 0x19, CD_CPU_MAIN, 0x02, 0x1A},
        ModeCase{"main_without_dmna_in_2m_changes_nothing", 0x01, CD_CPU_MAIN, 0x01, 0x01},
        ModeCase{"sub_ret_returns_word_ram", 0x02, CD_CPU_SUB, 0x01, 0x01},
        ModeCase{"sub_ret0_in_2m_keeps_bits", 0x02, CD_CPU_SUB, 0x00, 0x02},
        ModeCase{"sub_ret0_in_2m_keeps_main_ownership", 0x01, CD_CPU_SUB, 0x00, 0x01},
        ModeCase{"sub_priority_bits_from_value", 0x01, CD_CPU_SUB, 0x11, 0x11},
        ModeCase{"sub_enters_1m", 0x01, CD_CPU_SUB, 0x04, 0x04},
        ModeCase{"sub_enters_1m_with_ret", 0x02, CD_CPU_SUB, 0x0F, 0x0D},
        ModeCase{"sub_leaves_1m_ret0_to_sub", 0x05, CD_CPU_SUB, 0x00, 0x02},
        ModeCase{"sub_leaves_1m_ret1_to_main", 0x04, CD_CPU_SUB, 0x01, 0x01},
        ModeCase{"main_1m_dmna0_sets_dmna", 0x04, CD_CPU_MAIN, 0x00, 0x06},
        ModeCase{"main_1m_dmna1_changes_nothing", 0x05, CD_CPU_MAIN, 0x02, 0x05}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST_F(GateArrayTest, PrgBankComesFromMainModeWrite) {
  // The bank is the top two bits: 0x80 >> 6 is 2. Bit 1 is clear, so the memory mode keeps its
  // reset value 1 and the byte reads 0x81.
  mw8(0x03, 0x80);
  EXPECT_EQ(hw->gate.prg_bank, 2);
  EXPECT_EQ(mr8(0x03), 0x81);
}

TEST_F(GateArrayTest, StopwatchCountsAndClearsOnWordWrite) {
  // One count takes 384 clocks; the 5 extra clocks must not round it up to 11.
  cd_hardware_advance(hw.get(), 384 * 10 + 5, nullptr);
  EXPECT_EQ(sr16(0x0C), 10);
  EXPECT_EQ(mr16(0x0C), 10);
  sw8(0x0D, 0);  // byte writes are ignored
  EXPECT_EQ(sr16(0x0C), 10);
  mw16(0x0C, 0);
  EXPECT_EQ(sr16(0x0C), 0);
  // 4,097 counts pass the 12-bit limit of 4,096 once and leave 1.
  cd_hardware_advance(hw.get(), 384 * 4097, nullptr);
  EXPECT_EQ(sr16(0x0C), 1);  // 12 bits
  // The word written is not loaded: any value clears the counter.
  sw16(0x0C, 0x1234);
  EXPECT_EQ(mr16(0x0C), 0);
}

TEST_F(GateArrayTest, PeripheralResetBit) {
  // Stops one clock short, so the next single clock proves the exact end of the reset that runs
  // from power-on.
  cd_hardware_advance(hw.get(), kPeripheralResetClocks - 1, nullptr);
  EXPECT_EQ(sr8(0x01), 0);
  cd_hardware_advance(hw.get(), 1, nullptr);
  EXPECT_EQ(sr8(0x01), 1);
  hw->pcm.sounding = 1;
  sw8(0x01, 0x01);  // bit 0 set: nothing
  EXPECT_EQ(sr8(0x01), 1);
  EXPECT_EQ(hw->pcm.sounding, 1);
  // These nonzero values would reveal a reset that reached too far, while the sounding flag set
  // above must be cleared by it.
  hw->gate.statuses[0] = 0x1234;
  hw->sector_fault = 1;
  sw8(0x01, 0x00);
  EXPECT_EQ(sr8(0x01), 0);
  EXPECT_EQ(hw->pcm.sounding, 0);
  EXPECT_EQ(hw->gate.statuses[0], 0x1234);  // gate array left alone
  EXPECT_EQ(hw->sector_fault, 1);           // and so is the sector fault
  // A reset started by software takes the full period again before bit 0 reads 1.
  cd_hardware_advance(hw.get(), kPeripheralResetClocks, nullptr);
  EXPECT_EQ(sr8(0x01), 1);
}

// Each of the 16 font bits, highest first, becomes one 4-bit pixel: a set bit takes the high
// nibble of the colour, a clear bit the low one. With bits 0xA5C3 and colour 0x90, the nibble A
// (1010) gives 0x9090 and 5 (0101) gives 0x0909.
TEST_F(GateArrayTest, FontExpanderTruthTable) {
  struct Case {
    uint16_t bits;
    uint8_t colour;
    uint16_t words[4];
  };
  const Case cases[] = {
      {0x8001, 0x21, {0x2111, 0x1111, 0x1111, 0x1112}},
      {0x0000, 0xF3, {0x3333, 0x3333, 0x3333, 0x3333}},
      {0xFFFF, 0xF3, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {0xA5C3, 0x90, {0x9090, 0x0909, 0x9900, 0x0099}},
  };
  for (const Case& c : cases) {
    sw8(0x4D, c.colour);
    sw16(0x4E, c.bits);
    EXPECT_EQ(sr16(0x4E), c.bits);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(sr16(0x50 + 2 * k), c.words[k]) << std::hex << c.bits << " " << k;
    sw16(0x50, 0x1234);  // read only
    EXPECT_EQ(sr16(0x50), c.words[0]);
  }
}

TEST_F(GateArrayTest, TimerRaisesLevelThreeOncePerExpiryAndKeepsPhase) {
  sw8(0x33, 0x08);
  // Moves time off a multiple of 384 first, so a timer tied to a global 384-clock grid instead of
  // the write would expire at the wrong clock.
  cd_hardware_advance(hw.get(), 1000, nullptr);
  sw8(0x31, 9);  // period (9 + 1) * 384 = 3840, counted from this write
  cd_hardware_advance(hw.get(), 3839, nullptr);
  EXPECT_EQ(cd_irq_level(hw.get()), 0);
  cd_hardware_advance(hw.get(), 1, nullptr);
  EXPECT_EQ(cd_irq_level(hw.get()), 3);
  cd_irq_ack(hw.get(), 3);
  cd_hardware_advance(hw.get(), 3840 * 3 + 100, nullptr);  // several periods: one expiry
  EXPECT_EQ(cd_irq_level(hw.get()), 3);
  cd_irq_ack(hw.get(), 3);
  // The previous step ended 100 clocks into a period, so 3,740 remain; this covers 3,739 and the
  // next step the last one.
  cd_hardware_advance(hw.get(), 3840 - 101, nullptr);
  EXPECT_EQ(cd_irq_level(hw.get()), 0);
  cd_hardware_advance(hw.get(), 1, nullptr);  // phase kept from the write
  EXPECT_EQ(cd_irq_level(hw.get()), 3);
  cd_irq_ack(hw.get(), 3);
  // Zero-length advances still evaluate the timer.
  hw->gate.sub_time += 3840;
  // Time was moved on by a full period by hand, so one expiry is due although this call adds no
  // clocks.
  cd_hardware_advance(hw.get(), 0, nullptr);
  EXPECT_EQ(cd_irq_level(hw.get()), 3);
  cd_irq_ack(hw.get(), 3);
  // Zero stops the timer instead of giving a period of 384 clocks, so even 100,000 clocks raise
  // nothing.
  sw8(0x31, 0);
  cd_hardware_advance(hw.get(), 100000, nullptr);
  EXPECT_EQ(cd_irq_level(hw.get()), 0);
}

TEST_F(GateArrayTest, InterruptMaskSelectsHighestEnabledLevel) {
  hw->gate.irq_pending = 0x1E;  // levels 1-4
  sw8(0x33, 0x00);
  EXPECT_EQ(cd_irq_level(hw.get()), 0);
  sw8(0x33, 0x06);
  EXPECT_EQ(cd_irq_level(hw.get()), 2);
  // Levels 5 and 6 are enabled here too, but neither is pending, so 4 wins.
  sw8(0x33, 0x7E);
  EXPECT_EQ(cd_irq_level(hw.get()), 4);
  // Level 5 follows the decoder condition, not a latch.
  hw->cdc.ifctrl = 0x20;
  // The status bit is active low: level 5 asserts while bit 5 is set in ifctrl and clear in
  // ifstat.
  hw->cdc.ifstat = uint8_t(~0x20);
  EXPECT_EQ(cd_irq_level(hw.get()), 5);
  // An acknowledge cannot lower level 5, because the decoder condition still holds.
  cd_irq_ack(hw.get(), 5);
  EXPECT_EQ(cd_irq_level(hw.get()), 5);
  // Masking level 5 uncovers level 4, which stayed latched meanwhile.
  sw8(0x33, 0x1E);
  EXPECT_EQ(cd_irq_level(hw.get()), 4);
  cd_irq_ack(hw.get(), 4);
  // Levels 0 and 7 have no latch here; acknowledging them must leave the pending level 3 alone.
  cd_irq_ack(hw.get(), 0);
  cd_irq_ack(hw.get(), 7);
  EXPECT_EQ(cd_irq_level(hw.get()), 3);
}

TEST_F(GateArrayTest, LedBitsKeepTwoBits) {
  // 0x06 & 0x03 is 2, and the field holds it in the high byte of a word, as 0x200.
  sw8(0x00, 0x06);
  EXPECT_EQ(hw->gate.led_bits, 0x200);
  EXPECT_EQ(sr8(0x00), 0x02);
}

TEST_F(GateArrayTest, CdcModeRegisterOnMainSide) {
  sw8(0x04, 0x02);
  EXPECT_EQ(mr16(0x04), 0x0200);
  // End of transfer shows as 0x80. Two bytes in the FIFO show as 0x40 and one as 0x20, so
  // destination 2 reads as 0xC2 and then 0xA2.
  hw->cdc.end = 1;
  hw->cdc.fifo_count = 2;
  EXPECT_EQ(mr16(0x04), 0xC200);
  EXPECT_EQ(sr8(0x04), 0xC2);
  hw->cdc.fifo_count = 1;
  EXPECT_EQ(sr8(0x04), 0xA2);
  sw8(0x04, 0x03);  // clears EDT
  EXPECT_EQ(sr8(0x04) & 0x80, 0);
  mw8(0x04, 0x07);  // main writes ignored
  EXPECT_EQ(hw->cdc_destination, 3);
}

TEST_F(GateArrayTest, FaderWriteGoesToCddaAndFaultsOnBadBits) {
  // The volume sits above the low four bits: 0x2000 >> 4 is 0x200.
  sw16(0x34, 0x2000);
  EXPECT_EQ(hw->cdda.fader.target, 0x200);
  EXPECT_EQ(sr16(0x34), 0x8000);  // busy window
  cd_hardware_advance(hw.get(), 1250, nullptr);
  EXPECT_EQ(sr16(0x34), 0x0000);
  EXPECT_EQ(hw->cdda_error, 0);
  // The low bits 0x000C make this value invalid. The write must record the error and keep the old
  // target, not move it to 0x400.
  sw16(0x34, 0x400C);
  EXPECT_EQ(hw->cdda_error, CDDA_FADER_BITS);
  EXPECT_EQ(hw->cdda.fader.target, 0x200);
  EXPECT_TRUE(cd_hardware_faulted(hw.get()));
}

}  // namespace
