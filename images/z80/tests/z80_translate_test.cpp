// Decoding and emission rules of the generator that the conformance run
// cannot see: encoding lengths, forms left out, windows, dynamic operands and
// the case table of a program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "images/z80/z80_translate.h"

namespace {

struct DecodeCase {
  std::vector<uint8_t> bytes;
  int avail;
  bool dynamic;
  int length;          // 0: not translated
  int compare_length;
  const char* text;    // or the skip reason
};

const DecodeCase kDecodeCases[] = {
    {{0x00}, 8, false, 1, 1, "NOP"},
    {{0xDD, 0x00}, 8, false, 2, 2, "NOP"},
    {{0xFD, 0xDD, 0x34, 0x05}, 8, false, 4, 4, "INC (IX+5)"},
    {{0xDD, 0x36, 0x80, 0x12}, 8, false, 4, 4, "LD (IX-128),0x12"},
    {{0xDD, 0x66, 0x07}, 8, false, 3, 3, "LD H,(IX+7)"},
    {{0xDD, 0x54}, 8, false, 2, 2, "LD D,IXH"},
    {{0xDD, 0xEB}, 8, false, 2, 2, "EX DE,HL"},
    {{0xFD, 0xE9}, 8, false, 2, 2, "JP (IY)"},
    {{0xED, 0x03}, 8, false, 2, 2, "NOP (ED)"},
    {{0xDD, 0xCB, 0x05, 0x7E}, 8, false, 4, 4, "BIT 7,(IX+5)"},
    {{0xFD, 0xCB, 0xFE, 0xD6}, 8, false, 4, 4, "SET 2,(IY-2)"},
    {{0xCB, 0x38}, 8, false, 2, 2, "SRL B"},
    {{0x18, 0xD2}, 8, false, 2, 2, "JR 0xFFF6"},
    {{0xDD, 0xCB, 0x05, 0x00}, 8, false, 0, 0, "indexed CB form that also copies to a register"},
    {{0xED, 0x4A}, 8, false, 0, 0, "ADC HL,rr"},
    {{0xED, 0xB8}, 8, false, 0, 0, "block transfer, compare or I/O other than LDI and LDIR"},
    {{0xED, 0x46}, 8, false, 0, 0, "IM 0 / IM 2 / undocumented IM duplicate"},
    {{0xC3, 0x00, 0x10}, 2, false, 0, 0, "runs past the end of its window"},
    {{0x06, 0x05}, 8, true, 2, 1, "LD B,0x05"},
    {{0xFD, 0x2A, 0x34, 0x12}, 8, true, 4, 2, "LD IY,(0x1234)"},
    {{0xF2, 0x34, 0x12}, 8, true, 3, 1, "JP P,0x1234"},
    {{0x3C}, 8, true, 1, 1, "INC A"},
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.text; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, LengthTextAndComparedBytes) {
  const DecodeCase& c = GetParam();
  std::vector<uint8_t> bytes = c.bytes;
  bytes.resize(Z80_MAX_ENCODING, 0);
  Z80Translation tr;
  bool ok = z80_translate(bytes.data(), c.avail, 0x0022, c.dynamic, &tr);
  if (c.length == 0) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(tr.skip, c.text);
    return;
  }
  ASSERT_TRUE(ok) << tr.skip;
  EXPECT_EQ(tr.length, c.length);
  EXPECT_EQ(tr.compare_length, c.compare_length);
  EXPECT_EQ(tr.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::ValuesIn(kDecodeCases));

std::vector<uint8_t> image_with(std::initializer_list<std::pair<int, std::vector<uint8_t>>> pieces) {
  std::vector<uint8_t> img(0x2000, 0);
  for (const auto& [at, bytes] : pieces)
    for (size_t i = 0; i < bytes.size(); ++i) img[at + i] = bytes[i];
  return img;
}

TEST(EmitProgram, CountsVariantsAndDropsUntranslatedForms) {
  std::vector<Z80SourceImage> images = {
      {"one", image_with({{0x0100, {0x3E, 0x11}}, {0x0200, {0xED, 0x4A}}})},
      {"two", image_with({{0x0100, {0x06, 0x22}}, {0x0300, {0x06, 0x01}}})},
      {"three", image_with({{0x0100, {0x3E, 0x11}}, {0x0300, {0x06, 0x02}}, {0x1FFE, {0xC3}}})},
  };
  Z80ProgramStats stats;
  std::string text = z80_emit_program("test_step", images, {0x0300}, &stats);
  EXPECT_EQ(stats.cases, 0x4000);
  // ED 4A in image one, and the JP that would run past the end of the half.
  EXPECT_EQ(stats.untranslated, 2);
  ASSERT_EQ(stats.notes.size(), 2u);
  EXPECT_NE(stats.notes[0].find("one 0x0200 ED 4A"), std::string::npos);
  EXPECT_NE(stats.notes[0].find("ADC HL,rr"), std::string::npos);
  EXPECT_NE(stats.notes[1].find("runs past the end"), std::string::npos);
  // The dynamic LD B,n at 0x0300 is one variant for two operand values.
  EXPECT_NE(text.find("  // 06 01: LD B,0x01\n  if (z80_read(0x0300) == 0x06) {"),
            std::string::npos);
  EXPECT_EQ(text.find("// 06 02"), std::string::npos);
  // Its mirror reads the operand at its own address.
  EXPECT_NE(text.find("z80_read(0x2301)"), std::string::npos);
  // JP at 0x1FFE would run past the half: only the zero image's NOP remains.
  EXPECT_NE(text.find("static void c1FFE() {\n  // 00: NOP\n"), std::string::npos);
  EXPECT_EQ(text.find("// C3"), std::string::npos);
  // Variants keep the order of first appearance.
  size_t ld_a = text.find("// 3E 11: LD A,0x11");
  size_t ld_b = text.find("// 06 22: LD B,0x22");
  ASSERT_NE(ld_a, std::string::npos);
  ASSERT_NE(ld_b, std::string::npos);
  EXPECT_LT(ld_a, ld_b);
  EXPECT_NE(text.find("void test_step() {"), std::string::npos);
}

TEST(EmitProgram, HistogramOfOneHalf) {
  std::vector<Z80SourceImage> images = {
      {"one", image_with({{0x0010, {0x04}}})},
      {"two", image_with({{0x0010, {0x05}}})},
      {"three", image_with({{0x0010, {0x0C}}})},
      {"four", image_with({})},
  };
  Z80ProgramStats stats;
  z80_emit_program("test_step", images, {}, &stats);
  EXPECT_EQ(stats.variant_histogram[4], 1);  // INC B, DEC B, INC C, NOP
  EXPECT_EQ(stats.variant_histogram[1], 0x2000 - 1);
  EXPECT_EQ(stats.variants, 2 * (0x2000 - 1 + 4));
}

}  // namespace
