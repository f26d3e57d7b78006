/*
 * Checks what each of the two CPUs gets from its address map: result codes, stored bytes and
 * direct host pointers. The tests set gate array fields by hand, act through the bus functions and
 * then look into the memory arrays, or write through one CPU's view and read through the other's.
 * Memory mode 1 leaves Word RAM to the main CPU and 2 to the sub CPU in the 2M layout; 4 and 5 are
 * the 1M layout with the banks one way and the other, and the priority mode sits above them from
 * bit 3.
 */
#include <gtest/gtest.h>

#include "segacd/tests/cd_test_util.h"

namespace {

using cdtest::make_hardware;

class CdMemoryTest : public ::testing::Test {
 protected:
  std::unique_ptr<CdHardware> hw = make_hardware();

  int r8(int cpu, uint32_t a, uint8_t* v) { return cd_read8(hw.get(), cpu, a, v); }
  uint8_t get8(int cpu, uint32_t a) {
    // A start value other than zero shows up if a read answers without storing a byte.
    uint8_t v = 0xEE;
    EXPECT_EQ(cd_read8(hw.get(), cpu, a, &v), CD_DONE) << std::hex << a;
    return v;
  }
  uint16_t get16(int cpu, uint32_t a) {
    uint16_t v = 0xEEEE;
    EXPECT_EQ(cd_read16(hw.get(), cpu, a, &v), CD_DONE) << std::hex << a;
    return v;
  }
  void set_mode(uint8_t mode) { hw->gate.memory_mode = mode; }
};

// Fixed answers of the two maps: (cpu, address, access) -> result.
struct MapCase {
  const char* name;
  uint8_t memory_mode;
  // Bit 0 lets the sub CPU run and bit 1 requests its bus: program RAM is busy for the main CPU at
  // 1 and open at 0 and 3.
  uint8_t main_control;
  int cpu;
  uint32_t address;
  bool write;
  bool word;
  int result;
};

class CdMapResult : public CdMemoryTest, public ::testing::WithParamInterface<MapCase> {};

// Only the result code is checked here; CD_DONE may also stand for a dropped write, as with the
// firmware area.
TEST_P(CdMapResult, Answers) {
  const MapCase& c = GetParam();
  hw->gate.memory_mode = c.memory_mode;
  hw->gate.main_control = c.main_control;
  int r;
  if (c.word) {
    uint16_t v = 0;
    r = c.write ? cd_write16(hw.get(), c.cpu, c.address, 0x1234) : cd_read16(hw.get(), c.cpu, c.address, &v);
  } else {
    uint8_t v = 0;
    r = c.write ? cd_write8(hw.get(), c.cpu, c.address, 0x12) : cd_read8(hw.get(), c.cpu, c.address, &v);
  }
  EXPECT_EQ(r, c.result);
}

// Mode 0x1C is 4 | (3 << 3), the 1M layout with priority mode 3, in which dot writes are refused.
// The case names become part of the test names, so they have to be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Maps, CdMapResult,
    ::testing::Values(
        MapCase{"main_firmware_write_ignored", 1, 0, CD_CPU_MAIN, 0x000100, true, false, CD_DONE},
        MapCase{"main_prg_busy_while_sub_runs", 1, 1, CD_CPU_MAIN, 0x020000, false, false, CD_BUSY},
        MapCase{"main_prg_busy_write", 1, 1, CD_CPU_MAIN, 0x03FFFE, true, true, CD_BUSY},
        MapCase{"main_prg_with_bus_request", 1, 3, CD_CPU_MAIN, 0x020000, false, true, CD_DONE},
        MapCase{"main_prg_sub_in_reset", 1, 0, CD_CPU_MAIN, 0x020000, true, false, CD_DONE},
        MapCase{"main_word_ram_held_by_sub_reads", 2, 0, CD_CPU_MAIN, 0x200000, false, true, CD_DONE},
        MapCase{"main_word_ram_held_by_sub_writes", 2, 0, CD_CPU_MAIN, 0x23FFFE, true, true, CD_DONE},
        MapCase{"main_between_areas", 1, 0, CD_CPU_MAIN, 0x040000, false, false, CD_UNMAPPED},
        MapCase{"main_past_word_ram", 1, 0, CD_CPU_MAIN, 0x240000, false, false, CD_UNMAPPED},
        MapCase{"main_odd_word", 1, 0, CD_CPU_MAIN, 0x200001, false, true, CD_ODD},
        MapCase{"main_sub_only_area", 1, 0, CD_CPU_MAIN, 0xFF0001, false, false, CD_UNMAPPED},
        MapCase{"sub_word_ram_busy_while_main_holds", 1, 0, CD_CPU_SUB, 0x080000, false, false, CD_BUSY},
        MapCase{"sub_word_ram_busy_write", 1, 0, CD_CPU_SUB, 0x0BFFFE, true, true, CD_BUSY},
        MapCase{"sub_word_ram_2m", 2, 0, CD_CPU_SUB, 0x0BFFFE, true, true, CD_DONE},
        MapCase{"sub_c0000_unmapped_in_2m", 2, 0, CD_CPU_SUB, 0x0C0000, false, false, CD_UNMAPPED},
        MapCase{"sub_1m_no_busy", 5, 0, CD_CPU_SUB, 0x080000, false, false, CD_DONE},
        MapCase{"sub_1m_bank_view", 4, 0, CD_CPU_SUB, 0x0DFFFE, true, true, CD_DONE},
        MapCase{"sub_1m_past_bank", 4, 0, CD_CPU_SUB, 0x0E0000, false, false, CD_UNMAPPED},
        MapCase{"sub_dot_write_pm3_refused", 0x1C, 0, CD_CPU_SUB, 0x080001, true, false, CD_UNMAPPED},
        MapCase{"sub_dot_word_pm3_refused", 0x1C, 0, CD_CPU_SUB, 0x080000, true, true, CD_UNMAPPED},
        MapCase{"sub_backup_even_write", 1, 0, CD_CPU_SUB, 0xFE0000, true, false, CD_DONE},
        MapCase{"sub_pcm_word", 1, 0, CD_CPU_SUB, 0xFF0000, false, true, CD_DONE},
        MapCase{"sub_gate_array_end", 1, 0, CD_CPU_SUB, 0xFF8067, false, false, CD_DONE},
        MapCase{"sub_unmapped", 1, 0, CD_CPU_SUB, 0xE00000, false, false, CD_UNMAPPED},
        MapCase{"sub_odd_word", 1, 0, CD_CPU_SUB, 0x000001, true, true, CD_ODD},
        MapCase{"stamp_start_refused_in_1m", 4, 0, CD_CPU_SUB, 0xFF8066, true, true, CD_UNMAPPED},
        MapCase{"stamp_start_busy_while_main_holds", 1, 0, CD_CPU_SUB, 0xFF8066, true, true, CD_BUSY},
        MapCase{"stamp_start_2m_sub", 2, 0, CD_CPU_SUB, 0xFF8066, true, true, CD_DONE}),
    [](const ::testing::TestParamInfo<MapCase>& i) { return std::string(i.param.name); });

TEST_F(CdMemoryTest, FirmwareAndPrgWindow) {
  EXPECT_EQ(get16(CD_CPU_MAIN, 0x100), (hw->firmware[0x100] << 8) | hw->firmware[0x101]);
  hw->gate.main_control = 2;  // sub in reset with bus request
  // All four banks are written before the first is read back, so banks that shared memory would
  // show.
  for (uint8_t bank = 0; bank < 4; ++bank) {
    hw->gate.prg_bank = bank;
    ASSERT_EQ(cd_write16(hw.get(), CD_CPU_MAIN, 0x020010, uint16_t(0xA000 + bank)), CD_DONE);
  }
  for (uint8_t bank = 0; bank < 4; ++bank) {
    // Bank 3 at window offset 0x10 is 0x60010 for the sub CPU.
    EXPECT_EQ(get16(CD_CPU_SUB, bank * 0x20000 + 0x10), 0xA000 + bank);
    hw->gate.prg_bank = bank;
    // The odd byte is the low half of 0xA000 + bank, thus the bank number.
    EXPECT_EQ(get8(CD_CPU_MAIN, 0x020011), bank);
  }
}

TEST_F(CdMemoryTest, SubWriteProtection) {
  hw->gate.write_protect = 2;  // 0x000-0x3FF protected
  // Protected writes answer CD_DONE and are dropped, so the memory itself has to be looked at. The
  // first open address is 2 x 512 = 0x400.
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0x3FF, 0x55), CD_DONE);
  EXPECT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0x3FE, 0x5555), CD_DONE);
  EXPECT_EQ(hw->prg_ram[0x3FE], 0);
  EXPECT_EQ(hw->prg_ram[0x3FF], 0);
  EXPECT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0x400, 0x6677), CD_DONE);
  EXPECT_EQ(get16(CD_CPU_SUB, 0x400), 0x6677);
  // The main CPU's window ignores the protection.
  hw->gate.main_control = 0;
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_MAIN, 0x020000, 0x99), CD_DONE);
  EXPECT_EQ(hw->prg_ram[0], 0x99);
}

TEST_F(CdMemoryTest, WordRam2MIsSharedLinearly) {
  // 0x212344 and 0x092344 are both offset 0x12344 from the start of their CPU's Word RAM area.
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_MAIN, 0x212344, 0xCAFE), CD_DONE);
  EXPECT_EQ(hw->word_ram[0x12344], 0xCA);
  EXPECT_EQ(hw->word_ram[0x12345], 0xFE);
  set_mode(2);  // to the sub CPU
  EXPECT_EQ(get16(CD_CPU_SUB, 0x092344), 0xCAFE);
  EXPECT_EQ(get16(CD_CPU_MAIN, 0x212344), 0);  // held by the sub CPU: reads 0
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_MAIN, 0x212344, 0x11), CD_DONE);
  EXPECT_EQ(hw->word_ram[0x12344], 0xCA);  // dropped
}

TEST_F(CdMemoryTest, WordRam1MBanksSwapWithRet) {
  set_mode(4);  // 1M, RET 0: main bank 0, sub bank 1
  ASSERT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0x0C0000 + 0x1235, 0x5A), CD_DONE);
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0x0C0000 + 0x1000, 0xBEEF), CD_DONE);
  EXPECT_EQ(hw->word_ram[word_ram_bank_offset(0x1235, 1)], 0x5A);
  // The banks alternate word by word: 0x1234 doubled is 0x2468, plus 2 for bank 1 and 1 for the
  // odd byte.
  EXPECT_EQ(word_ram_bank_offset(0x1235, 1), 0x246Bu);
  EXPECT_NE(get8(CD_CPU_MAIN, 0x201235), 0x5A);
  set_mode(5);  // RET 1: banks exchange
  EXPECT_EQ(get8(CD_CPU_MAIN, 0x201235), 0x5A);
  EXPECT_EQ(get16(CD_CPU_MAIN, 0x201000), 0xBEEF);
  ASSERT_EQ(cd_write8(hw.get(), CD_CPU_MAIN, 0x200000, 0x77), CD_DONE);
  set_mode(4);
  EXPECT_EQ(get8(CD_CPU_SUB, 0x0C0000), 0x77);
}

TEST_F(CdMemoryTest, CellImageRemap) {
  // (main address, bank byte it reaches)
  struct Case {
    uint32_t address;
    uint32_t d;
  };
  const Case cases[] = {
      {0x220000, 0x00000}, {0x220001, 0x00001}, {0x220004, 0x00100},  // next line of the same cell column
      {0x220400, 0x00004}, {0x22FFFC, 0x0FFFC},  {0x230000, 0x10000},
      {0x230004, 0x10100}, {0x230200, 0x10004}, {0x238004, 0x18100}, {0x238100, 0x18004},
      {0x23C004, 0x1C100}, {0x23C080, 0x1C004}, {0x23E004, 0x1E100}, {0x23E080, 0x1E004},
      {0x23FFFF, 0x1FFFF},
  };
  set_mode(4);  // main bank 0
  for (const Case& c : cases) {
    uint32_t off, nib;
    ASSERT_EQ(word_ram_map(hw.get(), CD_CPU_MAIN, c.address, &off, &nib), 1);
    EXPECT_EQ(off, word_ram_bank_offset(c.d, 0)) << std::hex << c.address;
    // Zero because a cell address reaches a whole byte and not one nibble of it.
    EXPECT_EQ(nib, 0u);
  }
  // The linear half is not remapped.
  uint32_t off, nib;
  word_ram_map(hw.get(), CD_CPU_MAIN, 0x200004, &off, &nib);
  EXPECT_EQ(off, word_ram_bank_offset(4, 0));
  // Through the bus: the cell view and the sub's linear view meet.
  set_mode(5);  // main bank 1, sub bank 0
  hw->word_ram[word_ram_bank_offset(0x100, 1)] = 0xAB;
  EXPECT_EQ(get8(CD_CPU_MAIN, 0x220004), 0xAB);
}

TEST_F(CdMemoryTest, DotImageNibbles) {
  set_mode(4);  // sub bank 1
  hw->word_ram[word_ram_bank_offset(0x10, 1)] = 0x3C;
  // Two dot addresses share one byte: offsets 0x20 and 0x21 both reach bank byte 0x10, the even
  // one its upper nibble. A word read spreads the pair over the low nibbles of its two bytes, 0x3C
  // becoming 0x030C.
  EXPECT_EQ(get8(CD_CPU_SUB, 0x080020), 0x3);
  EXPECT_EQ(get8(CD_CPU_SUB, 0x080021), 0xC);
  EXPECT_EQ(get16(CD_CPU_SUB, 0x080020), 0x030C);
  // The upper nibble of each written byte is ignored: 0xF7 stores 7, and 0xFAF5 below stores A and
  // 5.
  ASSERT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0x080021, 0xF7), CD_DONE);
  EXPECT_EQ(hw->word_ram[word_ram_bank_offset(0x10, 1)], 0x37);
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0x080022, 0xFAF5), CD_DONE);
  EXPECT_EQ(hw->word_ram[word_ram_bank_offset(0x11, 1)], 0xA5);
}

TEST_F(CdMemoryTest, DotImagePriorityModes) {
  // (priority mode, old byte, write at even (upper) pixel, value) -> new byte
  struct Case {
    uint8_t pm;
    uint8_t old;
    uint8_t value;
    uint8_t expected;
  };
  const Case cases[] = {
      {0, 0x35, 0x0, 0x05}, {0, 0x35, 0x9, 0x95},  // overwrite
      {1, 0x35, 0x9, 0x35}, {1, 0x05, 0x9, 0x95},  // only over zero pixels
      {2, 0x35, 0x0, 0x35}, {2, 0x35, 0x9, 0x95},  // only non-zero pixels
  };
  for (const Case& c : cases) {
    // Even address 0x080000 reaches the upper nibble, so the 5 in the old byte has to survive in
    // each case.
    set_mode(uint8_t(4 | (c.pm << 3)));
    hw->word_ram[word_ram_bank_offset(0, 1)] = c.old;
    ASSERT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0x080000, c.value), CD_DONE);
    EXPECT_EQ(hw->word_ram[word_ram_bank_offset(0, 1)], c.expected) << int(c.pm) << " " << int(c.old);
  }
  // Word writes apply the rule per pixel in one store.
  set_mode(4 | (1 << 3));
  hw->word_ram[word_ram_bank_offset(0, 1)] = 0x30;
  // The upper 3 is kept and the zero below it takes the 9.
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0x080000, 0x0909), CD_DONE);
  EXPECT_EQ(hw->word_ram[word_ram_bank_offset(0, 1)], 0x39);
  set_mode(4 | (2 << 3));
  // Here the zero dot is skipped and the 7 replaces the 9.
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0x080000, 0x0007), CD_DONE);
  EXPECT_EQ(hw->word_ram[word_ram_bank_offset(0, 1)], 0x37);
}

TEST_F(CdMemoryTest, BackupRamOddBytes) {
  EXPECT_EQ(get8(CD_CPU_SUB, 0xFE0001), 0xFF);  // erased after init
  // Backup RAM sits on odd addresses: 0xFE0003 is byte 1 and 0xFE3FFF byte 0x1FFF. Even bytes read
  // 0xFF and swallow writes, so a word write uses just its low half.
  ASSERT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFE0003, 0x42), CD_DONE);
  EXPECT_EQ(hw->backup_ram[1], 0x42);
  ASSERT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFE0002, 0x00), CD_DONE);
  EXPECT_EQ(get8(CD_CPU_SUB, 0xFE0002), 0xFF);
  EXPECT_EQ(get16(CD_CPU_SUB, 0xFE0002), 0xFF42);
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0xFE3FFE, 0x1234), CD_DONE);
  EXPECT_EQ(hw->backup_ram[0x1FFF], 0x34);
}

TEST_F(CdMemoryTest, PcmWindowOddBytes) {
  ASSERT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF000F, 0x03), CD_DONE);  // bank 3, not sounding
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0xFF2002, 0xAA55), CD_DONE);
  // Bank 3 starts at 0x3000 and the window has one wave byte per odd address, so 0xFF2003 is
  // 0x3001.
  EXPECT_EQ(hw->pcm.wave_ram[0x3001], 0x55);
  EXPECT_EQ(get8(CD_CPU_SUB, 0xFF2003), 0x55);
  EXPECT_EQ(get8(CD_CPU_SUB, 0xFF2002), 0xFF);
  EXPECT_EQ(get16(CD_CPU_SUB, 0xFF2002), 0xFF55);
  ASSERT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF2004, 0x11), CD_DONE);  // even: ignored
  EXPECT_EQ(hw->pcm.wave_ram[0x3002], 0x00);
}

TEST_F(CdMemoryTest, HostPointers) {
  CdHardware* h = hw.get();
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_SUB, 0x100, 4), h->prg_ram + 0x100);
  // Four bytes from 0x7FFFE would pass the end of program RAM. A pointer also needs an even
  // address and a length above zero.
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_SUB, 0x7FFFE, 4), nullptr);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_SUB, 0x101, 2), nullptr);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_SUB, 0x100, 0), nullptr);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x200, 2), h->firmware + 0x200);
  // The overlay is the word at 0x72: a range may end at 0x71 or start at 0x74.
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x70, 4), nullptr);  // covers the vector overlay
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x72, 2), nullptr);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x6E, 4), h->firmware + 0x6E);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x74, 2), h->firmware + 0x74);
  h->gate.main_control = 1;
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x20000, 2), nullptr);
  h->gate.main_control = 3;
  h->gate.prg_bank = 1;
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x20010, 2), h->prg_ram + 0x20010);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x200010, 2), h->word_ram + 0x10);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_SUB, 0x80010, 2), nullptr);  // busy for the sub
  set_mode(2);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_SUB, 0x80010, 2), h->word_ram + 0x10);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x200010, 2), nullptr);
  set_mode(5);
  EXPECT_EQ(cd_host_pointer(h, CD_CPU_MAIN, 0x200010, 2), nullptr);  // 1M: never
}

TEST_F(CdMemoryTest, HostSpans) {
  CdHardware* h = hw.get();
  CdHostSpan s{};
  // The span returned is the whole stretch around the request, not just the 16 bytes asked for.
  ASSERT_EQ(cd_host_spans(h, CD_CPU_SUB, 0x1000, 16, 0, &s), 1);
  EXPECT_EQ(s.first, 0u);
  EXPECT_EQ(s.size, 0x80000u);
  EXPECT_EQ(s.host, h->prg_ram);
  h->gate.write_protect = 0x30;
  EXPECT_EQ(cd_host_spans(h, CD_CPU_SUB, 0x1000, 16, 1, &s), 0);
  // 0x30 x 512 = 0x6000 leaves 0x80000 - 0x6000 = 0x7A000 writable bytes.
  ASSERT_EQ(cd_host_spans(h, CD_CPU_SUB, 0x6000, 16, 1, &s), 1);
  EXPECT_EQ(s.first, 0x6000u);
  EXPECT_EQ(s.size, 0x7A000u);
  EXPECT_EQ(s.host, h->prg_ram + 0x6000);
  EXPECT_EQ(cd_host_spans(h, CD_CPU_SUB, 0x7FFF0, 32, 0, &s), 0);  // past the span
  EXPECT_EQ(cd_host_spans(h, CD_CPU_SUB, 0x80000, 4, 0, &s), 0);   // main holds Word RAM
  set_mode(2);
  ASSERT_EQ(cd_host_spans(h, CD_CPU_SUB, 0x80000, 4, 1, &s), 1);
  EXPECT_EQ(s.host, h->word_ram);
  EXPECT_EQ(cd_host_spans(h, CD_CPU_MAIN, 0x200000, 4, 0, &s), 0);
  set_mode(1);
  ASSERT_EQ(cd_host_spans(h, CD_CPU_MAIN, 0x200000, 4, 0, &s), 1);
  EXPECT_EQ(s.size, 0x40000u);
  EXPECT_EQ(cd_host_spans(h, CD_CPU_MAIN, 0x100, 4, 1, &s), 0);  // firmware never for writes
  // The firmware falls into two spans around the overlay word: bytes 0 to 113, and from 116 on.
  ASSERT_EQ(cd_host_spans(h, CD_CPU_MAIN, 0x10, 8, 0, &s), 1);
  EXPECT_EQ(s.size, 114u);
  EXPECT_EQ(cd_host_spans(h, CD_CPU_MAIN, 0x70, 4, 0, &s), 0);
  ASSERT_EQ(cd_host_spans(h, CD_CPU_MAIN, 0x74, 4, 0, &s), 1);
  EXPECT_EQ(s.first, 116u);
  EXPECT_EQ(s.host, h->firmware + 116);
  h->gate.main_control = 1;
  EXPECT_EQ(cd_host_spans(h, CD_CPU_MAIN, 0x20000, 4, 0, &s), 0);
  h->gate.main_control = 0;
  // Bank 3 begins at 3 x 0x20000 = 0x60000.
  h->gate.prg_bank = 3;
  ASSERT_EQ(cd_host_spans(h, CD_CPU_MAIN, 0x20000, 4, 1, &s), 1);
  EXPECT_EQ(s.host, h->prg_ram + 0x60000);
}

}  // namespace
