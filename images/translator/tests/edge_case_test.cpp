// Catalog edge cases: the records the generator made for the edge-case image
// (tests/programs/edge.s, translated at build time) and what their handlers do.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "images/translator/tests/flat_machine.h"
#include "images/translator/translator.h"
#include "m68k_edge_image.h"

namespace {

// Checks the translator's catalog from the descriptor down to the behaviour of single handlers.
// The tests look a record up by address, compare its fixed fields, then run it on a FlatMachine
// loaded with the same binary and inspect registers and memory. Other tests call build_catalog in
// process to cover image ends and sparse address lists, and the last one checks the generated
// registry. A machine needs its image, vectors, stack and pc in place before a record is run.
const CatalogRecord* find(const ImageDescriptor& d, uint32_t pc) {
  for (uint64_t i = 0; i < d.record_count; ++i)
    if (d.records[i].pc == pc) return &d.records[i];
  return nullptr;
}

struct EdgeCase {
  const char* name;
  uint32_t pc;
  // When false, the test ends after the failed lookup, and the length, cycles and illegal fields
  // are not read.
  bool has_record;
  int length;   // expected length (when there is a record)
  int cycles;   // expected base cycles
  bool illegal;
  std::function<void(FlatMachine&)> check;  // runs the record first when set
};

// The table is a function-local static, built on the first call and alive until the program ends,
// so the returned reference stays valid.
const std::vector<EdgeCase>& edge_cases() {
  static const std::vector<EdgeCase> cases = {
      {"five_word_move", 0x1000, true, 5, 28, false,
       [](FlatMachine& m) { EXPECT_EQ(m.get32(0xFF0000), 0x11223344u); }},
      {"btst_dn_imm_accepted", 0x100A, true, 2, 8, false,
       [](FlatMachine& m) { EXPECT_EQ(m.ctx.sr & 4, 0);  /* bit 0 of 5 is set */ }},
      {"clr_an_illegal", 0x100E, true, 1, 34, true,
       [](FlatMachine& m) {
         EXPECT_EQ(m.ctx.exception_vector, 4);
         // The exception frame holds the SR word at the stack pointer and the PC long two bytes
         // above it. The saved PC is the address of the illegal word itself, not of the next one.
         EXPECT_EQ(m.get32(m.ctx.a[7] + 2), 0x100Eu);
       }},
      {"tst_an_illegal", 0x1010, true, 1, 34, true, nullptr},
      {"pc_relative_first_copy", 0x1012, true, 2, 12, false,
       [](FlatMachine& m) { EXPECT_EQ(m.ctx.d[1] & 0xFFFF, 0xAAAAu); }},
      {"pc_relative_second_copy", 0x1016, true, 2, 12, false,
       [](FlatMachine& m) { EXPECT_EQ(m.ctx.d[1] & 0xFFFF, 0xBBBBu); }},
      {"bsr_first_copy", 0x101A, true, 2, 18, false,
       [](FlatMachine& m) {
         // The target is 0x101A + 2 + 0x10. The pushed return address is 0x101E, just past the
         // two-word BSR. The second copy has the same displacement and therefore lands 4 bytes
         // further on.
         EXPECT_EQ(m.ctx.pc, 0x102Cu);
         EXPECT_EQ(m.get32(m.ctx.a[7]), 0x101Eu);
       }},
      {"bsr_second_copy", 0x101E, true, 2, 18, false,
       [](FlatMachine& m) {
         EXPECT_EQ(m.ctx.pc, 0x1030u);
         EXPECT_EQ(m.get32(m.ctx.a[7]), 0x1022u);
       }},
      {"btst_static_high_bit_on_dn", 0x102A, true, 2, 10, false, nullptr},
      {"btst_pc_relative_base_after_bit_number", 0x102E, true, 3, 16, false,
       [](FlatMachine& m) { EXPECT_EQ(m.ctx.sr & 4, 0); /* byte $02 at $1042: bit 1 set */ }},
      {"movem_pc_relative_base_after_mask", 0x1034, true, 3, 28, false,
       [](FlatMachine& m) {
         // Word loads by MOVEM are sign-extended to the full register: 0x8001 becomes 0xFFFF8001,
         // while 0x7FFF keeps a zero upper half.
         EXPECT_EQ(m.ctx.d[0], 0xFFFF8001u);
         EXPECT_EQ(m.ctx.d[1], 0x00000002u);
         EXPECT_EQ(m.ctx.d[2], 0x00007FFFu);
       }},
      {"illegal_4afc", 0x103A, true, 1, 34, true,
       [](FlatMachine& m) { EXPECT_EQ(m.ctx.exception_vector, 4); }},
      {"line_a", 0x103C, true, 1, 34, true, [](FlatMachine& m) { EXPECT_EQ(m.ctx.exception_vector, 10); }},
      {"line_f", 0x103E, true, 1, 34, true, [](FlatMachine& m) { EXPECT_EQ(m.ctx.exception_vector, 11); }},
      {"undefined_4e00", 0x1040, true, 1, 34, true, [](FlatMachine& m) { EXPECT_EQ(m.ctx.exception_vector, 4); }},
      {"last_halfword_starts_two_word_instruction", 0x104E, false, 0, 0, false, nullptr},
  };
  return cases;
}

void PrintTo(const EdgeCase& e, std::ostream* os) { *os << e.name; }

class EdgeImage : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeImage, RecordAndHandler) {
  const EdgeCase& e = GetParam();
  const ImageDescriptor& d = m68k_edge_image_image;
  // Checked first, because the lookup below walks the descriptor's record array.
  ASSERT_TRUE(image_descriptor_valid(&d));
  const CatalogRecord* r = find(d, e.pc);
  if (!e.has_record) {
    EXPECT_EQ(r, nullptr);
    return;
  }
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->length, e.length);
  EXPECT_EQ(r->cycles, e.cycles);
  // Illegal words have no handler of their own; they are recognised by the address of the shared
  // one.
  EXPECT_EQ(r->handler == m68k_illegal_handler, e.illegal);
  // Slots past the instruction's length have to be zero, so a record carries no words of its
  // neighbour.
  for (int i = r->length; i < 11; ++i) EXPECT_EQ(r->words[i], 0) << "slot " << i;
  if (!e.check) return;
  FlatMachine m;
  ASSERT_TRUE(m.load_file(M68K_EDGE_BIN, 0x1000));
  // The 64 vectors fill 0x000 to 0x0FF, below the image at 0x1000. Vector 4, for example, is
  // stored at 0x10 and points to 0x2008.
  for (int v = 0; v < 64; ++v) m.put32(4u * v, 0x2000u + 2u * v);  // vector n -> 0x2000 + 2n
  // Supervisor mode with interrupt mask 7 and all condition codes clear.
  m.ctx.sr = 0x2700;
  m.ctx.a[7] = 0x8000;
  m.ctx.pc = e.pc;
  // This call also executes the record at ctx.pc, which is why the checks can read its effects
  // afterwards. Taking an illegal-instruction exception still counts as RUN_OK.
  ASSERT_EQ(m68k_find_record(&m.ctx, &d), RUN_OK);
  e.check(m);
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Catalog, EdgeImage, ::testing::ValuesIn(edge_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EdgeImage, SameWordsAtTwoAddressesHaveTwoHandlers) {
  const CatalogRecord* a = find(m68k_edge_image_image, 0x1012);
  const CatalogRecord* b = find(m68k_edge_image_image, 0x1016);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(0, std::memcmp(a->words, b->words, sizeof a->words));
  // Equal words still need separate handlers, because a PC-relative target is built into the
  // handler as a constant.
  EXPECT_NE(a->handler, b->handler);
}

TEST(EdgeImage, HandlersUseNoInstructionAddressOrOpcode) {
  // A PC-relative handler called directly with nonsense in the fields the
  // runtime keeps for itself still reads its constant address.
  FlatMachine m;
  ASSERT_TRUE(m.load_file(M68K_EDGE_BIN, 0x1000));
  const CatalogRecord* r = find(m68k_edge_image_image, 0x1016);
  ASSERT_NE(r, nullptr);
  m.ctx.instruction_address = 0x123456;
  m.ctx.opcode = 0xFFFF;
  // The address after the two-word instruction at 0x1016; the handler is then called directly,
  // without the lookup.
  m.ctx.pc = 0x101A;
  r->handler(&m.ctx);
  EXPECT_EQ(m.ctx.d[1] & 0xFFFF, 0xBBBBu);
}

TEST(EdgeImage, DescriptorMatchesTheImage) {
  FlatMachine m;
  ASSERT_TRUE(m.load_file(M68K_EDGE_BIN, 0x1000));
  const ImageDescriptor& d = m68k_edge_image_image;
  EXPECT_STREQ(d.name, "m68k_edge_image");
  EXPECT_EQ(d.base, 0x1000u);
  EXPECT_EQ(d.size, 0x50u);
  // Ties the descriptor to the binary on disk: both have to come from the same image bytes.
  EXPECT_EQ(d.crc32, crc32_ieee(m.memory() + 0x1000, d.size));
  EXPECT_EQ(d.record_count, 0x50u / 2 - 1);  // every halfword but the cut-off last one
}

// Image ends, built in process: the last halfword gets a record only when it
// is undecodable or a one-word instruction.
struct EndCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t records;
  bool last_illegal;
};

void PrintTo(const EndCase& e, std::ostream* os) { *os << e.name; }

class ImageEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ImageEnd, LastHalfword) {
  const EndCase& e = GetParam();
  m68k_translator::ImageSpec spec;
  spec.name = "end";
  spec.base = 0x400;
  spec.bytes = e.bytes;
  std::vector<m68k_translator::Record> recs;
  std::string error;
  ASSERT_TRUE(m68k_translator::build_catalog(spec, &recs, &error)) << error;
  // ASSERT, because recs.back() below needs a non-empty vector.
  ASSERT_EQ(recs.size(), e.records);
  EXPECT_EQ(recs.back().illegal, e.last_illegal);
}

// 0x4E71 is NOP. 0x4AFC is undecodable and 0x4E75 (RTS) needs one word, so both get a record.
// 0x303C needs an immediate word that lies beyond the end, so only the NOP remains and
// last_illegal refers to it.
INSTANTIATE_TEST_SUITE_P(Catalog, ImageEnd,
                         ::testing::Values(EndCase{"undecodable_last", {0x4E, 0x71, 0x4A, 0xFC}, 2, true},
                                           EndCase{"one_word_last", {0x4E, 0x71, 0x4E, 0x75}, 2, false},
                                           EndCase{"two_word_last", {0x4E, 0x71, 0x30, 0x3C}, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SparseImage, RecordsOnlyAtListedAddressesAndRejectsBadLists) {
  m68k_translator::ImageSpec spec;
  spec.name = "sparse";
  spec.kind = m68k_translator::ImageKind::Sparse;
  spec.base = 0xFFFD00;
  spec.bytes = {0x4E, 0xF9, 0x00, 0x00, 0x02, 0x00, 0x4E, 0xF9, 0x00, 0x00, 0x09, 0xA4};
  // Listed in descending order on purpose: the records are expected in ascending order of address.
  spec.addresses = {0xFFFD06, 0xFFFD00};
  std::vector<m68k_translator::Record> recs;
  std::string error;
  ASSERT_TRUE(m68k_translator::build_catalog(spec, &recs, &error)) << error;
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].pc, 0xFFFD00u);
  EXPECT_EQ(recs[1].pc, 0xFFFD06u);
  EXPECT_EQ(recs[1].length, 3);
  // Three lists that have to be refused: an odd address, a duplicate, and an address past the 12
  // bytes of the image.
  for (const std::vector<uint32_t>& bad : {std::vector<uint32_t>{0xFFFD01}, std::vector<uint32_t>{0xFFFD00, 0xFFFD00},
                                           std::vector<uint32_t>{0xFFFE00}}) {
    spec.addresses = bad;
    EXPECT_FALSE(m68k_translator::build_catalog(spec, &recs, &error));
  }
}

}  // namespace

#include "m68k_test_registry.h"

namespace {

TEST(Registry, ListsTheImagesInTheGivenOrder) {
  const ImageRegistry& r = m68k_test_registry;
  // The counts are asserted before the arrays are indexed.
  ASSERT_EQ(r.main_count, 2u);
  ASSERT_EQ(r.sub_count, 1u);
  EXPECT_STREQ(r.main_images[0]->name, "m68k_test_programs");
  EXPECT_STREQ(r.main_images[1]->name, "m68k_edge_image");
  EXPECT_STREQ(r.sub_images[0]->name, "m68k_fault_image");
  EXPECT_EQ(r.z80_step, nullptr);
  for (uint64_t i = 0; i < r.main_count; ++i) EXPECT_TRUE(image_descriptor_valid(r.main_images[i]));
}

}  // namespace
