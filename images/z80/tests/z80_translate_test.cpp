// Decoding and emission rules of the generator that the conformance run
// cannot see: encoding lengths, forms left out, windows, dynamic operands and
// the case table of a program.
#include <gtest/gtest.h>

#include <cstdio>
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
  std::string text = z80_emit_program("test_step", images, {{0x0300, {}}}, &stats);
  EXPECT_EQ(stats.cases, 0x2000);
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
  EXPECT_EQ(stats.variants, 0x2000 - 1 + 4);
}

TEST(EmitProgram, DynamicMarkTakesOnlyTheEncodingsOfItsOpcode) {
  std::vector<Z80SourceImage> images = {
      {"one", image_with({{0x0300, {0x06, 0x01}}})},
      {"two", image_with({{0x0300, {0x06, 0x02}}})},
      {"three", image_with({{0x0300, {0x3E, 0x05}}, {0x0400, {0xFD, 0x2A, 0x99, 0x03}}})},
  };
  Z80ProgramStats stats;
  std::string text = z80_emit_program("test_step", images, {{0x0300, {0x06}}, {0x0400, {0xFD, 0x2A}}}, &stats);
  EXPECT_EQ(stats.dynamic_variants, 2);
  EXPECT_NE(text.find("if (z80_read(0x0300) == 0x06) {"), std::string::npos);
  EXPECT_NE(text.find("if (z80_read(0x0300) == 0x3E && z80_read(0x0301) == 0x05) {"), std::string::npos)
      << "an encoding of another opcode at a marked address compares all its bytes";
  EXPECT_NE(text.find("if (z80_read(0x0400) == 0xFD && z80_read(0x0401) == 0x2A) {"), std::string::npos);
  EXPECT_NE(text.find("z80_read16(0x2402)"), std::string::npos) << "the mirror reads its own operand bytes";
  // 0x0300: LD B,n and LD A,5; 0x0301: LD BC,nn, LD (BC),A, DEC B; 0x0400: NOP and
  // LD IY,(nn); 0x0401-0x0403: NOP and LD HL,(nn), SBC A,C, INC BC.
  EXPECT_EQ(stats.variants, 0x2000 + 7);
  EXPECT_EQ(stats.encoding_lengths[1], 0x2000 - 2 + 4);
  EXPECT_EQ(stats.encoding_lengths[2], 2);
  EXPECT_EQ(stats.encoding_lengths[3], 2);
  EXPECT_EQ(stats.encoding_lengths[4], 1);
}

TEST(EmitProgram, CountLinesListEveryCount) {
  std::vector<Z80SourceImage> images = {
      {"one", image_with({{0x0010, {0x04}}, {0x0020, {0x3E, 0x01}}})},
      {"two", image_with({{0x0010, {0x05}}, {0x0030, {0xED, 0x4A}}})},
  };
  Z80ProgramStats stats;
  z80_collect_cases(images, {}, &stats);
  const std::vector<std::string> lines = z80_count_lines(stats);
  // Two variants at 0x0010 (INC B, DEC B), 0x0020 (LD A,1, NOP), 0x0021 (LD BC,0, NOP) and
  // 0x0031 (NOP, LD C,D); ED 4A at 0x0030 is dropped.
  EXPECT_EQ(lines[0], "cases 8192");
  EXPECT_EQ(lines[1], "case-variants 8188 4 0 0");
  EXPECT_EQ(lines[2], "variants 8196");
  EXPECT_EQ(lines[3], "encodings 8194 1 1 0");
  EXPECT_EQ(lines[4], "dynamic 0");
  EXPECT_EQ(lines[6], "dropped 1");
}

TEST(EmitProgram, ShardsSpreadTheCasesOverFiles) {
  const std::vector<Z80SourceImage> images = {{"one", image_with({{0x0100, {0x3E, 0x11}}})}};
  const std::vector<std::string> files = z80_emit_program_files("sharded_step", images, {}, 4, nullptr);
  ASSERT_EQ(files.size(), 5u);
  EXPECT_NE(files[0].find("void sharded_step() {"), std::string::npos);
  EXPECT_NE(files[0].find("sharded_step_cases::kCases[pc]();"), std::string::npos);
  EXPECT_NE(files[0].find("void c2100();\n"), std::string::npos) << "declared beside the table";
  // 0x4000 cases, 0x1000 per shard, each defined once with external linkage.
  for (int a = 0; a < 0x4000; a += 0x0FFF) {
    char name[32];
    std::snprintf(name, sizeof name, "\nvoid c%04X() {", a);
    for (size_t k = 1; k < files.size(); ++k)
      EXPECT_EQ(files[k].find(name) != std::string::npos, k == size_t(1 + a / 0x1000)) << name << " in " << k;
  }
  EXPECT_EQ(files[1].find("static void"), std::string::npos);
  // One shard is the single file of z80_emit_program.
  EXPECT_EQ(z80_emit_program_files("one_step", images, {}, 1, nullptr)[0],
            z80_emit_program("one_step", images, {}, nullptr));
}

struct MarkCase {
  const char* text;
  bool ok;
  uint16_t address;
  std::vector<uint8_t> opcode;
};

TEST(DynamicMark, ParsesAddressAndOpcode) {
  const MarkCase cases[] = {
      {"0x01C7", true, 0x01C7, {}},     {"0x0397:FD2A", true, 0x0397, {0xFD, 0x2A}},
      {"0x03A6:e6", true, 0x03A6, {0xE6}}, {"0x2000", false, 0, {}},
      {"0x10:F", false, 0, {}},         {"0x10:GG", false, 0, {}},
      {"0x10:", false, 0, {}},          {"", false, 0, {}},
      {"12x", false, 0, {}},
  };
  for (const MarkCase& c : cases) {
    Z80DynamicMark m;
    ASSERT_EQ(z80_parse_dynamic_mark(c.text, &m), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m.address, c.address) << c.text;
    EXPECT_EQ(m.opcode, c.opcode) << c.text;
  }
}

}  // namespace
