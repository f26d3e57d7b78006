// The Z80 inside the machine: released and reset by the 68000, bursts up to
// the next line, sound-chip writes, the banked window onto the 68000 bus.
#include <gtest/gtest.h>

#include "runtime/tests/machine_fixture.h"

namespace {

// A tiny Z80 program as a hand-written step function:
//   0x0000: write YM address 0x2B, data 0x80 (through 0x4000/0x4001)
//   0x0002: read the banked byte at 0x8000 into A, store it at 0x1000
//   0x0004: spin (jr $)
int z80_writes_done;
void z80_program() {
  Z80Registers& r = z80_live;
  switch (r.pc) {
    case 0x0000:
      z80_write(0x4000, 0x2B);
      z80_write(0x4001, 0x80);
      r.pc = 0x0002;
      r.t_states += 26;
      ++z80_writes_done;
      break;
    case 0x0002:
      r.a = z80_read(0x8000);
      z80_write(0x1000, r.a);
      r.pc = 0x0004;
      r.t_states += 26;
      break;
    case 0x0004:
      r.t_states += 12;
      break;
    default:
      z80_miss(r.pc);
  }
}

void loop_addq(CpuContext* c) { c->d[0] += 1; }
void loop_bra(CpuContext* c) { c->pc = 0x200; }
const CatalogRecord loop_records[] = {{0x200, {0x5280}, 1, 8, loop_addq}, {0x202, {0x60FC}, 1, 10, loop_bra}};
const ImageDescriptor loop_image{"loop", 0x200, 4, 0, loop_records, 2};

struct Z80InMachine : MachineTest {
  int events = 0;
  static void sink(void* user, uint64_t, uint8_t, uint8_t) { ++static_cast<Z80InMachine*>(user)->events; }
  void prepare_firmware() override {
    MachineTest::prepare_firmware();
    put16(firmware, 0x200, 0x5280);
    put16(firmware, 0x202, 0x60FC);
    main_list = {&loop_image};
  }
  void SetUp() override {
    prepare_firmware();
    registry.z80_step = z80_program;
    registry.main_images = main_list.data();
    registry.main_count = main_list.size();
    created = machine_create(machine.get(), firmware.data(), firmware.size(), &registry) == 1;
    ASSERT_TRUE(created);
    machine->chip_write = sink;
    machine->chip_write_user = this;
    z80_writes_done = 0;
  }
};

TEST_F(Z80InMachine, HeldInResetUntilReleased) {
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  EXPECT_EQ(z80_writes_done, 0);
  EXPECT_LE(machine->cd_machine.hardware_time - z80_time(&machine->z80), 20u) << "a held Z80 keeps pace";
}

TEST_F(Z80InMachine, RunsBanksAndResetsFromThe68000) {
  // Bank 0x1FE: the window at 0x8000 shows 68000 0xFF0000 (work RAM).
  machine->genesis_bus.z80_bank = 0x1FE;
  work_ram[0] = 0x77;
  machine->genesis_bus.z80_released = 1;
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  EXPECT_EQ(z80_writes_done, 1);
  EXPECT_EQ(events, 3) << "address latch, then the address-data pair";
  EXPECT_EQ(machine->genesis_bus.z80_ram[0x1000], 0x77);
  // The 68000 holds the Z80 in reset: the pulse resets it at the next step,
  // and releasing it runs the program from the start again.
  genesis_bus_write16(&machine->genesis_bus, 0xA11200, 0x0000);
  EXPECT_EQ(machine->genesis_bus.z80_reset_pulse, 1);
  ASSERT_EQ(machine_step(machine.get()), RUN_OK);
  EXPECT_EQ(machine->genesis_bus.z80_reset_pulse, 0);
  EXPECT_EQ(machine->z80.registers.pc, 0);
  genesis_bus_write16(&machine->genesis_bus, 0xA11200, 0x0100);
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  EXPECT_EQ(z80_writes_done, 2);
}

TEST_F(Z80InMachine, BusRequestStopsStepping) {
  machine->genesis_bus.z80_released = 1;
  machine->genesis_bus.z80_busreq = 1;
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  EXPECT_EQ(z80_writes_done, 0);
  EXPECT_EQ(genesis_next_event(machine.get()), ~0ull);
}

TEST_F(Z80InMachine, MissStopsTheMachine) {
  machine->genesis_bus.z80_released = 1;
  machine->genesis_bus.z80_ram[0] = 0;
  // Jump to an address the program does not cover.
  ASSERT_EQ(run_frame(machine.get()), RUN_OK);
  machine->z80.registers.pc = 0x0100;
  EXPECT_EQ(run_frame(machine.get()), RUN_MISS);
  EXPECT_EQ(machine->run_result, uint32_t(RUN_MISS));
}

}  // namespace
