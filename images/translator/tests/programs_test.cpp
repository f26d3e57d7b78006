// The 68000 test programs (C and assembly, built with the cross tools and
// translated as a full image) run to completion through the catalog.
#include <gtest/gtest.h>

#include "images/translator/tests/flat_machine.h"
#include "m68k_test_programs.h"

namespace host_reference {
// The same C workloads compiled for the host give the expected results.
#include "images/translator/tests/programs/workloads.c"
}  // namespace host_reference

namespace {

constexpr uint32_t kSelect = 0x180000, kResult = 0x180004, kBcdOut = 0x180100;

struct Program {
  const char* name;
  uint32_t number;
  uint32_t (*expected)();
};

uint32_t bcd_expected() { return 0x00000007; }
uint32_t exceptions_expected() {
  // trap 3, divide by zero, CHK (two traps), illegal, line A, line F,
  // privilege violation, trap 5, trace, TRAPV: three bits each.
  const uint32_t counts[10] = {1, 1, 2, 1, 1, 1, 1, 1, 1, 1};
  uint32_t v = 0;
  for (uint32_t c : counts) v = (v << 3) + c;
  return v;
}

const Program kPrograms[] = {
    {"crc32", 0, [] { return static_cast<uint32_t>(host_reference::prog_crc32()); }},
    {"sort", 1, [] { return static_cast<uint32_t>(host_reference::prog_sort()); }},
    {"unpack", 2, [] { return static_cast<uint32_t>(host_reference::prog_unpack()); }},
    {"mix", 3, [] { return static_cast<uint32_t>(host_reference::prog_mix()); }},
    {"bcd", 4, bcd_expected},
    {"exceptions", 5, exceptions_expected},
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class ProgramTest : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramTest, RunsToCompletionWithTheExpectedResult) {
  const Program& p = GetParam();
  ASSERT_TRUE(image_descriptor_valid(&m68k_test_programs_image));
  FlatMachine m;
  ASSERT_TRUE(m.load_file(M68K_TEST_PROGRAMS_BIN, 0));
  m.put32(kSelect, p.number);
  ASSERT_EQ(m68k_reset(&m.ctx), RUN_OK);
  ASSERT_EQ(m.run(&m68k_test_programs_image, 50'000'000), RUN_OK) << "pc " << std::hex << m.ctx.pc;
  ASSERT_TRUE(m.ctx.stopped);
  EXPECT_EQ(m.get32(kResult), p.expected()) << std::hex << m.get32(kResult);
  EXPECT_GT(m.ctx.instructions, 20u);
  EXPECT_GT(m.ctx.cycles, 4 * m.ctx.instructions - 1);
}

INSTANTIATE_TEST_SUITE_P(All, ProgramTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramBcd, DecimalChainsGiveTheDecimalResultsAndFlags) {
  FlatMachine m;
  ASSERT_TRUE(m.load_file(M68K_TEST_PROGRAMS_BIN, 0));
  m.put32(kSelect, 4);
  ASSERT_EQ(m68k_reset(&m.ctx), RUN_OK);
  ASSERT_EQ(m.run(&m68k_test_programs_image, 100000), RUN_OK);
  EXPECT_EQ(m.get32(kBcdOut + 0), 0x00000007u);  // 12345678 + 87654329, carry out
  EXPECT_EQ(m.get32(kBcdOut + 4), 0x99999999u);  // 0 - 1, borrow out
  EXPECT_EQ(m.get32(kBcdOut + 8), 0x99999750u);  // ten's complement of 250
  const uint8_t add_flags = m.memory()[kBcdOut + 12], sub_flags = m.memory()[kBcdOut + 13],
                neg_flags = m.memory()[kBcdOut + 14];
  EXPECT_EQ(add_flags & 0x15, 0x11);  // X C set, Z cleared by the non-zero digits
  EXPECT_EQ(sub_flags & 0x15, 0x11);
  EXPECT_EQ(neg_flags & 0x15, 0x11);
}

}  // namespace
