// The generated step function of the synthetic source images (tests/data),
// run on the Z80 runtime: variant choice, misses, the mirror half, dynamic
// operands, HALT, EI delay, LDIR and interrupts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/z80.h"

// Declared at global scope: inside the unnamed namespace this would name a different function with
// internal linkage, and the link would fail.
void z80_synthetic_step();

namespace {

// Z80 RAM (8 KiB, seen twice below 0x4000) and a read counter per address.
struct Bus {
  uint8_t ram[0x2000];
  // Indexed by the full address, before the mirror is folded, so that a read at 0x0131 and one at
  // 0x2131 can be told apart.
  int reads[0x10000];
};
// Global because the bus callbacks ignore their context pointer, and the captureless lambdas of
// the tables need to reach the RAM too.
Bus g_bus;

// Both halves fold onto one RAM, 0x2131 reading the byte at 0x0131; from 0x4000 up all bits are
// set. The count is taken either way, which lets a test prove that no fetch happened.
uint8_t bus_read(void*, uint16_t a, uint64_t) {
  g_bus.reads[a]++;
  return a < 0x4000 ? g_bus.ram[a & 0x1FFF] : 0xFF;
}
// Writes from 0x4000 up are dropped.
void bus_write(void*, uint16_t a, uint8_t v, uint64_t) {
  if (a < 0x4000) g_bus.ram[a & 0x1FFF] = v;
}
// With bank 0 the window at 0x8000 shows 68000 addresses from 0, so Z80 address 0xFFFF arrives at
// the hooks as 0x7FFF.
uint16_t bus_bank(void*) { return 0; }

// The 68000 side of the bank window (bank 0): reads all bits set, keeps the last write.
uint32_t g_window_address = 0;
uint8_t g_window_value = 0;
// Time stands still and the run hooks below do nothing but succeed, so the other side of the
// machine cannot influence a step.
uint64_t hw_time(CdMachine*) { return 0; }
uint32_t hw_run(CdMachine*, uint64_t) { return RUN_OK; }
uint32_t hw_bus_read(CdMachine*, uint32_t, uint8_t* out) {
  *out = 0xFF;
  return RUN_OK;
}
uint32_t hw_bus_write(CdMachine*, uint32_t address, uint8_t value) {
  g_window_address = address;
  g_window_value = value;
  return RUN_OK;
}

class SyntheticProgram : public ::testing::Test {
 protected:
  // Table tests call this again for every row, so it has to rebuild everything a row can change:
  // RAM, read counters, window record and context.
  void SetUp() override {
    // Bytes past the end of the image stay 0x00, which is NOP; several tests run through such
    // stretches.
    std::memset(&g_bus, 0, sizeof g_bus);
    std::ifstream f(std::string(Z80_SYNTHETIC_DIR) + "/main.bin", std::ios::binary);
    ASSERT_TRUE(f) << "main.bin";
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Guards the copy below, which would otherwise run past the RAM.
    ASSERT_LE(image.size(), sizeof g_bus.ram);
    std::memcpy(g_bus.ram, image.data(), image.size());
    // Static, so the pointer handed over stays valid after SetUp returns.
    static const Z80MachineHooks hooks = {hw_time, hw_run, hw_run, hw_bus_read, hw_bus_write};
    ASSERT_EQ(z80_set_machine_hooks(&hooks), 1);
    g_window_address = 0;
    g_window_value = 0;
    // The callbacks here ignore the machine pointer, so the address of an int is enough.
    static int machine;
    Z80Ops ops = {bus_read, bus_write, bus_bank};
    // The tables rely on fresh registers from this call: A is 0xFF and B is 0 where a row does not
    // load them, and T-states count from 0.
    ASSERT_EQ(z80_init(&z, reinterpret_cast<CdMachine*>(&machine), &ops, nullptr, z80_synthetic_step), 1);
    // Set after z80_init. The first push then lands at 0x1EFF and 0x1EFE, the addresses the tests
    // look at.
    z.registers.sp = 0x1F00;
  }
  // The hook table is global to the runtime, so it is taken away again for whatever runs next.
  void TearDown() override { z80_set_machine_hooks(nullptr); }
  // Addresses are folded like those of the bus, so a mirror address changes the same RAM byte.
  void put(uint16_t a, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) g_bus.ram[(a++) & 0x1FFF] = b;
  }
  uint32_t step() { return z80_step_one(&z); }
  // Runs one step from pc and expects a miss at `at` with nothing changed.
  void expect_miss(uint16_t pc, uint16_t at) {
    z.registers.pc = pc;
    // Copied after PC is set, so the comparison below covers PC, R and the T-states as well: a
    // miss must cost nothing and be repeatable.
    Z80Registers before = z.registers;
    EXPECT_EQ(step(), Z80_STOP_MISS);
    EXPECT_EQ(z.stop_code, RUN_MISS);
    EXPECT_EQ(z.miss_address, at);
    EXPECT_EQ(std::memcmp(&before, &z.registers, sizeof before), 0);
  }
  Z80Context z;
};

struct VariantCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // A row that misses leaves the columns after this one at zero; they are not read.
  bool miss;
  uint16_t pc;
  uint64_t t_states;
  uint8_t a, b;
};

// The translations at 0x0100 are picked by comparing RAM with the bytes each was made from,
// operands included: 3E 11 runs, while 3E 12 misses although the opcode is the same.
TEST_F(SyntheticProgram, ByteCheckChoosesTheVariant) {
  const VariantCase cases[] = {
      {"LD A,0x11", {0x3E, 0x11}, false, 0x0102, 7, 0x11, 0x00},
      {"LD B,0x22", {0x06, 0x22}, false, 0x0102, 7, 0xFF, 0x22},
      {"JP 0x0200", {0xC3, 0x00, 0x02}, false, 0x0200, 10, 0xFF, 0x00},
      {"operand differs", {0x3E, 0x12}, true, 0, 0, 0, 0},
      {"address differs", {0xC3, 0x00, 0x03}, true, 0, 0, 0, 0},
      {"opcode unknown here", {0x04}, true, 0, 0, 0, 0},
  };
  for (const VariantCase& c : cases) {
    SetUp();
    std::vector<uint8_t> bytes = c.bytes;
    for (size_t i = 0; i < bytes.size(); ++i) g_bus.ram[0x0100 + i] = bytes[i];
    if (c.miss) {
      expect_miss(0x0100, 0x0100);
      continue;
    }
    z.registers.pc = 0x0100;
    ASSERT_EQ(step(), 0u) << c.name;
    EXPECT_EQ(z.registers.pc, c.pc) << c.name;
    EXPECT_EQ(z.registers.t_states, c.t_states) << c.name;
    EXPECT_EQ(z.registers.a, c.a) << c.name;
    EXPECT_EQ(z.registers.b, c.b) << c.name;
  }
}

TEST_F(SyntheticProgram, EveryVariantReadsTheOpcodeAgain) {
  put(0x0180, {0x21, 0x34, 0x99});  // the first variant (21 34 12) fails on its third byte
  z.registers.pc = 0x0180;
  ASSERT_EQ(step(), 0u);
  EXPECT_EQ(z.registers.h, 0x99);
  EXPECT_EQ(z.registers.l, 0x34);
  // One read from each variant: the first gives up at the third byte (0x12 wanted, 0x99 found),
  // and the second begins again at the opcode instead of reusing what was read.
  EXPECT_EQ(g_bus.reads[0x0180], 2);
  EXPECT_EQ(g_bus.reads[0x0182], 2);
}

TEST_F(SyntheticProgram, ProgramCounterAboveTheRamMisses) {
  expect_miss(0x4000, 0x4000);
  // The address is rejected before any fetch, so the bus sees no read.
  EXPECT_EQ(g_bus.reads[0x4000], 0);
}

// PC is not folded: after 0x1FFF execution goes on in the mirror at 0x2000, and after 0x3FFF it
// leaves the translated range.
TEST_F(SyntheticProgram, NopAtTheEndOfEachHalf) {
  z.registers.pc = 0x1FFF;
  ASSERT_EQ(step(), 0u);
  EXPECT_EQ(z.registers.pc, 0x2000);
  z.registers.pc = 0x3FFF;
  ASSERT_EQ(step(), 0u);
  EXPECT_EQ(z.registers.pc, 0x4000);
  expect_miss(0x4000, 0x4000);
}

// A relative jump stays in its half (0x2120 to 0x2110) while CALL goes to its absolute target, but
// the return address pushed is that of the half that ran: 0x2113, not 0x0113.
TEST_F(SyntheticProgram, MirrorHalfUsesItsOwnAddresses) {
  struct MirrorCase {
    uint16_t pc;
    uint16_t want_pc;
    uint16_t pushed;  // 0: nothing pushed
  };
  const MirrorCase cases[] = {
      {0x0110, 0x0300, 0x0113},  // CALL 0x0300
      {0x2110, 0x0300, 0x2113},
      {0x0120, 0x0110, 0},  // JR back
      {0x2120, 0x2110, 0},
  };
  for (const MirrorCase& c : cases) {
    SetUp();
    z.registers.pc = c.pc;
    ASSERT_EQ(step(), 0u) << std::hex << c.pc;
    EXPECT_EQ(z.registers.pc, c.want_pc) << std::hex << c.pc;
    if (c.pushed) {
      // Two below 0x1F00, with the low byte of the return address at the lower address.
      EXPECT_EQ(z.registers.sp, 0x1EFE);
      EXPECT_EQ(g_bus.ram[0x1EFE], c.pushed & 0xFF);
      EXPECT_EQ(g_bus.ram[0x1EFF], c.pushed >> 8);
    }
  }
}

TEST_F(SyntheticProgram, DynamicOperandsAreReadWhenTheyRun) {
  for (uint16_t base : {0x0000, 0x2000}) {
    for (uint8_t n : {0x00, 0x28, 0xFF}) {
      SetUp();
      // One write serves both halves, since they share the RAM; only the address of the operand
      // read differs.
      put(0x0131, {n});
      z.registers.pc = (uint16_t)(base + 0x0130);
      ASSERT_EQ(step(), 0u);
      EXPECT_EQ(z.registers.b, n);
      EXPECT_EQ(z.registers.pc, base + 0x0132);
      EXPECT_EQ(g_bus.reads[base + 0x0131], 1);  // read once, by the body
    }
  }
  SetUp();
  put(0x0141, {0x00, 0x18});
  // The operand 0x1800 is an address: L comes from there and H from the byte after it, and WZ is
  // left at 0x1801.
  put(0x1800, {0xCD, 0xAB});
  z.registers.pc = 0x0140;
  ASSERT_EQ(step(), 0u);
  EXPECT_EQ(z.registers.h, 0xAB);
  EXPECT_EQ(z.registers.l, 0xCD);
  EXPECT_EQ(z.registers.wz, 0x1801);
  EXPECT_EQ(z.registers.t_states, 16u);
  // The opcode byte is still compared.
  put(0x0130, {0x0E});
  expect_miss(0x0130, 0x0130);
}

TEST_F(SyntheticProgram, HaltWaitsForTheInterrupt) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(step(), 0u);  // DI, IM 1, LD SP, EI
  EXPECT_EQ(z.registers.interrupt_mode, 1);
  EXPECT_EQ(z.registers.iff1, 1);
  ASSERT_EQ(step(), 0u);  // HALT
  EXPECT_EQ(z.registers.halted, 1);
  // PC already points past the HALT at 0x0007, so the interrupt pushes 0x0008 and its RET
  // continues after the HALT.
  EXPECT_EQ(z.registers.pc, 0x0008);
  uint64_t t = z.registers.t_states;
  ASSERT_EQ(step(), 0u);
  // A step while halted passes 4 T-states without moving on, so time still advances towards an
  // interrupt.
  EXPECT_EQ(z.registers.t_states, t + 4);
  z80_raise_int(&z);
  ASSERT_EQ(step(), 0u);
  // The step ends with the interrupt accepted; nothing of the handler has run yet.
  EXPECT_EQ(z.registers.pc, 0x0038);
  EXPECT_EQ(g_bus.ram[0x1EFE], 0x08);
  EXPECT_EQ(g_bus.ram[0x1EFF], 0x00);
  uint8_t a = z.registers.a;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(step(), 0u);  // INC A, EI, RET
  // The cast matters: A is still 0xFF from z80_init, so INC A wraps it to 0x00.
  EXPECT_EQ(z.registers.a, (uint8_t)(a + 1));
  EXPECT_EQ(z.registers.pc, 0x0008);
  ASSERT_EQ(step(), 0u);  // JR back to the HALT
  EXPECT_EQ(z.registers.pc, 0x0007);
}

TEST_F(SyntheticProgram, InterruptWaitsOneInstructionAfterEi) {
  z.registers.pc = 0x0150;
  z.registers.interrupt_mode = 1;
  z80_raise_int(&z);
  ASSERT_EQ(step(), 0u);  // EI
  EXPECT_EQ(z.registers.pc, 0x0151);
  // The request must survive the step of the EI, to be taken after the next instruction; the
  // return address is therefore 0x0152.
  EXPECT_EQ(z.irq_pending, 1);
  ASSERT_EQ(step(), 0u);  // NOP, then the interrupt
  EXPECT_EQ(z.registers.pc, 0x0038);
  EXPECT_EQ(g_bus.ram[0x1EFE], 0x52);
  EXPECT_EQ(g_bus.ram[0x1EFF], 0x01);
}

TEST_F(SyntheticProgram, LdirRepeatsOneByteAPerCall) {
  put(0x1000, {1, 2, 3});
  z.registers.pc = 0x0160;
  z.registers.h = 0x10;
  z.registers.l = 0x00;
  z.registers.d = 0x11;
  z.registers.e = 0x00;
  z.registers.b = 0;
  z.registers.c = 3;
  // Each iteration adds 2 to R, one for each opcode byte, within the low seven bits: 0x7E becomes
  // 0x00, then 0x02 and 0x04.
  z.registers.r = 0x7E;
  // An iteration that repeats costs 21 T-states and leaves PC on the LDIR; the last one costs 16
  // and moves past it.
  const uint64_t want_t[] = {21, 21, 16};
  const uint16_t want_pc[] = {0x0160, 0x0160, 0x0162};
  const uint8_t want_r[] = {0x00, 0x02, 0x04};
  for (int i = 0; i < 3; ++i) {
    uint64_t t = z.registers.t_states;
    ASSERT_EQ(step(), 0u);
    EXPECT_EQ(z.registers.t_states - t, want_t[i]) << i;
    EXPECT_EQ(z.registers.pc, want_pc[i]) << i;
    EXPECT_EQ(z.registers.r, want_r[i]) << i;
    EXPECT_EQ(g_bus.ram[0x1100 + i], i + 1);
  }
  EXPECT_EQ(z.registers.c, 0);
  // PV is clear once BC has reached 0.
  EXPECT_EQ(z.registers.f & 0x04, 0);
}

// As PC stays on the LDIR while bytes remain, the pushed address repeats the instruction, and the
// registers already carry the progress: C is down from 3 to 2.
TEST_F(SyntheticProgram, InterruptBetweenLdirIterations) {
  put(0x1000, {1, 2, 3});
  z.registers.pc = 0x0160;
  z.registers.h = 0x10;
  z.registers.d = 0x11;
  z.registers.c = 3;
  z.registers.iff1 = 1;
  z.registers.interrupt_mode = 1;
  z80_raise_int(&z);
  ASSERT_EQ(step(), 0u);
  EXPECT_EQ(z.registers.pc, 0x0038);
  EXPECT_EQ(g_bus.ram[0x1EFE], 0x60);  // resumes the LDIR
  EXPECT_EQ(z.registers.c, 2);
}

// An IN or OUT reports its stop with PC and T-states already advanced, so the stopped state lies
// after the instruction; A keeps its value even for the IN.
TEST_F(SyntheticProgram, PortAccessStopsAfterTheBookkeeping) {
  for (uint16_t pc : {0x0170, 0x0172}) {
    SetUp();
    z.registers.pc = pc;
    z.registers.a = 0x12;
    EXPECT_EQ(step(), Z80_STOP_MACHINE);
    EXPECT_EQ(z.stop_code, RUN_UNSUPPORTED);
    EXPECT_EQ(z.registers.pc, pc + 2);
    EXPECT_EQ(z.registers.t_states, 11u);
    EXPECT_EQ(z.registers.a, 0x12);
  }
}

TEST_F(SyntheticProgram, RefreshRegisterKeepsBitSeven) {
  struct RCase {
    uint16_t pc;
    uint8_t r, want;
  };
  // Only the low seven bits count: 0xFF goes to 0x80, not 0x00. IM 1 has two opcode bytes and adds
  // 2, so 0x7E goes to 0x00.
  const RCase cases[] = {{0x1000, 0x7F, 0x00}, {0x1000, 0xFF, 0x80}, {0x0001, 0x7E, 0x00}};  // NOP, NOP, IM 1
  for (const RCase& c : cases) {
    SetUp();
    z.registers.pc = c.pc;
    z.registers.r = c.r;
    ASSERT_EQ(step(), 0u);
    EXPECT_EQ(z.registers.r, c.want) << std::hex << c.pc << " " << (int)c.r;
  }
}

// The look ahead of a restore: where the Z80 stops on its own, before it
// meets anything but its RAM, and where it goes on as far as can be seen.
TEST_F(SyntheticProgram, RunsOnFindsTheStopsAhead) {
  struct RunsOnCase {
    const char* name;
    uint16_t pc;
    std::vector<uint8_t> bytes;  // put at pc first (none: the image's)
    // Runs after PC and the bytes are in place, and may change RAM as well; null when the row
    // needs nothing.
    void (*setup)(Z80Registers& r);
    // 1 when the Z80 goes on as far as can be seen, 0 when a stop lies ahead.
    int result;
  };
  const RunsOnCase cases[] = {
      {"beyond the window", 0x4000, {}, nullptr, 0},
      {"an opcode without a translation here", 0x0100, {0x04}, nullptr, 0},
      {"zeros up to the end of the mirror", 0x3F00, {}, nullptr, 0},
      {"zeros up to an IN", 0x0163, {}, nullptr, 0},
      {"an OUT", 0x0172, {}, nullptr, 0},
      {"a RAM write over the next opcode", 0x01A0, {},
       [](Z80Registers& r) {
         // The write puts 0x04 where the next instruction starts, and no translation there matches
         // it. The look ahead has to see its own writes to find this stop, though the real RAM
         // must stay as it was.
         r.ix = 0x0183;  // LD (IX+0x20),A writes 0x01A3
         r.a = 0x04;
       },
       0},
      {"the start: up to its HALT", 0x0000, {}, nullptr, 1},
      {"a loop in its RAM for ever", 0x0400, {}, nullptr, 1},
      {"CALL, RET and a JR back, for ever", 0x0110, {}, nullptr, 1},
      {"a variant, then zeros up to the CALL", 0x0100, {0x3E, 0x11}, nullptr, 1},
      // What the 68000 side makes of an access through the bank window is
      // not known: the look ahead ends there, though the Z80 would stop
      // after it, were it RAM (at the IN its RET goes to; beyond 0x3FFF,
      // where its RET goes after the POP).
      {"a write through the bank window first", 0x01A0, {},
       [](Z80Registers& r) {
         r.ix = 0x8000;
         r.sp = 0x1E00;
         g_bus.ram[0x1E00] = 0x63;
         g_bus.ram[0x1E01] = 0x01;
       },
       1},
      {"a read through the bank window first", 0x0191, {},
       [](Z80Registers& r) {
         // The POP reads its low byte at 0xFFFF, inside the window. IX at 0x0080 keeps the
         // following LD A,(IX-128) in RAM, at 0x0000.
         r.sp = 0xFFFF;
         r.ix = 0x0080;
       },
       1},
      {"halted", 0x0170, {}, [](Z80Registers& r) { r.halted = 1; }, 1},
  };
  for (const RunsOnCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (size_t i = 0; i < c.bytes.size(); ++i) g_bus.ram[(c.pc + i) & 0x1FFF] = c.bytes[i];
    z.registers.pc = c.pc;
    if (c.setup) c.setup(z.registers);
    // The live registers are saved as well as the context, because the instruction routines work
    // on z80_live and the look ahead must leave both untouched.
    const Z80Registers before = z.registers, live = z80_live;
    std::vector<uint8_t> ram(g_bus.ram, g_bus.ram + sizeof g_bus.ram);
    EXPECT_EQ(z80_runs_on(&z, g_bus.ram, 3579545), c.result);
    // Nothing of the context, the RAM, the live registers or the bus changed.
    EXPECT_EQ(std::memcmp(&before, &z.registers, sizeof before), 0);
    EXPECT_EQ(std::memcmp(&live, &z80_live, sizeof live), 0);
    EXPECT_TRUE(std::equal(ram.begin(), ram.end(), g_bus.ram));
    // With bank 0, the row that writes to 0x8020 would leave 0x0020 here if its write had reached
    // the hook.
    EXPECT_EQ(g_window_address, 0u);
    EXPECT_EQ(z.stop_category, 0u);
  }
  // The look ahead ends after its T-states: 13 NOPs lie before the IN.
  SetUp();
  z.registers.pc = 0x0163;
  // 13 NOPs take 52 T-states: a limit of 52 ends just before the IN at 0x0170 and finds no stop,
  // while 53 reaches it.
  EXPECT_EQ(z80_runs_on(&z, g_bus.ram, 4 * 13), 1);
  EXPECT_EQ(z80_runs_on(&z, g_bus.ram, 4 * 13 + 1), 0);
}

}  // namespace

namespace {

struct EdgeCase {
  const char* name;
  uint16_t pc;
  void (*setup)(Z80Registers& r);
  // A plain function with EXPECT checks, so one failing register does not hide the others.
  void (*check)(const Z80Registers& r);
  // Compared with the absolute counter, which works because each case runs one step from a fresh
  // context.
  uint64_t t_states;
};

// Each row runs one instruction of the image at its own address. Address sums wrap to 16 bits:
// 0xFFF0 + 0x20 writes RAM at 0x0010.
const EdgeCase kEdgeCases[] = {
    {"PUSH wraps below 0x0000", 0x0190, [](Z80Registers& r) { r.sp = 0x0001; r.b = 0x12; r.c = 0x34; },
     [](const Z80Registers& r) {
       EXPECT_EQ(r.sp, 0xFFFF);
       EXPECT_EQ(g_window_address, 0x7FFFu);  // low byte at 0xFFFF, through the bank window
       // The window record keeps the last write, which is the low byte here, since the high byte
       // went to RAM.
       EXPECT_EQ(g_window_value, 0x34);
       EXPECT_EQ(g_bus.ram[0x0000], 0x12);  // high byte at SP + 1 = 0x0000
     }, 11},
    {"POP wraps above 0xFFFF", 0x0191, [](Z80Registers& r) { r.sp = 0xFFFF; g_bus.ram[0] = 0x56; },
     [](const Z80Registers& r) {
       EXPECT_EQ(r.sp, 0x0001);
       EXPECT_EQ(r.d, 0x56);
       EXPECT_EQ(r.e, 0xFF);  // 0xFFFF reads all bits set here
     }, 10},
    {"(IX+d) with d = -128", 0x0192, [](Z80Registers& r) { r.ix = 0x1080; g_bus.ram[0x1000] = 0x99; },
     [](const Z80Registers& r) {
       EXPECT_EQ(r.a, 0x99);
       // WZ is left holding the effective address, 0x1080 - 0x80.
       EXPECT_EQ(r.wz, 0x1000);
     }, 19},
    {"(IX+d) wraps modulo 0x10000", 0x01A0, [](Z80Registers& r) { r.ix = 0xFFF0; r.a = 0x42; },
     [](const Z80Registers&) { EXPECT_EQ(g_bus.ram[0x0010], 0x42); }, 19},
    {"DJNZ with B = 1 falls through", 0x0195, [](Z80Registers& r) { r.b = 1; },
     [](const Z80Registers& r) {
       EXPECT_EQ(r.b, 0);
       EXPECT_EQ(r.pc, 0x0197);
     }, 8},
    {"DJNZ with B = 0 jumps", 0x0195, [](Z80Registers& r) { r.b = 0; },
     [](const Z80Registers& r) {
       // B is decremented before it is tested, so 0 becomes 0xFF and the jump is taken.
       EXPECT_EQ(r.b, 0xFF);
       // The displacement is 0, so PC is the same whether or not the jump is taken; the T-states
       // tell the two apart, 13 against 8 here and 12 against 7 for JR Z.
       EXPECT_EQ(r.pc, 0x0197);
     }, 13},
    {"JR Z,0 taken", 0x0197, [](Z80Registers& r) { r.f = 0x40; },
     [](const Z80Registers& r) { EXPECT_EQ(r.pc, 0x0199); }, 12},
    {"JR Z,0 not taken", 0x0197, [](Z80Registers& r) { r.f = 0x00; },
     [](const Z80Registers& r) { EXPECT_EQ(r.pc, 0x0199); }, 7},
    {"XOR A", 0x0199, [](Z80Registers& r) { r.a = 0x5A; r.f = 0xFF; },
     [](const Z80Registers& r) {
       EXPECT_EQ(r.a, 0x00);
       // Z (0x40) and even parity (0x04); the other old flags are gone, bits 5 and 3 included.
       EXPECT_EQ(r.f, 0x44);
     }, 4},
    {"CP 0x28 with A = 0", 0x019A, [](Z80Registers& r) { r.a = 0x00; },
     [](const Z80Registers& r) { EXPECT_EQ(r.f, 0xBB); }, 7},
    {"BIT 7,A with A = 0x80", 0x019C, [](Z80Registers& r) { r.a = 0x80; r.f = 0x00; },
     [](const Z80Registers& r) { EXPECT_EQ(r.f, 0x90); }, 8},
    {"LD A,R after R = 0x7F", 0x019E, [](Z80Registers& r) { r.r = 0x7F; r.iff2 = 1; r.f = 0x01; },
     [](const Z80Registers& r) {
       // R is read after both opcode fetches of this instruction: 0x7F plus 2 wraps to 0x01 in
       // seven bits.
       EXPECT_EQ(r.a, 0x01);
       EXPECT_EQ(r.f, 0x05);  // PV = IFF2, C kept
     }, 9},
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SyntheticEdgeCases : public SyntheticProgram, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(SyntheticEdgeCases, Instruction) {
  const EdgeCase& c = GetParam();
  z.registers.pc = c.pc;
  // Runs after SetUp has loaded the image, so the RAM bytes a row plants are not overwritten.
  c.setup(z.registers);
  ASSERT_EQ(step(), 0u);
  c.check(z.registers);
  EXPECT_EQ(z.registers.t_states, c.t_states);
}

INSTANTIATE_TEST_SUITE_P(Table, SyntheticEdgeCases, ::testing::ValuesIn(kEdgeCases));

}  // namespace
