// The machine record: creation, the frame run, the sticky result, the time
// base, the single current machine, reentrancy and the per-frame lease.
#include <gtest/gtest.h>

#include "runtime/tests/machine_fixture.h"

namespace {

// ---- a tiny main-CPU program in the firmware: count in D0 forever ----------
//   0x200: addq.l #1,d0     (0x5280)
//   0x202: bra.s  0x200     (0x60FC)
void h_addq_d0(CpuContext* c) { c->d[0] += 1; }
// The handler sets the cycle cost as well as the target. With the 8 of addq.l a loop costs 18
// cycles, and a frame of 896040 / 7 cycles holds about 7111 loops, the count that D0 reaches.
void h_bra_200(CpuContext* c) {
  c->pc = 0x200;
  c->instruction_cycles = 10;
}
// The words here must equal those prepare_firmware writes at the same addresses, since a step only
// runs a record whose words match memory.
const CatalogRecord loop_records[] = {
    {0x200, {0x5280}, 1, 8, h_addq_d0},
    {0x202, {0x60FC}, 1, 10, h_bra_200},
};
const ImageDescriptor loop_image{"loop", 0x200, 4, 0, loop_records, 2};

// The base firmware is prepared first and the loop's two words are written over it, so the order
// of the calls matters.
struct LoopMachine : MachineTest {
  void prepare_firmware() override {
    MachineTest::prepare_firmware();
    put16(firmware, 0x200, 0x5280);
    put16(firmware, 0x202, 0x60FC);
    main_list = {&loop_image};
  }
};

TEST(MachineCreate, Refusals) {
  auto m = std::make_unique<Machine>();
  std::vector<uint8_t> fw(131072, 0);
  // The reset PC is the big-endian long at bytes 4 to 7, so 00 00 02 00 gives 0x200.
  fw[6] = 0x02;  // reset PC 0x200
  ImageRegistry reg{};
  reg.z80_step = fixture_z80_step;
  struct Case {
    const char* what;
    size_t size;
    bool registry;
    bool z80;
  };
  const Case cases[] = {
      {"short firmware", 131071, true, true},
      {"long firmware", 131073, true, true},
      {"no registry", 131072, false, true},
      {"no Z80 step function", 131072, true, false},
  };
  // The buffer has the longest size tried, so even the "long firmware" case passes a length that
  // the memory really has.
  std::vector<uint8_t> big(131073, 0);
  for (const Case& c : cases) {
    reg.z80_step = c.z80 ? fixture_z80_step : nullptr;
    EXPECT_EQ(machine_create(m.get(), big.data(), c.size, c.registry ? &reg : nullptr), 0) << c.what;
    EXPECT_EQ(machine_current(), nullptr) << c.what;
  }
  reg.z80_step = fixture_z80_step;
  fw[7] = 0x01;  // odd reset PC: the main CPU's reset fails
  EXPECT_EQ(machine_create(m.get(), fw.data(), fw.size(), &reg), 0);
  EXPECT_EQ(machine_current(), nullptr);
  fw[7] = 0x00;
  ASSERT_EQ(machine_create(m.get(), fw.data(), fw.size(), &reg), 1);
  // The refused machine never becomes current, so run_frame answers RUN_REENTERED for it even
  // though no run is in progress.
  auto second = std::make_unique<Machine>();
  EXPECT_EQ(machine_create(second.get(), fw.data(), fw.size(), &reg), 0) << "one machine at a time";
  EXPECT_EQ(m->picture_width, 320u);
  EXPECT_EQ(m->picture_height, 224u);
  EXPECT_EQ(m->cd_machine.main_context.pc, 0x200u);
  EXPECT_EQ(run_frame(second.get()), RUN_REENTERED) << "not the current machine";
  EXPECT_EQ(machine_frame_pixels(second.get()), nullptr);
  machine_destroy(m.get());
  EXPECT_EQ(machine_current(), nullptr);
}

TEST(TimeBase, LineStarts) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {1, 797}, {2, 1593}, {262, 208602}, {524, 417204}};
  for (auto [line, t] : cases) EXPECT_EQ(genesis_line_start(line), t) << line;
}

TEST(TimeBase, MainCyclesCarryTheirRemainder) {
  // Each call converts 4 cycles, and the carried remainder makes the steps 6, 7 and 6. Dropping it
  // would give 18 after three calls, not 19, and the clocks would drift apart.
  uint64_t t = 0, rem = 0;
  const std::pair<uint64_t, uint64_t> steps[] = {{6, 27840950}, {13, 1988725}, {19, 29829675}};
  for (auto [time, remainder] : steps) {
    main_cycles_to_subclocks(4, &t, &rem);
    EXPECT_EQ(t, time);
    EXPECT_EQ(rem, remainder);
  }
}

TEST_F(MachineTest, PadWordsAreMaskedAndPortChecked) {
  machine_set_pad(machine.get(), 0, 0xFFFF);
  EXPECT_EQ(machine->genesis_bus.pad[0], 0x0FFF);
  // Port 2 does not exist: the call must be ignored and must not spill into port 1.
  machine_set_pad(machine.get(), 2, 0x0001);
  EXPECT_EQ(machine->genesis_bus.pad[1], 0);
  machine_set_pad(nullptr, 0, 1);
}

TEST_F(MachineTest, MissIsStickyAndNamesTheCpu) {
  // No images: the first main-CPU step misses.
  EXPECT_EQ(run_frame(machine.get()), RUN_MISS);
  EXPECT_EQ(machine->run_result, uint32_t(RUN_MISS));
  EXPECT_EQ(machine->cd_machine.last_cpu, 0u);
  // Kept before the repeated calls, to show that they return the stored result without advancing
  // the machine.
  uint64_t lines = machine->line_counter;
  EXPECT_EQ(run_frame(machine.get()), RUN_MISS);
  EXPECT_EQ(machine_step(machine.get()), RUN_MISS);
  EXPECT_EQ(machine->line_counter, lines) << "nothing runs after a result";
}

TEST_F(LoopMachine, FrameRunsUntilTheFrameCounterChanges) {
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  EXPECT_EQ(machine->frame_counter, 1u);
  EXPECT_EQ(machine->line_counter, 263u) << "line 262 begins the first counted frame";
  const CdMachine& cd = machine->cd_machine;
  EXPECT_GE(cd.hardware_time, genesis_line_start(262));
  // 18 cycles per loop: about 896,040 / 7 / 18 iterations per frame.
  EXPECT_NEAR(double(cd.main_context.d[0]) * 2, 896040.0 / 7 / 9, 40);
  EXPECT_EQ(cd.native_steps[0], cd.main_context.instructions);
  // The subtraction is unsigned, so a sub CPU ahead of the main CPU would wrap to a huge value and
  // fail too.
  EXPECT_LT(cd.cpu_time[0] - cd.cpu_time[1], 20u) << "a held sub CPU keeps pace";
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  EXPECT_EQ(machine->frame_counter, 2u);
}

// The starting values differ from the expected ones, so a callback that is never called fails the
// test.
RunResult callback_result = RUN_OK;
int callback_setter = -1;
int callback_lines = 0;
void reentering_callback(void*, Machine* m, int) {
  callback_result = run_frame(m);
  // Trying to remove the callback from inside itself must be refused. If it were accepted, the
  // count would stop at 1 instead of reaching the number of visible lines.
  callback_setter = machine_set_line_callback(m, nullptr, nullptr);
  ++callback_lines;
}

TEST_F(LoopMachine, CallbacksCannotReenter) {
  ASSERT_EQ(machine_set_line_callback(machine.get(), reentering_callback, nullptr), 1);
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  EXPECT_EQ(callback_result, RUN_REENTERED);
  EXPECT_EQ(callback_setter, 0);
  EXPECT_EQ(callback_lines, vdp_visible_lines(&machine->vdp));
}

int invalidations;
void count_invalidate(void*) { ++invalidations; }

TEST_F(LoopMachine, LeaseRunsFirmwareWithoutComparison) {
  ASSERT_EQ(machine_arm_code_lease(machine.get(), 1), 1);
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  // A reference, so the checks after the second frame read the current counters.
  const LookupCache& main_cache = machine->cd_machine.lookup[0];
  EXPECT_GT(main_cache.lease_reuses, 1000u);
  EXPECT_EQ(main_cache.lease_token, 0u) << "revoked at the end of the frame";
  EXPECT_EQ(machine->lease_armed, 1);
  // A changed host operation withdraws the lease for good.
  int media = 0;
  // Only the user pointer differs from before, which is enough to count as a changed host
  // operation.
  cd_set_media_reader(&machine->cd_machine, nullptr, &media, nullptr, nullptr);
  uint64_t reuses = main_cache.lease_reuses;
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  EXPECT_EQ(machine->lease_armed, 0);
  EXPECT_EQ(main_cache.lease_reuses, reuses);
}

TEST_F(LoopMachine, ImageInstallationRevokesBothLeases) {
  CdMachine& cd = machine->cd_machine;
  ASSERT_EQ(grant_code_lease(&cd, 0, 0x74, 0x20000), 1);
  ASSERT_EQ(grant_code_lease(&cd, 1, 0x0, 0x100), 1);
  EXPECT_EQ(grant_code_lease(&cd, 0, 0x74, 0x20000), 0) << "a lease is already held";
  EXPECT_EQ(cd.lookup[1].lease_token, cd.lease_generation);
  // An empty list for the sub CPU alone still revokes the main CPU's lease.
  ASSERT_EQ(install_images(&cd, 1, nullptr, 0), 1);
  EXPECT_EQ(cd.lookup[0].lease_token, 0u);
  EXPECT_EQ(cd.lookup[1].lease_token, 0u);
  // Both leases are gone by now, so each refusal comes from the arguments: no CPU 2, an empty
  // range, and an end beyond the 24-bit address space.
  const struct {
    int cpu;
    uint32_t lo, hi;
  } bad[] = {{2, 0, 1}, {0, 5, 5}, {0, 0, 0x1000001}};
  for (auto b : bad) EXPECT_EQ(grant_code_lease(&cd, b.cpu, b.lo, b.hi), 0);
  ImageDescriptor invalid{"bad", 0x100, 0, 0, nullptr, 0};
  const ImageDescriptor* list[] = {&invalid};
  EXPECT_EQ(install_images(&cd, 0, list, 1), 0);
  EXPECT_EQ(cd.images[0][0], &loop_image) << "a refused installation keeps the old list";
}

TEST_F(LoopMachine, MediaReaderReplacementCallsTheOldHook) {
  CdMachine& cd = machine->cd_machine;
  int old_user = 0;
  cd_set_media_reader(&cd, nullptr, &old_user, nullptr, nullptr);
  // The hook is set after the reader because replacing a reader calls the hook with the old user
  // and then clears it.
  cd_set_media_invalidate_hook(&cd, count_invalidate);
  invalidations = 0;
  cd_set_media_reader(&cd, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(invalidations, 1);
  EXPECT_EQ(cd.media_invalidate_hook, nullptr);
}

TEST_F(LoopMachine, CycleStealInsideAndOutsideInstructions) {
  CdMachine& cd = machine->cd_machine;
  uint64_t t0 = cd.cpu_time[0];
  main_cycle_steal(&cd, 100);
  EXPECT_EQ(cd.main_context.cycles, 100u);
  EXPECT_GT(cd.cpu_time[0], t0);
  // With z80_access set by hand, the steal also raises stop_request.
  cd.z80_access = 1;
  main_cycle_steal(&cd, 10);
  EXPECT_EQ(cd.stop_request, 1);
  cd.z80_access = 0;
}

TEST_F(LoopMachine, FetchAndCodePointerRouting) {
  uint16_t w = 0;
  EXPECT_EQ(genesis_op_fetch16(machine.get(), 0xFEFFFE, &w), 3);
  work_ram[0] = 0x4E;
  work_ram[1] = 0x71;
  EXPECT_EQ(genesis_op_fetch16(machine.get(), 0xFF0000, &w), 1);
  EXPECT_EQ(w, 0x4E71);
  // Four bytes from 0xFFFFFE would run past the end of work RAM, while two end exactly at it
  // (0xFFFE + 2 = 0x10000).
  EXPECT_EQ(genesis_code_pointer(machine.get(), 0xFFFFFE, 4), nullptr);
  EXPECT_EQ(genesis_code_pointer(machine.get(), 0xFFFFFE, 2), &work_ram[0xFFFE]);
  CdBusUser* main_user = &machine->cd_machine.bus_users[0];
  CdBusUser* sub_user = &machine->cd_machine.bus_users[1];
  EXPECT_EQ(cd_cpu_fetch16(main_user, 0xA12000, &w), 3);
  EXPECT_EQ(cd_cpu_fetch16(sub_user, 0x0E0000, &w), 3);
  EXPECT_EQ(cd_cpu_fetch16(main_user, 0x000200, &w), 1);
  EXPECT_EQ(w, 0x5280);
}

TEST_F(LoopMachine, InterruptLevelFollowsPendingFlags) {
  machine->vint_pending = 1;
  machine->hint_pending = 1;
  // Advancing to time 0 runs no lines but recomputes the level from the flags, and the higher of
  // the two wins.
  genesis_advance(machine.get(), 0);
  EXPECT_EQ(machine->cd_machine.main_irq_level, 6u);
  EXPECT_EQ(cd_cpu_irq_ack(&machine->cd_machine.bus_users[0], 6), 256);
  // The acknowledge drops the level to 0 although the horizontal interrupt is still pending. Level
  // 4 appears only at the next advance.
  EXPECT_EQ(machine->cd_machine.main_irq_level, 0u);
  genesis_advance(machine.get(), 0);
  EXPECT_EQ(machine->cd_machine.main_irq_level, 4u);
}

}  // namespace
