/*
 * Checks code that builds the identity, exponent and logarithm tables of a Galois field in place
 * of a firmware routine on the sub CPU. The first tests call the builder alone. TableRoutine then
 * sets RAM and registers as at the routine's entry, so that a test can spoil one condition and see
 * which number the check reports. TableInstall adds a made-up firmware and handler list and
 * follows a call through preparation, attachment and the handler. Digests and the attached CPU
 * outlive a test, so TearDown clears them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "segacd/sha256.h"
#include "segacd/table_service.h"

namespace {

// ---- build_gf_tables ------------------------------------------------------

TEST(GfTables, Gf256MatchesTheFirmwareTables) {
  uint8_t id[256], ex[256], lg[256];
  ASSERT_EQ(build_gf_tables(8, 0xB8, id, ex, lg), 1);
  // Entry 0 is zero and entry i is 2 to the power i - 1. Doubling 0x80 leaves the 8 bits and gives
  // 0x1D, which is the mask 0xB8 with its bits reversed.
  const uint8_t prefix[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1D};
  EXPECT_EQ(memcmp(ex, prefix, sizeof prefix), 0);
  EXPECT_EQ(lg[0x00], 0);
  EXPECT_EQ(lg[0x01], 1);
  EXPECT_EQ(lg[0x02], 2);
  EXPECT_EQ(lg[0x1D], 9);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(id[i], i);
    // The logarithms carry the same offset of one: 0x1D is entry 9, so its logarithm is 9, not 8.
    // Holding for all 256 indices, this also proves that no exponent value occurs twice.
    EXPECT_EQ(lg[ex[i]], i);
  }
}

TEST(GfTables, Gf64MatchesTheFirmwareTables) {
  uint8_t id[64], ex[64], lg[64];
  // Bits 6 and 7 of the mask do not belong to the 6-bit field.
  for (uint32_t mask : {0x30u, 0xF0u}) {
    ASSERT_EQ(build_gf_tables(6, mask, id, ex, lg), 1);
    // Doubling 0x20 gives 0x03, the mask 0x30 reversed over 6 bits. Later 0x30 doubles to 0x60,
    // loses bit 6 and becomes 0x20 ^ 0x03 = 0x23.
    const uint8_t prefix[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x03, 0x06, 0x0C, 0x18, 0x30, 0x23};
    EXPECT_EQ(memcmp(ex, prefix, sizeof prefix), 0);
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(id[i], i);
      EXPECT_EQ(lg[ex[i]], i);
    }
  }
}

TEST(GfTables, RefusesWithoutWriting) {
  struct Row {
    int m;
    uint32_t mask;
    bool null_table;
  };
  const Row rows[] = {
      {7, 0xB8, false}, {8, 0x00, false},  // no feedback: the sequence dies out
      {8, 0xB9, false},                    // not primitive: values repeat
      {6, 0x08, false}, {8, 0xB8, true},
  };
  for (const Row& r : rows) {
    uint8_t id[256], ex[256], lg[256];
    // The fill makes a write show, so a refusal has to come before the first table byte is stored.
    memset(id, 0xAA, sizeof id);
    memset(ex, 0xAA, sizeof ex);
    memset(lg, 0xAA, sizeof lg);
    EXPECT_EQ(build_gf_tables(r.m, r.mask, r.null_table ? nullptr : id, ex, lg), 0) << r.m << " " << r.mask;
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(id[i] == 0xAA && ex[i] == 0xAA && lg[i] == 0xAA);
  }
}

// ---- the native routine on a synthetic sub CPU ----------------------------

constexpr uint32_t kSp = 0x7F000, kReturn = 0x001234;
// The three tables lie back to back, 0x100 bytes each, up to 0x102FF. Moving one of them in a
// decline row therefore soon makes an overlap.
constexpr uint32_t kA0 = 0x10000, kA3 = 0x10100, kA4 = 0x10200, kA1 = 0x10400;

// Holds one call that passes every condition, which the tests then alter.
class TableRoutine : public ::testing::Test {
 protected:
  // Tests also call this directly between cases, so it must set every value again and not rely on
  // a fresh object.
  void SetUp() override {
    ram_.assign(SUB_PRG_RAM_BYTES, 0);
    // Stand-in for the routine: its first instruction, then filler. The test
    // injects the digest of these bytes as the build constant.
    const uint8_t first[] = {0x48, 0xE7, 0x03, 0x00};
    memcpy(&ram_[TABLE_ROUTINE_PC], first, 4);
    for (uint32_t i = 4; i < TABLE_ROUTINE_BYTES; ++i) ram_[TABLE_ROUTINE_PC + i] = uint8_t(i * 7 + 1);
    uint8_t routine[32], firmware[32] = {};
    sha256_builtin(&ram_[TABLE_ROUTINE_PC], TABLE_ROUTINE_BYTES, routine);
    bios_table_service_set_digests(firmware, routine);

    mem_ = TableServiceMemory{ram_.data(), 0, nullptr, nullptr};
    memset(&cpu_, 0, sizeof cpu_);
    cpu_.instruction_address = TABLE_ROUTINE_PC;
    // The CPU is within the first instruction: pc has already passed its two words.
    cpu_.pc = TABLE_ROUTINE_PC + 4;
    // Supervisor mode, interrupt mask 7 and all five flags set, so the final 0x2704 shows that
    // four flags were really cleared.
    cpu_.sr = 0x271F;
    for (int i = 0; i < 8; ++i) cpu_.d[i] = 0x11111111u * uint32_t(i + 1);
    cpu_.d[1] = 0xABCD1234;
    use_field(8);
    cpu_.a[0] = kA0;
    cpu_.a[3] = kA3;
    cpu_.a[4] = kA4;
    cpu_.a[1] = kA1;
    cpu_.a[2] = 0x2222;
    cpu_.a[5] = 0x5555;
    cpu_.a[6] = 0x6666;
    cpu_.a[7] = kSp;
    // The return address is a big-endian long, 00 00 12 34, whose upper two bytes are already zero
    // from the fill.
    ram_[kSp + 2] = uint8_t(kReturn >> 8);
    ram_[kSp + 3] = uint8_t(kReturn);
  }
  void TearDown() override { bios_table_service_set_digests(nullptr, nullptr); }

  // D2 holds the bit count in its upper word and the number of entries in its lower word: 8 and
  // 0x100, or 6 and 0x40.
  void use_field(int m) {
    cpu_.d[2] = m == 8 ? 0x00080100 : 0x00060040;
    memset(&ram_[kA1], 0, 8);
    if (m == 8) {
      // Each nonzero byte stands for one mask bit: offsets 3, 4, 5 and 7 make 0xB8, and offsets 4
      // and 5 in the other branch make 0x30. Values such as 1, 2 and 0xFF all count as set.
      ram_[kA1 + 3] = 1;
      ram_[kA1 + 4] = 0xFF;
      ram_[kA1 + 5] = 2;
      ram_[kA1 + 7] = 1;
    } else {
      ram_[kA1 + 4] = 1;
      ram_[kA1 + 5] = 0x80;
    }
  }
  uint32_t long_at(uint32_t a) const {
    return (uint32_t(ram_[a]) << 24) | (uint32_t(ram_[a + 1]) << 16) | (uint32_t(ram_[a + 2]) << 8) | ram_[a + 3];
  }

  std::vector<uint8_t> ram_;
  TableServiceMemory mem_{};
  CpuContext cpu_{};
};

TEST_F(TableRoutine, CompletedCallLeavesTheRoutinesEndState) {
  for (int m : {8, 6}) {
    SCOPED_TRACE(m);
    SetUp();
    use_field(m);
    const CpuContext before = cpu_;
    const std::vector<uint8_t> ram_before = ram_;
    ASSERT_EQ(bios_table_service_check(&mem_, &cpu_), 0);
    ASSERT_EQ(run_bios_table_service_on(&mem_, &cpu_), 1);

    const uint32_t n = 1u << m;
    EXPECT_EQ(cpu_.d[0], m == 8 ? 0x000000B0u : 0x0000003Bu);
    // Only the lower word changes: 0xABCD00FF for 256 entries, 0xABCD003F for 64.
    EXPECT_EQ(cpu_.d[1], 0xABCD0000u | (n - 1));
    EXPECT_EQ(cpu_.a[7], kSp + 4);
    EXPECT_EQ(cpu_.sr, 0x2704);  // X N Z V C = 0 0 1 0 0
    EXPECT_EQ(cpu_.pc, kReturn);
    for (int i = 2; i < 8; ++i) EXPECT_EQ(cpu_.d[i], before.d[i]) << "D" << i;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(cpu_.a[i], before.a[i]) << "A" << i;
    // The routine saves D6 and D7 on entry, and popping does not erase them. The native run has to
    // leave the same 8 bytes below the old stack pointer.
    EXPECT_EQ(long_at(kSp - 8), before.d[6]);
    EXPECT_EQ(long_at(kSp - 4), before.d[7]);

    uint8_t id[256], ex[256], lg[256];
    ASSERT_EQ(build_gf_tables(m, m == 8 ? 0xB8 : 0x30, id, ex, lg), 1);
    EXPECT_EQ(memcmp(&ram_[kA0], id, n), 0);
    EXPECT_EQ(memcmp(&ram_[kA3], ex, n), 0);
    EXPECT_EQ(memcmp(&ram_[kA4], lg, n), 0);
    // Nothing else in program RAM changed.
    for (uint32_t a = 0; a < SUB_PRG_RAM_BYTES; ++a) {
      // With 6 bits n is 64, so the other 192 bytes of each table's 256-byte area must keep their
      // old content.
      const bool written = (a >= kA0 && a < kA0 + n) || (a >= kA3 && a < kA3 + n) || (a >= kA4 && a < kA4 + n) ||
                           (a >= kSp - 8 && a < kSp);
      if (!written) {
        ASSERT_EQ(ram_[a], ram_before[a]) << std::hex << a;
      }
    }
  }
}

TEST_F(TableRoutine, TablesMayLieInAnyWritableSpan) {
  // Word RAM handed out by the CD side's span operation.
  static std::vector<uint8_t> word_ram;
  word_ram.assign(0x40000, 0);
  // The lambda has no capture and reaches word_ram through its static storage. It grants a request
  // only if all of it fits, and adds in 64 bits so that the sum cannot wrap.
  mem_.writable_span = [](void*, uint32_t a, uint32_t size, TableSpan* out) {
    if (a >= 0x80000 && uint64_t(a) + size <= 0xC0000) {
      *out = TableSpan{0x80000, 0x40000, word_ram.data()};
      return 1;
    }
    return 0;  // program RAM is refused by this operation
  };
  cpu_.a[0] = 0x80000;
  cpu_.a[3] = 0x80100;
  // This table ends exactly at the end of the span: 0xBFF00 + 0x100 = 0xC0000.
  cpu_.a[4] = 0xBFF00;
  ASSERT_EQ(run_bios_table_service_on(&mem_, &cpu_), 1);
  EXPECT_EQ(word_ram[0xFF], 0xFF);                // identity
  EXPECT_EQ(word_ram[0x100 + 9], 0x1D);           // exponent
  EXPECT_EQ(word_ram[0x3FF00 + 0x1D], 9);         // logarithm
  SetUp();
  // The tables are back at their usual addresses, but a span operation that grants nothing makes
  // the table condition fail.
  mem_.writable_span = [](void*, uint32_t, uint32_t, TableSpan*) { return 0; };
  EXPECT_EQ(bios_table_service_check(&mem_, &cpu_), 5);
}

// One altered call. The conditions are tested in order, so a change may break later ones as well
// without affecting the expected number.
struct DeclineRow {
  const char* what;
  int condition;  // first failing condition; 0: accepted
  std::function<void(CpuContext&, std::vector<uint8_t>&, TableServiceMemory&)> change;
};

using Ctx = CpuContext;
using Ram = std::vector<uint8_t>;
using Mem = TableServiceMemory;

// Stores big-endian, as the 68000 reads it: the shifts go 24, 16, 8, 0. The caller must keep a + 3
// inside RAM.
void put_long(Ram& r, uint32_t a, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[a + uint32_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Many rows miss a limit by very little. An 8-byte polynomial at 0x7FFF9 has its last byte at
// 0x80000, one past RAM. The stack range runs from A7 - 8, the saved registers, to A7 + 3, the
// return address, so A7 = 0x517A still covers the last two bytes of the 156-byte routine at
// 0x50D8. write_protect counts 512-byte blocks from address 0: (kSp - 8) / 512 + 1 is 0x3F8 and
// protects everything below 0x7F000.
const DeclineRow kDeclines[] = {
    {"other address", 1, [](Ctx& c, Ram&, Mem&) { c.instruction_address = 0x50DA; }},
    {"pc not after the instruction", 1, [](Ctx& c, Ram&, Mem&) { c.pc = 0x50DA; }},
    {"user mode", 1, [](Ctx& c, Ram&, Mem&) { c.sr = 0x0700; }},
    {"trace on", 1, [](Ctx& c, Ram&, Mem&) { c.sr = 0xA700; }},
    {"fault pending", 1, [](Ctx& c, Ram&, Mem&) { c.fault = 3; }},
    {"stopped", 1, [](Ctx& c, Ram&, Mem&) { c.stopped = 1; }},
    {"no program RAM", 1, [](Ctx&, Ram&, Mem& m) { m.prg_ram = nullptr; }},
    {"unknown field", 2, [](Ctx& c, Ram&, Mem&) { c.d[2] = 0x00080101; }},
    {"field before stack", 2, [](Ctx& c, Ram&, Mem&) { c.d[2] = 0x00070080; c.a[7] = kSp + 1; }},
    {"polynomial past RAM", 3, [](Ctx& c, Ram&, Mem&) { c.a[1] = 0x7FFF9; }},
    {"6-bit polynomial past RAM", 3, [](Ctx& c, Ram&, Mem&) { c.d[2] = 0x00060040; c.a[1] = 0x7FFFB; }},
    {"odd stack", 4, [](Ctx& c, Ram&, Mem&) { c.a[7] = kSp + 1; }},
    {"stack at the top", 4, [](Ctx& c, Ram&, Mem&) { c.a[7] = 0x7FFFE; }},
    {"stack wraps", 4, [](Ctx& c, Ram&, Mem&) { c.a[7] = 4; }},
    {"stack write-protected", 4, [](Ctx&, Ram&, Mem& m) { m.write_protect = (kSp - 8) / 512 + 1; }},
    {"stack in the routine", 4, [](Ctx& c, Ram&, Mem&) { c.a[7] = 0x50D6; }},
    {"stack at the routine's last byte", 4, [](Ctx& c, Ram&, Mem&) { c.a[7] = 0x517A; }},
    {"stack just past the routine", 0,
     [](Ctx& c, Ram& r, Mem&) {
       // The saved registers now start at 0x5174, the first address after the routine.
       c.a[7] = 0x517C;
       put_long(r, 0x517C, kReturn);
     }},
    {"table at 0x5FFF", 5, [](Ctx& c, Ram&, Mem&) { c.a[0] = 0x5FFF; }},
    {"table at 0x6000", 0, [](Ctx& c, Ram&, Mem&) { c.a[0] = 0x6000; }},
    {"table past RAM", 5, [](Ctx& c, Ram&, Mem&) { c.a[3] = 0x7FF80; }},
    {"table write-protected", 5, [](Ctx&, Ram&, Mem& m) { m.write_protect = kA0 / 512 + 1; }},
    {"table over the stack", 5, [](Ctx& c, Ram&, Mem&) { c.a[4] = kSp - 8 - 0xFF; }},
    {"table over the polynomial", 5, [](Ctx& c, Ram&, Mem&) { c.a[0] = kA1 - 0xFF; }},
    {"exponent over identity", 5, [](Ctx& c, Ram&, Mem&) { c.a[3] = kA0 + 0x80; }},
    {"logarithm over identity", 5, [](Ctx& c, Ram&, Mem&) { c.a[4] = kA0 + 0xFF; }},
    {"logarithm over exponent", 5, [](Ctx& c, Ram&, Mem&) { c.a[4] = kA3 + 1; }},
    {"polynomial in the stack", 5,
     [](Ctx& c, Ram& r, Mem&) {
       c.a[1] = kSp - 6;
       // Only six bytes fit below kSp; the last two of the eight would replace the upper half of
       // the return address. The polynomial is thus incomplete, but the overlap is reported as 5
       // before condition 8 is reached.
       memcpy(&r[kSp - 6], &r[kA1], 6);
     }},
    {"odd return address", 6, [](Ctx&, Ram& r, Mem&) { put_long(r, kSp, kReturn | 1); }},
    {"return address above 24 bits", 6, [](Ctx&, Ram& r, Mem&) { put_long(r, kSp, 0x01001234); }},
    {"routine changed", 7, [](Ctx&, Ram& r, Mem&) { r[TABLE_ROUTINE_PC + 155] ^= 1; }},
    {"other polynomial", 8, [](Ctx&, Ram& r, Mem&) { r[kA1 + 0] = 1; }},
    {"polynomial bit missing", 8, [](Ctx&, Ram& r, Mem&) { r[kA1 + 7] = 0; }},
};

TEST_F(TableRoutine, DeclinesOnTheFirstFailedConditionWithoutAnyChange) {
  for (const DeclineRow& row : kDeclines) {
    SCOPED_TRACE(row.what);
    SetUp();
    row.change(cpu_, ram_, mem_);
    EXPECT_EQ(bios_table_service_check(&mem_, &cpu_), row.condition);
    CpuContext before;
    // The contexts are compared as raw bytes, so memcpy is used to take padding along, which an
    // assignment need not do.
    memcpy(&before, &cpu_, sizeof before);
    const std::vector<uint8_t> ram_before = ram_;
    const int done = run_bios_table_service_on(&mem_, &cpu_);
    EXPECT_EQ(done, row.condition == 0 ? 1 : 0);
    if (!done) {
      EXPECT_EQ(memcmp(&before, &cpu_, sizeof before), 0);
      EXPECT_TRUE(ram_before == ram_);
    }
  }
  EXPECT_EQ(bios_table_service_check(&mem_, nullptr), 1);
  EXPECT_EQ(run_bios_table_service_on(nullptr, &cpu_), 0);
}

// Removing the digests that SetUp installed stops an otherwise accepted call at condition 7, after
// the first six have passed.
TEST_F(TableRoutine, UnknownBuildDigestsNeverRunNatively) {
  bios_table_service_set_digests(nullptr, nullptr);  // no digests known
  // Without the build's digests the call is declined at the routine check.
  EXPECT_EQ(bios_table_service_check(&mem_, &cpu_), 7);
  EXPECT_EQ(run_bios_table_service_on(&mem_, &cpu_), 0);
}

// ---- installation and the handler ------------------------------------------

int g_firmware_calls;
// Shows which cycle count the firmware handler sees: it must be the 24 of its own record, not the
// 40 of the service record.
uint32_t g_firmware_cycles_seen;
void firmware_movem(CpuContext* cpu) {
  ++g_firmware_calls;
  g_firmware_cycles_seen = cpu->instruction_cycles;
}
void other_handler(CpuContext*) {}

// Puts the record for 0x50D8 second in the second image, so preparation must search beyond the
// first entry of either list.
class TableInstall : public TableRoutine {
 protected:
  void SetUp() override {
    TableRoutine::SetUp();
    firmware_.resize(SUB_FIRMWARE_BYTES);
    for (size_t i = 0; i < firmware_.size(); ++i) firmware_[i] = uint8_t(i * 31 + (i >> 9));
    uint8_t fw[32], routine[32];
    sha256_builtin(firmware_.data(), firmware_.size(), fw);
    sha256_builtin(&ram_[TABLE_ROUTINE_PC], TABLE_ROUTINE_BYTES, routine);
    // Must follow the base SetUp, which installs its own pair of digests and would replace these.
    bios_table_service_set_digests(fw, routine);
    records_[0] = CatalogRecord{0x50D4, {0x4E71}, 1, 4, other_handler};
    records_[1] = CatalogRecord{0x50D8, {0x48E7, 0x0300}, 2, 24, firmware_movem};
    resident_ = ImageDescriptor{"sarvo_sub_bios_resident", 0, 0x5800, 0, records_, 2};
    // Shares records_ but counts only the first one, so this image has no record for 0x50D8.
    other_ = ImageDescriptor{"other", 0x6000, 0x100, 0, records_, 1};
    list_[0] = &other_;
    list_[1] = &resident_;
    g_firmware_calls = 0;
  }
  void TearDown() override {
    // Drops the service's pointer to cpu_, which ends with the fixture.
    bios_table_service_attach(nullptr, nullptr, nullptr);
    TableRoutine::TearDown();
  }

  std::vector<uint8_t> firmware_;
  CatalogRecord records_[2];
  ImageDescriptor resident_{}, other_{};
  const ImageDescriptor* list_[2];
};

TEST_F(TableInstall, PrepareBuildsTheServiceImageInFront) {
  const ImageDescriptor* const* list = nullptr;
  ASSERT_EQ(bios_table_service_prepare(firmware_.data(), firmware_.size(), list_, 2, &list), 3u);
  ASSERT_NE(list, nullptr);
  const ImageDescriptor* svc = list[0];
  EXPECT_STREQ(svc->name, "Sega CD firmware protection tables");
  EXPECT_EQ(svc->base, 0x50D8u);
  EXPECT_EQ(svc->size, 156u);
  EXPECT_EQ(svc->crc32, 0u);
  ASSERT_EQ(svc->record_count, 1u);
  const CatalogRecord& rec = svc->records[0];
  EXPECT_EQ(rec.pc, 0x50D8u);
  EXPECT_EQ(rec.length, 2);
  EXPECT_EQ(rec.words[0], 0x48E7);
  EXPECT_EQ(rec.words[1], 0x0300);
  EXPECT_EQ(rec.cycles, 40);
  EXPECT_EQ(rec.handler, bios_table_service_handler);
  EXPECT_EQ(image_descriptor_valid(svc), 1);
  EXPECT_EQ(list[1], &other_);
  EXPECT_EQ(list[2], &resident_);
  EXPECT_EQ(bios_table_service_listed(list, 3), 1);
  EXPECT_EQ(bios_table_service_listed(list_, 2), 0);
  // Installing again while the service image is listed is refused.
  const ImageDescriptor* const* again = nullptr;
  EXPECT_EQ(bios_table_service_prepare(firmware_.data(), firmware_.size(), list, 3, &again), 0u);
}

TEST_F(TableInstall, PrepareRefusesAndChangesNothing) {
  std::vector<uint8_t> changed = firmware_;
  changed[70000] ^= 0x01;
  // The finished list may hold 512 images including the service's own, so 512 given images are
  // refused while 511 give 512.
  std::vector<const ImageDescriptor*> many(512, &resident_);
  const ImageDescriptor* only_other[1] = {&other_};
  struct Row {
    const char* what;
    const uint8_t* fw;
    size_t size;
    const ImageDescriptor* const* list;
    uint64_t count;
  };
  const Row rows[] = {
      {"one firmware byte changed", changed.data(), changed.size(), list_, 2},
      {"short firmware", firmware_.data(), firmware_.size() - 1, list_, 2},
      {"no firmware", nullptr, SUB_FIRMWARE_BYTES, list_, 2},
      {"no images", firmware_.data(), firmware_.size(), list_, 0},
      {"512 images", firmware_.data(), firmware_.size(), many.data(), 512},
      {"no record for 0x50D8", firmware_.data(), firmware_.size(), only_other, 1},
  };
  for (const Row& r : rows) {
    const ImageDescriptor* const* out = nullptr;
    EXPECT_EQ(bios_table_service_prepare(r.fw, r.size, r.list, r.count, &out), 0u) << r.what;
    EXPECT_EQ(out, nullptr) << r.what;
  }
  std::vector<const ImageDescriptor*> most(511, &resident_);
  const ImageDescriptor* const* out = nullptr;
  EXPECT_EQ(bios_table_service_prepare(firmware_.data(), firmware_.size(), most.data(), 511, &out), 512u);
}

TEST_F(TableInstall, HandlerCompletesOrHandsBackToTheFirmware) {
  const ImageDescriptor* const* list = nullptr;
  // Preparation comes first because its list is the only way the service learns of firmware_movem,
  // which it calls for a declined run.
  ASSERT_EQ(bios_table_service_prepare(firmware_.data(), firmware_.size(), list_, 2, &list), 3u);
  static TableServiceMemory* mem;
  mem = &mem_;
  bios_table_service_attach(&cpu_, [](void*, CpuContext* c) { return run_bios_table_service_on(mem, c); }, nullptr);

  const CpuContext start = cpu_;
  bios_table_service_handler(&cpu_);
  EXPECT_EQ(cpu_.pc, kReturn);
  EXPECT_EQ(g_firmware_calls, 0);

  cpu_ = start;
  cpu_.d[2] = 0;  // declined: the firmware's own handler runs with its cycles
  cpu_.instruction_cycles = 40;
  bios_table_service_handler(&cpu_);
  EXPECT_EQ(g_firmware_calls, 1);
  EXPECT_EQ(g_firmware_cycles_seen, 24u);

  // The copy holds an acceptable call, yet it goes to the firmware because the handler compares
  // against the attached context. It also counts as declined, which makes two.
  CpuContext main_cpu = start;  // not the attached sub CPU
  bios_table_service_handler(&main_cpu);
  EXPECT_EQ(g_firmware_calls, 2);

  uint64_t completed = 0, declined = 0;
  bios_table_service_counts(&completed, &declined);
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(declined, 2u);
  bios_table_service_counts(nullptr, nullptr);
}

}  // namespace
