// The scheduler: who steps next, the sub CPU's start on release, halt
// states, routing, bus waits with their step limit, and the next deadline.
#include <gtest/gtest.h>

#include "runtime/tests/machine_fixture.h"

namespace {

// Main CPU: 0x200 addq.l #1,d0 ; 0x202 bra.s 0x200
void m_addq(CpuContext* c) { c->d[0] += 1; }
void m_bra(CpuContext* c) {
  c->pc = 0x200;
  c->instruction_cycles = 10;
}
// Main CPU, waiting variant: 0x300 move.w (0x020000).l,d1 ; 0x306 bra.s 0x300
void m_read_prg(CpuContext* c) { c->d[1] = m68k_read16(c, 0x020000); }
void m_bra300(CpuContext* c) { c->pc = 0x300; }
const CatalogRecord main_records[] = {
    {0x200, {0x5280}, 1, 8, m_addq},
    {0x202, {0x60FC}, 1, 10, m_bra},
    {0x300, {0x3239, 0x0002, 0x0000}, 3, 16, m_read_prg},
    {0x306, {0x60F8}, 1, 10, m_bra300},
};
const ImageDescriptor main_image{"main", 0x200, 0x108, 0, main_records, 4};

// Sub CPU in program RAM: 0x1000 addq.l #1,d0 ; 0x1002 bra.s 0x1000
void s_bra(CpuContext* c) {
  c->pc = 0x1000;
  c->instruction_cycles = 10;
}
const CatalogRecord sub_records[] = {
    {0x1000, {0x5280}, 1, 8, m_addq},
    {0x1002, {0x60FC}, 1, 10, s_bra},
};
const ImageDescriptor sub_image{"sub", 0x1000, 4, 0, sub_records, 2};

struct Sched : MachineTest {
  uint32_t main_entry = 0x200;
  void prepare_firmware() override {
    put32(firmware, 0, 0x00FFFE00);
    put32(firmware, 4, main_entry);
    put16(firmware, 0x200, 0x5280);
    put16(firmware, 0x202, 0x60FC);
    put16(firmware, 0x300, 0x3239);
    put16(firmware, 0x302, 0x0002);
    put16(firmware, 0x304, 0x0000);
    put16(firmware, 0x306, 0x60F8);
    main_list = {&main_image};
    sub_list = {&sub_image};
  }
  CdMachine& cd() { return machine->cd_machine; }
  CdHardware& hw() { return machine->cd_hardware; }
  void load_sub_program() {
    uint8_t* p = hw().prg_ram;
    const uint8_t vec[] = {0x00, 0x07, 0xF0, 0x00, 0x00, 0x00, 0x10, 0x00};
    std::memcpy(p, vec, sizeof(vec));
    p[0x1000] = 0x52;
    p[0x1001] = 0x80;
    p[0x1002] = 0x60;
    p[0x1003] = 0xFC;
  }
  void release_sub() { hw().gate.main_control = 1; }
};

TEST_F(Sched, HeldSubCpuFollowsTheMainCpu) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(scheduler_step(&cd()), RUN_OK);
  EXPECT_EQ(cd().main_context.instructions, 50u);
  EXPECT_EQ(cd().sub_context.instructions, 0u);
  EXPECT_EQ(cd().sub_started, 0);
}

TEST_F(Sched, ReleaseStartsTheSubCpuFromItsVectors) {
  load_sub_program();
  for (int i = 0; i < 10; ++i) scheduler_step(&cd());
  const uint64_t main_time = cd().cpu_time[0];
  release_sub();
  ASSERT_EQ(scheduler_step(&cd()), RUN_OK);
  EXPECT_EQ(cd().sub_started, 1);
  EXPECT_EQ(cd().sub_context.a[7], 0x07F000u);
  // Equal times: the main CPU steps first.
  EXPECT_EQ(cd().cpu_time[1], main_time);
  EXPECT_EQ(cd().last_cpu, 0u);
  // Now the sub CPU is behind and steps next.
  ASSERT_EQ(scheduler_step(&cd()), RUN_OK);
  EXPECT_EQ(cd().last_cpu, 1u);
  EXPECT_EQ(cd().sub_context.instructions, 1u);
  // Both run interleaved: neither falls more than one instruction behind.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(scheduler_step(&cd()), RUN_OK);
  int64_t gap = int64_t(cd().cpu_time[0]) - int64_t(cd().cpu_time[1]);
  EXPECT_LE(std::abs(gap), 20);
  EXPECT_GT(cd().sub_context.d[0], 100u);
  // A new reset generation restarts the sub CPU from its vectors.
  cd().sub_context.d[0] = 0x1234;
  hw().gate.sub_reset_count += 1;
  ASSERT_EQ(scheduler_step(&cd()), RUN_OK);
  EXPECT_EQ(cd().sub_context.d[0], 0u);
  EXPECT_EQ(cd().reset_generation_seen, hw().gate.sub_reset_count);
}

TEST_F(Sched, OddSubResetVectorFails) {
  load_sub_program();
  hw().prg_ram[7] = 0x01;
  release_sub();
  EXPECT_EQ(scheduler_step(&cd()), RUN_ADDRESS_ERROR);
  EXPECT_EQ(cd().last_cpu, 1u);
  EXPECT_EQ(cd().last_result, uint32_t(RUN_ADDRESS_ERROR));
}

TEST_F(Sched, HaltStatesEndWithBusError) {
  hw().sector_fault = 1;
  EXPECT_EQ(scheduler_step(&cd()), RUN_BUS_ERROR);
  EXPECT_EQ(cd().last_cpu, 1u);
  hw().sector_fault = 0;
  hw().cdda_error = 3;
  EXPECT_EQ(run_frame(machine.get()), RUN_BUS_ERROR);
}

TEST_F(Sched, ReentryIsRefused) {
  cd().busy[1] = 1;
  EXPECT_EQ(scheduler_step(&cd()), RUN_REENTERED);
  EXPECT_EQ(machine_step(machine.get()), RUN_REENTERED);
  EXPECT_EQ(run_until(&cd(), 1000), RUN_REENTERED);
  EXPECT_EQ(set_pc_indexes(&cd(), 0), 0);
  EXPECT_EQ(grant_code_lease(&cd(), 0, 0x74, 0x20000), 0);
  cd().busy[1] = 0;
}

TEST_F(Sched, RoutingOrder) {
  CdBusUser* main_user = &cd().bus_users[0];
  CdBusUser* sub_user = &cd().bus_users[1];
  uint16_t w = 0;
  // The CD side answers the firmware for the main CPU.
  EXPECT_EQ(cd_cpu_read16(main_user, 0x000200, &w), 1);
  EXPECT_EQ(w, 0x5280);
  // Other main-CPU addresses reach the Genesis side.
  work_ram[0x10] = 0xAB;
  work_ram[0x11] = 0xCD;
  EXPECT_EQ(cd_cpu_read16(main_user, 0xFF0010, &w), 1);
  EXPECT_EQ(w, 0xABCD);
  // The sub CPU has no Genesis side: unclaimed addresses fail.
  EXPECT_EQ(cd_cpu_read16(sub_user, 0xC00000, &w), 3);
  // The gate-array window never reaches the Genesis side.
  EXPECT_EQ(cd_cpu_read16(main_user, 0xA12100, &w), 3);
}

TEST_F(Sched, WaitRunsTheOtherCpuUpToTheStepLimit) {
  // Re-point the main CPU at the program RAM reader and release the sub CPU:
  // the main CPU's window is busy for as long as the sub CPU runs.
  load_sub_program();
  release_sub();
  cd().main_context.pc = 0x300;
  EXPECT_EQ(run_frame(machine.get()), RUN_NO_WAIT_HANDLER);
  EXPECT_EQ(cd().wait_result, uint32_t(RUN_NO_WAIT_HANDLER));
  EXPECT_EQ(cd().wait_cpu, 1u);
  EXPECT_EQ(cd().wait_address, 0x020000u);
  EXPECT_EQ(cd().sub_context.instructions, 100000u) << "exactly the step limit";
  EXPECT_EQ(cd().main_context.fault, RUN_NO_WAIT_HANDLER);
  EXPECT_GE(cd().cpu_time[0], cd().cpu_time[1]) << "the waiting CPU's time is raised";
}

TEST_F(Sched, WaitAnswersWithoutRunning) {
  CdBusUser* main_user = &cd().bus_users[0];
  // The sub CPU held: the main CPU cannot wait for it.
  EXPECT_EQ(bus_wait(main_user, 0x200000, 0), 0);
  EXPECT_EQ(cd().wait_result, uint32_t(RUN_STOPPED));
  // The other CPU already stepping.
  release_sub();
  cd().busy[1] = 1;
  EXPECT_EQ(bus_wait(main_user, 0x200000, 0), 0);
  EXPECT_EQ(cd().wait_result, uint32_t(RUN_REENTERED));
  cd().busy[1] = 0;
  cd().step_limit = 0;
  EXPECT_EQ(bus_wait(main_user, 0x200000, 0), 0);
  EXPECT_EQ(cd().wait_result, uint32_t(RUN_NO_WAIT_HANDLER));
  EXPECT_EQ(cd().waits, 3u);
}

TEST_F(Sched, NextDeadline) {
  EXPECT_EQ(next_deadline(&cd(), ~0ull), cd().hardware_time + 384) << "nothing pending";
  EXPECT_EQ(next_deadline(&cd(), 100), 100u);
  // Timer value 1 with its last expiry at T: T + 768 when inside the quantum.
  const uint64_t T = 5000;
  cd().hardware_time = T + 500;
  hw().cdd.cycles = cd().hardware_time;
  hw().gate.timer_interval = 1;
  hw().gate.timer_base = T;
  EXPECT_EQ(next_deadline(&cd(), ~0ull), T + 768);
  hw().gate.timer_interval = 0;
  hw().cdc.decoder_irq_clocks = 10;
  EXPECT_EQ(next_deadline(&cd(), ~0ull), cd().hardware_time + 10);
}

TEST_F(Sched, LightRunCachesTheDeadline) {
  // Nothing releases the Z80, so run_until may run up to any deadline.
  ASSERT_EQ(run_until_light(&cd(), 50), RUN_OK);
  EXPECT_GE(cd().cpu_time[0], 50u);
  EXPECT_EQ(cd().deadline_cached, 1);
  const uint64_t cached = cd().deadline_cache;
  ASSERT_EQ(run_until(&cd(), cached + 1), RUN_OK);
  EXPECT_EQ(cd().deadline_cached, 0) << "a catch-up clears the cache";
  EXPECT_GE(cd().hardware_time, cached + 1);
}

}  // namespace

namespace {

int hook_calls;
void* hook_user_seen;
void count_hook(void* user) {
  ++hook_calls;
  hook_user_seen = user;
}

struct Routing : Sched {
  int media = 0;
  void SetUp() override {
    Sched::SetUp();
    hook_calls = 0;
    cd_set_media_reader(&cd(), nullptr, &media, nullptr, nullptr);
    cd_set_media_invalidate_hook(&cd(), count_hook);
  }
  void send_command(uint8_t code) {
    CdBusUser* sub = &cd().bus_users[1];
    uint8_t nibbles[10] = {code, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t sum = 0;
    for (int i = 0; i < 9; ++i) sum += nibbles[i];
    nibbles[9] = uint8_t(~sum & 0xF);
    ASSERT_EQ(cd_cpu_write8(sub, 0xFF8037, 0x04), 1);  // HOCK: the drive takes commands
    for (int i = 0; i < 10; ++i) ASSERT_EQ(cd_cpu_write8(sub, 0xFF8042 + i, nibbles[i]), 1);
  }
};

TEST_F(Routing, PeripheralResetCallsTheInvalidateHook) {
  CdBusUser* sub = &cd().bus_users[1];
  ASSERT_EQ(cd_cpu_write8(sub, 0xFF8001, 0x01), 1);
  EXPECT_EQ(hook_calls, 0);
  ASSERT_EQ(cd_cpu_write8(sub, 0xFF8001, 0x00), 1);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(hook_user_seen, &media);
}

TEST_F(Routing, DriveCommandsAreLoggedAndSomeInvalidate) {
  send_command(2);
  EXPECT_EQ(cd().cdd_log_count, 1u);
  EXPECT_EQ(hook_calls, 0) << "code 2 is logged only";
  send_command(3);
  EXPECT_EQ(cd().cdd_log_count, 2u);
  EXPECT_EQ(hook_calls, 1) << "code 3 is logged and invalidates";
  EXPECT_EQ(cd().cdd_log[1].packet[0], 3);
  for (int i = 2; i < 65; ++i) send_command(5);
  EXPECT_EQ(cd().cdd_log_count, 65u);
  EXPECT_EQ(cd().cdd_log[0].packet[0], 5) << "the first entry was overwritten";
  EXPECT_EQ(cd().cdd_log[1].packet[0], 3);
}

TEST_F(Routing, WordRamDmaSourceIsOneWordLate) {
  uint8_t* w = hw().word_ram;
  w[0] = 0x11, w[1] = 0x22, w[2] = 0x33, w[3] = 0x44;
  hw().gate.dma_word_latch = 0xABCD;
  EXPECT_EQ(cd_dma_source_read(&cd(), 0x200000), 0xABCD);
  EXPECT_EQ(cd_dma_source_read(&cd(), 0x200002), 0x1122);
  EXPECT_EQ(cd_dma_source_read(&cd(), 0x200004), 0x3344);
  // Other sources are read directly.
  work_ram[0] = 0x5A, work_ram[1] = 0x5B;
  EXPECT_EQ(cd_dma_source_read(&cd(), 0xFF0000), 0x5A5B);
}

TEST_F(Routing, Z80AccessesThroughTheMainBus) {
  uint8_t v = 0;
  work_ram[0x20] = 0x99;
  EXPECT_EQ(z80_bus_read(&cd(), 0xFF0020, &v), RUN_OK);
  EXPECT_EQ(v, 0x99);
  EXPECT_EQ(z80_bus_write(&cd(), 0xFF0021, 0x42), RUN_OK);
  EXPECT_EQ(work_ram[0x21], 0x42);
  EXPECT_EQ(z80_bus_read(&cd(), 0xA12100, &v), RUN_BUS_ERROR);
  EXPECT_EQ(z80_bus_read(&cd(), 0xFF0000, nullptr), RUN_BUS_ERROR);
  EXPECT_EQ(cd().z80_access, 0);
  EXPECT_EQ(cd().busy[0], 0);
}

}  // namespace

namespace {

// The sub CPU restarted by the main CPU: 0x400 move.b #0,(0xA12001).l (reset),
// 0x408 move.b #1,(0xA12001).l (release), 0x410 bra.s 0x410.
void m_reset_sub(CpuContext* c) { m68k_write8(c, 0xA12001, 0); }
void m_release_sub(CpuContext* c) { m68k_write8(c, 0xA12001, 1); }
void m_stay(CpuContext* c) { c->pc = 0x410; }
const uint16_t restart_words[] = {0x13FC, 0x0000, 0x00A1, 0x2001, 0x13FC, 0x0001, 0x00A1, 0x2001, 0x60FE};
const CatalogRecord restart_records[] = {
    {0x400, {0x13FC, 0x0000, 0x00A1, 0x2001}, 4, 20, m_reset_sub},
    {0x408, {0x13FC, 0x0001, 0x00A1, 0x2001}, 4, 20, m_release_sub},
    {0x410, {0x60FE}, 1, 10, m_stay},
};
const ImageDescriptor restart_image{"restart", 0x400, 0x12, 0, restart_records, 3};

// The sub CPU's addq at its reset address notes the counters it finds while
// D0 is still 0 (only right after a reset).
struct Counters {
  uint64_t instructions, cycles;
};
std::vector<Counters> first_seen;
void s_noting_addq(CpuContext* c) {
  if (c->d[0] == 0) first_seen.push_back({c->instructions, c->cycles});
  c->d[0] += 1;
}
const CatalogRecord noting_sub_records[] = {
    {0x1000, {0x5280}, 1, 8, s_noting_addq},
    {0x1002, {0x60FC}, 1, 10, s_bra},
};
const ImageDescriptor noting_sub_image{"sub", 0x1000, 4, 0, noting_sub_records, 2};

struct Restart : Sched {
  void prepare_firmware() override {
    Sched::prepare_firmware();
    for (uint32_t i = 0; i < sizeof restart_words / 2; ++i) put16(firmware, 0x400 + 2 * i, restart_words[i]);
    main_list = {&main_image, &restart_image};
    sub_list = {&noting_sub_image};
  }
};

// The first instruction after the main CPU resets and releases the sub CPU
// finds both counters cleared by the reset, stepped one at a time or in a
// frame run (where the step slots of the earlier start are still filled).
TEST_F(Restart, TheFirstInstructionAfterARestartFindsTheCountersCleared) {
  for (const bool frames : {false, true}) {
    SCOPED_TRACE(frames ? "frame run" : "machine steps");
    if (frames) {
      TearDown();
      machine = std::make_unique<Machine>();
      create();
    }
    load_sub_program();
    release_sub();
    first_seen.clear();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(machine_step(machine.get()), RUN_OK);
    ASSERT_EQ(first_seen.size(), 1u) << "the sub CPU's first start";
    EXPECT_EQ(first_seen[0].instructions, 0u);
    EXPECT_EQ(first_seen[0].cycles, 0u);
    ASSERT_GT(cd().sub_context.d[0], 10u);
    first_seen.clear();
    cd().main_context.pc = 0x400;
    if (frames) {
      ASSERT_EQ(run_frame(machine.get()), RUN_OK);
    } else {
      for (int i = 0; i < 200; ++i) ASSERT_EQ(machine_step(machine.get()), RUN_OK);
    }
    EXPECT_EQ(cd().reset_generation_seen, hw().gate.sub_reset_count) << "restarted";
    ASSERT_EQ(first_seen.size(), 1u) << "the restart";
    EXPECT_EQ(first_seen[0].instructions, 0u);
    EXPECT_EQ(first_seen[0].cycles, 0u);
    // Since then, addq and bra in turn, and nothing else counted.
    const CpuContext& sub = cd().sub_context;
    const uint64_t addqs = sub.d[0], bras = sub.pc == 0x1002 ? addqs - 1 : addqs;
    EXPECT_EQ(sub.instructions, addqs + bras);
    EXPECT_EQ(sub.cycles, 8 * addqs + 10 * bras);
  }
}

}  // namespace
