/*
 * Checks the EDC and sector checks, the decoder that stores disc sectors in a 16 KiB ring, and the
 * routes that carry ring bytes out to a CPU or into memory. A typical test builds a sector or
 * fills the ring with a pattern, sets decoder registers through the sub CPU's port (select at
 * 0xFF8005, data at 0xFF8007), then decodes or triggers and compares the results. A transfer has
 * to be armed with destination, DOUTEN, byte count and start address before register 6 starts it,
 * and DMA also needs its address register set in between. Host transfers then move on reads, DMA
 * as time is advanced. IFSTAT flags are active low: a cleared bit means asserted.
 */
#include <gtest/gtest.h>

#include "segacd/tests/cd_test_util.h"

namespace {

using cdtest::build_data_sector;
using cdtest::make_hardware;

// Bit-serial ECMA-130 EDC, the form the standard gives.
uint32_t edc_bitwise(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // Shifts right, lowest bit first, so 0xD8018001 is the polynomial in bit-reversed form. This
    // slow version shares no code with cd_edc and serves as an independent reference for it.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xD8018001u : crc >> 1;
  }
  return crc;
}

// Each single-bit change is undone before the next one, so every result has one cause. The EDC
// covers bytes 0 to 2063 (12 sync, 4 header, 2048 data) and is stored low byte first at 2064 to
// 2067.
TEST(CdSectorCheck, Results) {
  uint8_t f[kSectorBytes];
  build_data_sector(f, 1234);
  EXPECT_EQ(cd_edc(f, 2064), edc_bitwise(f, 2064));
  EXPECT_EQ(cd_sector_check(f), CD_SECTOR_OK);
  f[500] ^= 1;
  EXPECT_EQ(cd_sector_check(f), CD_SECTOR_BAD_EDC);
  f[500] ^= 1;
  f[2067] ^= 0x80;
  EXPECT_EQ(cd_sector_check(f), CD_SECTOR_BAD_EDC);
  f[2067] ^= 0x80;
  f[2100] ^= 0xFF;  // past the EDC: not covered
  EXPECT_EQ(cd_sector_check(f), CD_SECTOR_OK);
  // The builder sets the mode byte before it computes the EDC, so this sector's EDC is correct and
  // the mode alone decides the result.
  build_data_sector(f, 10, 2);
  EXPECT_EQ(cd_sector_check(f), CD_SECTOR_NOT_MODE1);
  build_data_sector(f, 10);
  // Sync bytes are part of the EDC range, so this change spoils the EDC as well. The expected
  // result shows that a sync failure is reported ahead of an EDC failure.
  f[5] = 0xFE;
  EXPECT_EQ(cd_sector_check(f), CD_SECTOR_NO_SYNC);
  build_data_sector(f, 10);
  f[11] = 0x01;
  EXPECT_EQ(cd_sector_check(f), CD_SECTOR_NO_SYNC);
  EXPECT_EQ(cd_sector_check(nullptr), CD_SECTOR_NO_SYNC);
  // The register starts at 0 and has no final inversion, so a run of zeros leaves it at 0.
  const uint8_t zeros[2064] = {};
  EXPECT_EQ(cd_edc(zeros, sizeof(zeros)), 0u);
}

// Each test gets a fresh hardware record. Registers are reached through the CPU bus functions,
// while cdc gives direct access to decoder state that a register read might disturb.
class CdcTest : public ::testing::Test {
 protected:
  std::unique_ptr<CdHardware> hw = make_hardware();
  // Points into hw, so it must stay declared after it: members are initialized in declaration
  // order.
  CdcDecoder* cdc = &hw->cdc;

  // A failed ASSERT leaves just this helper and the test goes on. sr8 and host_word return values,
  // which ASSERT does not allow, so they use EXPECT.
  void sw8(uint32_t off, uint8_t v) { ASSERT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF8000 + off, v), CD_DONE); }
  uint8_t sr8(uint32_t off) {
    uint8_t v = 0;
    EXPECT_EQ(cd_read8(hw.get(), CD_CPU_SUB, 0xFF8000 + off, &v), CD_DONE);
    return v;
  }
  // Selects the register anew on each call, so callers need not track the auto-increment of AR.
  void wreg(uint8_t ar, uint8_t v) {
    sw8(0x05, ar);
    sw8(0x07, v);
  }
  uint8_t rreg(uint8_t ar) {
    sw8(0x05, ar);
    return sr8(0x07);
  }
  uint16_t host_word(int cpu) {
    uint16_t v = 0;
    EXPECT_EQ(cd_read16(hw.get(), cpu, cpu == CD_CPU_MAIN ? 0xA12008 : 0xFF8008, &v), CD_DONE);
    return v;
  }
  // Fills the ring with a byte pattern and arms a host transfer of count bytes from dac.
  void arm_transfer(uint16_t dac, uint32_t count, uint8_t destination) {
    // Mixing in the high address byte makes the pattern differ from one 256-byte page to the next:
    // 0x0023 holds 0x23, 0x0123 holds 0x22. A transfer from the wrong page is then noticed.
    for (uint32_t i = 0; i < 0x4000; ++i) cdc->ring[i] = uint8_t(i ^ (i >> 8));
    sw8(0x04, destination);
    wreg(1, 0x02);  // DOUTEN
    // The counter holds the byte count minus one, so count must be at least 1: 2048 bytes are
    // written as 0x7FF, low byte first.
    wreg(2, uint8_t(count - 1));
    wreg(3, uint8_t((count - 1) >> 8));
    wreg(4, uint8_t(dac));
    wreg(5, uint8_t(dac >> 8));
  }
  // Kept apart from arm_transfer so that a test can set the DMA address or note a counter before
  // the transfer starts.
  void trigger() { wreg(6, 0); }
  // Gives the expected byte for the arm_transfer pattern, with the address wrapped to 14 bits:
  // 0x4001 reads as ring address 1.
  static uint8_t ring_byte(uint32_t i) { return uint8_t((i & 0x3FFF) ^ ((i & 0x3FFF) >> 8)); }
};

// IFSTAT reads 0xFF after reset because its flags are active low and none is asserted.
TEST_F(CdcTest, ResetRegisters) {
  EXPECT_EQ(rreg(1), 0xFF);
  EXPECT_EQ(cdc->ar, 2);  // auto-increment
  EXPECT_FALSE(cdc_irq_pending(cdc));
  EXPECT_EQ(rreg(0), 0);
  EXPECT_EQ(cdc->ar, 0);  // COMIN does not advance
}

TEST_F(CdcTest, DecodeWithWriteRequest) {
  uint8_t f[kSectorBytes];
  // LBA 4500 plus the 150-sector offset is 4650, which is 62 seconds and 0 frames, hence header 01
  // 02 00 and mode 01.
  build_data_sector(f, 75 * 60);  // 01:02:00
  // Bytes 16 and 19 are the first and last sub-header bytes. Changing them makes the stored EDC
  // stale, yet the good status 0x80 is expected below: the status follows the flag passed to
  // cdc_decode_sector.
  f[16] = 0x11;
  f[19] = 0x44;
  wreg(8, 0x00);
  wreg(9, 0x10);        // WA 0x1000
  wreg(10, 0x84);       // DECEN | WRRQ (WRRQ is one of the interrupt time bits)
  wreg(1, 0x20);        // DECI enabled
  cdc_decode_sector(cdc, f, true);
  EXPECT_EQ(std::memcmp(cdc->ring + 0x1000, f, kSectorBytes), 0);
  // PT points at the header, 12 sync bytes past the sector's start, while WA moves on by a whole
  // sector.
  EXPECT_EQ(cdc->pt, 0x100C);
  EXPECT_EQ(cdc->wa, 0x1000 + kSectorBytes);
  EXPECT_EQ(cdc->sectors_decoded, 1u);
  EXPECT_EQ(rreg(4), 0x01);
  EXPECT_EQ(rreg(5), 0x02);
  EXPECT_EQ(rreg(6), 0x00);
  EXPECT_EQ(rreg(7), 0x01);
  wreg(11, 0x01);  // sub-header instead of the header
  EXPECT_EQ(rreg(4), 0x11);
  EXPECT_EQ(rreg(7), 0x44);
  EXPECT_EQ(rreg(8), 0x0C);
  EXPECT_EQ(rreg(9), 0x10);
  EXPECT_EQ(rreg(10), uint8_t(0x1000 + kSectorBytes));
  EXPECT_EQ(rreg(11), uint8_t((0x1000 + kSectorBytes) >> 8));
  EXPECT_EQ(rreg(12), 0x80);
  EXPECT_EQ(rreg(13), 0x00);
  EXPECT_EQ(rreg(14), 0x10);
  // DECI asserted, level 5 requested.
  EXPECT_EQ(cdc->ifstat & 0x20, 0);
  EXPECT_EQ(cdc->decoder_irq_clocks, 22500u);
  EXPECT_TRUE(cdc_irq_pending(cdc));
  // The decoder's pending state does not depend on the gate's mask, but the CPU level does: bit 5
  // enables level 5.
  hw->gate.irq_mask = 0x20;
  EXPECT_EQ(cd_irq_level(hw.get()), 5);
  // Reading STAT3 releases DECI at once and wraps AR to 0.
  EXPECT_EQ(rreg(15), 0x00);
  EXPECT_EQ(cdc->ar, 0);
  EXPECT_EQ(cdc->decoder_irq_clocks, 0u);
  EXPECT_FALSE(cdc_irq_pending(cdc));
}

TEST_F(CdcTest, BadSectorStatusAndInterruptTimes) {
  uint8_t f[kSectorBytes];
  build_data_sector(f, 5);
  wreg(10, 0x81);  // DECEN, no WRRQ, short interrupt time
  // Remembered because a sector decoded without WRRQ must leave WA where it was, although it still
  // updates status and raises the interrupt.
  const uint16_t wa = cdc->wa;
  cdc_decode_sector(cdc, f, false);
  EXPECT_EQ(cdc->wa, wa);  // ring, WA and PT untouched
  EXPECT_EQ(cdc->pt, 0);
  EXPECT_EQ(cdc->ring[0], 0);
  EXPECT_EQ(cdc->stat[0], 0x01);
  EXPECT_EQ(cdc->stat[2], 0x14);
  EXPECT_EQ(cdc->decoder_irq_clocks, 22500u);
  wreg(10, 0x80);  // time bits all 0: the long time
  cdc_decode_sector(cdc, f, true);
  EXPECT_EQ(cdc->decoder_irq_clocks, 34375u);
  wreg(10, 0x82);
  f[15] = 2;
  f[18] = 0x20;  // mode 2 form 2
  cdc_decode_sector(cdc, f, false);
  EXPECT_EQ(cdc->decoder_irq_clocks, 18750u);
  // Stops one clock short of 18750 to pin the exact moment at which DECI is released.
  cdc_deci_countdown(cdc, 18749);
  EXPECT_EQ(cdc->ifstat & 0x20, 0);
  cdc_deci_countdown(cdc, 1);
  EXPECT_EQ(cdc->ifstat & 0x20, 0x20);
  // DECEN clear: nothing happens.
  wreg(10, 0x00);
  cdc_decode_sector(cdc, f, true);
  // Three decodes ran with DECEN set, including the bad and unwritten ones, and the fourth was
  // ignored.
  EXPECT_EQ(cdc->sectors_decoded, 3u);
}

TEST_F(CdcTest, RingWrapsAt16KiB) {
  uint8_t f[kSectorBytes];
  build_data_sector(f, 77);
  // Leaves 0x100 bytes before the ring's end, so the rest of the sector continues at address 0. WA
  // itself is not reduced to 14 bits: 0x3F00 + 0x930 gives 0x4830.
  cdc->wa = 0x3F00;
  cdc->ctrl0 = 0x84;
  cdc_decode_sector(cdc, f, true);
  EXPECT_EQ(std::memcmp(cdc->ring + 0x3F00, f, 0x100), 0);
  EXPECT_EQ(std::memcmp(cdc->ring, f + 0x100, kSectorBytes - 0x100), 0);
  EXPECT_EQ(cdc->wa, uint16_t(0x3F00 + kSectorBytes));
}

TEST_F(CdcTest, SingleByteTransfer) {
  arm_transfer(0x0123, 1, 3);
  trigger();
  EXPECT_EQ(cdc->fifo_count, 1);
  EXPECT_EQ(sr8(0x04) & 0xE0, 0x20);  // one byte waits
  // The failed word read must not consume the waiting byte, which the next call still fetches.
  EXPECT_EQ(host_word(CD_CPU_SUB), 0xFFFF);  // a word needs two bytes
  uint8_t b = 0;
  ASSERT_EQ(cdc_read_host_data(cdc, &b), 1);
  EXPECT_EQ(b, ring_byte(0x123));
  EXPECT_EQ(cdc->end, 1);
  EXPECT_EQ(sr8(0x04) & 0x80, 0x80);  // EDT
  // Mask 0x4A picks DTEI (0x40), DTBSY (0x08) and DTEN (0x02). The value 0x0A has DTEI low, so
  // asserted, and the other two high.
  EXPECT_EQ(cdc->ifstat & 0x4A, 0x0A);  // DTEI asserted, DTBSY and DTEN released
  EXPECT_EQ(cdc_read_host_data(cdc, &b), 0);
  wreg(7, 0);  // DTACK
  EXPECT_EQ(cdc->ifstat & 0x40, 0x40);
}

TEST_F(CdcTest, SubHostDataWords) {
  arm_transfer(0x3FFC, 8, 3);  // wraps round the ring
  // The counter is global and carries over between tests, so it is compared with its earlier value
  // and not with 0.
  const uint64_t completed = completed_transfers;
  trigger();
  EXPECT_EQ(sr8(0x04) & 0x40, 0x40);  // DSR
  uint8_t b;
  ASSERT_EQ(cd_read8(hw.get(), CD_CPU_SUB, 0xFF8008, &b), CD_DONE);  // byte reads consume nothing
  EXPECT_EQ(cdc->remaining, 8);
  for (uint32_t i = 0; i < 8; i += 2)
    EXPECT_EQ(host_word(CD_CPU_SUB), (ring_byte(0x3FFC + i) << 8) | ring_byte(0x3FFC + i + 1)) << i;
  EXPECT_EQ(cdc->end, 1);
  EXPECT_EQ(host_word(CD_CPU_SUB), 0xFFFF);
  EXPECT_EQ(completed_transfers, completed);  // short transfers are not counted
  // DBC started at 7 and counted down once per byte, passing 0 and ending at 0xFFF in 12 bits.
  EXPECT_EQ(cdc->dbc, 0xFFF);
}

TEST_F(CdcTest, MainHostDataNeedsDestinationTwo) {
  arm_transfer(0x0010, 2048, 3);
  trigger();
  EXPECT_EQ(host_word(CD_CPU_MAIN), 0xFFFF);  // the sub CPU's transfer
  // Switching the destination keeps the running transfer. The refused read above took nothing, so
  // the main CPU starts at ring address 0x10.
  sw8(0x04, 2);
  const uint64_t completed = completed_transfers;
  for (uint32_t i = 0; i < 2048; i += 2)
    ASSERT_EQ(host_word(CD_CPU_MAIN), (ring_byte(0x10 + i) << 8) | ring_byte(0x11 + i));
  EXPECT_EQ(completed_transfers, completed + 1);
  // The main CPU's mode register shows EDT.
  uint16_t w;
  cd_read16(hw.get(), CD_CPU_MAIN, 0xA12004, &w);
  // The high byte combines EDT (0x80) with destination 2.
  EXPECT_EQ(w, 0x8200);
}

// Byte reads from either CPU show the waiting word, high byte at the even address, and leave the
// count alone. A word read by the destination CPU takes two bytes.
TEST_F(CdcTest, HostDataRegisterBytesPeekWithoutConsuming) {
  arm_transfer(0x0040, 4, 2);
  trigger();
  const uint16_t first = uint16_t((ring_byte(0x40) << 8) | ring_byte(0x41));
  uint8_t hi = 0, lo = 0;
  for (int cpu : {CD_CPU_MAIN, CD_CPU_SUB}) {
    const uint32_t base = cpu == CD_CPU_MAIN ? 0xA12008 : 0xFF8008;
    ASSERT_EQ(cd_read8(hw.get(), cpu, base, &hi), CD_DONE);
    ASSERT_EQ(cd_read8(hw.get(), cpu, base + 1, &lo), CD_DONE);
    EXPECT_EQ((hi << 8) | lo, first);
  }
  EXPECT_EQ(cdc->remaining, 4);
  EXPECT_EQ(host_word(CD_CPU_MAIN), first);
  EXPECT_EQ(cdc->remaining, 2);
  // The other CPU's word port takes nothing.
  EXPECT_EQ(host_word(CD_CPU_SUB), 0xFFFF);
  EXPECT_EQ(cdc->remaining, 2);
  // Byte writes are ignored.
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF8008, 0x12), CD_DONE);
  EXPECT_EQ(cdc->remaining, 2);
}

TEST_F(CdcTest, DoutenOffDropsTransfer) {
  arm_transfer(0, 100, 3);
  trigger();
  wreg(1, 0x00);
  EXPECT_EQ(cdc->active, 0);
  EXPECT_EQ(cdc->fifo_count, 0);
  EXPECT_EQ(host_word(CD_CPU_SUB), 0xFFFF);
  // Transfer registers are ignored while a transfer runs.
  wreg(1, 0x02);
  trigger();
  // An accepted write would turn DBC into 0x55 (85); it stays at 99, the value armed for 100
  // bytes.
  wreg(2, 0x55);
  EXPECT_EQ(cdc->dbc, 99);
}

// DMA to each destination: (destination, mode, DMA address register) -> where the words land.
class CdcDma : public CdcTest {
 protected:
  void start_dma(uint8_t destination, uint16_t dma_register, uint32_t count) {
    arm_transfer(0x0200, count, destination);
    // Written after arm_transfer, whose destination write can affect the DMA address, and before
    // the trigger, which starts from it. The register counts in units of 8 bytes: 0x0400 means
    // byte 0x2000.
    sw8(0x0A, uint8_t(dma_register >> 8));
    sw8(0x0B, uint8_t(dma_register));
    trigger();
    ASSERT_EQ(hw->transfer.last_result, 0u);
    ASSERT_EQ(hw->transfer.active, 1);
  }
  void advance(uint32_t n) { cd_hardware_advance(hw.get(), n, nullptr); }
};

// The 59th subclock still shows 9 words and the 60th completes the tenth. The remaining 1014 words
// take 6 subclocks each, giving 1024 words or 2048 bytes.
TEST_F(CdcDma, ProgramRamOneWordPerSixSubclocks) {
  start_dma(5, 0x0400, 2048);
  advance(59);
  EXPECT_EQ(hw->transfer.words, 9u);
  advance(1);
  EXPECT_EQ(hw->transfer.words, 10u);
  // The address register follows the transfer in 8-byte units: 20 bytes past 0x2000 is 0x2014,
  // which reads as 0x402.
  EXPECT_EQ(hw->dma_address, (0x2000 + 20) >> 3);
  advance(6 * 1014);
  EXPECT_EQ(hw->transfer.words, 1024u);
  EXPECT_EQ(hw->transfer.active, 0);
  EXPECT_EQ(cdc->end, 1);
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(hw->prg_ram[0x2000 + i], ring_byte(0x200 + i)) << i;
  EXPECT_EQ(hw->prg_ram[0x2000 + 2048], 0);
  EXPECT_FALSE(cd_hardware_faulted(hw.get()));
}

// Register 0x0010 is address 0x80, and each wave byte takes two addresses, so writing begins at
// offset 0x40 of bank 2 (0x2040). The bytes of each word land swapped, and 4 bytes move the
// address from 0x80 to 0x88.
TEST_F(CdcDma, PcmWaveRam) {
  pcm_write(hw.get(), 7, 0x02);  // wave bank 2
  start_dma(4, 0x0010, 4);
  advance(12);
  EXPECT_EQ(hw->pcm.wave_ram[0x2041], ring_byte(0x200));
  EXPECT_EQ(hw->pcm.wave_ram[0x2040], ring_byte(0x201));
  EXPECT_EQ(hw->pcm.wave_ram[0x2043], ring_byte(0x202));
  EXPECT_EQ(hw->pcm.wave_ram[0x2042], ring_byte(0x203));
  EXPECT_EQ(hw->transfer.address, 0x88u);
}

TEST_F(CdcDma, WordRam2MWaitsWhileMainHoldsIt) {
  start_dma(7, 0x0100, 8);  // byte 0x800
  // Five word slots pass in 30 subclocks and each counts as a wait. Busy is not a fault, and no
  // ring data is lost: the first word goes out once the RAM is handed over.
  advance(30);
  EXPECT_EQ(hw->transfer.words, 0u);
  EXPECT_EQ(hw->transfer.waits, 5u);
  EXPECT_EQ(hw->transfer.last_result, uint32_t(CDC_DMA_BUSY));
  EXPECT_FALSE(cd_hardware_faulted(hw.get()));
  hw->gate.memory_mode = 2;  // Word RAM to the sub CPU
  advance(24);
  EXPECT_EQ(hw->transfer.words, 4u);
  EXPECT_EQ(hw->word_ram[0x800], ring_byte(0x200));
  EXPECT_EQ(hw->word_ram[0x807], ring_byte(0x207));
}

TEST_F(CdcDma, WordRam1MGoesToSubBank) {
  hw->gate.memory_mode = 4;  // 1M, sub bank 1
  start_dma(7, 0x0002, 4);
  advance(12);
  EXPECT_EQ(hw->word_ram[word_ram_bank_offset(0x10, 1)], ring_byte(0x200));
  EXPECT_EQ(hw->word_ram[word_ram_bank_offset(0x13, 1)], ring_byte(0x203));
}

TEST_F(CdcDma, RefusedStarts) {
  arm_transfer(0, 3, 5);  // DBC 2: odd byte count
  // Selects and triggers by hand because trigger() asserts CD_DONE, while a refused start returns
  // CD_UNMAPPED.
  sw8(0x05, 6);
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF8007, 0), CD_UNMAPPED);
  EXPECT_EQ(hw->transfer.last_result, uint32_t(CDC_DMA_ODD_COUNT));
  EXPECT_EQ(cdc->active, 0);  // the trigger was not executed
  EXPECT_TRUE(cd_hardware_faulted(hw.get()));
  hw->transfer.last_result = 0;
  // The byte count is even here, so the refusal comes from destination 6.
  arm_transfer(0, 4, 6);
  sw8(0x05, 6);
  EXPECT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF8007, 0), CD_UNMAPPED);
  EXPECT_EQ(hw->transfer.last_result, uint32_t(CDC_DMA_BAD_DESTINATION));
}

TEST_F(CdcDma, DestinationWriteStopsDma) {
  start_dma(5, 0x0000, 64);
  // Two words move the working address off 0, so the 0 checked at the end comes from the reload.
  advance(12);
  sw8(0x04, 3);
  EXPECT_EQ(hw->transfer.active, 0);
  sw8(0x04, 0);  // destination 0 clears the DMA address and reloads it
  EXPECT_EQ(hw->dma_address, 0);
  EXPECT_EQ(hw->transfer.address, 0u);
}

}  // namespace
