// Step slots in front of the lookup cache: every step still compares the
// instruction's words with memory (only a leased record skips it), whatever
// the instruction's length, and the slot path counts, traces and faults as a
// record step does.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/step_slots.h"
#include "runtime/tests/flat_bus.h"

namespace {

int runs_a, runs_b;
void h_a(CpuContext*) { ++runs_a; }
void h_b(CpuContext*) { ++runs_b; }
void h_bus_error(CpuContext* c) { m68k_write16(c, 0xF00000, 1); }

struct Slots : ::testing::Test {
  std::unique_ptr<FlatBus> bus = std::make_unique<FlatBus>();
  CpuContext ctx{};
  std::unique_ptr<LookupCache> cache = std::make_unique<LookupCache>();
  PcIndex* index = pc_index_create();
  StepSlots* slots = step_slots_create();
  std::vector<const ImageDescriptor*> list;

  void SetUp() override {
    bus->attach(&ctx);
    m68k_set_code_pointer(&ctx, FlatBus::code);
    lookup_cache_clear(cache.get());
    runs_a = runs_b = 0;
    ctx.sr = 0x2700;
    ctx.a[7] = 0x8000;
  }
  void TearDown() override {
    pc_index_destroy(index);
    step_slots_destroy(slots);
  }
  RunResult step_at(uint32_t pc) {
    ctx.pc = pc;
    return catalog_step_slots(slots, index, cache.get(), &ctx, list.data(), list.size());
  }
  const StepSlot& slot(uint32_t pc) { return step_slot(slots, pc); }
  bool slot_holds(uint32_t pc) {
    const StepSlot& s = slot(pc);
    return s.tag < STEP_SLOT_EMPTY && uint32_t(s.tag) == pc;
  }
  void put_words(uint32_t pc, const std::vector<uint16_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) bus->put16(pc + 2 * uint32_t(i), words[i]);
  }
};

CatalogRecord record_of(uint32_t pc, const std::vector<uint16_t>& words, InstructionHandler h) {
  return make_record(pc, words, 4, h);
}

// For each length, two images describe 0x1000 with words that differ in one
// place only; memory is changed under the slot in that place (and only
// there), and back, and to neither.
TEST_F(Slots, EveryWordIsComparedWhateverTheLength) {
  struct Case {
    std::vector<uint16_t> a;
    size_t differ;  // index of the word in which b differs from a
  };
  const Case cases[] = {
      {{0x7001}, 0},
      {{0x303C, 0x1234}, 1},
      {{0x33FC, 0x1234, 0x00FF, 0x0000}, 3},
      {{0x23FC, 0x1234, 0x5678, 0x00FF, 0x0010}, 4},  // the word after the first 8 bytes
      {{0x23FC, 0x1234, 0x5678, 0x00FF, 0x0010}, 0},
      {{0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71, 0x4E71}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.a.size() << ", word " << c.differ);
    std::vector<uint16_t> b = c.a;
    b[c.differ] ^= 0x0100;
    const CatalogRecord ra[] = {record_of(0x1000, c.a, h_a)};
    const CatalogRecord rb[] = {record_of(0x1000, b, h_b)};
    const ImageDescriptor da{"a", 0x1000, 0x100, 0, ra, 1}, db{"b", 0x1000, 0x100, 0, rb, 1};
    list = {&da, &db};
    lookup_cache_clear(cache.get());
    step_slots_clear(slots);
    runs_a = runs_b = 0;
    put_words(0x1000, c.a);
    bus->put16(0x1000 + 2 * uint32_t(c.a.size()), 0xFFFF);  // what follows never counts
    ASSERT_EQ(step_at(0x1000), RUN_OK);
    ASSERT_EQ(step_at(0x1000), RUN_OK);
    EXPECT_TRUE(slot_holds(0x1000));
    EXPECT_EQ(runs_a, 2);
    EXPECT_EQ(ctx.pc, 0x1000 + 2 * uint32_t(c.a.size()));
    put_words(0x1000, b);
    ASSERT_EQ(step_at(0x1000), RUN_OK);
    EXPECT_EQ(runs_b, 1) << "the other record runs";
    put_words(0x1000, c.a);
    ASSERT_EQ(step_at(0x1000), RUN_OK);
    EXPECT_EQ(runs_a, 3) << "and the first again, in candidate order";
    bus->put16(0x1000 + 2 * uint32_t(c.differ), 0x4AFC);
    EXPECT_EQ(step_at(0x1000), RUN_MISS) << "memory matches neither";
    EXPECT_EQ(runs_a + runs_b, 4);
  }
}

// A slot is filled only for the first candidate: while memory matches the
// second, every step finds the second through the candidates.
TEST_F(Slots, OnlyTheFirstCandidateTakesTheSlot) {
  const CatalogRecord ra[] = {record_of(0x1000, {0x7001}, h_a)};
  const CatalogRecord rb[] = {record_of(0x1000, {0x7002}, h_b)};
  const ImageDescriptor da{"a", 0x1000, 0x10, 0, ra, 1}, db{"b", 0x1000, 0x10, 0, rb, 1};
  list = {&da, &db};
  bus->put16(0x1000, 0x7002);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(step_at(0x1000), RUN_OK);
  EXPECT_EQ(runs_b, 3);
  EXPECT_FALSE(slot_holds(0x1000));
  EXPECT_EQ(cache->descriptor_searches, 2u) << "searched once, then candidates";
  EXPECT_EQ(cache->hits, 2u);
}

TEST_F(Slots, CountsTracesAndFaultsAsARecordStep) {
  const CatalogRecord r[] = {record_of(0x1000, {0x7001}, h_a), record_of(0x1002, {0x4E71}, h_bus_error)};
  const ImageDescriptor d{"d", 0x1000, 0x10, 0, r, 2};
  list = {&d};
  put_words(0x1000, {0x7001, 0x4E71});
  bus->put32(9 * 4, 0x3000);  // trace vector
  bus->unmapped_lo = 0xF00000;
  bus->unmapped_hi = 0xF00010;
  ASSERT_EQ(step_at(0x1000), RUN_OK);
  ASSERT_EQ(step_at(0x1000), RUN_OK);
  EXPECT_EQ(cache->hits, 1u) << "the first step searched the image";
  EXPECT_EQ(ctx.instructions, 2u);
  EXPECT_EQ(ctx.cycles, 8u);
  EXPECT_EQ(ctx.instruction_address, 0x1000u);
  EXPECT_EQ(ctx.opcode, 0x7001);

  ctx.sr = 0xA700;  // trace on: the slot's step takes the trace exception
  ASSERT_EQ(step_at(0x1000), RUN_OK);
  EXPECT_EQ(ctx.pc, 0x3000u);
  EXPECT_EQ(ctx.exception_vector, 9);
  EXPECT_EQ(ctx.cycles, 8u + 4 + 34);
  EXPECT_EQ(bus->get32(ctx.a[7] + 2), 0x1002u) << "the next instruction's address is stacked";
  ctx.sr = 0x2700;

  ASSERT_EQ(step_at(0x1002), RUN_BUS_ERROR);  // searched and run
  ctx.fault = 0;
  const uint64_t instructions = ctx.instructions;
  ASSERT_TRUE(slot_holds(0x1002));
  EXPECT_EQ(step_at(0x1002), RUN_BUS_ERROR) << "from the slot";
  EXPECT_EQ(ctx.fault_address, 0xF00000u);
  EXPECT_EQ(ctx.jump_point, nullptr);
  EXPECT_EQ(ctx.instructions, instructions) << "a faulted instruction does not count";
}

// Leased slots run without the comparison only under the token they were
// verified under; the lease range may change between grants.
TEST_F(Slots, LeasedSlotsTrustOnlyTheirToken) {
  const CatalogRecord r[] = {record_of(0x1000, {0x7001}, h_a),
                             record_of(0x1002, {0x23FC, 0x1234, 0x5678, 0x00FF, 0x0010}, h_a),
                             record_of(0x1FFFE, {0x303C, 0x0001}, h_b)};
  const ImageDescriptor d{"rom", 0, 0x20000, 0, r, 3};
  list = {&d};
  put_words(0x1000, {0x7001, 0x23FC, 0x1234, 0x5678, 0x00FF, 0x0010});
  put_words(0x1FFFE, {0x303C, 0x0001});
  for (uint32_t pc : {0x1000u, 0x1002u, 0x1FFFEu}) ASSERT_EQ(step_at(pc), RUN_OK);
  // A lease over the range: slots inside it are compared once under the
  // token, then trusted.
  step_slots_lease_range(slots, 0x74, 0x20000);
  cache->lease_lo = 0x74;
  cache->lease_hi = 0x20000;
  bus->put16(0x1000, 0x4E71);
  EXPECT_EQ(step_at(0x1000), RUN_MISS) << "a range but no lease: compared";
  bus->put16(0x1000, 0x7001);
  cache->lease_token = 7;
  for (uint32_t pc : {0x1000u, 0x1002u, 0x1FFFEu}) ASSERT_EQ(step_at(pc), RUN_OK);
  EXPECT_EQ(cache->lease_reuses, 0u);
  bus->put16(0x1000, 0x4E71);
  bus->put16(0x100A, 0x4E71);
  ASSERT_EQ(step_at(0x1000), RUN_OK) << "leased: not compared";
  ASSERT_EQ(step_at(0x1002), RUN_OK) << "leased long record: not compared";
  EXPECT_EQ(cache->lease_reuses, 2u);
  bus->put16(0x20000, 0x4E71);
  EXPECT_EQ(step_at(0x1FFFE), RUN_MISS) << "ends past the range: always compared";
  // Revoked, and a new token: compared again.
  cache->lease_token = 0;
  EXPECT_EQ(step_at(0x1000), RUN_MISS);
  cache->lease_token = 8;
  EXPECT_EQ(step_at(0x1002), RUN_MISS);
  EXPECT_EQ(cache->lease_reuses, 2u);
  // A lease range that leaves the slot outside: compared under the lease.
  put_words(0x1000, {0x7001});
  ASSERT_EQ(step_at(0x1000), RUN_OK);
  ASSERT_EQ(step_at(0x1000), RUN_OK);
  EXPECT_EQ(cache->lease_reuses, 3u);
  step_slots_lease_range(slots, 0x2000, 0x3000);
  cache->lease_lo = 0x2000;
  cache->lease_hi = 0x3000;
  cache->lease_token = 9;
  ASSERT_EQ(step_at(0x1000), RUN_OK);
  bus->put16(0x1000, 0x4E71);
  EXPECT_EQ(step_at(0x1000), RUN_MISS);
}

// Slots in a banked range hold for the map they were made under.
TEST_F(Slots, BankedSlotsFollowTheMap) {
  uint8_t map[4] = {0, 0, 0, 0};
  slots->map = map;
  slots->map_mask = 0x00FF0000;  // the third byte selects the bank
  slots->banked_count = 1;
  slots->banked[0] = StepRange{0x20000, 0x40000};
  // Bank k of the memory lies at 0x100000 + k * 0x20000; the code pointer
  // follows the map byte.
  static uint8_t* bank_byte = nullptr;
  bank_byte = &map[2];
  ctx.code_pointer = [](void* u, uint32_t a, uint32_t n) -> const uint8_t* {
    if (a >= 0x20000 && a < 0x40000) a = 0x100000 + *bank_byte * 0x20000 + (a - 0x20000);
    return FlatBus::code(u, a, n);
  };
  ctx.bus.fetch16 = [](void* u, uint32_t a, uint16_t* out) {
    if (a >= 0x20000 && a < 0x40000) a = 0x100000 + *bank_byte * 0x20000 + (a - 0x20000);
    return FlatBus::r16(u, a, out);
  };
  const CatalogRecord ra[] = {record_of(0x21000, {0x7001}, h_a)};
  const CatalogRecord rb[] = {record_of(0x21000, {0x7002}, h_b)};
  const ImageDescriptor da{"a", 0x21000, 0x10, 0, ra, 1}, db{"b", 0x21000, 0x10, 0, rb, 1};
  list = {&da, &db};
  bus->put16(0x101000, 0x7001);  // bank 0
  bus->put16(0x121000, 0x7002);  // bank 1
  ASSERT_EQ(step_at(0x21000), RUN_OK);
  ASSERT_EQ(step_at(0x21000), RUN_OK);
  ASSERT_NE(slot(0x21000).tag, STEP_SLOT_EMPTY);
  EXPECT_EQ(slot(0x21000).tag >> 32, uint64_t(STEP_SLOT_BANKED));
  map[2] = 1;
  ASSERT_EQ(step_at(0x21000), RUN_OK);
  EXPECT_EQ(runs_b, 1) << "the slot of bank 0 was not used";
  map[2] = 0;
  ASSERT_EQ(step_at(0x21000), RUN_OK);
  EXPECT_EQ(runs_a, 3);
  map[0] = 0xFF;  // outside the mask: the slot holds
  ASSERT_EQ(step_at(0x21000), RUN_OK);
  EXPECT_EQ(runs_a, 4);
  EXPECT_EQ(slot(0x21000).tag, 0x21000u | uint64_t(STEP_SLOT_BANKED) << 32);
}

TEST_F(Slots, ClearedSlotsMatchNothing) {
  const CatalogRecord r[] = {record_of(0x1000, {0x7001}, h_a)};
  const ImageDescriptor d{"d", 0x1000, 0x10, 0, r, 1};
  list = {&d};
  bus->put16(0x1000, 0x7001);
  ASSERT_EQ(step_at(0x1000), RUN_OK);
  ASSERT_TRUE(slot_holds(0x1000));
  step_slots_clear(slots);
  EXPECT_FALSE(slot_holds(0x1000));
  EXPECT_EQ(slot(0x1000).tag, STEP_SLOT_EMPTY);
  // An empty slot never matches a program counter, not even an odd one.
  EXPECT_EQ(step_at(0x1001), RUN_MISS);
  EXPECT_EQ(step_at(0), RUN_MISS);
}

}  // namespace
