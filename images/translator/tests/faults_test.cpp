// What a faulting access leaves behind: the handler stops at the failing
// access, the step returns the fault, and every change made before it stays.
#include <gtest/gtest.h>

#include <functional>

#include "images/translator/tests/flat_machine.h"
#include "m68k_fault_image.h"

namespace {

// Runs one instruction per case from the fault image and checks the machine state at the moment an
// access fails. The shared test body loads the image, sets the failing range and default
// registers, and lets setup adjust them before the step. It then checks the result and counters
// common to all faults, and leaves registers, flags and memory to the case's own check. The
// expected values therefore record the order in which a handler makes its changes.
struct FaultCase {
  const char* name;
  uint32_t pc;
  RunResult result;
  std::function<void(FlatMachine&)> setup;
  std::function<void(FlatMachine&)> check;
};

constexpr uint32_t kBad = 0x700000;  // accesses from here fail with a bus error
// All five condition codes start set, so a handler that clears or recomputes them before the fault
// is noticed.
constexpr uint16_t kSr = 0x2700 | 0x1F;

void PrintTo(const FaultCase& f, std::ostream* os) { *os << f.name; }

const FaultCase kCases[] = {
    {"move_long_postinc_write_fault", 0x2000, RUN_BUS_ERROR,
     [](FlatMachine& m) {
       m.ctx.a[4] = 0x3000;
       m.ctx.a[6] = kBad;
       m.put32(0x3000, 0x80000000);
     },
     [](FlatMachine& m) {
       EXPECT_EQ(m.ctx.a[4], 0x3004u);  // source step done
       EXPECT_EQ(m.ctx.a[6], kBad);     // destination step not done
       EXPECT_EQ(m.ctx.sr, kSr);        // flags unchanged
     }},
    {"add_byte_write_fault_sets_flags_first", 0x2002, RUN_BUS_ERROR,
     [](FlatMachine& m) {
       // Lets the read half of the read-modify-write succeed, so that the fault comes from the
       // write.
       m.fail_reads = false;
       m.ctx.a[7] = kBad;
       m.ctx.d[4] = 0;
       // Z starts clear here, so finding it set proves that the flags were computed before the
       // write.
       m.ctx.sr = 0x2700;
     },
     [](FlatMachine& m) {
       EXPECT_EQ(m.ctx.sr & 0x1F, 0x04);  // 0 + 0: Z set before the write
       EXPECT_EQ(m.ctx.a[7], kBad);
     }},
    {"move_long_predec_odd_stack", 0x2004, RUN_ADDRESS_ERROR,
     [](FlatMachine& m) {
       m.ctx.a[7] = 0x7001;
       m.ctx.d[1] = 0x12345678;
     },
     [](FlatMachine& m) {
       // 0x7001 - 4: the decrement stays although the write was refused.
       EXPECT_EQ(m.ctx.a[7], 0x6FFDu);
       // Covers the bytes around the odd address and shows that no part of the long was written.
       EXPECT_EQ(m.get32(0x6FFC), 0u);
       EXPECT_EQ(m.ctx.fault_address, 0x6FFDu);
     }},
    {"long_read_wraps_at_24_bits", 0x2006, RUN_OK,
     [](FlatMachine& m) {
       // The second word would be at 0x1000000, which wraps to address 0.
       m.ctx.a[0] = 0xFFFFFE;
       m.put16(0xFFFFFE, 0xABCD);
       m.put16(0x000000, 0x1234);
     },
     [](FlatMachine& m) { EXPECT_EQ(m.ctx.d[0], 0xABCD1234u); }},
    {"movem_keeps_loaded_registers", 0x2008, RUN_BUS_ERROR,
     [](FlatMachine& m) {
       // Leaves room for two longs below the failing range, so the third load is the one that
       // faults. D2 holds a marker to show that it was not touched.
       m.ctx.a[0] = kBad - 8;
       m.put32(kBad - 8, 0x11111111);
       m.put32(kBad - 4, 0x22222222);
       m.ctx.d[2] = 0xCCCCCCCC;
     },
     [](FlatMachine& m) {
       EXPECT_EQ(m.ctx.d[0], 0x11111111u);
       EXPECT_EQ(m.ctx.d[1], 0x22222222u);
       EXPECT_EQ(m.ctx.d[2], 0xCCCCCCCCu);
       EXPECT_EQ(m.ctx.a[0], kBad - 8);
     }},
    {"rts_read_fault", 0x200C, RUN_BUS_ERROR, [](FlatMachine& m) { m.ctx.a[7] = kBad; },
     [](FlatMachine& m) {
       EXPECT_EQ(m.ctx.a[7], kBad);
       // The PC has already moved past the one-word RTS, but not to a return address.
       EXPECT_EQ(m.ctx.pc, 0x200Eu);
     }},
    {"bsr_push_fault", 0x200E, RUN_BUS_ERROR, [](FlatMachine& m) { m.ctx.a[7] = kBad + 4; },
     [](FlatMachine& m) {
       // The push lowers A7 by 4 to kBad before its write fails. The PC is past the two-word BSR
       // and not at its target.
       EXPECT_EQ(m.ctx.a[7], kBad);
       EXPECT_EQ(m.ctx.pc, 0x2012u);
     }},
    {"divu_source_fault", 0x2012, RUN_BUS_ERROR,
     [](FlatMachine& m) {
       m.ctx.a[0] = kBad;
       m.ctx.d[0] = 100;
     },
     [](FlatMachine& m) {
       EXPECT_EQ(m.ctx.sr, kSr);  // C not yet cleared
       // The step's own cycle count is charged before the operand is read, while the total checked
       // in the test body stays 0.
       EXPECT_EQ(m.ctx.instruction_cycles, 144u);
       EXPECT_EQ(m.ctx.d[0], 100u);
     }},
    {"clr_write_fault_keeps_flags", 0x2014, RUN_BUS_ERROR,
     [](FlatMachine& m) {
       m.fail_reads = false;
       m.ctx.a[2] = kBad;
     },
     [](FlatMachine& m) { EXPECT_EQ(m.ctx.sr, kSr); }},
    {"move_to_sr_odd_source", 0x2016, RUN_ADDRESS_ERROR, [](FlatMachine& m) { m.ctx.a[0] = 0x3001; },
     [](FlatMachine& m) { EXPECT_EQ(m.ctx.sr, kSr); }},
    {"link_push_fault", 0x2018, RUN_BUS_ERROR,
     [](FlatMachine& m) {
       m.ctx.a[7] = kBad + 4;
       m.ctx.a[4] = 0x4444;
     },
     [](FlatMachine& m) {
       // The stack pointer was already lowered for the push, but A4 has not yet taken its new
       // value.
       EXPECT_EQ(m.ctx.a[7], kBad);
       EXPECT_EQ(m.ctx.a[4], 0x4444u);
     }},
    {"unlk_read_fault", 0x201C, RUN_BUS_ERROR, [](FlatMachine& m) { m.ctx.a[4] = kBad; },
     [](FlatMachine& m) {
       // UNLK copies A4 to A7 before it reads the saved value, so the copy remains after the
       // fault.
       EXPECT_EQ(m.ctx.a[7], kBad);
       EXPECT_EQ(m.ctx.a[4], kBad);
     }},
    {"pea_push_fault", 0x201E, RUN_BUS_ERROR, [](FlatMachine& m) { m.ctx.a[7] = kBad + 4; },
     [](FlatMachine& m) { EXPECT_EQ(m.ctx.a[7], kBad); }},
    {"neg_odd_address", 0x2020, RUN_ADDRESS_ERROR, [](FlatMachine& m) { m.ctx.a[1] = 0x3001; },
     [](FlatMachine& m) { EXPECT_EQ(m.ctx.sr, kSr); }},
    {"add_predec_fault_keeps_decrement", 0x2022, RUN_ADDRESS_ERROR, [](FlatMachine& m) { m.ctx.a[1] = 0x3003; },
     [](FlatMachine& m) { EXPECT_EQ(m.ctx.a[1], 0x3001u); }},
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, StateAtTheFault) {
  const FaultCase& f = GetParam();
  FlatMachine m;
  ASSERT_TRUE(m.load_file(M68K_FAULT_BIN, 0x2000));
  m.fail_from = kBad;
  m.fail_to = kBad + 0x1000;
  m.ctx.sr = kSr;
  m.ctx.a[7] = 0x8000;
  m.ctx.pc = f.pc;
  // Runs after the defaults, so a case can override any of them, including sr and the failing
  // range.
  f.setup(m);
  const RunResult r = m68k_find_record(&m.ctx, &m68k_fault_image_image);
  EXPECT_EQ(r, f.result) << run_result_name(r);
  if (f.result != RUN_OK) {
    EXPECT_EQ(m.ctx.fault, f.result);
    EXPECT_EQ(m.ctx.instructions, 0u);  // not counted
    EXPECT_EQ(m.ctx.cycles, 0u);
    // A second step has to return the same fault. The case's check follows it, so it also proves
    // that the repeated step changed nothing.
    EXPECT_EQ(m68k_find_record(&m.ctx, &m68k_fault_image_image), f.result);  // sticky
  }
  f.check(m);
}

INSTANTIATE_TEST_SUITE_P(Access, FaultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
