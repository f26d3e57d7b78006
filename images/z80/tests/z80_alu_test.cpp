// Flag and arithmetic routines against their reference vectors.
#include <gtest/gtest.h>

#include "images/z80/z80_alu.h"

namespace {

// One vector: A and F go into z80_live first, run makes the call, then the returned value and the
// F left behind are compared.
struct AluCase {
  const char* name;
  // Input state.
  uint8_t a, f;
  // The operation on z80_live; returns the routine's result (or A).
  unsigned (*run)();
  // Held as unsigned so that 8-bit and 16-bit results share one column; routines without a return
  // value report A here.
  unsigned want_result;
  // Compared as a whole byte, bits 5 and 3 included. 0x7F + 0x01 gives 0x94: S (0x80), H (0x10)
  // and overflow in PV (0x04).
  uint8_t want_f;
};

// The compares take bits 5 and 3 from the operand, not from the difference: 0x00 - 0x28 is 0xD8,
// which has bit 5 clear, yet 0x28 sets both and F is 0xBB instead of 0x9B. The lambdas capture
// nothing, which lets them convert to plain function pointers.
const AluCase kCases[] = {
    {"add8 7F+01", 0, 0x00, [] { return (unsigned)z80_add8(0x7F, 0x01); }, 0x80, 0x94},
    {"add8 FF+01", 0, 0x00, [] { return (unsigned)z80_add8(0xFF, 0x01); }, 0x00, 0x51},
    {"inc8 FF, C clear", 0, 0x00, [] { return (unsigned)z80_inc8(0xFF); }, 0x00, 0x50},
    {"inc8 FF, C set", 0, 0x01, [] { return (unsigned)z80_inc8(0xFF); }, 0x00, 0x51},
    {"inc8 7F", 0, 0x00, [] { return (unsigned)z80_inc8(0x7F); }, 0x80, 0x94},
    {"dec8 80", 0, 0x00, [] { return (unsigned)z80_dec8(0x80); }, 0x7F, 0x3E},
    {"dec8 80, C set", 0, 0x01, [] { return (unsigned)z80_dec8(0x80); }, 0x7F, 0x3F},
    {"dec8 01", 0, 0x00, [] { return (unsigned)z80_dec8(0x01); }, 0x00, 0x42},
    {"dec8 01, C set", 0, 0x01, [] { return (unsigned)z80_dec8(0x01); }, 0x00, 0x43},
    {"neg 80", 0x80, 0x00, [] { z80_neg(); return (unsigned)z80_live.a; }, 0x80, 0x87},
    {"neg 00", 0x00, 0xFF, [] { z80_neg(); return (unsigned)z80_live.a; }, 0x00, 0x42},
    {"cp8 00,28", 0x00, 0x00, [] { z80_cp8(0x00, 0x28); return (unsigned)z80_live.a; }, 0x00, 0xBB},
    {"cp_imm 00,28", 0x00, 0x00, [] { z80_cp_imm(0x00, 0x28); return (unsigned)z80_live.a; }, 0x00, 0xBB},
    {"daa 15+27", 0x3C, 0x28, [] { z80_daa(); return (unsigned)z80_live.a; }, 0x42, 0x14},
    {"daa 99+01", 0x9A, 0x88, [] { z80_daa(); return (unsigned)z80_live.a; }, 0x00, 0x55},
    {"daa after subtract", 0x0F, 0x12, [] { z80_daa(); return (unsigned)z80_live.a; }, 0x09, 0x0E},
    {"add16 0FFF+0001 keeps S Z PV", 0, 0xC4, [] { return (unsigned)z80_add16(0x0FFF, 0x0001); }, 0x1000, 0xD4},
    {"add16 FFFF+0001", 0, 0x00, [] { return (unsigned)z80_add16(0xFFFF, 0x0001); }, 0x0000, 0x11},
    {"sbc16 0-0-1", 0, 0x01, [] { return (unsigned)z80_sbc16(0x0000, 0x0000); }, 0xFFFF, 0xBB},
    {"sbc16 0-0-0", 0, 0x00, [] { return (unsigned)z80_sbc16(0x0000, 0x0000); }, 0x0000, 0x42},
    {"sbc16 8000-0001 overflow", 0, 0x00, [] { return (unsigned)z80_sbc16(0x8000, 0x0001); }, 0x7FFF, 0x3E},
    {"logic_flags 00", 0, 0x00, [] { return (unsigned)z80_logic_flags(0x00, 0x10); }, 0x00, 0x54},
    {"logic_flags A8 carry", 0, 0x00, [] { return (unsigned)z80_logic_flags(0xA8, 0x01); }, 0xA8, 0xA9},
    {"ccf with C", 0x28, 0xC5, [] { z80_ccf(); return (unsigned)z80_live.a; }, 0x28, 0xFC},
    {"ccf without C", 0x00, 0x02, [] { z80_ccf(); return (unsigned)z80_live.a; }, 0x00, 0x01},
    {"adc8 0F+00+1", 0, 0x00, [] { return (unsigned)z80_adc8(0x0F, 0x00, 1); }, 0x10, 0x10},
    {"add8_carry_in 7F+00", 0, 0x00, [] { return (unsigned)z80_add8_carry_in(0x7F, 0x00); }, 0x80, 0x94},
    {"sub8 00-01", 0, 0x00, [] { return (unsigned)z80_sub8(0x00, 0x01); }, 0xFF, 0xBB},
    {"sbc8 10-0F-1", 0, 0x01, [] { return (unsigned)z80_sbc8(0x10, 0x0F); }, 0x00, 0x52},
};

// GoogleTest finds this by argument type, so it must stay in the namespace of AluCase; failures
// then show the case name instead of raw bytes.
void PrintTo(const AluCase& c, std::ostream* os) { *os << c.name; }

class AluVectors : public ::testing::TestWithParam<AluCase> {};

TEST_P(AluVectors, ResultAndFlags) {
  const AluCase& c = GetParam();
  // z80_live is global: without this reset, registers left by the previous vector would leak into
  // this one.
  z80_live = Z80Registers{};
  z80_live.a = c.a;
  z80_live.f = c.f;
  // The call has to finish before F is read below, since the flags are a side effect on z80_live.
  unsigned result = c.run();
  EXPECT_EQ(result, c.want_result) << c.name;
  EXPECT_EQ(z80_live.f, c.want_f) << c.name;
}

// Tests are named by index because the case names hold spaces, signs and commas, which GoogleTest
// does not accept in a test name.
INSTANTIATE_TEST_SUITE_P(Table, AluVectors, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AluCase>& info) { return std::to_string(info.index); });

TEST(AluWz, SixteenBitRoutinesSetWzToOperandPlusOne) {
  z80_live = Z80Registers{};
  z80_add16(0x1234, 1);
  EXPECT_EQ(z80_live.wz, 0x1235);
  // The difference is 0xFFFE, so a WZ of 0 can come from the first operand plus one, wrapped to 16
  // bits, but not from the result.
  z80_sbc16(0xFFFF, 1);
  EXPECT_EQ(z80_live.wz, 0x0000);
}

}  // namespace
