// The images of the real table that need no user file: the jump-table states,
// the patched and relocated program code and the self-modified variants. They
// are built by the media build from the table alone; bytes that an image takes
// from the disc stay fill here, so only the checks of those bytes (whole-image
// CRC-32 and digest) are left to the build on the user's machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "images/media/media_build.h"
#include "images/media/media_table.h"
#include "images/translator/translator.h"

#ifndef SARVO_SOURCE_DIR
#error "SARVO_SOURCE_DIR names the source tree"
#endif

namespace {

using media::Cpu;
using Words = std::vector<uint16_t>;

// An expected record: address, words and base cycles.
struct Expected {
  uint32_t pc;
  Words words;
  int cycles;
};

Expected jmp(uint32_t slot, uint32_t target) {
  return {slot, {0x4EF9, uint16_t(target >> 16), uint16_t(target)}, 12};
}

// The families of images this test covers, with the number of images and
// records each must have.
struct Family {
  const char* prefix;
  bool exact;  // the name is the prefix itself
  Cpu cpu;
  int images;
  int records;
};

const Family kFamilies[] = {
    {"segacd_main_ram", true, Cpu::Main, 1, 1},
    {"sarvo_main_ram_vectors_fffd00_", false, Cpu::Main, 6, 9},
    {"sarvo_main_vectors_fffd00_", false, Cpu::Main, 90, 1830},
    {"sarvo_main_ram_mainprg_ff0200_", false, Cpu::Main, 1, 1},
    {"sarvo_main_ram_mainprg_ff6400_", false, Cpu::Main, 1, 17},
    {"sarvo_main_vectors_extra_fffd00_", false, Cpu::Main, 1, 3},
    {"segacd_sub", true, Cpu::Sub, 1, 10},
    {"sarvo_sub_vectors_5f28_", false, Cpu::Sub, 46, 496},
    {"sarvo_sub_prg_bios_005e00_", false, Cpu::Sub, 7, 13},
    {"sarvo_astart_smc_", false, Cpu::Sub, 3, 60},
    {"sarvo_astart_cmp_", false, Cpu::Sub, 3, 39},
    {"sarvo_sub_prg_game_", false, Cpu::Sub, 2, 8},
    {"sarvo_sub_prg_extra_005ee0_", false, Cpu::Sub, 1, 28},
};

bool in_family(const std::string& name, const Family& f) {
  return f.exact ? name == f.prefix : name.rfind(f.prefix, 0) == 0;
}

bool covered(const std::string& name) {
  for (const Family& f : kFamilies)
    if (in_family(name, f)) return true;
  return false;
}

struct Built {
  const media::ImageBlock* block = nullptr;
  media::BuiltImage image;
  std::vector<m68k_translator::Record> records;
};

// The table, and its covered images built once through the media build with
// an empty firmware and no disc.
struct Build {
  media::Table table;
  media::Table source_free;  // the covered images, their disc sources dropped
  media::MediaResult result;
  std::map<std::string, Built> images;
  std::string error;
  bool ok = false;
};

const Build& build() {
  static Build b;
  static bool done = false;
  if (done) return b;
  done = true;
  if (!media::load_table(SARVO_SOURCE_DIR "/images/sarvo_images.conf", &b.table, &b.error)) return b;
  media::Table& t = b.source_free;
  t.has_firmware = true;
  t.firmware_size = 0;
  t.firmware_crc32 = 0;  // the CRC-32 of no bytes
  for (const media::ImageBlock& img : b.table.images) {
    if (!covered(img.name)) continue;
    media::ImageBlock copy = img;
    if (!copy.froms.empty()) {
      // The bytes of the disc file are not here: the whole-image checks of
      // those bytes belong to the build with the user's files (a stated CRC-32
      // over captured bytes is only copied, and stays).
      copy.froms.clear();
      if (copy.captured.empty()) copy.has_crc32 = false;
      copy.digest = false;
    }
    t.images.push_back(copy);
  }
  media::MediaInput input;
  if (!media::build_media(t, input, &b.result, &b.error)) return b;
  for (size_t i = 0; i < b.result.images.size(); ++i) {
    Built& out = b.images[b.result.images[i].name];
    out.block = &t.images[i];
    out.image = b.result.images[i];
    m68k_translator::ImageSpec spec;
    spec.name = out.image.name;
    spec.kind = out.image.sparse ? m68k_translator::ImageKind::Sparse : m68k_translator::ImageKind::Full;
    spec.base = out.image.base;
    spec.bytes = out.image.bytes;
    spec.addresses = out.image.addresses;
    spec.handler_bodies = false;
    if (!m68k_translator::build_catalog(spec, &out.records, &b.error)) return b;
  }
  b.ok = true;
  return b;
}

#define REQUIRE_BUILD()            \
  const Build& b = build();        \
  ASSERT_TRUE(b.ok) << b.error

// Compares an image's records with the expected ones, all of them.
void expect_records(const Build& b, const std::string& name, const std::vector<Expected>& want) {
  SCOPED_TRACE(name);
  auto it = b.images.find(name);
  ASSERT_NE(it, b.images.end()) << "not built";
  const std::vector<m68k_translator::Record>& got = it->second.records;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const m68k_translator::Record& r = got[i];
    const Expected& w = want[i];
    EXPECT_EQ(r.pc, w.pc) << "record " << i;
    ASSERT_EQ(size_t(r.length), w.words.size()) << std::hex << "record at 0x" << w.pc;
    EXPECT_TRUE(std::equal(w.words.begin(), w.words.end(), r.words)) << std::hex << "words at 0x" << w.pc;
    EXPECT_EQ(r.cycles, w.cycles) << std::hex << "cycles at 0x" << w.pc;
    EXPECT_FALSE(r.illegal) << std::hex << "at 0x" << w.pc;
  }
}

std::vector<std::string> names_of(const Build& b, const char* prefix) {
  std::vector<std::string> names;
  for (const media::ImageBlock& img : b.table.images)
    if (img.name.rfind(prefix, 0) == 0) names.push_back(img.name);
  return names;
}

TEST(TableImages, EveryFamilyHasItsImagesAndRecords) {
  REQUIRE_BUILD();
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.prefix);
    int images = 0;
    uint64_t records = 0;
    for (const media::BuiltImage& img : b.result.images) {
      if (!in_family(img.name, f)) continue;
      ++images;
      records += img.records;
      EXPECT_EQ(img.cpu, f.cpu) << img.name;
      EXPECT_TRUE(img.sparse) << img.name;
      EXPECT_EQ(img.illegal, 0u) << img.name;
    }
    EXPECT_EQ(images, f.images);
    EXPECT_EQ(records, uint64_t(f.records));
  }
}

// Places in the registry lists: one image per place, the listed ones where
// their programs and the rest of the table expect them.
TEST(TableImages, ImagesStandAtTheirPlaces) {
  REQUIRE_BUILD();
  const std::pair<const char*, int> places[] = {
      {"segacd_main_ram", 2},           {"segacd_sub", 1},
      {"sarvo_astart_smc_byte", 3},     {"sarvo_astart_smc_word", 4},
      {"sarvo_astart_smc_long", 5},     {"sarvo_astart_cmp_byte", 6},
      {"sarvo_astart_cmp_word", 7},     {"sarvo_astart_cmp_long", 8},
      {"sarvo_main_vectors_fffd00_3e93d74391", 21}, {"sarvo_main_vectors_fffd00_4b058e99e1", 110},
      {"sarvo_sub_prg_game_010000_9202f1ef68", 11}, {"sarvo_sub_prg_game_010400_e7093875fa", 12},
  };
  for (const auto& [name, place] : places) {
    const media::ImageBlock* img = media::find_image(b.table, name);
    ASSERT_NE(img, nullptr) << name;
    EXPECT_EQ(img->position, place) << name;
  }
  // The ninety 0xC0-byte images fill places 21-110 in their order.
  const std::vector<std::string> ninety = names_of(b, "sarvo_main_vectors_fffd00_");
  ASSERT_EQ(ninety.size(), 90u);
  for (size_t i = 0; i < ninety.size(); ++i) EXPECT_EQ(media::find_image(b.table, ninety[i])->position, int(21 + i));
  // One extra image per CPU.
  int extras[2] = {0, 0};
  for (const media::ImageBlock& img : b.table.images)
    if (img.position == 0) ++extras[img.cpu == Cpu::Main ? 0 : 1];
  EXPECT_EQ(extras[0], 1);
  EXPECT_EQ(extras[1], 1);
}

// The window images are wholly given by their records: each states its CRC-32
// and name digits, and the build (which checks both and the record count)
// passed.
TEST(TableImages, SubWindowImagesCarryTheirStatedChecks) {
  REQUIRE_BUILD();
  const std::vector<std::string> names = names_of(b, "sarvo_sub_vectors_5f28_");
  ASSERT_EQ(names.size(), 46u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Built& img = b.images.at(name);
    EXPECT_TRUE(img.block->froms.empty());
    EXPECT_TRUE(img.block->captured.empty());
    ASSERT_TRUE(img.block->has_crc32);
    EXPECT_EQ(img.image.crc32, img.block->crc32);
    EXPECT_EQ(img.image.check, img.block->crc32);
    EXPECT_TRUE(img.block->digest);
    ASSERT_EQ(img.block->counts.size(), 1u);
    EXPECT_EQ(img.image.records, img.block->counts[0].count);
    EXPECT_EQ(img.image.base, 0x5F28u);
    EXPECT_EQ(img.image.bytes.size(), 0x60u);
    for (const m68k_translator::Record& r : img.records) {
      EXPECT_EQ(r.words[0], 0x4EF9) << std::hex << r.pc;
      EXPECT_EQ(r.length, 3);
      EXPECT_EQ(r.cycles, 12);
    }
  }
}

// Main table: slot k at 0xFFFD00 + 6k. The firmware's set-up writes slot 1,
// slots 2-19, 20-27, 28 and 29, each opcode word first, then the target.
uint32_t main_slot(int k) { return 0xFFFD00 + 6 * uint32_t(k); }

uint32_t setup_target(int k) {
  if (k == 1) return 0x9A4;
  if (k <= 19) return 0x9A2;
  if (k <= 27) return 0x200;
  return k == 28 ? 0x414 : 0x70EE;
}

// The records of image i (0-89) of the 0xC0-byte snapshots.
std::vector<Expected> ninety_records(int i) {
  std::vector<Expected> want;
  if (i < 58) {
    const int j = i / 2 + 1;
    for (int k = 1; k < j; ++k) want.push_back(jmp(main_slot(k), setup_target(k)));
    want.push_back(jmp(main_slot(j), i % 2 ? setup_target(j) : 0));
    return want;
  }
  // Slots 0, 1, 2 and 28 of images 58-89; the others have their set-up targets.
  struct Late {
    int first, last;
    uint32_t s0, s1, s2, s28;
  };
  const Late late[] = {
      {58, 58, 0x000000, 0x0009A4, 0x0009A2, 0x000414}, {59, 64, 0x000884, 0x0009A4, 0x0009A2, 0x000414},
      {65, 70, 0x000884, 0x0009A4, 0x0009A2, 0x001EDA}, {71, 74, 0x000884, 0x0009A4, 0x0009A2, 0x002336},
      {75, 75, 0x000884, 0x005204, 0x0009A2, 0x002336}, {76, 76, 0x000884, 0x005204, 0x0009A2, 0x005374},
      {77, 78, 0x000884, 0x005446, 0x0009A2, 0x005374}, {79, 79, 0x000288, 0x005204, 0x0009A2, 0x005374},
      {80, 80, 0x000288, 0x005204, 0xFF0356, 0x005374}, {81, 81, 0x000288, 0xFF0240, 0xFF0356, 0x005374},
      {82, 82, 0x000884, 0x005204, 0x0009A2, 0x001EDA}, {83, 83, 0x000884, 0x005204, 0x0009A2, 0x005374},
      {84, 88, 0x000884, 0x005446, 0x0009A2, 0x005374}, {89, 89, 0x000288, 0xFF88BC, 0xFF0356, 0x005374},
  };
  for (const Late& l : late) {
    if (i < l.first || i > l.last) continue;
    for (int k = 0; k < 30; ++k) {
      const uint32_t t = k == 0 ? l.s0 : k == 1 ? l.s1 : k == 2 ? l.s2 : k == 28 ? l.s28 : setup_target(k);
      want.push_back(jmp(main_slot(k), t));
    }
  }
  return want;
}

TEST(TableImages, MainJumpTableRecords) {
  REQUIRE_BUILD();
  const std::vector<std::string> ninety = names_of(b, "sarvo_main_vectors_fffd00_");
  ASSERT_EQ(ninety.size(), 90u);
  for (int i = 0; i < 90; ++i) expect_records(b, ninety[size_t(i)], ninety_records(i));
  // The stated CRC-32 values of five of them are copied into their descriptors.
  const std::pair<int, uint32_t> crcs[] = {
      {0, 0xB74457A4}, {57, 0xA46AA657}, {59, 0x595E14F8}, {81, 0xB6BC8C8E}, {89, 0x006F5087}};
  for (const auto& [i, crc] : crcs) EXPECT_EQ(b.images.at(ninety[size_t(i)]).image.check, crc) << i;

  expect_records(b, "segacd_main_ram", {jmp(main_slot(1), 0xFF0240)});
  const std::pair<const char*, std::vector<Expected>> six[] = {
      {"108e8ebf10", {jmp(main_slot(1), 0x9A4), jmp(main_slot(28), 0x1EDA), jmp(main_slot(29), 0x70EE)}},
      {"99d55b65bd", {jmp(main_slot(28), 0x2336)}},
      {"50e9afd1c1", {jmp(main_slot(1), 0x5204)}},
      {"09a6a02fd2", {jmp(main_slot(1), 0x5446), jmp(main_slot(28), 0x5374)}},
      {"3a5b67244d", {jmp(main_slot(1), 0xFF88BC)}},
      {"46ab0b509e", {jmp(main_slot(28), 0x414)}},
  };
  for (const auto& [digits, want] : six) expect_records(b, std::string("sarvo_main_ram_vectors_fffd00_") + digits, want);

  // Targets the firmware can write that no snapshot holds.
  const std::vector<std::string> extra = names_of(b, "sarvo_main_vectors_extra_fffd00_");
  ASSERT_EQ(extra.size(), 1u);
  expect_records(b, extra[0], {jmp(main_slot(0), 0x5A8), jmp(main_slot(28), 0x6EF8), jmp(main_slot(29), 0x400020)});
}

TEST(TableImages, SubJumpTableRecords) {
  REQUIRE_BUILD();
  expect_records(b, "segacd_sub",
                 {jmp(0x5F16, 0x481E), jmp(0x5F1C, 0x3D1A), jmp(0x5F22, 0x2E1C), jmp(0x5F28, 0x602A),
                  jmp(0x5F2E, 0x60AE), jmp(0x5F34, 0x606A), jmp(0x5F76, 0x7ACE), jmp(0x5F7C, 0x5F2),
                  jmp(0x5F88, 0x610), jmp(0x5F8E, 0x634)});
  const std::pair<const char*, std::vector<Expected>> whole[] = {
      {"9274271719", {jmp(0x5F76, 0x660)}},
      {"d056c5e074", {jmp(0x5F34, 0x6108)}},
      {"58779e9adb", {jmp(0x5F28, 0x20C), jmp(0x5F2E, 0x494), jmp(0x5F34, 0x20C)}},
      {"d7b7c8518c", {jmp(0x5F28, 0x6034), jmp(0x5F2E, 0x6038), jmp(0x5F34, 0x6036), jmp(0x5F3A, 0x6122)}},
      {"f40a323b16", {jmp(0x5F34, 0x10724)}},
      {"080b92acc9", {jmp(0x5F34, 0x10036)}},
      {"bfc9a419a1", {jmp(0x5F34, 0x30414), jmp(0x5F82, 0xEE54)}},
  };
  const std::pair<const char*, uint32_t> crcs[] = {
      {"9274271719", 0xFE27F53C}, {"d056c5e074", 0x657A2E21}, {"58779e9adb", 0x26F246CD},
      {"d7b7c8518c", 0xF646F79B}, {"f40a323b16", 0x149D693B}, {"080b92acc9", 0x30B8668D},
      {"bfc9a419a1", 0xB8FCF944}};
  for (const auto& [digits, want] : whole) expect_records(b, std::string("sarvo_sub_prg_bios_005e00_") + digits, want);
  for (const auto& [digits, crc] : crcs)
    EXPECT_EQ(b.images.at(std::string("sarvo_sub_prg_bios_005e00_") + digits).image.check, crc) << digits;
  EXPECT_EQ(b.images.at("segacd_sub").image.check, 0xED90AFBCu);

  // Slots nothing re-points (spare calls, link, wait, levels 6 and 7, TRAPs)
  // and the level-1 hook's chain jump to the RTE it found at start-up.
  std::vector<Expected> extra;
  for (uint32_t a = 0x5EE0; a <= 0x5F04; a += 6) extra.push_back(jmp(a, 0x20C));
  extra.push_back(jmp(0x5F0A, 0x5D0));
  extra.push_back(jmp(0x5F10, 0x5E2));
  extra.push_back(jmp(0x5F94, 0x648));
  extra.push_back(jmp(0x5F9A, 0x660));
  for (uint32_t a = 0x5FA0; a <= 0x5FFA; a += 6) extra.push_back(jmp(a, 0x20E));
  extra.push_back(jmp(0x1071E, 0x660));
  const std::vector<std::string> names = names_of(b, "sarvo_sub_prg_extra_005ee0_");
  ASSERT_EQ(names.size(), 1u);
  expect_records(b, names[0], extra);
}

TEST(TableImages, PatchedAndRelocatedProgramRecords) {
  REQUIRE_BUILD();
  expect_records(b, "sarvo_main_ram_mainprg_ff0200_fcd0976b75", {{0xFF034C, {0x4EF9, 0x0000, 0x5204}, 12}});
  expect_records(b, "sarvo_main_ram_mainprg_ff6400_7dd97c2d96",
                 {
                     {0xFF6500, {0x4239, 0x00FF, 0x3A5B}, 20},          // CLR.B 0xFF3A5B
                     {0xFF6506, {0x08F9, 0x0001, 0x00A1, 0x2003}, 24},  // BSET #1,0xA12003
                     {0xFF650E, {0x3F00}, 8},                           // MOVE.W D0,-(A7)
                     {0xFF6510, {0x1039, 0x00A1, 0x2003}, 16},          // MOVE.B 0xA12003,D0
                     {0xFF6516, {0x0200, 0x0007}, 8},                   // ANDI.B #7,D0
                     {0xFF651A, {0x0C00, 0x0001}, 8},                   // CMPI.B #1,D0
                     {0xFF651E, {0x66F0}, 10},                          // BNE.B 0xFF6510
                     {0xFF6520, {0x301F}, 8},                           // MOVE.W (A7)+,D0
                     {0xFF6522, {0x41F9, 0x0020, 0x0000}, 12},          // LEA 0x200000,A0
                     {0xFF6528, {0x43F9, 0x00FF, 0x4200}, 12},          // LEA 0xFF4200,A1
                     {0xFF652E, {0x303C, 0x00BF}, 8},                   // MOVE.W #0xBF,D0
                     {0xFF6532, {0x22D8}, 20},                          // MOVE.L (A0)+,(A1)+
                     {0xFF6534, {0x51C8, 0xFFFC}, 10},                  // DBRA D0,0xFF6532
                     {0xFF6538, {0x41F9, 0x0020, 0x8000}, 12},          // LEA 0x208000,A0
                     {0xFF653E, {0x4EB9, 0x00FF, 0x4200}, 20},          // JSR 0xFF4200
                     {0xFF6544, {0x08F9, 0x0001, 0x00A1, 0x2003}, 24},  // BSET #1,0xA12003
                     {0xFF654C, {0x4E75}, 16},                          // RTS
                 });
  expect_records(b, "sarvo_sub_prg_game_010000_9202f1ef68",
                 {
                     {0x1007A, {0x4EF9, 0x0001, 0x0724}, 12},  // JMP 0x10724
                     {0x10724, {0x48E7, 0xFFFE}, 128},         // MOVEM.L D0-D7/A0-A6,-(A7)
                     {0x10728, {0x4EB8, 0x6030}, 18},          // JSR 0x6030
                     {0x1072C, {0x4CDF, 0x7FFF}, 132},         // MOVEM.L (A7)+,D0-D7/A0-A6
                     {0x10730, {0x4EF9, 0x0000, 0x6036}, 12},  // JMP 0x6036
                 });
  expect_records(b, "sarvo_sub_prg_game_010400_e7093875fa",
                 {
                     {0x105E0, {0x4EB9, 0x0000, 0xEE14}, 20},  // JSR 0xEE14
                     {0x105E6, {0x4CDF, 0x7FFF}, 132},         // MOVEM.L (A7)+,D0-D7/A0-A6
                     {0x105EA, {0x4E75}, 16},                  // RTS
                 });
  // Stated CRC-32 values of snapshots with captured bytes go into the descriptors.
  const std::pair<const char*, uint32_t> crcs[] = {{"sarvo_main_ram_mainprg_ff6400_7dd97c2d96", 0xAFFF125F},
                                                   {"sarvo_sub_prg_game_010000_9202f1ef68", 0x7916183F},
                                                   {"sarvo_sub_prg_game_010400_e7093875fa", 0x9C1A4E44}};
  for (const auto& [name, crc] : crcs) EXPECT_EQ(b.images.at(name).image.check, crc) << name;
  // The chain-jump snapshot is the program's bytes with one operand: checked
  // whole (CRC-32 and digest) where the disc file is at hand.
  const media::ImageBlock* ff0200 = media::find_image(b.table, "sarvo_main_ram_mainprg_ff0200_fcd0976b75");
  ASSERT_NE(ff0200, nullptr);
  EXPECT_TRUE(ff0200->captured.empty());
  EXPECT_TRUE(ff0200->has_crc32);
  EXPECT_EQ(ff0200->crc32, 0xDFF6DDBEu);
  EXPECT_TRUE(ff0200->digest);
}

TEST(TableImages, SelfModifiedVariantRecords) {
  REQUIRE_BUILD();
  // Array access: ten MOVE sites, each followed by BRA.W 0x116CC.
  struct Site {
    uint32_t pc;
    uint16_t registers, extension;
  };
  const Site sites[] = {{0x14214, 0x0E31, 0x7000}, {0x14242, 0x0C31, 0x2000}, {0x14270, 0x0E31, 0x2000},
                        {0x1429C, 0x0C31, 0x6000}, {0x142CC, 0x0E31, 0x2000}, {0x142FC, 0x0C31, 0x2000},
                        {0x1455C, 0x0386, 0x2000}, {0x1458A, 0x0387, 0x2000}, {0x145BA, 0x0387, 0x2000},
                        {0x145EA, 0x0386, 0x2000}};
  const struct {
    const char* name;
    uint16_t size_bits;
    int cycles;
  } sizes[] = {{"sarvo_astart_smc_byte", 0x1000, 14}, {"sarvo_astart_smc_word", 0x3000, 14},
               {"sarvo_astart_smc_long", 0x2000, 18}};
  for (const auto& s : sizes) {
    std::vector<Expected> want;
    for (const Site& site : sites) {
      want.push_back({site.pc, {uint16_t(s.size_bits | site.registers), site.extension}, s.cycles});
      want.push_back({site.pc + 4, {0x6000, uint16_t(0x116CC - (site.pc + 6))}, 10});
    }
    expect_records(b, s.name, want);
  }
  EXPECT_EQ(b.images.at("sarvo_astart_smc_byte").records[1].words[1], 0xD4B2);  // BRA.W at 0x14218

  // The task step's watch tests: compare, move and branch in one patched state.
  const struct {
    const char* name;
    Expected compare, move;
  } cmp[] = {{"sarvo_astart_cmp_byte", {0x1150E, {0xB210}, 8}, {0x11532, {0x1410}, 8}},
             {"sarvo_astart_cmp_word", {0x1150E, {0xB250}, 8}, {0x11532, {0x3410}, 8}},
             {"sarvo_astart_cmp_long", {0x1150E, {0xB290}, 14}, {0x11532, {0x2410}, 12}}};
  const uint32_t starts[] = {0x1150E, 0x11510, 0x11514, 0x11518, 0x1151A, 0x11522, 0x1152A,
                             0x1152E, 0x11532, 0x11534, 0x11536, 0x11538, 0x1153C};
  for (const auto& c : cmp) {
    SCOPED_TRACE(c.name);
    const Built& img = b.images.at(c.name);
    ASSERT_EQ(img.records.size(), 13u);
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(img.records[i].pc, starts[i]);
    const Expected branch = {0x11538, {0x6600, 0x0070}, 10};  // BNE.W 0x115AA
    for (const Expected& want : {c.compare, c.move, branch}) {
      auto r = std::find_if(img.records.begin(), img.records.end(), [&](auto& x) { return x.pc == want.pc; });
      ASSERT_NE(r, img.records.end());
      ASSERT_EQ(size_t(r->length), want.words.size());
      EXPECT_TRUE(std::equal(want.words.begin(), want.words.end(), r->words)) << std::hex << want.pc;
      EXPECT_EQ(r->cycles, want.cycles) << std::hex << want.pc;
    }
  }
}

// The firmware's table routine record, which the table states for the resident
// sub firmware: its words, set into a one-record image, come out as the
// routine's first instruction.
TEST(TableImages, FirmwareTableRoutineRecord) {
  REQUIRE_BUILD();
  const media::ImageBlock* resident = media::find_image(b.table, "sarvo_sub_bios_resident");
  ASSERT_NE(resident, nullptr);
  auto stated = std::find_if(resident->records.begin(), resident->records.end(),
                             [](const media::RecordDirective& r) { return r.address == 0x50D8; });
  ASSERT_NE(stated, resident->records.end());
  EXPECT_FALSE(stated->writes);  // a check of the firmware's own bytes

  media::Table t;
  t.has_firmware = true;
  media::ImageBlock img;
  img.name = "table_routine";
  img.cpu = Cpu::Sub;
  img.position = 1;
  img.sparse = true;
  img.base = 0x50D8;
  img.size = 4;
  media::RecordDirective r = *stated;
  r.writes = true;
  img.records.push_back(r);
  t.images.push_back(img);
  media::MediaResult result;
  std::string error;
  ASSERT_TRUE(media::build_media(t, media::MediaInput{}, &result, &error)) << error;
  ASSERT_EQ(result.images.size(), 1u);
  const Expected want = {0x50D8, {0x48E7, 0x0300}, 24};  // MOVEM.L D6-D7,-(SP)
  m68k_translator::ImageSpec spec;
  spec.name = "table_routine";
  spec.kind = m68k_translator::ImageKind::Sparse;
  spec.base = 0x50D8;
  spec.bytes = result.images[0].bytes;
  spec.addresses = result.images[0].addresses;
  spec.handler_bodies = false;
  std::vector<m68k_translator::Record> records;
  ASSERT_TRUE(m68k_translator::build_catalog(spec, &records, &error)) << error;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].pc, want.pc);
  ASSERT_EQ(records[0].length, 2);
  EXPECT_TRUE(std::equal(want.words.begin(), want.words.end(), records[0].words));
  EXPECT_EQ(records[0].cycles, want.cycles);
}

// Every record the table states for bytes of the user's files: its words, set
// into a one-record image, must decode to the stated length and base cycles,
// or the build with the user's files would stop on a correct file.
TEST(TableImages, StatedRecordsOfTheUsersBytesDecodeAsStated) {
  REQUIRE_BUILD();
  media::Table t;
  t.has_firmware = true;
  int places[2] = {0, 0};
  for (const media::ImageBlock& img : b.table.images)
    for (const media::RecordDirective& stated : img.records) {
      if (stated.writes) continue;
      media::ImageBlock one;
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "_%06x", unsigned(stated.address));
      one.name = img.name + suffix;
      one.cpu = img.cpu;
      one.position = ++places[img.cpu == Cpu::Main ? 0 : 1];
      one.sparse = true;
      one.base = stated.address;
      one.size = uint32_t(2 * stated.words.size());
      media::RecordDirective r = stated;
      r.writes = true;
      one.records.push_back(r);
      t.images.push_back(one);
    }
  ASSERT_FALSE(t.images.empty());
  media::MediaResult result;
  std::string error;
  EXPECT_TRUE(media::build_media(t, media::MediaInput{}, &result, &error)) << error;
}

}  // namespace
