// The ISO 9660 lookup as the boot program does it, on root directories made
// by hand (match rules, table capacity, the scan of a full table's directory)
// and on one made by xorriso.
#include "images/media/iso9660.h"

#include <gtest/gtest.h>

#include <cstring>

#include "images/media/tests/media_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using media_test::track_reader;

void put_both32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = uint8_t(v >> (8 * i));
    p[7 - i] = uint8_t(v >> (8 * i));
  }
}

// A data track whose root directory (from sector 20) holds the identifiers
// in order, each with first sector 100 + i and size 10 + i.
Bytes track_with(const std::vector<std::string>& ids) {
  std::vector<Bytes> sectors(1, Bytes(2048, 0));
  size_t at = 0;
  uint32_t i = 0;
  for (const std::string& id : ids) {
    const size_t len = (33 + id.size() + 1) & ~size_t(1);
    if (at + len > 2048) {
      sectors.emplace_back(2048, 0);
      at = 0;
    }
    uint8_t* r = &sectors.back()[at];
    r[0] = uint8_t(len);
    put_both32(r + 2, 100 + i);
    put_both32(r + 10, 10 + i);
    r[32] = uint8_t(id.size());
    std::memcpy(r + 33, id.data(), id.size());
    at += len;
    ++i;
  }
  Bytes track((20 + sectors.size()) * 2048, 0);
  put_both32(&track[16 * 2048 + 0x9E], 20);
  put_both32(&track[16 * 2048 + 0xA6], uint32_t(sectors.size() * 2048));
  for (size_t s = 0; s < sectors.size(); ++s) std::memcpy(&track[(20 + s) * 2048], sectors[s].data(), 2048);
  return track;
}

TEST(Iso9660, NamesMatchAsTheBootProgramMatchesThem) {
  const Bytes track = track_with(
      {std::string(1, '\0'), std::string(1, '\1'), "ASTART.BIN;1", "M62C.COM;1", "NOEXT.;1", "TWELVECHARS.X;1", "B;1"});
  media::IsoDirectory dir;
  std::string error;
  ASSERT_TRUE(media::iso_read_directory(track_reader(track), media::kIsoTableEntries, &dir, &error)) << error;
  EXPECT_FALSE(dir.full);
  struct Case {
    const char* name;
    int found;
    uint32_t sector;
  };
  const Case cases[] = {
      {"ASTART.BIN", 1, 102},   {"ASTART", 0, 0}, {"M62C.COM", 1, 103}, {"NOEXT", 1, 104}, {"NOEXT.", 1, 104},
      {"TWELVECHARS.", 1, 105}, {"B", 1, 106},    {"ASTART.BIX", 0, 0}, {"", 1, 100},  // the directory's own first
                                                                                       // record
  };
  for (const Case& c : cases) {
    media::IsoEntry e;
    EXPECT_EQ(media::iso_find(dir, c.name, &e), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(e.sector, c.sector) << c.name;
    }
  }
}

TEST(Iso9660, AFullTableFallsBackToScanningTheDirectory) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back("FILE" + std::to_string(100 + i) + ".BIN;1");
  const Bytes track = track_with(ids);
  media::IsoDirectory dir;
  std::string error;
  ASSERT_TRUE(media::iso_read_directory(track_reader(track), 10, &dir, &error)) << error;
  ASSERT_TRUE(dir.full);
  ASSERT_EQ(dir.sectors.size(), 3u) << "44 records a sector";
  media::IsoEntry e;
  ASSERT_EQ(media::iso_find(dir, "FILE102.BIN", &e), 1) << "in the table";
  EXPECT_EQ(e.sector, 102u);
  // Beyond the table and in a later directory sector: found by the scan.
  ASSERT_EQ(media::iso_find(dir, "FILE160.BIN", &e), 1);
  EXPECT_EQ(e.sector, 160u);
  EXPECT_EQ(e.size, 70u);
  EXPECT_EQ(media::iso_find(dir, "FILE999.BIN", &e), 0);
  // Beyond the table but in the directory's first sector: the scan starts at
  // the second sector, so the boot program does not find it.
  EXPECT_EQ(media::iso_find(dir, "FILE115.BIN", &e), 0);
}

TEST(Iso9660, ReadsFilesOfAnImageMadeByXorriso) {
  if (media_test::xorriso_path().empty()) GTEST_SKIP() << "no xorriso";
  TestTempDir work("media");
  Bytes big(5000), small(7);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
  for (size_t i = 0; i < small.size(); ++i) small[i] = uint8_t(0xA0 + i);
  Bytes iso;
  std::string error;
  ASSERT_TRUE(media_test::make_iso(work.path(), {{"BIG.BIN", big}, {"S", small}}, Bytes(), &iso, &error)) << error;
  media::SectorReader read = track_reader(iso);
  media::IsoDirectory dir;
  ASSERT_TRUE(media::iso_read_directory(read, media::kIsoTableEntries, &dir, &error)) << error;
  for (const auto& [name, bytes] : {std::pair<std::string, Bytes>{"BIG.BIN", big}, {"S", small}}) {
    media::IsoEntry e;
    ASSERT_EQ(media::iso_find(dir, name, &e), 1) << name;
    Bytes got;
    ASSERT_TRUE(media::iso_read_file(read, e, &got, &error)) << error;
    EXPECT_EQ(got, bytes) << name;
  }
}

}  // namespace
