// Acceptance, length and base cycle count of single operation words.
#include <gtest/gtest.h>

#include "images/translator/translator.h"

namespace {

// Checks decode_instruction against a table of known instructions, then against itself. The table
// gives the words, and the parameterized test compares acceptance, length and cycles with the
// expected values. A second test needs no expected values: it decodes sampled operation words with
// different extension words and requires the same acceptance and length as with zeros.
struct DecodeCase {
  const char* text;
  // Five words is the longest form in the table. Shorter entries leave the rest zero, so the
  // decoder is always given five readable words.
  uint16_t words[5];
  bool valid;
  int length;
  int cycles;
};

// GoogleTest finds this overload by argument type and prints the instruction text instead of the
// raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.text; }

// Cycle counts include what the words themselves fix: LSL.W #8 is 6 + 2 * 8 = 22, and MOVEM.L with
// 15 registers is 8 + 15 * 8 = 128. A rejected word is expected to have length 1 and 34 cycles
// whatever follows it.
const DecodeCase kCases[] = {
    // Base cycle counts.
    {"MOVE.W (A0)+,-(A1)", {0x3318}, true, 1, 12},
    {"MOVE.L D0,-(A7)", {0x2F00}, true, 1, 12},
    {"MOVE.L 16(A0),$123456.L", {0x23E8, 0x0010, 0x0012, 0x3456}, true, 4, 32},
    {"MOVEA.L #imm,A0", {0x207C, 0x1234, 0x5678}, true, 3, 12},
    {"ADD.L D1,D0", {0xD081}, true, 1, 8},
    {"ADD.L #1,D0", {0xD0BC, 0x0000, 0x0001}, true, 3, 16},
    {"ADD.L (A0),D0", {0xD090}, true, 1, 14},
    {"CMP.L D1,D0", {0xB081}, true, 1, 6},
    {"ADDA.W D0,A0", {0xD0C0}, true, 1, 8},
    {"ADDA.L A1,A0", {0xD1C9}, true, 1, 8},
    {"ADDQ.W #1,A0", {0x5248}, true, 1, 8},
    {"SUBQ.L #1,16(A0)", {0x53A8, 0x0010}, true, 2, 24},
    {"CMPI.L #imm,(A0)", {0x0C90, 0x1234, 0x5678}, true, 3, 20},
    {"BCLR #20,D0", {0x0880, 0x0014}, true, 2, 14},
    {"BCLR #3,D0", {0x0880, 0x0003}, true, 2, 12},
    {"BSET D0,D1", {0x01C1}, true, 1, 8},
    {"BTST #1,16(A0)", {0x0828, 0x0001, 0x0010}, true, 3, 16},
    {"LSL.W #8,D0", {0xE148}, true, 1, 22},
    {"LSL.L #1,D0", {0xE388}, true, 1, 10},
    {"LSR.W D1,D0", {0xE268}, true, 1, 14},
    {"MOVEM.L D0-D7/A0-A6,-(A7)", {0x48E7, 0xFFFE}, true, 2, 128},
    {"MOVEM.W (A7)+,D0-D1", {0x4C9F, 0x0003}, true, 2, 20},
    {"MULU.W #10,D0", {0xC0FC, 0x000A}, true, 2, 58},
    {"DIVS.W (A0),D0", {0x81D0}, true, 1, 162},
    {"DIVU.W D1,D0", {0x80C1}, true, 1, 140},
    {"TAS (A0)", {0x4AD0}, true, 1, 18},
    {"NBCD -(A0)", {0x4820}, true, 1, 14},
    {"SEQ $1234.W", {0x57F8, 0x1234}, true, 2, 16},
    {"JSR 0(A4,D6.W)", {0x4EB4, 0x6000}, true, 2, 22},
    {"CHK 16(A0),D0", {0x41A8, 0x0010}, true, 2, 18},
    {"MOVE SR,16(A0)", {0x40E8, 0x0010}, true, 2, 16},
    {"Bcc.B with displacement -1", {0x60FF}, true, 1, 10},
    {"BRA.W", {0x6000, 0x0010}, true, 2, 10},
    {"BTST D0,#imm", {0x013C, 0x0005}, true, 2, 8},
    {"MOVE.L #imm,abs.L (five words)", {0x23FC, 1, 2, 3, 4}, true, 5, 28},
    // Words that get the shared illegal handler.
    {"ILLEGAL", {0x4AFC}, false, 1, 34},
    {"line A", {0xA000}, false, 1, 34},
    {"line F", {0xF000}, false, 1, 34},
    {"undefined 4E00", {0x4E00}, false, 1, 34},
    {"CLR A0", {0x4248}, false, 1, 34},
    {"TST A0", {0x4A48}, false, 1, 34},
    {"ADDQ.B #1,A0", {0x5208}, false, 1, 34},
    {"ORI.W #imm,A0", {0x0048}, false, 1, 34},
    {"MOVEA.B", {0x1048}, false, 1, 34},
    {"MOVE.B A0,D0", {0x1008}, false, 1, 34},
    {"MOVE.W D0,d16(PC)", {0x35C0}, false, 1, 34},
    {"mode 7 register 5", {0x4A7D}, false, 1, 34},
    {"MOVE CCR,D0 (68010)", {0x42C0}, false, 1, 34},
    {"RTD (68010)", {0x4E74}, false, 1, 34},
    {"MOVEC (68010)", {0x4E7A}, false, 1, 34},
    {"EXTB.L (68020)", {0x49C0}, false, 1, 34},
    {"CHK.L (68020)", {0x4100}, false, 1, 34},
    {"MULS.L (68020)", {0x4C00}, false, 1, 34},
    {"CAS (68020)", {0x0AFC}, false, 1, 34},
    {"TRAPcc (68020)", {0x50FC}, false, 1, 34},
    {"bit field (68020)", {0xE8C0}, false, 1, 34},
    {"MOVEQ with bit 8 set", {0x7100}, false, 1, 34},
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, AcceptanceLengthAndCycles) {
  const DecodeCase& c = GetParam();
  const auto d = m68k_translator::decode_instruction(c.words);
  // EXPECT rather than ASSERT, so one run shows every field that differs.
  EXPECT_EQ(d.valid, c.valid);
  EXPECT_EQ(d.length, c.length);
  EXPECT_EQ(d.cycles, c.cycles);
}

// Without this line the TEST_P body would have no cases to run.
INSTANTIATE_TEST_SUITE_P(Words, Decode, ::testing::ValuesIn(kCases));

TEST(Decode, ExtensionWordsNeverChangeAcceptanceOrLength) {
  // A brief index word with scale bits set, a full-format bit, any bit number.
  const uint16_t exts[] = {0x0000, 0x0700, 0x0100, 0xFFFF, 0x8F81};
  // Step 7 samples 9363 words; being odd, it keeps changing the low bits, so register and mode
  // fields vary from one sample to the next.
  for (uint32_t op = 0; op < 65536; op += 7) {
    const uint16_t base[5] = {static_cast<uint16_t>(op), 0, 0, 0, 0};
    const auto a = m68k_translator::decode_instruction(base);
    for (uint16_t e : exts) {
      // The same pattern fills all four extension slots, so it reaches the decoder wherever the
      // instruction expects its extension word.
      const uint16_t w[5] = {static_cast<uint16_t>(op), e, e, e, e};
      const auto b = m68k_translator::decode_instruction(w);
      // Cycles are left out on purpose of the comparison, since they may depend on an extension
      // word: in the table BCLR #20,D0 takes 14 and BCLR #3,D0 takes 12.
      ASSERT_EQ(a.valid, b.valid) << std::hex << op;
      ASSERT_EQ(a.length, b.length) << std::hex << op;
    }
  }
}

}  // namespace
