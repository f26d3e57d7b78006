// The effect bank's blocks and the checks of the Z80 step function's cases.
#include "images/media/media_z80.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

// A directive with one match, placed at the block's first byte; the cases below vary only the size
// and these bytes.
media::EffectDirective effect(uint32_t size, Bytes match) {
  media::EffectDirective e;
  e.size = size;
  e.matches.push_back(media::EffectMatch{0, std::move(match)});
  return e;
}

TEST(EffectBank, FindsTheBlocksThatFit) {
  // The first case, traced: entry 0 has bit 15 set and names no effect. Entry 1 points to 8, as
  // does entry 2, so its size is 0. Entry 2 runs from 8 to entry 3's 0x0C, four bytes starting
  // with AB, and is the one block found.
  struct Case {
    const char* what;
    Bytes bank;
    media::EffectDirective directive;
    std::vector<media::EffectCandidate> blocks;
    // Counts the entries without bit 15, including those that only mark an end or have no block of
    // the wanted size.
    int effects;
  };
  const Case cases[] = {
      {"an entry followed by its own offset has no size; no effect is skipped",
       {0x80, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00, 0x0C, 0xAB, 0x01, 0x02, 0x03},
       effect(4, {0xAB}),
       {{8, {2}}},
       3},
      {"two numbers name one block",
       {0x00, 0x08, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x0A, 0xAB, 0x00, 0xCD, 0x00},
       effect(2, {0xAB}),
       {{8, {0, 2}}},
       4},
      {"the size runs to the next entry without bit 15",
       {0x00, 0x06, 0xFF, 0xFF, 0x00, 0x0A, 0xAB, 0x00, 0x00, 0x00},
       effect(4, {0xAB}),
       {{6, {0}}},
       2},
      {"match bytes decide",
       {0x00, 0x06, 0x00, 0x08, 0x00, 0x0A, 0xAB, 0x00, 0xAC, 0x00},
       effect(2, {0xAC}),
       {{8, {1}}},
       3},
      {"no block of the size", {0x00, 0x04, 0x00, 0x07, 0xAB, 0x00, 0x01}, effect(2, {0xAB}), {}, 2},
      {"a block past the bank's end", {0x00, 0x04, 0x00, 0x40, 0xAB, 0x00}, effect(0x3C, {0xAB}), {}, 2},
      {"an empty bank", {}, effect(2, {0xAB}), {}, 0},
      {"every entry without an effect", {0x80, 0x00, 0xFF, 0xFF}, effect(2, {0xAB}), {}, 0},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a count left unset fails even where 0 is right.
    int effects = -1;
    const std::vector<media::EffectCandidate> found = media::find_effect_blocks(c.bank, c.directive, &effects);
    EXPECT_EQ(effects, c.effects) << c.what;
    ASSERT_EQ(found.size(), c.blocks.size()) << c.what;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].offset, c.blocks[i].offset) << c.what;
      EXPECT_EQ(found[i].numbers, c.blocks[i].numbers) << c.what;
    }
  }
}

// A 0x2000-byte image of zeros, which the Z80 decodes as NOP, with the pieces laid over it. A
// piece must end within the image, and a later one overwrites an earlier one.
Z80SourceImage image(const char* name, std::initializer_list<std::pair<uint32_t, Bytes>> pieces) {
  Z80SourceImage img{name, Bytes(0x2000, 0)};
  for (const auto& [at, bytes] : pieces) std::copy(bytes.begin(), bytes.end(), img.bytes.begin() + at);
  return img;
}

TEST(Z80Checks, EachStatedValueIsCompared) {
  // Two images: LD B,n at 0x0100 in both (operands 1 and 2), the command byte
  // states 00 and 81 at 0x1C0A, one four-byte FD DD 34 d at 0x0200. Six cases
  // have two variants: 0x0101 (LD BC,nn, LD (BC),A), 0x0200-0x0203 (the
  // decodings of FD DD 34 05 and NOP) and 0x1C0A.
  const std::vector<Z80SourceImage> images = {
      image("one", {{0x0100, {0x06, 0x01}}, {0x0200, {0xFD, 0xDD, 0x34, 0x05}}}),
      image("two", {{0x0100, {0x06, 0x02}}, {0x1C0A, {0x81}}}),
  };
  auto base = [] {
    media::Z80StepBlock z;
    z.dynamic.push_back({0x0100, {0x06}, 1});
    // Stated in descending order although failures list the found bytes ascending: the comparison
    // does not depend on order.
    z.variants_at.push_back({0x1C0A, {{0x81}, {0x00}}, 1});
    // The end is exclusive, so the check is reported as 0x1FF8-0x1FFF.
    z.only_nop.push_back({0x1FF8, 0x2000});
    return z;
  };
  struct Case {
    const char* what;
    std::function<void(media::Z80StepBlock&, std::vector<Z80SourceImage>&)> change;
    const char* check;  // empty: passes
    const char* expected;
    const char* found;
    // Exclusive at its end as well. The dynamic and variants-at checks give eight bytes from their
    // address, only-nop its own range and the counts the whole image.
    media::Range reads;  // the Z80 addresses whose bytes the check reads
  };
  const media::Range all{0, 0x2000};
  const Case cases[] = {
      {"as stated", [](auto&, auto&) {}, "", "", "", {}},
      {"dynamic opcode absent", [](auto& z, auto&) { z.dynamic[0].opcode = {0x3E}; }, "dynamic 0x0100 3E",
       "one variant of 3E that reads its operand", "none; the sources hold one 06 01, two 06 02", {0x0100, 0x0108}},
      {"dynamic on an instruction without operand", [](auto& z, auto&) { z.dynamic[0].address = 0x0101; },
       "dynamic 0x0101 06", "one variant of 06 that reads its operand", "none; the sources hold one 01 00, two 02 00",
       {0x0101, 0x0109}},
      {"variants-at", [](auto& z, auto&) { z.variants_at[0].encodings = {{0x00}, {0x82}}; }, "variants-at 0x1C0A",
       "00 82", "00 81", {0x1C0A, 0x1C12}},
      {"only-nop", [](auto&, auto& images) { images[1].bytes[0x1FF9] = 0x3C; }, "only-nop 0x1FF8-0x1FFF",
       "NOP alone at 0x1FF9", "00 3C", {0x1FF8, 0x2000}},
      {"cases", [](auto& z, auto&) { z.cases = {true, {8191}, 1}; }, "cases", "8191", "8192", all},
      {"case-variants", [](auto& z, auto&) { z.case_variants = {true, {8190, 2, 0, 0}, 1}; },
       "case-variants (cases with 1, 2, 3 and 4 variants)", "8190 2 0 0", "8186 6 0 0", all},
      {"variants", [](auto& z, auto&) { z.variants = {true, {1}, 1}; }, "variants", "1", "8198", all},
      {"encodings", [](auto& z, auto&) { z.encodings = {true, {8190, 2, 1, 1}, 1}; },
       "encodings (variants of 1, 2, 3 and 4 bytes)", "8190 2 1 1", "8194 1 2 1", all},
      {"encodings longer than four bytes",
       [](auto& z, auto& images) {
         // Makes FD FD DD 34 05, one instruction of five bytes. Decoding from 0x0300-0x0304 adds
         // variants of 5, 4, 3, 1 and 1 bytes to the NOPs of the other image, turning 8194 1 2 1
         // into 8196 1 3 2 and a fifth number, 1.
         images[0].bytes[0x0300] = 0xFD;
         std::copy_n(Bytes{0xFD, 0xDD, 0x34, 0x05}.begin(), 4, images[0].bytes.begin() + 0x0301);
         z.encodings = {true, {8191, 2, 1, 1}, 1};
       },
       "encodings (variants of 1, 2, 3 and 4 bytes)", "8191 2 1 1", "8196 1 3 2 1", all},
  };
  for (const Case& c : cases) {
    // Fresh copies, so that no change leaks into the next case.
    media::Z80StepBlock z = base();
    std::vector<Z80SourceImage> imgs = images;
    c.change(z, imgs);
    Z80ProgramStats stats;
    // The marks must be taken after the change, because they decide which operands are folded into
    // one variant. With the base mark, 06 01 and 06 02 at 0x0100 count once.
    const auto found_cases = z80_collect_cases(imgs, media::z80_dynamic_marks(z), &stats);
    const std::vector<media::Z80Failure> failures = media::check_z80_cases(z, imgs, found_cases, stats);
    // A change may break just one statement; a second failure would mean that the checks influence
    // each other.
    ASSERT_EQ(failures.size(), std::string(c.check).empty() ? 0u : 1u) << c.what;
    if (failures.empty()) continue;
    const media::Z80Failure& f = failures[0];
    EXPECT_EQ(f.check, c.check) << c.what;
    EXPECT_EQ(f.expected, c.expected) << c.what;
    EXPECT_EQ(f.found, c.found) << c.what;
    EXPECT_EQ(f.reads.from, c.reads.from) << c.what;
    EXPECT_EQ(f.reads.to, c.reads.to) << c.what;
  }
  // Every check is made: each failure in the order the checks are made.
  media::Z80StepBlock z = base();
  // The sources hold 00 and 81 there, so leaving out 81 must fail; the two counts of 1 are far
  // from 8,192 and 8,198.
  z.variants_at[0].encodings = {{0x00}};
  z.cases = {true, {1}, 1};
  z.variants = {true, {1}, 1};
  Z80ProgramStats stats;
  const auto found_cases = z80_collect_cases(images, media::z80_dynamic_marks(z), &stats);
  const std::vector<media::Z80Failure> failures = media::check_z80_cases(z, images, found_cases, stats);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].check, "variants-at 0x1C0A");
  EXPECT_EQ(failures[1].check, "cases");
  EXPECT_EQ(failures[2].check, "variants");
  EXPECT_LT(failures[0].stage, failures[1].stage);
  EXPECT_LT(failures[1].stage, failures[2].stage);
}

TEST(Z80Checks, TheReportPutsTheStatedValueBesideTheFoundOne) {
  // With one image each address has one variant, so cases and variants are both 8,192. The two
  // bytes decode as LD A,n at 0x0100 and, from 0x0101, as the three-byte LD BC,nn, which leaves
  // 8,190 single-byte NOPs.
  const std::vector<Z80SourceImage> images = {image("one", {{0x0100, {0x3E, 0x01}}})};
  media::Z80StepBlock z;
  // Off by one on purpose. The counts not stated here must be reported without a remark.
  z.variants = {true, {8193}, 1};
  z.cases = {true, {1}, 1};
  Z80ProgramStats stats;
  z80_collect_cases(images, {}, &stats);
  const std::vector<std::string> lines = media::z80_counts_report(z, stats);
  EXPECT_EQ(lines[0], "cases 8192 (differs from the stated 1)");
  EXPECT_EQ(lines[1], "case-variants 8192 0 0 0");
  EXPECT_EQ(lines[2], "variants 8192 (differs from the stated 8193)");
  EXPECT_EQ(lines[3], "encodings 8190 1 1 0");
}

}  // namespace
