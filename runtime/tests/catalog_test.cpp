// Record lookup: cache slots, candidates across images, overflow, the PC
// index and leased records.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/catalog.h"
#include "runtime/tests/flat_bus.h"

namespace {

// Tallies shared by the whole test binary, since a handler is a plain function without a fixture
// to write to; SetUp zeroes them before each test. Which one grows shows whose record the lookup
// chose.
int runs_a, runs_b;
void h_a(CpuContext*) { ++runs_a; }
void h_b(CpuContext*) { ++runs_b; }

// Runs single catalog steps against a flat memory. The index stays null unless a test creates one,
// so the other tests exercise the lookup cache alone.
struct Lookup : ::testing::Test {
  std::unique_ptr<FlatBus> bus = std::make_unique<FlatBus>();
  CpuContext ctx{};
  std::unique_ptr<LookupCache> cache = std::make_unique<LookupCache>();
  PcIndex* index = nullptr;
  void SetUp() override {
    bus->attach(&ctx);
    m68k_set_code_pointer(&ctx, FlatBus::code);
    lookup_cache_clear(cache.get());
    runs_a = runs_b = 0;
  }
  void TearDown() override { pc_index_destroy(index); }
  // Sets pc before each step, so a test names the address it looks up whatever the step before
  // left there.
  RunResult step_at(uint32_t pc, const ImageDescriptor* const* list, uint64_t n) {
    ctx.pc = pc;
    return catalog_step(index, cache.get(), &ctx, list, n);
  }
};

// The cases fix which address bits reach the slot: 0x2, 0x200 and 0x20000 each give slot 1, while
// 0x100 falls back to slot 0. Addresses 0x100 apart can therefore collide, which
// PcIndexKeepsEvictedEntries depends on.
TEST(LookupSlot, Hash) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0x000000, 0},  {0x000100, 0},  {0x000002, 1},
                                                 {0x000200, 1},  {0x020000, 1},  {0xFF0000, 127}};
  for (auto [pc, slot] : cases) EXPECT_EQ(lookup_slot(pc), slot) << std::hex << pc;
}

TEST_F(Lookup, ListOrderAndWordCheckChooseTheImage) {
  // Two images describe 0x1000 with different words; memory matches the second.
  static const CatalogRecord ra[] = {make_record(0x1000, {0x7001}, 4, h_a)};
  static const CatalogRecord rb[] = {make_record(0x1000, {0x7002}, 4, h_b)};
  static const ImageDescriptor a{"a", 0x1000, 0x10, 0, ra, 1}, b{"b", 0x1000, 0x10, 0, rb, 1};
  const ImageDescriptor* list[] = {&a, &b};
  bus->put16(0x1000, 0x7002);
  ASSERT_EQ(step_at(0x1000, list, 2), RUN_OK);
  EXPECT_EQ(runs_b, 1);
  // One step, but two searches: both images in the list describe this pc, and both become
  // candidates.
  EXPECT_EQ(cache->descriptor_searches, 2u);
  const LookupEntry& e = cache->entries[lookup_slot(0x1000)];
  EXPECT_EQ(e.candidate_count, 2);
  // Later steps try the candidates in order without searching.
  ASSERT_EQ(step_at(0x1000, list, 2), RUN_OK);
  EXPECT_EQ(runs_b, 2);
  EXPECT_EQ(cache->descriptor_searches, 2u);
  // Only the second step counts as a hit; the first had to search.
  EXPECT_EQ(cache->hits, 1u);
  // Memory changes to the first image's words: the first candidate now runs.
  bus->put16(0x1000, 0x7001);
  ASSERT_EQ(step_at(0x1000, list, 2), RUN_OK);
  EXPECT_EQ(runs_a, 1);
  // Neither matches: miss.
  bus->put16(0x1000, 0x4E71);
  EXPECT_EQ(step_at(0x1000, list, 2), RUN_MISS);
  // 0x1002 lies within the 0x10 bytes of both images, but no record starts there.
  EXPECT_EQ(step_at(0x1002, list, 2), RUN_MISS) << "uncovered pc";
  EXPECT_EQ(step_at(0x1001, list, 2), RUN_MISS) << "odd pc";
}

TEST_F(Lookup, NinthImageOverflows) {
  std::vector<CatalogRecord> recs;
  for (int i = 0; i < 9; ++i) recs.push_back(make_record(0x2000, {uint16_t(0x7000 + i)}, 4, h_a));
  // The images point into recs and the list points into imgs, so each vector is filled completely
  // before addresses are taken from it; a later push_back could move the elements.
  std::vector<ImageDescriptor> imgs;
  for (int i = 0; i < 9; ++i) imgs.push_back(ImageDescriptor{"i", 0x2000, 2, 0, &recs[i], 1});
  std::vector<const ImageDescriptor*> list;
  for (auto& d : imgs) list.push_back(&d);
  // Only the record with i = 8 has this word, so the eight candidates the entry holds all fail and
  // the ninth must be found past them.
  bus->put16(0x2000, 0x7008);
  ASSERT_EQ(step_at(0x2000, list.data(), 9), RUN_OK) << "the ninth record still runs";
  const LookupEntry& e = cache->entries[lookup_slot(0x2000)];
  EXPECT_EQ(e.overflow, 1);
  EXPECT_EQ(e.candidate_count, 8);
  // Only the difference matters here: the second step has to leave this count as it was.
  uint64_t searches = cache->descriptor_searches;
  ASSERT_EQ(step_at(0x2000, list.data(), 9), RUN_OK);
  EXPECT_EQ(cache->descriptor_searches, searches) << "overflowed entries search uncounted";
  EXPECT_EQ(runs_a, 2);
}

TEST_F(Lookup, PcIndexKeepsEvictedEntries) {
  index = pc_index_create();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->bytes_used, 65568u);
  static const CatalogRecord r0[] = {make_record(0x000000, {0x4E71}, 4, h_a),
                                     make_record(0x000100, {0x4E71}, 4, h_b)};
  static const ImageDescriptor d{"d", 0, 0x200, 0, r0, 2};
  const ImageDescriptor* list[] = {&d};
  bus->put16(0x000000, 0x4E71);
  bus->put16(0x000100, 0x4E71);
  // The two pcs take turns in one slot, so eight steps run on two searches only if the index gives
  // back what the cache lost.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(step_at(0x000000, list, 1), RUN_OK);
    ASSERT_EQ(step_at(0x000100, list, 1), RUN_OK);
  }
  EXPECT_EQ(cache->descriptor_searches, 2u) << "each pc searched once despite sharing slot 0";
  EXPECT_EQ(runs_a, 4);
  EXPECT_EQ(runs_b, 4);
  EXPECT_EQ(index->entries, 2u);
  // Both pcs fall in one 8192-byte page, so the page is charged once and each entry adds 152:
  // 65568 + 8192 + 304 = 74064.
  EXPECT_EQ(index->bytes_used, 65568u + 8192u + 2 * 152u);
  // An odd pc is never saved into the index.
  EXPECT_EQ(step_at(0x000101, list, 1), RUN_MISS);
  EXPECT_EQ(index->entries, 2u);
}

TEST_F(Lookup, PcIndexBudget) {
  index = pc_index_create();
  index->budget = index->bytes_used + 8192 + 152;  // one page and one entry
  // With no records both steps find nothing to run, yet the first still takes an index entry: a
  // covered pc is remembered even without a record.
  static const ImageDescriptor empty{"e", 0, 0x10000, 0, nullptr, 0};
  const ImageDescriptor* list[] = {&empty};
  step_at(0x0000, list, 1);
  EXPECT_EQ(index->entries, 1u);
  EXPECT_EQ(index->full, 0u);
  // Its page is already paid for, but the entry needs 152 more bytes and the budget has none left,
  // so the index is marked full and keeps its one entry.
  step_at(0x0004, list, 1);
  EXPECT_EQ(index->full, 1u);
  EXPECT_EQ(index->entries, 1u);
}

TEST_F(Lookup, LeasedRecordsSkipTheComparison) {
  static const CatalogRecord r[] = {make_record(0x1000, {0x7001}, 4, h_a),
                                    make_record(0x1FFFE, {0x303C, 0x0001}, 8, h_b)};
  static const ImageDescriptor d{"rom", 0, 0x20000, 0, r, 2};
  const ImageDescriptor* list[] = {&d};
  bus->put16(0x1000, 0x7001);
  bus->put16(0x1FFFE, 0x303C);
  // The second word of the record at 0x1FFFE, needed because that record is compared with memory
  // in full.
  bus->put16(0x20000, 0x0001);
  cache->lease_token = 7;
  cache->lease_lo = 0x74;
  cache->lease_hi = 0x20000;
  ASSERT_EQ(step_at(0x1000, list, 1), RUN_OK);
  const LookupEntry& e = cache->entries[lookup_slot(0x1000)];
  EXPECT_EQ(e.lease_token, 7u);
  // Under the lease, the record runs even though memory no longer matches.
  bus->put16(0x1000, 0x4E71);
  ASSERT_EQ(step_at(0x1000, list, 1), RUN_OK);
  EXPECT_EQ(cache->lease_reuses, 1u);
  EXPECT_EQ(runs_a, 2);
  // A new token: compared again, and the mismatch is a miss.
  cache->lease_token = 8;
  // The entry still carries token 7, which no longer equals 8, so 0x4E71 is compared with 0x7001
  // and fails.
  EXPECT_EQ(step_at(0x1000, list, 1), RUN_MISS);
  // A record that ends past the lease range is never leased.
  ASSERT_EQ(step_at(0x1FFFE, list, 1), RUN_OK);
  // Its two words fill 0x1FFFE to 0x20001, beyond lease_hi at 0x20000, so it runs by comparison
  // although its pc is inside the range.
  EXPECT_EQ(cache->entries[lookup_slot(0x1FFFE)].leased_record, nullptr);
}

}  // namespace
