// VDP ports, registers, address commands, DMA and line events.
#include <gtest/gtest.h>

#include <vector>

#include "video/vdp.h"
#include "video/tests/vdp_harness.h"

using namespace vdp_test;

namespace {

// Drives the VDP through its control and data ports and its line event, then checks the fields of
// the record directly. A command is a pair of control words, and the tests follow how it sets the
// address and code that the data port then uses. VdpDma adds a logging word source and register
// helpers, because the second command word runs a transfer before it returns. VdpLines adds a loop
// over the 262 lines of a frame. The stall count lives outside the record, so tests read it by
// taking it, which also clears it.
class VdpPorts : public ::testing::Test, protected Harness {};

// The three fields are made non-zero first, so the zeros afterwards come from vdp_init. Its memset
// covers the host pointers as well, which is why a source or callback must be set after it.
TEST_F(VdpPorts, InitLeavesAutoIncrementTwoAndEverythingElseZero) {
  vdp->vram[5] = 1;
  vdp->address = 0x1234;
  vdp->sprite_overflow = 1;
  vdp_init(vdp);
  EXPECT_EQ(vdp->regs[15], 2);
  EXPECT_EQ(vdp->vram[5], 0);
  EXPECT_EQ(vdp->address, 0);
  EXPECT_EQ(vdp->sprite_overflow, 0);
  EXPECT_EQ(vdp->dma_source_read, nullptr);
}

TEST_F(VdpPorts, RegisterWritesStoreTwentyFourRegistersAndDropTheRest) {
  // Starting from all six code bits set shows that a register write clears the whole code, not
  // just the two bits a first command word replaces.
  vdp->code = 0x3F;
  reg(7, 0x2A);
  EXPECT_EQ(vdp->regs[7], 0x2A);
  EXPECT_EQ(vdp->code, 0);
  EXPECT_EQ(vdp->second_word, 0);
  reg(23, 0x81);
  EXPECT_EQ(vdp->regs[23], 0x81);
  uint8_t before[24];
  std::copy(std::begin(vdp->regs), std::end(vdp->regs), before);
  // The register number is five bits wide, so 24 to 31 can be encoded but have no storage.
  // Comparing all 24 bytes shows that such a write does not fold back onto a lower register.
  reg(24, 0x55);
  reg(31, 0x55);
  EXPECT_TRUE(std::equal(std::begin(before), std::end(before), vdp->regs));
}

// A register write returns before the address is touched, so a program can change the
// auto-increment between a command and its data.
TEST_F(VdpPorts, RegisterWriteKeepsTheAddress) {
  command(kVramWrite, 0x1234);
  reg(15, 4);
  EXPECT_EQ(vdp->address, 0x1234);
}

// The test for a register write, top bits 10, is made on a first word alone. Once second_word is
// set, the same bit pattern is split into address and code bits.
TEST_F(VdpPorts, SecondWordIsNeverARegisterWrite) {
  vdp_write_control(vdp, 0x4000);  // first half: VRAM write at 0
  EXPECT_EQ(vdp->second_word, 1);
  vdp_write_control(vdp, 0x8F02);  // taken as the second half
  EXPECT_EQ(vdp->second_word, 0);
  EXPECT_EQ(vdp->regs[15], 2);
  // bits 0-1 -> address bits 14-15; bits 4-7 -> CD2-CD5
  EXPECT_EQ(vdp->address, 0x8000);
  // Bits 4-7 of 0x8F02 are zero, so CD2-CD5 become 0 and CD0 stays from the first word.
  EXPECT_EQ(vdp->code, 0x01);
}

TEST_F(VdpPorts, AddressCommandSplitsAddressAndCode) {
  // For the second row, 0x7FFE gives address 0x3FFE and code 1, and the second word 3 adds 3 << 14
  // = 0xC000, making 0xFFFE. In the last row (0x0080 >> 2) & 0x3C is 0x20, which joins code 1 as
  // 0x21.
  struct Case {
    uint16_t first, second;
    uint16_t address;
    uint8_t code;
  } cases[] = {
      {0x4000, 0x0000, 0x0000, 0x01},  // VRAM write 0
      {0x7FFE, 0x0003, 0xFFFE, 0x01},  // VRAM write at the top
      {0xC000, 0x0000, 0x0000, 0x03},  // CRAM write
      {0x4000, 0x0010, 0x0000, 0x05},  // VSRAM write
      {0x0000, 0x0020, 0x0000, 0x08},  // CRAM read
      {0x4000, 0x0080, 0x0000, 0x21},  // VRAM write with DMA
  };
  // The cases can share one record because a full pair replaces all 16 address bits and all six
  // code bits, and leaves second_word at 0 for the next pair.
  for (const Case& c : cases) {
    vdp_write_control(vdp, c.first);
    vdp_write_control(vdp, c.second);
    EXPECT_EQ(vdp->address, c.address) << std::hex << c.first << " " << c.second;
    EXPECT_EQ(vdp->code, c.code) << std::hex << c.first << " " << c.second;
  }
}

TEST_F(VdpPorts, FirstWordKeepsHighAddressBitsAndUpperCode) {
  command(kVsramWrite, 0xC000);  // address bits 14-15 set, CD2 set
  // The first word replaces address bits 0-13 and CD0-CD1. The address becomes 0xC000 | 0x0010,
  // and code 5 keeps its 4 and takes a new 1, so it is 5 again.
  vdp_write_control(vdp, 0x4010);
  EXPECT_EQ(vdp->address, 0xC010);
  EXPECT_EQ(vdp->code, 0x05);
  // Completes the pair, so the record is not left waiting for a second word.
  vdp_write_control(vdp, 0x0000);
}

// Relies on the increment of 2 that vdp_init puts in register 15: two words move the address from
// 0x100 to 0x104.
TEST_F(VdpPorts, VramWordWritesAndReadsWithAutoIncrement) {
  command(kVramWrite, 0x0100);
  vdp_write_data(vdp, 0x1234);
  vdp_write_data(vdp, 0x5678);
  EXPECT_EQ(peek16(0x100), 0x1234);
  EXPECT_EQ(peek16(0x102), 0x5678);
  EXPECT_EQ(vdp->address, 0x104);
  // The address has moved past the data, so reading it back needs a new command.
  command(kVramRead, 0x0100);
  EXPECT_EQ(vdp_read_data(vdp), 0x1234);
  EXPECT_EQ(vdp_read_data(vdp), 0x5678);
}

// An odd address selects the word at the even address below it and swaps the bytes: the high byte
// 0xAB goes to 0x201 and the low byte 0xCD to 0x200. The read drops bit 0 and does not swap, so it
// returns 0xCDAB.
TEST_F(VdpPorts, OddVramWriteStoresSwappedBytesAndReadUsesEvenWord) {
  command(kVramWrite, 0x0201);
  vdp_write_data(vdp, 0xABCD);
  EXPECT_EQ(vdp->vram[0x200], 0xCD);
  EXPECT_EQ(vdp->vram[0x201], 0xAB);
  command(kVramRead, 0x0201);
  EXPECT_EQ(vdp_read_data(vdp), 0xCDAB);
}

// The address is 16 bits wide, so 0xFFFE + 4 = 0x10002 is kept as 0x0002.
TEST_F(VdpPorts, VramAddressWrapsAt64KiB) {
  reg(15, 4);
  command(kVramWrite, 0xFFFE);
  vdp_write_data(vdp, 0x1111);
  EXPECT_EQ(vdp->address, 0x0002);
  vdp_write_data(vdp, 0x2222);
  EXPECT_EQ(peek16(0xFFFE), 0x1111);
  EXPECT_EQ(peek16(0x0002), 0x2222);
}

// Writing 0xFFFF shows the 0x0EEE mask, which keeps three bits for each colour component. Address
// bits above the 64-word range are ignored, unlike VSRAM, where they make the access drop.
TEST_F(VdpPorts, CramWritesAreMaskedAndIndexWraps) {
  command(kCramWrite, 0x0002);
  vdp_write_data(vdp, 0xFFFF);
  EXPECT_EQ(vdp->cram[1], 0x0EEE);
  command(kCramWrite, 0x0082);  // index 65 -> 1
  vdp_write_data(vdp, 0x0222);
  EXPECT_EQ(vdp->cram[1], 0x0222);
  command(kCramRead, 0x0002);
  EXPECT_EQ(vdp_read_data(vdp), 0x0222);
}

// Byte address 0x4E is word 39, the last one. The increment then gives 0x50, past the limit of
// 0x4F, where a write is dropped and a read returns 0; the address still advances.
TEST_F(VdpPorts, VsramHoldsFortyWordsAndDropsTheRest) {
  command(kVsramWrite, 0x004E);
  vdp_write_data(vdp, 0xFFFF);
  vdp_write_data(vdp, 0x0123);  // 0x50: dropped
  EXPECT_EQ(vdp->vsram[39], 0x03FF);
  command(kVsramRead, 0x004E);
  EXPECT_EQ(vdp_read_data(vdp), 0x03FF);
  EXPECT_EQ(vdp_read_data(vdp), 0);
}

TEST_F(VdpPorts, CramChangeCallbackSeesEveryStoredColour) {
  std::vector<std::pair<uint32_t, uint16_t>> seen;
  vdp->cram_change_user = &seen;
  // A lambda without captures converts to the plain function pointer the record holds, so the
  // vector has to arrive through the user pointer.
  vdp->cram_change = [](void* user, uint32_t index, uint16_t colour) {
    static_cast<std::vector<std::pair<uint32_t, uint16_t>>*>(user)->push_back({index, colour});
  };
  command(kCramWrite, 0x0004);
  vdp_write_data(vdp, 0x0FFF);
  // The same offset and value sent to VRAM must add no entry, so the count stays at 1.
  command(kVramWrite, 0x0004);
  vdp_write_data(vdp, 0x0FFF);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 2u);
  EXPECT_EQ(seen[0].second, 0x0EEE);
  // Transfers report each word too.
  vdp->dma_source_read = [](void*, uint32_t address) { return uint16_t(address); };
  reg(1, VDP_R1_DMA_ENABLE);
  reg(19, 2);
  reg(21, 0x10);  // source 0x20
  // The source returns its own address, so the words are 0x20 and 0x22, which pass the colour mask
  // unchanged. Destination 0x0010 is index 8, then 9. Registers 20, 22 and 23 have to be zero for
  // this length and source.
  command(kCramWrite | kDma, 0x0010);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], std::make_pair(8u, uint16_t(0x20)));
  EXPECT_EQ(seen[2], std::make_pair(9u, uint16_t(0x22)));
}

// Without this reset, the next control word would be taken as the second half of an abandoned
// pair. Each access is tested after a fresh first word.
TEST_F(VdpPorts, DataAndStatusAccessEndAPendingAddressPair) {
  vdp_write_control(vdp, 0x4000);
  vdp_read_status(vdp);
  EXPECT_EQ(vdp->second_word, 0);
  vdp_write_control(vdp, 0x4000);
  vdp_write_data(vdp, 0);
  EXPECT_EQ(vdp->second_word, 0);
  vdp_write_control(vdp, 0x4000);
  vdp_read_data(vdp);
  EXPECT_EQ(vdp->second_word, 0);
}

TEST_F(VdpPorts, StatusWordFlagsAndToggle) {
  vdp->vint_pending = 1;
  vdp->sprite_overflow = 1;
  vdp->sprite_collision = 1;
  vdp->vblank = 1;
  // Each read changes the state, so the results are kept in variables and compared afterwards. The
  // first is 0x36E8 and the second 0x366C.
  uint16_t first = vdp_read_status(vdp);
  EXPECT_EQ(first, 0x3600 | 0x80 | 0x40 | 0x20 | 0x08);
  uint16_t second = vdp_read_status(vdp);
  // The read clears the vertical-interrupt flag, keeps overflow and collision
  // and flips the hblank toggle.
  EXPECT_EQ(second, 0x3600 | 0x40 | 0x20 | 0x08 | 0x04);
  // Two reads have flipped the toggle twice, so the third sees it clear again.
  EXPECT_EQ(vdp_read_status(vdp) & 0x04, 0);
}

// The low byte is 0x80 while the toggle is clear and 0 once a status read has set it. The counter
// read itself does not flip the toggle.
TEST_F(VdpPorts, HvCounterFollowsLineAndOppositeToggleSense) {
  vdp_line_event(vdp, 100);
  EXPECT_EQ(vdp_read_hv(vdp), 100 << 8 | 0x80);
  vdp_read_status(vdp);
  EXPECT_EQ(vdp_read_hv(vdp), 100 << 8);
  vdp_line_event(vdp, 258);
  EXPECT_EQ(vdp_read_hv(vdp) >> 8, 2);
}

// ---- DMA ----

struct SourceLog {
  std::vector<uint32_t> addresses;
  // dma_busy is back to 0 by the time the command returns, so it has to be sampled inside each
  // source read.
  std::vector<uint8_t> busy;
  Vdp* vdp = nullptr;
};

// The returned word carries the low 12 bits of the address, so a stored value shows where it was
// read: 0xFF0104 gives 0x1104.
uint16_t logging_source(void* user, uint32_t address) {
  auto* log = static_cast<SourceLog*>(user);
  log->addresses.push_back(address);
  log->busy.push_back(log->vdp->dma_busy);
  return uint16_t(0x1000 + (address & 0xFFF));
}

class VdpDma : public VdpPorts {
 protected:
  SourceLog log;
  // Hooks up the log and enables DMA. A test that calls vdp_init again loses both and has to set
  // what it needs.
  void SetUp() override {
    log.vdp = vdp;
    vdp->dma_source_read = logging_source;
    vdp->dma_source_user = &log;
    reg(1, VDP_R1_DMA_ENABLE);
  }
  // Splits the word count over registers 19 and 20. A count of 0 is read back as 65,536.
  void length(uint32_t n) {
    reg(19, uint8_t(n));
    reg(20, uint8_t(n >> 8));
  }
  // Undoes the shifts of dma_from_68000: address bits 1-8, 9-16 and 17-23 go to registers 21, 22
  // and 23. For 0xFF0100 that is 0x80, 0x80 and 0x7F. The mask keeps bit 7 of register 23 clear,
  // as setting it would select a fill or a copy.
  void source(uint32_t address) {
    reg(21, uint8_t(address >> 1));
    reg(22, uint8_t(address >> 9));
    reg(23, uint8_t((address >> 17) & 0x7F));
  }
};

TEST_F(VdpDma, TransferToVramReadsEachSourceWordOnceWithBusySet) {
  length(3);
  source(0xFF0100);
  // The transfer runs to its end inside this command, so the checks can follow directly.
  command(kVramWrite | kDma, 0x2000);
  ASSERT_EQ(log.addresses.size(), 3u);
  EXPECT_EQ(log.addresses[0], 0xFF0100u);
  EXPECT_EQ(log.addresses[2], 0xFF0104u);
  EXPECT_EQ(log.busy, std::vector<uint8_t>({1, 1, 1}));
  EXPECT_EQ(vdp->dma_busy, 0);
  EXPECT_EQ(peek16(0x2000), 0x1100);
  EXPECT_EQ(peek16(0x2004), 0x1104);
  EXPECT_EQ(vdp->address, 0x2006);
}

TEST_F(VdpDma, TransferToCramAndVsram) {
  length(2);
  source(0x000200);
  // 0x7E >> 1 is 63; the next address, 0x80, gives 64, which is masked to 0.
  command(kCramWrite | kDma, 0x007E);  // index 63, then wraps to 0
  EXPECT_EQ(vdp->cram[63], 0x1200 & 0x0EEE);
  EXPECT_EQ(vdp->cram[0], 0x1202 & 0x0EEE);
  length(2);
  command(kVsramWrite | kDma, 0x004E);  // word 39, then 0x50 is dropped
  EXPECT_EQ(vdp->vsram[39], 0x1200 & 0x03FF);  // the source registers did not move
  EXPECT_EQ(log.addresses.size(), 4u);  // both words were still read
}

// Address bits 17-23 stay fixed while the lower 17 wrap: 0x03FFFE + 2 has zero in its low 17 bits,
// so the next read is at 0x020000, not 0x040000.
TEST_F(VdpDma, SourceWrapsInsideIts128KiBBlock) {
  length(3);
  source(0x03FFFC);
  command(kVramWrite | kDma, 0);
  EXPECT_EQ(log.addresses, std::vector<uint32_t>({0x03FFFC, 0x03FFFE, 0x020000}));
}

TEST_F(VdpDma, StallDependsOnModeAndBlanking) {
  // The stall is length x 488 / words per line, rounded down: 48800 / 18 = 2711 for the first row
  // and 488 / 205 = 2 for a single word. Either vblank or a cleared display bit selects the faster
  // blanked rate.
  struct Case {
    bool h40, display, vblank;
    uint32_t length;
    uint32_t stall;
  } cases[] = {
      {true, true, false, 100, 100 * 488 / 18},
      {false, true, false, 100, 100 * 488 / 16},
      {true, true, true, 100, 100 * 488 / 205},
      {false, false, false, 100, 100 * 488 / 166},
      {true, false, false, 1, 2},
      {true, true, false, 0, 1776753},  // length 0 moves 65,536 words
  };
  for (const Case& c : cases) {
    // Mode, display bit and vblank have to be in place before the command, since the rate is
    // chosen once as the transfer starts.
    reg(1, uint8_t(VDP_R1_DMA_ENABLE | (c.display ? VDP_R1_DISPLAY : 0)));
    reg(12, c.h40 ? VDP_R12_H40 : 0);
    vdp->vblank = c.vblank;
    length(c.length);
    source(0);
    log.addresses.clear();
    command(kVramWrite | kDma, 0);
    EXPECT_EQ(vdp_take_dma_stall(), c.stall) << c.h40 << c.display << c.vblank << " " << c.length;
    // Taking the stall clears it, so a second take must give 0, and the next case starts from
    // nothing.
    EXPECT_EQ(vdp_take_dma_stall(), 0u);
    EXPECT_EQ(log.addresses.size(), c.length ? c.length : 65536u);
  }
}

TEST_F(VdpDma, StallAccumulatesUntilTaken) {
  length(18);
  command(kVramWrite | kDma, 0);
  command(kVramWrite | kDma, 0);
  // Rounding happens for each transfer: 18 x 488 / 166 is 52, so two give 104, while one transfer
  // of 36 words would give 105.
  EXPECT_EQ(vdp_take_dma_stall(), 2u * (18 * 488 / 166));
}

// With no source the transfer returns before it adds stall or stores a word, and it must still
// clear dma_busy on that path.
TEST_F(VdpDma, NoSourceOperationWritesNothingAndStallsNothing) {
  vdp->dma_source_read = nullptr;
  length(4);
  command(kVramWrite | kDma, 0x100);
  EXPECT_EQ(vdp_take_dma_stall(), 0u);
  EXPECT_EQ(vdp->dma_busy, 0);
  EXPECT_EQ(peek16(0x100), 0);
}

// With the enable bit clear, the command stops after splitting address and code. Register 23 is
// tried as a fill and then as a transfer, so neither may start.
TEST_F(VdpDma, DisabledDmaOnlySetsTheAddress) {
  reg(1, 0);
  length(4);
  reg(23, 0x80);  // would be a fill
  command(kVramWrite | kDma, 0x100);
  EXPECT_EQ(vdp->fill_pending, 0);
  reg(23, 0);
  command(kVramWrite | kDma, 0x100);
  EXPECT_TRUE(log.addresses.empty());
  EXPECT_EQ(vdp->address, 0x100);
}

// A source that hands back Word RAM reads one word late, as the machine's
// source read does: the VDP must take exactly one word a step so the game's
// compensation (one extra word at the front) lines up.
struct LatchedSource {
  // A value that memory() does not return for the addresses used here, so the first, late word can
  // be recognised.
  uint16_t latch = 0xAAAA;
  uint16_t memory(uint32_t a) const { return uint16_t(0x2000 + (a & 0xFFFF)); }
};

uint16_t latched_read(void* user, uint32_t address) {
  auto* s = static_cast<LatchedSource*>(user);
  uint16_t word = s->memory(address);
  // Within this range the caller gets the previous latch and the new word waits. Other addresses
  // return their word at once and leave the latch alone.
  if (address >= 0x200000 && address <= 0x23FFFF) {
    uint16_t out = s->latch;
    s->latch = word;
    return out;
  }
  return word;
}

TEST_F(VdpDma, WordRamTransferLandsOneWordLate) {
  LatchedSource src;
  // Replaces the logging source from SetUp. The local src may serve as user data because the
  // transfer ends before the command returns.
  vdp->dma_source_read = latched_read;
  vdp->dma_source_user = &src;
  // Three reads fetch 0x2000, 0x2002 and 0x2004 but hand over 0xAAAA, 0x2000 and 0x2002. An extra
  // or skipped read would shift the words and change the final latch.
  length(3);
  source(0x200000);
  command(kVramWrite | kDma, 0x0400);
  EXPECT_EQ(peek16(0x0400), 0xAAAA);
  EXPECT_EQ(peek16(0x0402), 0x2000);
  EXPECT_EQ(peek16(0x0404), 0x2002);
  EXPECT_EQ(src.latch, 0x2004);  // the third word waits for the next transfer
}

TEST_F(VdpDma, VramCopyMovesBytesWithoutStall) {
  for (int i = 0; i < 4; ++i) vdp->vram[0x1000 + i] = uint8_t(0x10 + i);
  reg(15, 1);
  length(4);
  // A copy takes its source as a plain byte address, 0x10 << 8 | 0x00 = 0x1000, without the
  // doubling a transfer applies.
  reg(21, 0x00);
  reg(22, 0x10);
  reg(23, 0xC0);
  command(kVramRead | kDma, 0x3000);  // the copy ignores the code
  for (int i = 0; i < 4; ++i) EXPECT_EQ(vdp->vram[0x3000 + i], 0x10 + i) << i;
  EXPECT_EQ(vdp->address, 0x3004);
  EXPECT_EQ(vdp_take_dma_stall(), 0u);
  EXPECT_EQ(vdp->dma_busy, 0);
}

// The source steps by 1 and the destination by register 15. The first step copies 0xFFFF to
// 0xFFFE; then both wrap to 0x0000. The final address is 0xFFFE + 2 x 2, cut to 0x0002.
TEST_F(VdpDma, VramCopyWrapsSourceAndDestination) {
  vdp->vram[0xFFFF] = 0x77;
  vdp->vram[0x0000] = 0x88;
  reg(15, 2);
  length(2);
  reg(21, 0xFF);
  reg(22, 0xFF);
  reg(23, 0xC0);
  command(kVramWrite | kDma, 0xFFFE);
  EXPECT_EQ(vdp->vram[0xFFFE], 0x77);
  EXPECT_EQ(vdp->vram[0x0000], 0x88);
  EXPECT_EQ(vdp->address, 0x0002);
}

TEST_F(VdpDma, FillWaitsForTheDataWordAndWritesHighBytes) {
  // A fill stores the whole word once, then the high byte length times at (address + k x step) ^
  // 1. In the second row that is 0x2003, 0x2005 and 0x2007, so 0x2006 stays 0. The address moves
  // by length + 1 steps: 0x2000 + 4 x 2 = 0x2008.
  struct Case {
    uint16_t address;
    uint8_t step;
    uint32_t length;
    uint16_t value;
    std::vector<std::pair<uint16_t, uint8_t>> bytes;
    uint16_t end_address;
  } cases[] = {
      {0x1000, 1, 1, 0xABCD, {{0x1000, 0xAB}, {0x1001, 0xCD}}, 0x1002},
      {0x2000, 2, 3, 0x1234, {{0x2000, 0x12}, {0x2001, 0x34}, {0x2003, 0x12}, {0x2005, 0x12},
                              {0x2007, 0x12}, {0x2006, 0x00}}, 0x2008},
      {0xFFFE, 2, 1, 0x5566, {{0xFFFE, 0x55}, {0xFFFF, 0x66}, {0x0001, 0x55}}, 0x0002},
  };
  for (const Case& c : cases) {
    // Clears VRAM between cases, which the checks for zero bytes depend on. It also clears the
    // registers, so DMA enable has to be written again.
    vdp_init(vdp);
    reg(1, VDP_R1_DMA_ENABLE);
    reg(15, c.step);
    length(c.length);
    reg(23, 0x80);
    // This command just arms the fill; the byte at the destination stays 0 until the data word
    // arrives.
    command(kVramWrite | kDma, c.address);
    EXPECT_EQ(vdp->fill_pending, 1);
    EXPECT_EQ(vdp->vram[c.address], 0);
    vdp_write_data(vdp, c.value);
    for (auto [a, v] : c.bytes) EXPECT_EQ(vdp->vram[a], v) << std::hex << c.address << " at " << a;
    EXPECT_EQ(vdp->address, c.end_address);
    EXPECT_EQ(vdp->fill_pending, 0);
    EXPECT_EQ(vdp_take_dma_stall(), 0u);
  }
}

// ---- line events ----

class VdpLines : public VdpPorts {
 protected:
  // Runs a whole frame of line events; returns the lines that reported each flag.
  void frame(std::vector<int>* hint, std::vector<int>* vint) {
    // Lines run from 0 to 261 in order, as the line event expects. A null vector means that flag
    // is not collected.
    for (int b = 0; b < 262; ++b) {
      uint32_t f = vdp_line_event(vdp, b);
      if (hint && (f & VDP_EVENT_HINT)) hint->push_back(b);
      if (vint && (f & VDP_EVENT_VINT)) vint->push_back(b);
    }
  }
};

TEST_F(VdpLines, HorizontalInterruptEveryNPlusOneVisibleLines) {
  struct Case {
    uint8_t reload;
    bool h240;
    std::vector<int> lines;
  } cases[] = {
      {100, false, {100, 201}},
      {111, true, {111, 223}},
      {223, false, {223}},
      {224, false, {}},
  };
  for (const Case& c : cases) {
    vdp_init(vdp);
    reg(0, VDP_R0_HINT_ENABLE);
    reg(1, c.h240 ? VDP_R1_240_LINES : 0);
    reg(10, c.reload);
    frame(nullptr, nullptr);  // loads the counter in the blanking lines
    std::vector<int> hint;
    frame(&hint, nullptr);
    EXPECT_EQ(hint, c.lines) << int(c.reload);
  }
}

// A reload of 0 keeps the counter at 0, so each visible line fires from the first frame on.
// Blanking lines just reload it and report nothing.
TEST_F(VdpLines, ReloadZeroFiresOnEveryVisibleLineOnly) {
  reg(0, VDP_R0_HINT_ENABLE);
  reg(10, 0);
  std::vector<int> hint;
  frame(&hint, nullptr);
  ASSERT_EQ(hint.size(), 224u);
  EXPECT_EQ(hint.front(), 0);
  EXPECT_EQ(hint.back(), 223);
}

TEST_F(VdpLines, HorizontalInterruptDisabledStillCounts) {
  reg(10, 3);
  std::vector<int> hint;
  frame(&hint, nullptr);
  frame(&hint, nullptr);
  EXPECT_TRUE(hint.empty());
  // Enabling mid-frame takes the running count.
  frame(nullptr, nullptr);
  for (int b = 0; b < 3; ++b) vdp_line_event(vdp, b);
  reg(0, VDP_R0_HINT_ENABLE);
  EXPECT_EQ(vdp_line_event(vdp, 3), VDP_EVENT_HINT);
}

TEST_F(VdpLines, VerticalInterruptAtFirstLineAfterVisibleArea) {
  for (bool h240 : {false, true}) {
    vdp_init(vdp);
    reg(1, uint8_t(VDP_R1_VINT_ENABLE | (h240 ? VDP_R1_240_LINES : 0)));
    int v = h240 ? 240 : 224;
    std::vector<int> vint;
    for (int b = 0; b < 262; ++b) {
      uint32_t f = vdp_line_event(vdp, b);
      if (f & VDP_EVENT_VINT) vint.push_back(b);
      // vblank begins on the first line after the visible area and holds to the end of the frame,
      // while the event flag is reported on that first line alone.
      EXPECT_EQ(vdp->vblank, b >= v ? 1 : 0) << b;
      EXPECT_EQ(vdp->vint_pending, b >= v ? 1 : 0) << b;
    }
    EXPECT_EQ(vint, std::vector<int>{v});
    vdp_line_event(vdp, 0);
    EXPECT_EQ(vdp->vblank, 0);
    EXPECT_EQ(vdp->vint_pending, 1);  // only the status read clears it
  }
}

// The enable bit decides whether the event is reported, not whether the status bit is set, so a
// program can poll for it. The first read returns the bit and clears it.
TEST_F(VdpLines, VerticalInterruptDisabledStillSetsStatusBit) {
  reg(1, 0);
  std::vector<int> vint;
  frame(nullptr, &vint);
  EXPECT_TRUE(vint.empty());
  EXPECT_EQ(vdp_read_status(vdp) & 0x80, 0x80);
  EXPECT_EQ(vdp_read_status(vdp) & 0x80, 0);
}

TEST_F(VdpLines, VisibleAndOutputLines) {
  // Doubling needs both interlace bits of register 12: 0x06 >> 1 is 3, while 0x02 gives 1 and
  // leaves the count alone.
  struct Case {
    uint8_t r1, r12;
    int visible, output;
  } cases[] = {
      {0, 0, 224, 224},
      {VDP_R1_240_LINES, 0, 240, 240},
      {0, 0x06, 224, 448},
      {VDP_R1_240_LINES, 0x06, 240, 480},
      {0, 0x02, 224, 224},
  };
  for (const Case& c : cases) {
    reg(1, c.r1);
    reg(12, c.r12);
    EXPECT_EQ(vdp_visible_lines(vdp), c.visible);
    EXPECT_EQ(vdp_output_lines(vdp), c.output);
  }
  EXPECT_EQ(vdp_visible_lines(nullptr), 0);
}

// ---- colours ----

TEST(VdpColours, TableLaddersAndRowPalette) {
  EXPECT_EQ(vdp_colour_table[0], 0xFF000000u);
  EXPECT_EQ(vdp_colour_table[511], 0xFFFFFFFFu);
  EXPECT_EQ(vdp_colour_table[512 + 511], 0xFF828282u);
  EXPECT_EQ(vdp_colour_table[1024], 0xFF828282u);
  // R in bits 16-23 from index bits 0-2, B in bits 0-7 from index bits 6-8.
  EXPECT_EQ(vdp_colour_table[1 * 64 + 2 * 8 + 3], 0xFF775731u);
  Harness h;
  // The word gives index 7 x 64 + 0 x 8 + 1 = 449, looked up once in each of the three banks.
  h.vdp->cram[5] = 0x0E02;  // B 7, G 0, R 1
  uint32_t palette[256];
  vdp_build_row_palette(h.vdp, palette);
  EXPECT_EQ(palette[5], 0xFF3100FFu);
  EXPECT_EQ(palette[64 + 5], 0xFF1B0082u);
  EXPECT_EQ(palette[128 + 5], 0xFF9282FFu);
  EXPECT_EQ(palette[0], 0xFF000000u);
  EXPECT_EQ(palette[200], 0xFF000000u);
}

}  // namespace
