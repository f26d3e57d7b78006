// Genesis bus and I/O: address decode, pads, Z80 lines and bank, YM2612
// timers, and the sound-chip writes that leave the machine.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/tests/machine_fixture.h"

namespace {

// Checks the bus functions directly on a small Bus fixture, then the outgoing sound-chip writes on
// a full machine through Events. Bus tests poke fields such as z80_ram, pad and io_control and
// read them back through the 68000 or Z80 address maps, or go the other way. Timer tests pass the
// clock in as an argument, so no CPU has to run. Events installs a callback on the created machine
// and records what it receives, in order, with time stamps.
struct Bus : ::testing::Test {
  std::unique_ptr<Vdp> vdp = std::make_unique<Vdp>();
  std::unique_ptr<GenesisBus> bus = std::make_unique<GenesisBus>();
  void SetUp() override {
    vdp_init(vdp.get());
    genesis_bus_init(bus.get(), vdp.get());
    // work_ram is a global outside the bus object, so bytes left by an earlier test would
    // otherwise still be there.
    std::memset(work_ram, 0, sizeof(work_ram));
  }
};

TEST_F(Bus, ReadDecode) {
  work_ram[0x1234] = 0xAB;
  work_ram[0x1235] = 0xCD;
  bus->z80_ram[0x1FFE] = 0x11;
  bus->z80_ram[0x1FFF] = 0x22;
  // Control registers sit two bytes apart: index 1 is read at 0xA1000A, and index 2 is written at
  // 0xA1000D below.
  bus->io_control[1] = 0x40;
  struct Case {
    uint32_t address;
    uint16_t word;
  };
  // The 68000 view of Z80 RAM doesn't repeat: 0xA01FFE gives the stored 0x1122, but 0xA03FFE gives
  // 0. The Z80's own view does repeat, as the bank test shows with 0x2005.
  const Case cases[] = {
      {0x000000, 0x0000}, {0x3FFFFE, 0x0000}, {0xFF1234, 0xABCD}, {0xA01FFE, 0x1122},
      {0xA03FFE, 0x0000}, {0xA06000, 0xFFFF}, {0xA10000, 0x0080}, {0xA10006, 0x00FF},
      {0xA1000A, 0x0040}, {0xA10010, 0x0000}, {0xA11100, 0x0100}, {0xA11200, 0x0000},
      {0x400000, 0xFFFF}, {0xA13000, 0xFFFF}, {0xE00000, 0xFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(genesis_bus_read16(bus.get(), c.address), c.word) << std::hex << c.address;
  EXPECT_EQ(genesis_bus_read8(bus.get(), 0xFF1235), 0xCD);
  EXPECT_EQ(genesis_bus_read8(bus.get(), 0xA01FFF), 0x22);
  EXPECT_EQ(genesis_bus_read8(bus.get(), 0xA10001), 0x80);
}

TEST_F(Bus, WriteDecode) {
  genesis_bus_write16(bus.get(), 0xA00010, 0x1234);
  EXPECT_EQ(bus->z80_ram[0x10], 0x12);
  EXPECT_EQ(bus->z80_ram[0x11], 0x00) << "the low byte of a word write to Z80 RAM is dropped";
  genesis_bus_write16(bus.get(), 0xFFFFFE, 0xBEEF);
  EXPECT_EQ(work_ram[0xFFFE], 0xBE);
  EXPECT_EQ(work_ram[0xFFFF], 0xEF);
  genesis_bus_write8(bus.get(), 0xFF0001, 0x5A);
  EXPECT_EQ(work_ram[1], 0x5A);
  genesis_bus_write16(bus.get(), 0xA10006, 0x00AA);
  EXPECT_EQ(genesis_bus_read16(bus.get(), 0xA10006), 0x00FF) << "0xA10006 always reads 0xFF";
  genesis_bus_write8(bus.get(), 0xA1000D, 0x40);
  EXPECT_EQ(bus->io_control[2], 0x40);
  genesis_bus_write16(bus.get(), 0x100000, 0xFFFF);
  EXPECT_EQ(genesis_bus_read16(bus.get(), 0x100000), 0) << "the zero area stays zero";
}

TEST_F(Bus, Z80LinesAndReset) {
  // In a word write the request is bit 8, the low bit of the even byte; reading that bit back as 0
  // means the bus is granted.
  genesis_bus_write16(bus.get(), 0xA11100, 0x0100);
  EXPECT_EQ(bus->z80_busreq, 1);
  EXPECT_EQ(genesis_bus_read8(bus.get(), 0xA11100) & 1, 0) << "granted at once";
  genesis_bus_write8(bus.get(), 0xA11101, 0x00);
  EXPECT_EQ(bus->z80_busreq, 0) << "a byte at 0xA11101 sets the request from its bit 0";
  genesis_bus_write16(bus.get(), 0xA11200, 0x0000);
  EXPECT_EQ(bus->z80_reset_pulse, 0) << "already in reset: no pulse";
  genesis_bus_write16(bus.get(), 0xA11200, 0x0100);
  EXPECT_EQ(bus->z80_released, 1);
  EXPECT_EQ(genesis_bus_read16(bus.get(), 0xA11200), 0x0100);
  // Only this write takes the line from released to reset, so it is the one that records a pulse.
  genesis_bus_write16(bus.get(), 0xA11200, 0x0000);
  EXPECT_EQ(bus->z80_reset_pulse, 1);
}

TEST_F(Bus, PadProtocol) {
  struct Case {
    uint16_t pad;
    uint8_t th;
    uint8_t expect;
  };
  // Buttons read as 0 when pressed. With TH high, an idle pad gives 0x7F; C clears bit 5 and Up
  // clears bit 0, leaving 0x5E. With TH low, idle is 0x33; Start clears bit 5 and Down clears bit
  // 1, leaving 0x11. Left, Right, X and Mode don't show in that half.
  const Case cases[] = {
      {0x0000, 0x40, 0x7F}, {0x0000, 0x00, 0x33}, {0x0FFF, 0x40, 0x40}, {0x0FFF, 0x00, 0x00},
      {PAD_C | PAD_UP, 0x40, 0x5E}, {PAD_START | PAD_DOWN, 0x00, 0x11},
      {PAD_LEFT | PAD_RIGHT | PAD_X | PAD_MODE, 0x00, 0x33},
  };
  for (const Case& c : cases) {
    bus->pad[0] = c.pad;
    genesis_bus_write8(bus.get(), 0xA10003, c.th);
    EXPECT_EQ(genesis_bus_read8(bus.get(), 0xA10003), c.expect) << std::hex << c.pad << " th " << int(c.th);
  }
  bus->pad[1] = PAD_B;
  genesis_bus_write16(bus.get(), 0xA10004, 0x40);
  EXPECT_EQ(pad_read(bus.get(), 1), 0x6F);
}

TEST_F(Bus, Z80BankShiftsLsbFirst) {
  // Nine writes fill the bank: the first 1 ends in bit 0 and the last in bit 8, hence 0x101.
  const uint8_t bits[] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  for (uint8_t b : bits) genesis_bus_z80_write(bus.get(), 0x6000, b);
  EXPECT_EQ(bus->z80_bank, 0x101u);
  EXPECT_EQ(genesis_bus_z80_read(bus.get(), 0x2005), bus->z80_ram[5]);
  EXPECT_EQ(genesis_bus_z80_read(bus.get(), 0x7000), 0xFF);
}

TEST_F(Bus, YmTimers) {
  // Timer B with 0xFF: one overflow every 16,128 master clocks once started.
  ym2612_timer_write(bus.get(), 0, 0x26, 0);
  ym2612_timer_write(bus.get(), 1, 0xFF, 0);
  ym2612_timer_write(bus.get(), 0, 0x27, 0);
  ym2612_timer_write(bus.get(), 1, 0x0A, 1000);  // B on, B flag enabled
  ym2612_timers_update(bus.get(), 1000 + 16127);
  EXPECT_EQ(bus->ym_status, 0);
  ym2612_timers_update(bus.get(), 1000 + 16128);
  EXPECT_EQ(bus->ym_status, 2);
  // The timer started at 1000 and first overflowed at 17128, so the next overflow is one period
  // later, at 33256.
  EXPECT_EQ(bus->ym_timer_b_next, 1000u + 2 * 16128);
  // Timer A: period (1024 - 0x3FF) x 1008.
  ym2612_timer_write(bus.get(), 0, 0x24, 0);
  // Register 0x24 holds the upper eight bits and 0x25 the lower two: 0xFF << 2 | 3 is 0x3FF, so
  // the period is 1 x 1008.
  ym2612_timer_write(bus.get(), 1, 0xFF, 0);
  ym2612_timer_write(bus.get(), 0, 0x25, 0);
  ym2612_timer_write(bus.get(), 1, 0x03, 0);
  // Port 0 latches the register number, so 0x27 has to be selected again after 0x25 before its
  // data is written.
  ym2612_timer_write(bus.get(), 0, 0x27, 0);
  ym2612_timer_write(bus.get(), 1, 0x05, 0);
  ym2612_timers_update(bus.get(), 1008);
  EXPECT_EQ(bus->ym_status & 1, 1);
  uint64_t next = bus->ym_timer_a_next;
  // 0x15 while A runs: clears the A flag and keeps the phase.
  ym2612_timer_write(bus.get(), 1, 0x15, 1500);
  EXPECT_EQ(bus->ym_status & 1, 0);
  EXPECT_EQ(bus->ym_timer_a_next, next);
  // Several periods at once: one flag, next overflow strictly after t in phase.
  ym2612_timers_update(bus.get(), 10 * 1008 + 5);
  EXPECT_EQ(bus->ym_status & 1, 1);
  // At time 10085 ten periods have passed, so the next overflow is 11088.
  EXPECT_EQ(bus->ym_timer_a_next, 11u * 1008);
}

// ---- with a machine: sound-chip events and their time stamps -----------------

struct Events : MachineTest {
  struct Event {
    uint64_t time;
    uint8_t kind, value;
  };
  std::vector<Event> events;
  static void sink(void* user, uint64_t time, uint8_t kind, uint8_t value) {
    static_cast<Events*>(user)->events.push_back({time, kind, value});
  }
  void SetUp() override {
    MachineTest::SetUp();
    machine->chip_write = sink;
    machine->chip_write_user = this;
  }
};

TEST_F(Events, Z80DataWriteCarriesTheLatchedAddress) {
  genesis_z80_write(machine.get(), 0x4000, 0x2B, 1000);
  genesis_z80_write(machine.get(), 0x4001, 0x80, 2000);
  // The address write gives one event. The data write gives two, first repeating the latched
  // address 0x2B and then sending 0x80.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, 0);
  EXPECT_EQ(events[1].kind, 0);
  EXPECT_EQ(events[1].value, 0x2B);
  EXPECT_EQ(events[2].kind, 1);
  EXPECT_EQ(events[2].value, 0x80);
  EXPECT_EQ(events[2].time, 2000u);
  events.clear();
  // A 68000 byte write is one event, stamped with the main CPU's time.
  machine->cd_machine.cpu_time[0] = 4321;
  uint8_t dummy = 0;
  (void)dummy;
  genesis_op_write8(machine.get(), 0xA04001, 0x55);
  genesis_op_write8(machine.get(), 0xC00011, 0x9F);
  // A word write passes on its low byte, so 0x00BF arrives as 0xBF.
  genesis_op_write16(machine.get(), 0xC00014, 0x00BF);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, 1);
  EXPECT_EQ(events[0].time, 4321u);
  EXPECT_EQ(events[1].kind, 4);
  EXPECT_EQ(events[2].kind, 4);
  EXPECT_EQ(events[2].value, 0xBF);
  EXPECT_EQ(genesis_bus_clock.last_sound_writer_pc, 0xFFFFu);
}

}  // namespace
