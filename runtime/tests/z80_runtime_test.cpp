// Z80 runtime: bursts, interrupts, HALT, EI delay, stops, time keeping and
// the synchronisation with the machine, driven by hand-written step functions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/z80.h"

namespace {

// A stand-in for the CD machine: its time, the syncs it saw and a 68000 bus.
struct FakeMachine {
  uint64_t hardware_time = 0;
  // Returned by both sync hooks; a test sets another value to make the next sync fail.
  uint32_t sync_result = RUN_OK;
  uint32_t bus_result = RUN_OK;
  // Added to hardware_time by each banked access, which is how the runtime sees a 68000 bus wait.
  uint64_t bus_stall = 0;
  uint32_t last_bus_address = 0;
  uint8_t bus_byte = 0x5A;
  struct Sync {
    uint64_t time;
    // True for a sync through hw_run, false for one through hw_run_light.
    bool exact;
  };
  std::vector<Sync> syncs;
};

// The runtime gets a FakeMachine's address under the type CdMachine and hands it back to the
// hooks, which must cast it before use.
FakeMachine* fake(CdMachine* cd) { return reinterpret_cast<FakeMachine*>(cd); }
uint64_t hw_time(CdMachine* cd) { return fake(cd)->hardware_time; }
// Records the sync but leaves hardware_time alone; among the hooks, just the two bus accesses move
// the clock.
uint32_t hw_run(CdMachine* cd, uint64_t t) {
  fake(cd)->syncs.push_back({t, true});
  return fake(cd)->sync_result;
}
uint32_t hw_run_light(CdMachine* cd, uint64_t t) {
  fake(cd)->syncs.push_back({t, false});
  return fake(cd)->sync_result;
}
// The byte is stored even when bus_result is a failure, so a test of a failed read must look at
// the stop and not at the value.
uint32_t hw_bus_read(CdMachine* cd, uint32_t address, uint8_t* out) {
  FakeMachine* m = fake(cd);
  m->last_bus_address = address;
  m->hardware_time += m->bus_stall;
  *out = m->bus_byte;
  return m->bus_result;
}
uint32_t hw_bus_write(CdMachine* cd, uint32_t address, uint8_t) {
  FakeMachine* m = fake(cd);
  m->last_bus_address = address;
  m->hardware_time += m->bus_stall;
  return m->bus_result;
}

// The Z80's own address space. The array spans 64 KB, so no 16-bit address can index outside it.
struct Memory {
  uint8_t ram[0x10000] = {};
  uint16_t bank = 0;
  int reads = 0;
  // Time passed with the latest read or write, which shows when within an instruction the access
  // took place.
  uint64_t last_time = 0;
};
uint8_t mem_read(void* user, uint16_t a, uint64_t t) {
  Memory* m = static_cast<Memory*>(user);
  m->reads++;
  m->last_time = t;
  return m->ram[a];
}
void mem_write(void* user, uint16_t a, uint8_t v, uint64_t t) {
  Memory* m = static_cast<Memory*>(user);
  m->last_time = t;
  m->ram[a] = v;
}
uint16_t mem_bank(void* user) { return static_cast<Memory*>(user)->bank; }

// Step functions: each executes one "instruction" on z80_live.
int g_step_calls = 0;
// The common bookkeeping that most other steps start with. The low seven bits of r count and bit 7
// stays, so 0x7F becomes 0x00 and 0xFF becomes 0x80.
void step_nop() {
  g_step_calls++;
  z80_live.t_states += 4;
  z80_live.pc++;
  z80_live.r = (uint8_t)((z80_live.r & 0x80) | ((z80_live.r + 1) & 0x7F));
}
// Sets the delay but does not clear it; the runtime does that after the instruction.
void step_ei() {
  step_nop();
  z80_live.iff1 = z80_live.iff2 = 1;
  z80_live.ei_delay = 1;
}
// The program counter already points past the HALT here, so an interrupt that ends it pushes the
// following address.
void step_halt() {
  step_nop();
  z80_live.halted = 1;
}
// Moves neither the T-state counter nor the program counter, which the runtime must treat as a
// stop instead of looping forever.
void step_idle() { g_step_calls++; }
uint16_t g_access_address = 0;
// Bookkeeping comes before the access, so the access is timed after the step's 4 T-states.
void step_read() {
  step_nop();
  z80_live.a = z80_read(g_access_address);
}
void step_write() {
  step_nop();
  z80_write(g_access_address, 0x77);
  z80_live.b = 1;  // not reached when the write stops the run
}
void step_in() {
  step_nop();
  z80_in(0x10);
}
void step_out() {
  step_nop();
  z80_out(0x10, 0);
}
void step_miss() { z80_miss(z80_live.pc); }
Z80Context* g_outer = nullptr;
uint32_t g_nested_result = 0;
// Asks for a second run while the first is still inside this step. The result goes to a global
// because a step returns nothing.
void step_nested() {
  step_nop();
  g_nested_result = z80_run(g_outer, 0, nullptr, nullptr);
}

// Hooks are installed for the runtime as a whole, not for one context, so they go in before each
// test and out after it. The context z holds nothing usable until init is called.
class Z80Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    Z80MachineHooks hooks = {hw_time, hw_run, hw_run_light, hw_bus_read, hw_bus_write};
    ASSERT_EQ(z80_set_machine_hooks(&hooks), 1);
    g_step_calls = 0;
  }
  void TearDown() override { z80_set_machine_hooks(nullptr); }

  // May be called again within a test to start afresh, which also clears an earlier stop.
  void init(Z80StepFunction step) {
    Z80Ops ops = {mem_read, mem_write, mem_bank};
    ASSERT_EQ(z80_init(&z, cd(), &ops, &mem, step), 1);
  }
  CdMachine* cd() { return reinterpret_cast<CdMachine*>(&machine); }

  FakeMachine machine;
  Memory mem;
  Z80Context z;
};

// A remainder counts fractions of a Subclock in units of 1/53693175.
struct ConversionCase {
  uint64_t tstates, base_remainder, want_time, want_remainder;
};

// One T-state is 187500000/53693175 Subclocks, about 3.49. So 1 T-state gives 3 with 187500000 - 3
// * 53693175 = 26420475 left over, and with 53693174 carried in, the same T-state reaches 4.
TEST(Z80Time, ConvertsTStatesToSubclocksWithRemainder) {
  const ConversionCase cases[] = {
      {53693175, 0, 187500000, 0},
      {1, 0, 3, 26420475},
      {2, 0, 6, 52840950},
      {3, 0, 10, 25568250},
      {1, 53693174, 4, 26420474},
      {0, 12345, 0, 12345},
  };
  for (const ConversionCase& c : cases) {
    uint64_t time = 0, remainder = 0;
    z80_convert_tstates(c.tstates, 100, c.base_remainder, &time, &remainder);
    EXPECT_EQ(time, 100 + c.want_time) << c.tstates;
    EXPECT_EQ(remainder, c.want_remainder) << c.tstates;
  }
}

TEST_F(Z80Runtime, InitRefusesMissingPiecesAndSetsPowerOnState) {
  Z80Ops ops = {mem_read, mem_write, mem_bank};
  Z80Ops no_bank = {mem_read, mem_write, nullptr};
  EXPECT_EQ(z80_init(nullptr, cd(), &ops, &mem, step_nop), 0);
  EXPECT_EQ(z80_init(&z, nullptr, &ops, &mem, step_nop), 0);
  EXPECT_EQ(z80_init(&z, cd(), &no_bank, &mem, step_nop), 0);
  EXPECT_EQ(z80_init(&z, cd(), &ops, &mem, nullptr), 0);
  machine.hardware_time = 1234;
  // Filled with junk, so that the zeros checked below must come from z80_init. The null user
  // pointer in the next call is accepted.
  std::memset(&z, 0xCC, sizeof z);
  ASSERT_EQ(z80_init(&z, cd(), &ops, nullptr, step_nop), 1);
  EXPECT_EQ(z.registers.a, 0xFF);
  EXPECT_EQ(z.registers.f, 0xFF);
  EXPECT_EQ(z.registers.sp, 0xFFFF);
  EXPECT_EQ(z.registers.pc, 0);
  EXPECT_EQ(z.registers.b, 0);
  EXPECT_EQ(z.time, 1234u);
  EXPECT_EQ(z.stop_category, 0u);
  EXPECT_EQ(z.in_step, 0);
}

// The context is initialised but no burst is active, so the access functions have nothing to work
// on: reads give 0xFF, writes and the miss are dropped.
TEST_F(Z80Runtime, CallsOutsideABurstTouchNothing) {
  init(step_nop);
  EXPECT_EQ(z80_read(0x0010), 0xFF);
  EXPECT_EQ(z80_read(0x9000), 0xFF);
  z80_write(0x0010, 1);
  EXPECT_EQ(z80_in(0x10), 0xFF);
  z80_out(0x10, 1);
  z80_miss(0x1234);
  EXPECT_EQ(mem.reads, 0);
  EXPECT_EQ(mem.ram[0x10], 0);
  EXPECT_TRUE(machine.syncs.empty());
  EXPECT_EQ(z.miss_address, 0);
  EXPECT_EQ(z80_active(), nullptr);
}

TEST_F(Z80Runtime, StepOneRunsOneInstructionAndKeepsTime) {
  init(step_nop);
  EXPECT_EQ(z80_step_one(&z), 0u);
  EXPECT_EQ(g_step_calls, 1);
  EXPECT_EQ(z.registers.pc, 1);
  EXPECT_EQ(z.registers.t_states, 4u);
  EXPECT_EQ(z.instructions, 1u);
  EXPECT_EQ(z.time, 13u);  // 4 T-states = 13.97 Subclocks
  // The fraction is carried to the next conversion. Dropping it would lose almost a Subclock per
  // instruction: eight of them would end at 104 instead of 111.
  EXPECT_EQ(z.remainder, 4 * Z80_SUBCLOCK_NUM - 13 * Z80_SUBCLOCK_DEN);
  EXPECT_EQ(z.in_step, 0);
  // Outside a deadline run every sync is exact.
  ASSERT_FALSE(machine.syncs.empty());
  for (const auto& s : machine.syncs) EXPECT_TRUE(s.exact);
}

// The first step runs HALT and wraps r from 0x7F to 0. The two halted steps each add 4 T-states
// and 1 to r, while pc stays at 1.
TEST_F(Z80Runtime, HaltedZ80CountsFourTStatesWithoutTheStepFunction) {
  init(step_halt);
  z.registers.r = 0x7F;
  ASSERT_EQ(z80_step_one(&z), 0u);
  EXPECT_EQ(z.registers.halted, 1);
  EXPECT_EQ(z.registers.r, 0x00);
  ASSERT_EQ(z80_step_one(&z), 0u);
  ASSERT_EQ(z80_step_one(&z), 0u);
  EXPECT_EQ(g_step_calls, 1);
  EXPECT_EQ(z.registers.t_states, 12u);
  EXPECT_EQ(z.registers.r, 0x02);
  EXPECT_EQ(z.registers.pc, 1);
  EXPECT_EQ(z.instructions, 3u);
}

TEST_F(Z80Runtime, InterruptModeOneEndsHaltAndPushesTheNextInstruction) {
  init(step_halt);
  z.registers.sp = 0x1000;
  z.registers.pc = 0x0123;
  z.registers.iff1 = z.registers.iff2 = 1;
  z.registers.interrupt_mode = 1;
  ASSERT_EQ(z80_step_one(&z), 0u);  // HALT: pc 0x0124
  // Raised after the HALT step; raised earlier, it would be taken at the end of that step and no
  // halted step would run.
  z80_raise_int(&z);
  ASSERT_EQ(z80_step_one(&z), 0u);  // halted step, then the interrupt
  EXPECT_EQ(z.irq_pending, 0);
  EXPECT_EQ(z.registers.halted, 0);
  EXPECT_EQ(z.registers.iff1, 0);
  EXPECT_EQ(z.registers.iff2, 0);
  EXPECT_EQ(z.registers.pc, 0x0038);
  EXPECT_EQ(z.registers.wz, 0x0038);
  EXPECT_EQ(z.registers.sp, 0x0FFE);
  EXPECT_EQ(mem.ram[0x0FFE], 0x24);
  EXPECT_EQ(mem.ram[0x0FFF], 0x01);
  EXPECT_EQ(z.registers.t_states, 4u + 4u + 13u);
  EXPECT_EQ(z.registers.r, 3);  // HALT, halted step, interrupt acknowledge
}

// The vector address is i * 256 + 0xFF = 0x12FF, so its second byte lies in the next page at
// 0x1300. Low byte first, 0x34 and 0x05 give 0x0534.
TEST_F(Z80Runtime, InterruptModeTwoReadsItsVector) {
  init(step_nop);
  z.registers.sp = 0x1000;
  z.registers.i = 0x12;
  z.registers.iff1 = 1;
  z.registers.interrupt_mode = 2;
  mem.ram[0x12FF] = 0x34;
  mem.ram[0x1300] = 0x05;
  z80_raise_int(&z);
  ASSERT_EQ(z80_step_one(&z), 0u);
  EXPECT_EQ(z.registers.pc, 0x0534);
  EXPECT_EQ(z.registers.t_states, 4u + 19u);
}

// The interrupt is pending before EI runs, so the delay alone holds it back.
TEST_F(Z80Runtime, EiDelaysTheInterruptByOneInstruction) {
  init(step_ei);
  z.registers.sp = 0x1000;
  z.registers.interrupt_mode = 1;
  z80_raise_int(&z);
  ASSERT_EQ(z80_step_one(&z), 0u);  // EI
  EXPECT_EQ(z.irq_pending, 1);
  EXPECT_EQ(z.registers.ei_delay, 0);
  EXPECT_EQ(z.registers.pc, 1);
  // Swaps the step function in place; calling init again would lose the pending interrupt.
  z.step = step_nop;
  ASSERT_EQ(z80_step_one(&z), 0u);  // the next instruction, then the interrupt
  EXPECT_EQ(z.irq_pending, 0);
  EXPECT_EQ(z.registers.pc, 0x0038);
  // Two one-byte instructions have run, so the return address is 2.
  EXPECT_EQ(mem.ram[0x0FFE], 0x02);
}

// Init leaves iff1 at 0. The request is kept, not dropped, and the program simply goes on.
TEST_F(Z80Runtime, InterruptStaysPendingWhileDisabled) {
  init(step_nop);
  z80_raise_int(&z);
  ASSERT_EQ(z80_step_one(&z), 0u);
  EXPECT_EQ(z.irq_pending, 1);
  EXPECT_EQ(z.registers.pc, 1);
}

struct StopCase {
  const char* name;
  Z80StepFunction step;
  uint16_t address;
  uint32_t want_category, want_code;
};

// A stopped context refuses further runs: z80_run returns the same category again and the step
// function is not called.
TEST_F(Z80Runtime, StopsAreStickyAndKeepTheStateSoFar) {
  const StopCase cases[] = {
      {"no progress", step_idle, 0, Z80_STOP_INTERNAL, RUN_MISS},
      {"port input", step_in, 0, Z80_STOP_MACHINE, RUN_UNSUPPORTED},
      {"port output", step_out, 0, Z80_STOP_MACHINE, RUN_UNSUPPORTED},
      {"miss", step_miss, 0, Z80_STOP_MISS, RUN_MISS},
  };
  for (const StopCase& c : cases) {
    init(c.step);
    z.registers.pc = 0x0042;
    EXPECT_EQ(z80_step_one(&z), c.want_category) << c.name;
    EXPECT_EQ(z.stop_code, c.want_code) << c.name;
    EXPECT_EQ(z.in_step, 0) << c.name;
    EXPECT_EQ(z80_active(), nullptr) << c.name;
    // Taken after the stopping step, so that the comparison below covers the second run alone.
    int calls = g_step_calls;
    EXPECT_EQ(z80_run(&z, 1000, nullptr, nullptr), c.want_category) << c.name;
    EXPECT_EQ(g_step_calls, calls) << c.name;
  }
  // The miss reports its address and changes nothing else.
  init(step_miss);
  z.registers.pc = 0x4000;
  EXPECT_EQ(z80_step_one(&z), Z80_STOP_MISS);
  EXPECT_EQ(z.miss_address, 0x4000);
  EXPECT_EQ(z.registers.t_states, 0u);
  // I/O keeps the bookkeeping done before the port access.
  init(step_in);
  z80_step_one(&z);
  EXPECT_EQ(z.registers.pc, 1);
  EXPECT_EQ(z.registers.t_states, 4u);
}

// With iff1 set the interrupt is accepted, and mode 3 has no way to be served.
TEST_F(Z80Runtime, BadInterruptModeIsAnInternalStop) {
  init(step_nop);
  z.registers.iff1 = 1;
  z.registers.interrupt_mode = 3;
  z80_raise_int(&z);
  EXPECT_EQ(z80_step_one(&z), Z80_STOP_INTERNAL);
  EXPECT_EQ(z.stop_code, RUN_MISS);
}

// The 68000 address is bank * 0x8000 plus the low 15 bits: 0x1FF with 0x8123 gives 0xFF8000 +
// 0x123, and 3 with 0xFFFF gives 0x18000 + 0x7FFF. The bus wait is added to the Z80's time and
// summed in stalled.
TEST_F(Z80Runtime, BankedReadGoesThroughTheBankAndCountsTheWait) {
  init(step_read);
  mem.bank = 0x1FF;
  machine.bus_stall = 10;
  g_access_address = 0x8123;
  ASSERT_EQ(z80_step_one(&z), 0u);
  EXPECT_EQ(machine.last_bus_address, 0xFF8123u);
  EXPECT_EQ(z.registers.a, 0x5A);
  EXPECT_EQ(z.stalled, 10u);
  EXPECT_EQ(z.time, 13u + 10u);
  mem.bank = 0x003;
  g_access_address = 0xFFFF;
  ASSERT_EQ(z80_step_one(&z), 0u);
  EXPECT_EQ(machine.last_bus_address, 0x01FFFFu);
  EXPECT_EQ(z.stalled, 20u);
}

// The hook's result becomes the stop code, under the machine category.
TEST_F(Z80Runtime, FailedBankedAccessStopsWithItsResult) {
  init(step_write);
  machine.bus_result = RUN_NO_WAIT_HANDLER;
  g_access_address = 0x8000;
  EXPECT_EQ(z80_step_one(&z), Z80_STOP_MACHINE);
  EXPECT_EQ(z.stop_code, RUN_NO_WAIT_HANDLER);
  EXPECT_EQ(z.registers.pc, 1);  // bookkeeping before the access stays
  EXPECT_EQ(z.registers.b, 0);
}

TEST_F(Z80Runtime, FailedSyncStopsWithItsResult) {
  init(step_nop);
  machine.sync_result = RUN_STOPPED;
  EXPECT_EQ(z80_step_one(&z), Z80_STOP_MACHINE);
  EXPECT_EQ(z.stop_code, RUN_STOPPED);
}

// The 4 new T-states add 13 to 500. Converting the whole counter of 1004 would put the time past
// 3500.
TEST_F(Z80Runtime, RamAccessesSeeTheLiveTime) {
  init(step_read);
  z.registers.t_states = 1000;  // the counter is never reset; only differences count
  z.time = 500;
  g_access_address = 0x0100;
  ASSERT_EQ(z80_step_one(&z), 0u);
  EXPECT_EQ(mem.last_time, 513u);  // after the 4 T-states of the step
}

int g_continue_calls = 0;
// True for two calls and false on the third.
int continue_twice(void*) { return ++g_continue_calls < 3; }
int continue_always(void*) { return 1; }

// Seven instructions reach 97, still short of 100, so an eighth runs and the burst ends past its
// deadline. Syncs on the way are light, and one exact sync at the final time closes the run.
TEST_F(Z80Runtime, DeadlineRunStopsAtTheDeadlineWithLightSyncs) {
  init(step_nop);
  ASSERT_EQ(z80_run(&z, 100, continue_always, nullptr), 0u);
  // 4 T-states are 13.97 Subclocks: the eighth instruction reaches 111.
  EXPECT_EQ(z.instructions, 8u);
  EXPECT_EQ(z.time, 111u);
  ASSERT_FALSE(machine.syncs.empty());
  for (size_t i = 0; i + 1 < machine.syncs.size(); ++i) EXPECT_FALSE(machine.syncs[i].exact);
  EXPECT_TRUE(machine.syncs.back().exact);
  EXPECT_EQ(machine.syncs.back().time, 111u);
  // Repeated syncs at one time are skipped: one light sync per instruction.
  EXPECT_EQ(machine.syncs.size(), 9u);
}

// The deadline is tested after an instruction, so a call makes progress even when it comes late.
TEST_F(Z80Runtime, DeadlineInThePastStillRunsOneInstruction) {
  init(step_nop);
  z.time = 1000;
  ASSERT_EQ(z80_run(&z, 10, continue_always, nullptr), 0u);
  EXPECT_EQ(z.instructions, 1u);
}

// The deadline is out of reach, so the callback ends the run. It is asked after each instruction,
// hence three calls for three instructions.
TEST_F(Z80Runtime, ContinueTestEndsTheBurst) {
  init(step_nop);
  g_continue_calls = 0;
  ASSERT_EQ(z80_run(&z, ~0ull, continue_twice, nullptr), 0u);
  EXPECT_EQ(z.instructions, 3u);
  EXPECT_EQ(g_continue_calls, 3);
}

TEST_F(Z80Runtime, SecondRunInsideABurstIsRefused) {
  init(step_nested);
  g_outer = &z;
  ASSERT_EQ(z80_step_one(&z), 0u);
  // The inner call is refused with 3, and the outer step still finishes normally.
  EXPECT_EQ(g_nested_result, 3u);
}

TEST_F(Z80Runtime, ResetClearsControlStateAndKeepsRegisters) {
  init(step_nop);
  z.registers.pc = 0x1234;
  z.registers.b = 0x56;
  z.registers.iff1 = z.registers.iff2 = 1;
  z.registers.interrupt_mode = 1;
  z.registers.halted = 1;
  z.irq_pending = 1;
  z.remainder = 99;
  // Reset takes the time from the hardware clock and drops the old remainder.
  machine.hardware_time = 777;
  z80_reset(&z);
  EXPECT_EQ(z.registers.pc, 0);
  EXPECT_EQ(z.registers.b, 0x56);
  EXPECT_EQ(z.registers.iff1, 0);
  EXPECT_EQ(z.registers.interrupt_mode, 0);
  EXPECT_EQ(z.registers.halted, 0);
  EXPECT_EQ(z.irq_pending, 0);
  EXPECT_EQ(z.remainder, 0u);
  EXPECT_EQ(z.time, 777u);
  // A stopped Z80 is not reset.
  z.stop_category = Z80_STOP_MISS;
  // A value that a reset would turn into 0.
  z.registers.pc = 5;
  z80_reset(&z);
  EXPECT_EQ(z.registers.pc, 5);
  z80_reset(nullptr);
}

TEST_F(Z80Runtime, SkipToMovesOnlyForward) {
  init(step_nop);
  z.time = 100;
  z.remainder = 5;
  machine.hardware_time = 150;
  // Behind the context's own time of 100.
  EXPECT_EQ(z80_skip_to(&z, 90), 0);
  EXPECT_EQ(z80_skip_to(&z, 120), 0);  // before the hardware time
  // Equal to the hardware time is allowed; the skip lands on a whole Subclock, so the remainder is
  // dropped.
  EXPECT_EQ(z80_skip_to(&z, 150), 1);
  EXPECT_EQ(z.time, 150u);
  EXPECT_EQ(z.remainder, 0u);
  EXPECT_EQ(z80_skip_to(nullptr, 200), 0);
  // A stopped context is not moved, even to a later time.
  z.stop_category = Z80_STOP_MISS;
  EXPECT_EQ(z80_skip_to(&z, 200), 0);
}

TEST_F(Z80Runtime, TimeOfAContext) {
  init(step_nop);
  z.time = 42;
  EXPECT_EQ(z80_time(&z), 42u);
  // Null is accepted and reads as time 0.
  EXPECT_EQ(z80_time(nullptr), 0u);
}

}  // namespace
