// The 68000 context: image validation, record stepping, bus faults,
// exceptions, trace, interrupts and reset, with hand-written handlers.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/m68k.h"
#include "runtime/tests/flat_bus.h"

namespace {

// ---- hand-written handlers -------------------------------------------------
void h_nop(CpuContext*) {}
void h_moveq5_d0(CpuContext* c) { c->d[0] = 5; }
void h_addq1_d1(CpuContext* c) { c->d[1] += 1; }
// move.w d0 to (a0): writes through the bus.
void h_store_d0_a0(CpuContext* c) { m68k_write16(c, c->a[0], uint16_t(c->d[0])); }
// Sets D2, then reads a word at A1 (which may fault).
void h_d2_then_read_a1(CpuContext* c) {
  // D2 is set before the read and D4 after it, so a test can tell from the registers how far the
  // handler got when the read faults.
  c->d[2] = 0x1234;
  c->d[3] = m68k_read16(c, c->a[1]);
  c->d[4] = 0x5678;
}
// Orders a byte write, a register change and a long write, so a fault in the last one shows
// whether the first two survive. A0 may be odd because its write is a single byte.
void h_write_then_write(CpuContext* c) {
  m68k_write8(c, c->a[0], 0x11);
  c->d[5] = 1;
  m68k_write32(c, c->a[1], 0xAABBCCDD);
}
// Trap n uses vector 32 + n, so this is 35. By the time a handler runs, pc already points past the
// instruction, so passing it stacks the return address. The last argument is the whole cycle cost:
// it replaces the record's base count instead of adding to it.
void h_trap3(CpuContext* c) { m68k_raise_exception(c, 32 + 3, c->pc, 34); }
void h_chk_fail(CpuContext* c) { m68k_raise_exception(c, 6, c->pc, 40); }
void h_divu_zero(CpuContext* c) { m68k_raise_exception(c, 5, c->pc, 38); }
void h_move_to_sr_2000(CpuContext* c) {
  // When the check fails it has already entered the privilege exception, so the handler must
  // return at once; going on would overwrite the status register of the new exception.
  if (!m68k_check_privilege(c)) return;
  m68k_set_sr(c, 0x2000);
}
void h_rte(CpuContext* c) { m68k_rte(c); }
void h_slow(CpuContext* c) { c->instruction_cycles = 70; }
// Handlers return nothing, so the inner step's result is left here for the test to read.
RunResult nested_result;
void h_nested_step(CpuContext* c) {
  CatalogRecord r = make_record(c->pc, {0x4E71}, 4, h_nop);
  nested_result = m68k_step_record(c, &r, h_nop, 0);
}

// Each test starts from a reset CPU on a 16 MiB bus. Several tests call SetUp again in a loop to
// restart the CPU; this rewrites the vectors and reinitializes the context but keeps the same bus,
// so its other memory, counters and scripted answers carry over.
struct Cpu : ::testing::Test {
  std::unique_ptr<FlatBus> bus = std::make_unique<FlatBus>();
  CpuContext ctx{};
  void SetUp() override {
    bus->attach(&ctx);
    m68k_set_code_pointer(&ctx, FlatBus::code);
    // Vector table: SSP 0x8000, PC 0x1000; every other vector points at 0x4000 + 0x10 * n.
    bus->put32(0, 0x8000);
    bus->put32(4, 0x1000);
    // Giving every vector its own target lets a test recognize the entry taken from pc alone:
    // vector 9 leads to 0x4090 and vector 35 to 0x4230. Entries 0 and 1 hold the reset stack and
    // pc instead.
    for (int v = 2; v < 256; ++v) bus->put32(v * 4, 0x4000 + 0x10 * v);
    ASSERT_EQ(m68k_reset(&ctx), RUN_OK);
  }
  // Writes the words to memory before stepping, because the final 0 asks for the comparison of
  // record and memory. It also sets pc, so callers can jump anywhere without preparing the
  // context.
  RunResult step(uint32_t pc, std::initializer_list<uint16_t> words, uint16_t cycles,
                 InstructionHandler h) {
    for (size_t i = 0; i < words.size(); ++i) bus->put16(pc + 2 * i, words.begin()[i]);
    CatalogRecord r = make_record(pc, words, cycles, h);
    ctx.pc = pc;
    return m68k_step_record(&ctx, &r, h, 0);
  }
};

// ---- validation --------------------------------------------------------------

TEST(ImageValidation, Rules) {
  static const CatalogRecord two[] = {make_record(0x100, {0x4E71}, 4, h_nop),
                                      make_record(0x102, {0x4E71}, 4, h_nop)};
  struct Case {
    const char* what;
    ImageDescriptor d;
    std::vector<CatalogRecord> recs;
    int valid;
  };
  auto rec = [](uint32_t pc, uint8_t len, uint16_t cyc, InstructionHandler h) {
    CatalogRecord r{};
    r.pc = pc;
    r.length = len;
    r.cycles = cyc;
    r.handler = h;
    return r;
  };
  // The image at 0x100 with size 0x10 ends at 0x110. A one-word record at 0x10E ends exactly there
  // and is valid; a two-word record would end at 0x112 and is not. Eleven words take 0x16 bytes,
  // which just fills that image. In the same way, base 0xFFFFFE with size 2 ends at 0x1000000 and
  // is allowed.
  std::vector<Case> cases = {
      {"plain", {"img", 0x100, 0x10, 0, nullptr, 0}, {rec(0x100, 1, 4, h_nop)}, 1},
      {"no name", {nullptr, 0x100, 0x10, 0, nullptr, 0}, {}, 0},
      {"size 0", {"img", 0x100, 0, 0, nullptr, 0}, {}, 0},
      {"base beyond 24 bits", {"img", 0x1000000, 2, 0, nullptr, 0}, {}, 0},
      {"last halfword of address space", {"img", 0xFFFFFE, 2, 0, nullptr, 0}, {}, 1},
      {"runs past address space", {"img", 0xFFFFFE, 4, 0, nullptr, 0}, {}, 0},
      {"no records pointer", {"img", 0x100, 0x10, 0, nullptr, 1}, {}, 0},
      {"null handler", {"img", 0x100, 0x10, 0, nullptr, 0}, {rec(0x100, 1, 4, nullptr)}, 0},
      {"length 0", {"img", 0x100, 0x10, 0, nullptr, 0}, {rec(0x100, 0, 4, h_nop)}, 0},
      {"length 12", {"img", 0x100, 0x20, 0, nullptr, 0}, {rec(0x100, 12, 4, h_nop)}, 0},
      {"length 11 fits", {"img", 0x100, 0x16, 0, nullptr, 0}, {rec(0x100, 11, 4, h_nop)}, 1},
      {"cycles 0", {"img", 0x100, 0x10, 0, nullptr, 0}, {rec(0x100, 1, 0, h_nop)}, 0},
      {"odd pc", {"img", 0x100, 0x10, 0, nullptr, 0}, {rec(0x101, 1, 4, h_nop)}, 0},
      {"pc below base", {"img", 0x100, 0x10, 0, nullptr, 0}, {rec(0xFE, 1, 4, h_nop)}, 0},
      {"pc at end", {"img", 0x100, 0x10, 0, nullptr, 0}, {rec(0x110, 1, 4, h_nop)}, 0},
      {"length 2 at last halfword", {"img", 0x100, 0x10, 0, nullptr, 0}, {rec(0x10E, 2, 4, h_nop)}, 0},
      {"length 1 at last halfword", {"img", 0x100, 0x10, 0, nullptr, 0}, {rec(0x10E, 1, 4, h_nop)}, 1},
      {"duplicate pc",
       {"img", 0x100, 0x10, 0, nullptr, 0},
       {rec(0x100, 1, 4, h_nop), rec(0x100, 1, 4, h_nop)},
       0},
      {"descending pcs",
       {"img", 0x100, 0x10, 0, nullptr, 0},
       {rec(0x104, 1, 4, h_nop), rec(0x102, 1, 4, h_nop)},
       0},
  };
  for (auto& c : cases) {
    // Records are linked only here, once the cases sit in their final place. The case with a null
    // records pointer has an empty list, so it keeps its count of 1 and its null pointer.
    if (!c.recs.empty()) {
      c.d.records = c.recs.data();
      c.d.record_count = c.recs.size();
    }
    EXPECT_EQ(image_descriptor_valid(&c.d), c.valid) << c.what;
  }
  EXPECT_EQ(image_descriptor_valid(nullptr), 0);
  ImageDescriptor ok{"two", 0x100, 4, 0, two, 2};
  EXPECT_EQ(image_descriptor_valid(&ok), 1);
}

// ---- stepping and verification ---------------------------------------------

TEST_F(Cpu, StepRunsHandlerAndCountsCycles) {
  ASSERT_EQ(step(0x1000, {0x7005}, 4, h_moveq5_d0), RUN_OK);
  EXPECT_EQ(ctx.d[0], 5u);
  EXPECT_EQ(ctx.pc, 0x1002u);
  EXPECT_EQ(ctx.instruction_address, 0x1000u);
  EXPECT_EQ(ctx.opcode, 0x7005);
  EXPECT_EQ(ctx.cycles, 4u);
  EXPECT_EQ(ctx.instructions, 1u);
  EXPECT_EQ(ctx.jump_point, nullptr);
  ASSERT_EQ(step(0x1002, {0x4E71}, 4, h_slow), RUN_OK);
  // 4 cycles from the first step plus 70 set by the handler; the record's own 4 is not added.
  EXPECT_EQ(ctx.cycles, 74u) << "handlers may replace the base count";
}

TEST_F(Cpu, WordComparisonDecidesMiss) {
  // Only the second word differs from the record, so a check that stopped at the opcode would
  // wrongly accept it.
  bus->put16(0x1000, 0x303C);
  bus->put16(0x1002, 0x1111);
  CatalogRecord r = make_record(0x1000, {0x303C, 0x2222}, 8, h_nop);
  ctx.pc = 0x1000;
  EXPECT_EQ(m68k_step_record(&ctx, &r, h_nop, 0), RUN_MISS) << "second word differs";
  EXPECT_EQ(ctx.pc, 0x1000u);
  EXPECT_EQ(ctx.instructions, 0u);
  EXPECT_EQ(m68k_step_record(&ctx, &r, h_nop, 1), RUN_OK) << "trusted records skip the check";
  // Without a code pointer the words are fetched through the bus.
  m68k_set_code_pointer(&ctx, nullptr);
  // The accepted step above moved pc past the instruction, so it has to be put back; otherwise the
  // miss would come from pc and no words would be fetched.
  ctx.pc = 0x1000;
  int before = bus->op_calls;
  EXPECT_EQ(m68k_step_record(&ctx, &r, h_nop, 0), RUN_MISS);
  // The first word matches and the second doesn't, which takes exactly two fetches.
  EXPECT_EQ(bus->op_calls - before, 2);
}

TEST_F(Cpu, StepRefusals) {
  CatalogRecord r = make_record(0x1000, {0x4E71}, 4, h_nop);
  ctx.pc = 0x1002;
  EXPECT_EQ(m68k_step_record(&ctx, &r, h_nop, 0), RUN_MISS) << "pc differs";
  ctx.pc = 0x1000;
  EXPECT_EQ(m68k_step_record(&ctx, &r, nullptr, 0), RUN_MISS) << "no handler";
  CatalogRecord bad = r;
  bad.cycles = 0;
  EXPECT_EQ(m68k_step_record(&ctx, &bad, h_nop, 0), RUN_MISS);
  bad = r;
  bad.length = 12;
  EXPECT_EQ(m68k_step_record(&ctx, &bad, h_nop, 0), RUN_MISS);
  // A nested step on the same CPU is refused.
  bus->put16(0x1000, 0x4E71);
  CatalogRecord outer = make_record(0x1000, {0x4E71}, 4, h_nested_step);
  // The outer step succeeds even though the inner one is refused. Memory at 0x1002 doesn't hold
  // 0x4E71, so the inner result also shows that reentry is tested before the words are compared.
  ASSERT_EQ(m68k_step_record(&ctx, &outer, h_nested_step, 0), RUN_OK);
  EXPECT_EQ(nested_result, RUN_REENTERED);
}

// m68k_find_record does more than look up: on a hit it also runs the record, which is why D1
// becomes 1. The gap at 0x1004 lies inside the image but has no record, so it is a miss.
TEST_F(Cpu, FindRecordBinarySearchAndMiss) {
  static CatalogRecord recs[] = {make_record(0x1000, {0x7005}, 4, h_moveq5_d0),
                                 make_record(0x1002, {0x5241}, 4, h_addq1_d1),
                                 make_record(0x1006, {0x4E71}, 4, h_nop)};
  ImageDescriptor d{"t", 0x1000, 0x10, 0, recs, 3};
  bus->put16(0x1000, 0x7005);
  bus->put16(0x1002, 0x5241);
  bus->put16(0x1006, 0x4E71);
  ctx.pc = 0x1002;
  EXPECT_EQ(m68k_find_record(&ctx, &d), RUN_OK);
  EXPECT_EQ(ctx.d[1], 1u);
  ctx.pc = 0x1004;
  EXPECT_EQ(m68k_find_record(&ctx, &d), RUN_MISS) << "uncovered pc";
  ctx.pc = 0x1000;
  EXPECT_EQ(m68k_find_record(&ctx, &d), RUN_OK);
  EXPECT_EQ(m68k_find_record(&ctx, nullptr), RUN_MISS);
}

// ---- bus access and faults --------------------------------------------------

TEST_F(Cpu, FaultKindsKeepEarlierChanges) {
  struct Case {
    const char* what;
    uint32_t a1;
    bool unmapped;
    bool busy_no_wait;
    uint8_t fault;
    uint32_t fault_address;
  };
  const Case cases[] = {
      {"odd word read", 0x000001, false, false, RUN_ADDRESS_ERROR, 0x000001},
      {"unmapped read", 0x300000, true, false, RUN_BUS_ERROR, 0x300000},
      {"busy without wait", 0x2000, false, true, RUN_NO_WAIT_HANDLER, 0x2000},
      {"address above 24 bits masked", 0x7F300000, true, false, RUN_BUS_ERROR, 0x300000},
  };
  for (const Case& c : cases) {
    // A new bus per case drops the previous unmapped range and busy script. The context still
    // points at the old bus until attach, and the code pointer and reset have to follow that.
    bus = std::make_unique<FlatBus>();
    bus->put32(0, 0x8000);
    bus->put32(4, 0x1000);
    bus->attach(&ctx, !c.busy_no_wait);
    m68k_set_code_pointer(&ctx, FlatBus::code);
    ASSERT_EQ(m68k_reset(&ctx), RUN_OK);
    if (c.unmapped) {
      bus->unmapped_lo = 0x300000;
      bus->unmapped_hi = 0x300010;
    }
    ctx.a[1] = c.a1;
    bus->put16(0x1000, 0x3611);
    CatalogRecord r = make_record(0x1000, {0x3611}, 8, h_d2_then_read_a1);
    ctx.pc = 0x1000;
    // Set after the reset, so its vector reads don't use up the busy answer. The code pointer
    // bypasses the bus, so the handler's read is the access that meets it.
    if (c.busy_no_wait) bus->busy_answers = 1;
    EXPECT_EQ(m68k_step_record(&ctx, &r, r.handler, 0), c.fault) << c.what;
    EXPECT_EQ(ctx.fault, c.fault) << c.what;
    EXPECT_EQ(ctx.fault_address, c.fault_address) << c.what;
    EXPECT_EQ(ctx.d[2], 0x1234u) << c.what << ": change before the fault stays";
    EXPECT_EQ(ctx.d[4], 0u) << c.what << ": nothing after the fault runs";
    // pc moves past the instruction before the handler runs, whereas the instruction and cycle
    // counts are added only after it finishes, so a fault leaves them at 0.
    EXPECT_EQ(ctx.pc, 0x1002u) << c.what;
    EXPECT_EQ(ctx.instructions, 0u) << c.what;
    EXPECT_EQ(ctx.cycles, 0u) << c.what;
    EXPECT_EQ(ctx.jump_point, nullptr);
    // Sticky: every later step returns the fault and interrupts are refused.
    EXPECT_EQ(m68k_step_record(&ctx, &r, r.handler, 0), c.fault);
    EXPECT_EQ(m68k_interrupt(&ctx, 7), 0);
  }
}

// A long write goes out as two words, high half first. The word at 0x3000 gets 0xAABB, then the
// one at 0x3002 hits the unmapped range, and that second address is the one reported.
TEST_F(Cpu, LongWriteFaultInSecondHalfKeepsFirst) {
  bus->unmapped_lo = 0x3002;
  bus->unmapped_hi = 0x3004;
  ctx.a[0] = 0x2001;
  ctx.a[1] = 0x3000;
  EXPECT_EQ(step(0x1000, {0x4E71}, 4, h_write_then_write), RUN_BUS_ERROR);
  EXPECT_EQ(bus->mem[0x2001], 0x11);
  EXPECT_EQ(ctx.d[5], 1u);
  EXPECT_EQ(bus->get16(0x3000), 0xAABB);
  EXPECT_EQ(ctx.fault_address, 0x3002u);
}

TEST_F(Cpu, BusyAnswersWaitAndRetry) {
  ctx.a[0] = 0x2000;
  ctx.d[0] = 0xBEEF;
  // Two busy answers cost two waits; the third try completes the write.
  bus->busy_answers = 2;
  bus->op_calls = 0;
  ASSERT_EQ(step(0x1000, {0x3080}, 8, h_store_d0_a0), RUN_OK);
  EXPECT_EQ(bus->wait_calls, 2);
  EXPECT_EQ(bus->get16(0x2000), 0xBEEF);
  // Busy again and the wait gives up: no_wait_handler.
  bus->busy_answers = 1;
  bus->wait_gives_up = true;
  EXPECT_EQ(step(0x1002, {0x3080}, 8, h_store_d0_a0), RUN_NO_WAIT_HANDLER);
}

TEST_F(Cpu, AccessesOutsideAnInstructionReturn) {
  bus->put16(0xFFFFFE, 0x1234);
  bus->put16(0x000000, 0x0000);
  // The high word comes from 0xFFFFFE and the low word from address 0 after masking to 24 bits.
  EXPECT_EQ(m68k_read32(&ctx, 0xFFFFFE), 0x12340000u) << "long at the top wraps to 0";
  bus->mem[0x123456] = 0x9A;
  EXPECT_EQ(m68k_read8(&ctx, 0xFF123456), 0x9A);
  // With no step in progress there is no handler to abandon, so an odd read returns 0 to its
  // caller and only records the fault.
  EXPECT_EQ(m68k_read16(&ctx, 0x3), 0);
  EXPECT_EQ(ctx.fault, RUN_ADDRESS_ERROR);
  EXPECT_EQ(ctx.fault_address, 3u);
}

// ---- exceptions ------------------------------------------------------------

TEST_F(Cpu, ExceptionEntries) {
  struct Case {
    const char* what;
    uint16_t opcode;
    InstructionHandler h;
    int vector;
    uint32_t stacked;  // 0: next instruction, 1: the instruction itself
    uint32_t cycles;
    bool user_mode;
  };
  const Case cases[] = {
      {"trap #3", 0x4E43, h_trap3, 35, 0, 34, false},
      {"chk", 0x4181, h_chk_fail, 6, 0, 40, false},
      {"divide by zero", 0x80C1, h_divu_zero, 5, 0, 38, false},
      {"illegal 4afc", 0x4AFC, m68k_illegal_handler, 4, 1, 34, false},
      {"line a", 0xA123, m68k_illegal_handler, 10, 1, 34, false},
      {"line f", 0xF800, m68k_illegal_handler, 11, 1, 34, false},
      {"privileged in user mode", 0x46FC, h_move_to_sr_2000, 8, 1, 34, true},
      {"rte in user mode", 0x4E73, h_rte, 8, 1, 34, true},
  };
  for (const Case& c : cases) {
    // Restores the supervisor stack to 0x8000 and clears the registers, so each case can expect
    // its frame at the same address.
    SetUp();
    ctx.sr = 0x2015;
    if (c.user_mode) {
      // Leaving supervisor mode saves A7 as the supervisor stack pointer, so the user stack may be
      // set only after this call. The other way round, 0x6000 would be saved as the supervisor
      // stack.
      m68k_set_sr(&ctx, 0x0015);
      ctx.a[7] = 0x6000;
    }
    uint64_t cyc = ctx.cycles;
    ASSERT_EQ(step(0x1200, {c.opcode}, 4, c.h), RUN_OK) << c.what;
    EXPECT_EQ(ctx.exception_vector, c.vector) << c.what;
    EXPECT_EQ(ctx.pc, 0x4000u + 0x10 * c.vector) << c.what;
    EXPECT_EQ(ctx.cycles - cyc, c.cycles) << c.what;
    // The frame is six bytes: the old status word at 0x7FFA and the return address at 0x7FFC. It
    // goes on the supervisor stack even when the instruction ran in user mode.
    EXPECT_EQ(ctx.a[7], 0x8000u - 6) << c.what;
    EXPECT_EQ(bus->get16(0x8000 - 6), c.user_mode ? 0x0015 : 0x2015) << c.what << ": old sr";
    EXPECT_EQ(bus->get32(0x8000 - 4), c.stacked ? 0x1200u : 0x1202u) << c.what;
    EXPECT_EQ(ctx.sr, 0x2015) << c.what << ": S set, T clear, mask and flags kept";
    if (c.user_mode) {
      EXPECT_EQ(ctx.usp, 0x6000u) << c.what;
    }
  }
}

TEST_F(Cpu, TraceAfterPlainInstructionNotAfterTrap) {
  // 0xA700 sets trace and supervisor mode with mask 7.
  m68k_set_sr(&ctx, 0xA700);
  ASSERT_EQ(step(0x1000, {0x4E71}, 4, h_nop), RUN_OK);
  EXPECT_EQ(ctx.exception_vector, 9);
  EXPECT_EQ(ctx.cycles, 4u + 34u);
  // Skips the two-byte status word to reach the stacked return address.
  EXPECT_EQ(bus->get32(ctx.a[7] + 2), 0x1002u);
  EXPECT_EQ(ctx.pc, 0x4000u + 0x90);
  // Trace bit set again, then TRAP: only the TRAP is entered.
  SetUp();
  m68k_set_sr(&ctx, 0xA700);
  ASSERT_EQ(step(0x1000, {0x4E43}, 4, h_trap3), RUN_OK);
  EXPECT_EQ(ctx.exception_vector, 35);
  EXPECT_EQ(ctx.cycles, 34u);
  // A single six-byte frame and 34 cycles show that no trace exception followed the trap.
  EXPECT_EQ(ctx.a[7], 0x8000u - 6);
}

TEST_F(Cpu, SetSrSwapsStacks) {
  ctx.a[7] = 0x8000;
  ctx.usp = 0x5000;
  EXPECT_EQ(m68k_set_sr(&ctx, 0x0000), 0x0000);
  EXPECT_EQ(ctx.a[7], 0x5000u);
  EXPECT_EQ(ctx.ssp, 0x8000u);
  // Bits without a function are dropped: 0xFFFF is stored as 0xA71F. As this sets S again, A7 goes
  // back to the user slot and 0x8000 returns from the supervisor slot.
  EXPECT_EQ(m68k_set_sr(&ctx, 0xFFFF), 0xA71F) << "the stored value is returned";
  EXPECT_EQ(ctx.sr, 0xA71F);
  EXPECT_EQ(ctx.a[7], 0x8000u);
  EXPECT_EQ(ctx.usp, 0x5000u);
}

TEST_F(Cpu, InterruptFromUserModeAndRteBack) {
  m68k_set_sr(&ctx, 0x0000);  // user mode, mask 0
  ctx.a[7] = 0x6000;
  ctx.pc = 0x1234;
  ASSERT_EQ(m68k_interrupt(&ctx, 4), 1);
  EXPECT_EQ(ctx.usp, 0x6000u);
  EXPECT_EQ(ctx.a[7], 0x8000u - 6);
  EXPECT_EQ(ctx.sr, 0x2400);
  // Level 4 uses autovector 24 + 4 = 28, whose target is 0x41C0. The new status 0x2400 is
  // supervisor mode with the mask raised to 4.
  EXPECT_EQ(ctx.pc, 0x4000u + 0x10 * 28);
  EXPECT_EQ(ctx.cycles, 44u);
  EXPECT_EQ(ctx.instructions, 0u);
  EXPECT_EQ(bus->last_ack_level, 4);
  // Runs the return at the interrupt handler's own address. It pops the frame from the supervisor
  // stack first and then restores user mode, so ssp ends at 0x8000 and A7 is 0x6000 again.
  ASSERT_EQ(step(ctx.pc, {0x4E73}, 20, h_rte), RUN_OK);
  EXPECT_EQ(ctx.pc, 0x1234u);
  EXPECT_EQ(ctx.sr, 0x0000);
  EXPECT_EQ(ctx.a[7], 0x6000u);
  EXPECT_EQ(ctx.ssp, 0x8000u);
}

TEST_F(Cpu, InterruptLevelsMaskAndEdge) {
  struct Case {
    uint16_t mask;
    int level;
    int taken;
  };
  // A level is taken only when it is above the mask, so 4 against 4 is refused; level 7 is the
  // exception and gets through mask 7. Level 0 means no request.
  const Case cases[] = {{4, 4, 0}, {4, 5, 1}, {0, 1, 1}, {7, 6, 0}, {7, 7, 1}, {0, 0, 0}};
  for (const Case& c : cases) {
    SetUp();
    ctx.sr = uint16_t(0x2000 | c.mask << 8);
    EXPECT_EQ(m68k_interrupt(&ctx, c.level), c.taken) << "mask " << c.mask << " level " << c.level;
    if (c.taken) {
      EXPECT_EQ((ctx.sr >> 8) & 7, c.level);
    }
  }
  // Level 7 is edge-triggered.
  SetUp();
  EXPECT_EQ(m68k_interrupt(&ctx, 7), 1);
  EXPECT_EQ(m68k_interrupt(&ctx, 7), 0);
  // Level 3 is refused by the mask, but the request has now dropped below 7, so the next 7 counts
  // as a new edge. Level 8 is out of range and refused.
  EXPECT_EQ(m68k_interrupt(&ctx, 3), 0);
  EXPECT_EQ(m68k_interrupt(&ctx, 7), 1);
  EXPECT_EQ(m68k_interrupt(&ctx, 8), 0);
}

TEST_F(Cpu, InterruptVectorAnswers) {
  // An answer of 256 asks for the autovector, 24 + 6 = 30 here. An answer of 0 gives vector 15,
  // and 64 is used as it is.
  const std::pair<int, int> cases[] = {{256, 24 + 6}, {0, 15}, {64, 64}};
  for (auto [answer, vector] : cases) {
    SetUp();
    bus->ack_answer = answer;
    ctx.sr = 0x2000;
    ASSERT_EQ(m68k_interrupt(&ctx, 6), 1);
    EXPECT_EQ(ctx.exception_vector, vector);
    EXPECT_EQ(ctx.pc, 0x4000u + 0x10 * vector);
  }
}

// ---- reset -------------------------------------------------------------------

TEST_F(Cpu, ResetFromVectors) {
  ctx.d[3] = 7;
  ctx.cycles = 99;
  bus->put32(0, 0xFF00FFFE);
  bus->put32(4, 0x12000200);
  EXPECT_EQ(m68k_reset(&ctx), RUN_OK);
  EXPECT_EQ(ctx.a[7], 0xFF00FFFEu) << "all 32 bits of the stack pointer kept";
  EXPECT_EQ(ctx.ssp, 0xFF00FFFEu);
  // Unlike the stack pointer, pc keeps only 24 bits, so 0x12000200 becomes 0x200.
  EXPECT_EQ(ctx.pc, 0x000200u);
  EXPECT_EQ(ctx.sr, 0x2700);
  EXPECT_EQ(ctx.d[3], 0u);
  EXPECT_EQ(ctx.cycles, 0u);
  bus->put32(4, 0x00000201);
  EXPECT_EQ(m68k_reset(&ctx), RUN_ADDRESS_ERROR);
  EXPECT_EQ(ctx.fault, RUN_ADDRESS_ERROR);
  EXPECT_EQ(ctx.fault_address, 0x201u);
  // Covers only the stack pointer entry, so the reset fails on its first read.
  bus->unmapped_lo = 0;
  bus->unmapped_hi = 4;
  EXPECT_EQ(m68k_reset(&ctx), RUN_BUS_ERROR);
}

TEST_F(Cpu, StopAndResetInstructionsArePrivileged) {
  m68k_set_sr(&ctx, 0x0000);
  ctx.a[7] = 0x6000;
  CatalogRecord r{};
  auto stop = [](CpuContext* c) { m68k_stop(c, 0x2000); };
  ASSERT_EQ(step(0x1000, {0x4E72, 0x2000}, 4, stop), RUN_OK);
  // In user mode the stop turns into a privilege violation, vector 8, and neither stops the CPU
  // nor loads the new status.
  EXPECT_EQ(ctx.exception_vector, 8);
  EXPECT_EQ(ctx.stopped, 0);
  (void)r;
  SetUp();
  ASSERT_EQ(step(0x1000, {0x4E72, 0x2000}, 4, stop), RUN_OK);
  EXPECT_EQ(ctx.stopped, 1);
  EXPECT_EQ(ctx.sr, 0x2000);
}

}  // namespace
