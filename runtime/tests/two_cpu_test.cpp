// Two programs at once: the main CPU (firmware) and the sub CPU (program
// RAM) hand a counter back and forth through the communication words, and
// the sub CPU waits for Word RAM until the main CPU hands it over.
#include <gtest/gtest.h>

#include "runtime/tests/machine_fixture.h"

namespace {

// ---- main CPU -------------------------------------------------------------
// 0x1F8 move.b #1,(0xA12001).l   release the sub CPU
// 0x200 move.w d0,(0xA12010).l   command word 0 = d0
// 0x206 move.w (0xA12020).l,d1   status word 0
// 0x20C cmp/bne 0x206           until status = d0 + 1
// 0x20E addq #2,d0 ; bne 0x200  while d0 < 200
// 0x210 move.b #2,(0xA12003).l   Word RAM to the sub CPU
// 0x216 bra.s 0x216
void m_release(CpuContext* c) { m68k_write8(c, 0xA12001, 0x01); }
void m_command(CpuContext* c) { m68k_write16(c, 0xA12010, uint16_t(c->d[0])); }
void m_status(CpuContext* c) { c->d[1] = m68k_read16(c, 0xA12020); }
void m_compare(CpuContext* c) {
  if (c->d[1] != c->d[0] + 1) c->pc = 0x206;
}
void m_next(CpuContext* c) {
  c->d[0] += 2;
  if (c->d[0] < 200) c->pc = 0x200;
}
void m_handover(CpuContext* c) { m68k_write8(c, 0xA12003, 0x02); }
void m_idle(CpuContext* c) {
  c->pc = 0x216;
  c->d[7] += 1;
}
const CatalogRecord main_records[] = {
    {0x1F8, {0x13FC, 0x0001, 0x00A1, 0x2001}, 4, 20, m_release},
    {0x200, {0x33C0, 0x00A1, 0x2010}, 3, 16, m_command},
    {0x206, {0x3239, 0x00A1, 0x2020}, 3, 16, m_status},
    {0x20C, {0x66F8}, 1, 10, m_compare},
    {0x20E, {0x5480}, 1, 8, m_next},
    {0x210, {0x13FC, 0x0002, 0x00A1}, 3, 20, m_handover},
    {0x216, {0x60FE}, 1, 10, m_idle},
};
const ImageDescriptor main_image{"main", 0x1F8, 0x20, 0, main_records, 7};

// ---- sub CPU --------------------------------------------------------------
// 0x1000 move.w (0xFF8010).l,d1   command word 0
// 0x1006 cmp/beq 0x1000           until it differs from d2
// 0x1008 status = d1 + 1 ; d2 = d1
// 0x100E bne 0x1000 while d1 < 199
// 0x1010 move.w (0x080000).l,d3   Word RAM: waits until the main CPU hands it over
// 0x1016 bra.s 0x1016
void s_command(CpuContext* c) { c->d[1] = m68k_read16(c, 0xFF8010); }
void s_compare(CpuContext* c) {
  if (c->d[1] == c->d[2]) c->pc = 0x1000;
}
void s_status(CpuContext* c) {
  m68k_write16(c, 0xFF8020, uint16_t(c->d[1] + 1));
  c->d[2] = c->d[1];
}
void s_loop(CpuContext* c) {
  if (c->d[1] < 199) c->pc = 0x1000;
}
void s_word_ram(CpuContext* c) { c->d[3] = m68k_read16(c, 0x080000); }
void s_idle(CpuContext* c) { c->pc = 0x1016; }
const CatalogRecord sub_records[] = {
    {0x1000, {0x3239, 0x00FF, 0x8010}, 3, 16, s_command},
    {0x1006, {0x67F8}, 1, 10, s_compare},
    {0x1008, {0x33C1, 0x00FF, 0x8020}, 3, 16, s_status},
    {0x100E, {0x66F0}, 1, 10, s_loop},
    {0x1010, {0x3639, 0x0008, 0x0000}, 3, 16, s_word_ram},
    {0x1016, {0x60FE}, 1, 10, s_idle},
};
const ImageDescriptor sub_image{"sub", 0x1000, 0x18, 0, sub_records, 6};

void put_words(uint8_t* mem, const CatalogRecord* recs, size_t n, uint32_t base) {
  for (size_t i = 0; i < n; ++i)
    for (int w = 0; w < recs[i].length; ++w) {
      mem[recs[i].pc - base + 2 * w] = uint8_t(recs[i].words[w] >> 8);
      mem[recs[i].pc - base + 2 * w + 1] = uint8_t(recs[i].words[w]);
    }
}

struct TwoCpus : MachineTest {
  void prepare_firmware() override {
    put32(firmware, 0, 0x00FFFE00);
    put32(firmware, 4, 0x1F8);
    put_words(firmware.data(), main_records, 7, 0);
    main_list = {&main_image};
    sub_list = {&sub_image};
  }
  void SetUp() override {
    MachineTest::SetUp();
    uint8_t* p = machine->cd_hardware.prg_ram;
    const uint8_t vec[] = {0x00, 0x07, 0xF0, 0x00, 0x00, 0x00, 0x10, 0x00};
    std::memcpy(p, vec, sizeof(vec));
    put_words(p, sub_records, 6, 0);
    machine->cd_hardware.word_ram[0] = 0x5A;
    machine->cd_hardware.word_ram[1] = 0xA5;
    machine->cd_machine.main_context.d[0] = 1;
  }
};

TEST_F(TwoCpus, HandOffThroughCommunicationWordsAndWordRam) {
  const CdMachine& cd = machine->cd_machine;
  for (int frame = 0; frame < 3 && machine->run_result == 0; ++frame)
    ASSERT_EQ(run_frame(machine.get()), RUN_OK) << "frame " << frame;
  // Every hand-off completed, in order.
  EXPECT_EQ(cd.main_context.d[0], 201u);
  EXPECT_EQ(cd.sub_context.d[2], 199u);
  EXPECT_EQ(machine->cd_hardware.gate.statuses[0], 200);
  // The sub CPU read Word RAM after the hand-over, through the wait path.
  EXPECT_EQ(cd.sub_context.d[3], 0x5AA5u);
  EXPECT_GE(cd.waits, 1u);
  EXPECT_EQ(cd.wait_cpu, 0u) << "the sub CPU's wait ran the main CPU";
  EXPECT_GT(cd.main_context.d[7], 0u) << "the main CPU went on after the hand-over";
  // Fair interleaving: the two clocks never drift apart by more than a step.
  int64_t gap = int64_t(cd.cpu_time[0]) - int64_t(cd.cpu_time[1]);
  EXPECT_LE(std::abs(gap), 40);
}

}  // namespace
