/*
 * Writes disc images to temporary files, opens them, and checks what the reader accepts, refuses,
 * returns and counts. A table of broken rules covers the refusals; the tests after it cover valid
 * images, their digests and the private snapshot. The last group reads sectors through one
 * fixture, with a test worker whose jobs can be held back, so that each step of read-ahead happens
 * at a known read. Those tests look directly into the image's fields and counters, so they depend
 * on the reader's policy and not just on the bytes it returns.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "segacd/disc_image.h"
#include "segacd/sha256.h"
#include "segacd/tests/disc_image_writer.h"
#include "segacd/tests/disc_test_worker.h"
#include "segacd/tests/sha256_engine_guard.h"

namespace {

// Data track of 1,000 sectors (resident), then an audio track of 3,000.
constexpr int32_t kDataEnd = 850;
constexpr int32_t kLeadout = 3850;

// Each pair is a track's type and its length in sectors. LBAs begin at -150, so 1,000 sectors end
// at 850 and 4,000 at 3850.
SgcdimgSpec standard_disc() { return sgcdimg_disc({{1, 1000}, {0, 3000}}); }

struct OpenResult {
  DiscImage* image;
  std::string message;
};

// The buffer is filled with 'x' first, so an empty message proves that the open itself wrote the
// terminator.
OpenResult open_image(const char* path, const uint8_t* expected = nullptr) {
  char msg[512];
  memset(msg, 'x', sizeof msg);
  DiscImage* img = disc_image_open(path, expected, msg, sizeof msg);
  return {img, msg};
}

// The expected sector is computed from its LBA alone, so data from a wrong place in the file is
// caught as well as damaged data.
bool sector_matches(int32_t lba, const uint8_t* data) {
  uint8_t want[2352];
  sgcdimg_test_sector(lba, want);
  return memcmp(want, data, sizeof want) == 0;
}

DiscImageStats stats_of(const DiscImage* img) {
  DiscImageStats s;
  EXPECT_EQ(disc_image_stats(img, &s), 1);
  return s;
}

// Sets or, for a null value, removes an environment variable and restores the earlier state at
// scope end, including whether it existed at all.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // Copied, because the pointer from getenv may not survive the setenv below.
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive this object; a string literal does.
  const char* name_;
  bool had_;
  std::string old_;
};

// ---- refusals ------------------------------------------------------------

struct RefusalRow {
  const char* what;
  std::function<void(SgcdimgSpec&)> change;
  std::string message;
  // Without this flag the image is opened with no expected digest. wrong_expected_digest has an
  // effect only together with it, since the altered digest is otherwise not passed.
  bool give_expected_digest = false;
  bool wrong_expected_digest = false;
};

void no_change(SgcdimgSpec&) {}

// Each message starts with its reason and says what in the file breaks it.
// The images have a data track of 200 sectors and an audio track of 100:
// leadout 150, header and table 160 bytes, payload 705,600. "{recorded}"
// and "{found}" stand for the payload digest the header records and the one
// its bytes give.
const std::string kHeader = "unsupported or invalid image header: ";
const std::string kBounds = "invalid image bounds or file length: ";
const std::string kTable = "invalid track table: ";

// A row starts from a valid disc and its message is compared whole, so a reordering of the checks
// can change which message a row gets.
const RefusalRow kRefusals[] = {
    {"magic", [](SgcdimgSpec& s) { s.magic[7] = '1'; }, kHeader + "it does not begin with \"SGCDIMG\" and a NUL byte"},
    {"version", [](SgcdimgSpec& s) { s.version = 2; }, kHeader + "version 2, not 1"},
    {"sector size", [](SgcdimgSpec& s) { s.sector_size = 2048; }, kHeader + "sector size 2048, not 2352"},
    {"track count 0", [](SgcdimgSpec& s) { s.track_count = 0; }, kHeader + "track count 0, not 1 to 99"},
    {"track count 100", [](SgcdimgSpec& s) { s.track_count = 100; }, kHeader + "track count 100, not 1 to 99"},
    {"first lba", [](SgcdimgSpec& s) { s.first_lba = -149; }, kHeader + "first LBA -149, not -150"},
    {"leadout 0", [](SgcdimgSpec& s) { s.leadout = 0; }, kBounds + "leadout 0, not 1 to 449849"},
    {"leadout 449850", [](SgcdimgSpec& s) {
       s.leadout = 449850;
       // Keeps the file at its real 300 sectors instead of one for each LBA that the raised
       // leadout claims.
       s.payload_sectors = 300;
     }, kBounds + "leadout 449850, not 1 to 449849"},
    {"table end", [](SgcdimgSpec& s) { s.table_end = 5 * 32 + 32; }, kBounds + "table end 192, not 160 for 2 tracks"},
    {"payload offset", [](SgcdimgSpec& s) { s.payload_offset = 5 * 32 + 2352; },
     kBounds + "payload offset 2512, not 160 for 2 tracks"},
    {"payload length", [](SgcdimgSpec& s) { s.payload_length = (int64_t(s.leadout) + 149) * 2352; },
     kBounds + "payload length 703248, not 705600 for leadout 150"},
    {"header reserved, first byte", [](SgcdimgSpec& s) { s.reserved[0] = 0x80; },
     kBounds + "the reserved header bytes 80-95 are not zero (byte 80 is 0x80)"},
    {"header reserved, last byte", [](SgcdimgSpec& s) { s.reserved[15] = 1; },
     kBounds + "the reserved header bytes 80-95 are not zero (byte 95 is 0x01)"},
    {"byte after payload", [](SgcdimgSpec& s) { s.trailing = {0}; },
     kBounds + "the file has 705761 bytes, its header says 705760: the payload is followed by 1 byte"},
    {"payload short", [](SgcdimgSpec& s) { s.payload_sectors = int64_t(s.leadout) + 149; },
     kBounds + "the file has 703408 bytes, its header says 705760: it lacks the last 2352 bytes"},
    {"track number", [](SgcdimgSpec& s) { s.tracks[1].number = 3; }, kTable + "entry 2 has the number 3"},
    {"track type", [](SgcdimgSpec& s) { s.tracks[1].type = 2; },
     kTable + "track 2 has the type 2, not 0 (audio) or 1 (data)"},
    {"track reserved", [](SgcdimgSpec& s) { s.tracks[0].reserved[11] = 1; },
     kTable + "the reserved bytes of track 1 are not zero"},
    {"start below -150", [](SgcdimgSpec& s) { s.tracks[0].start = -151; }, kTable + "track 1 starts at LBA -151, before -150"},
    {"index 1 negative", [](SgcdimgSpec& s) { s.tracks[0].index1 = -1; }, kTable + "index 1 of track 1 is at LBA -1, before 0"},
    {"index 1 at end", [](SgcdimgSpec& s) { s.tracks[1].index1 = s.tracks[1].end; },
     kTable + "index 1 of track 2 is at LBA 150, not before its end 150"},
    {"end past leadout", [](SgcdimgSpec& s) { s.tracks[1].end = int32_t(s.leadout) + 1; },
     kTable + "track 2 ends at LBA 151, after the leadout 150"},
    {"first start", [](SgcdimgSpec& s) { s.tracks[0].start = -149; }, kTable + "track 1 starts at LBA -149, not -150"},
    {"first index 1", [](SgcdimgSpec& s) { s.tracks[0].index1 = 1; }, kTable + "index 1 of track 1 is at LBA 1, not 0"},
    {"gap between tracks", [](SgcdimgSpec& s) { s.tracks[1].start += 1; },
     kTable + "track 2 starts at LBA 51, not where track 1 ends (50)"},
    {"index 1 before start",
     [](SgcdimgSpec& s) {
       // 49 is not negative, so it gets past the check for LBAs below 0 and reaches the one
       // against the track's start at 50.
       s.tracks[1].index1 = s.tracks[1].start - 1;
     },
     kTable + "index 1 of track 2 is at LBA 49, before its start 50"},
    {"short of leadout", [](SgcdimgSpec& s) { s.leadout += 10; },
     "track table does not reach leadout: the last track ends at LBA 150, the leadout is 160"},
    {"payload digest", [](SgcdimgSpec& s) { s.corrupt_digest = true; },
     "payload SHA-256 mismatch: the header records {recorded}, the payload's 705600 bytes give {found}"},
    {"payload digest before complete digest", [](SgcdimgSpec& s) { s.corrupt_digest = true; },
     "payload SHA-256 mismatch: the header records {recorded}, the payload's 705600 bytes give {found}", true, true},
    {"complete digest", no_change, "complete image SHA-256 mismatch", true, true},
};

// The row's message with the two payload digests of the file at path.
std::string refusal_text(const RefusalRow& row, const std::string& path) {
  std::string text = row.message;
  uint8_t head[96] = {};
  FILE* f = fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f) {
    EXPECT_EQ(fread(head, 1, sizeof head, f), sizeof head);
    fclose(f);
  }
  auto hex = [](const uint8_t* d) {
    std::string s;
    char b[3];
    for (int i = 0; i < 32; ++i) {
      snprintf(b, sizeof b, "%02x", d[i]);
      s += b;
    }
    return s;
  };
  uint8_t real[32];
  memcpy(real, head + 48, 32);
  // Flipping the same bit again turns the recorded digest back into the true one. The result
  // matters only for rows whose message has the marks.
  real[7] ^= 0x40;  // the writer's corruption of the digest
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{recorded}", hex(head + 48)},
                                    {"{found}", hex(real)}})
    if (size_t at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

TEST(DiscImageOpen, RefusesEveryBrokenRuleWithItsMessage) {
  TempPath tmp;
  for (const RefusalRow& row : kRefusals) {
    SCOPED_TRACE(row.what);
    SgcdimgSpec spec = sgcdimg_disc({{1, 200}, {0, 100}});
    row.change(spec);
    Digest whole = write_sgcdimg(tmp.path(), spec);
    // The digest covers the file as written, with its fault, so a row fails on the complete digest
    // only when a bit of it is flipped here.
    if (row.wrong_expected_digest) whole[0] ^= 1;
    const uint8_t* expected = row.give_expected_digest ? whole.data() : nullptr;
    OpenResult r = open_image(tmp.path().c_str(), expected);
    EXPECT_EQ(r.image, nullptr);
    EXPECT_EQ(r.message, refusal_text(row, tmp.path()));
    disc_image_close(r.image);

    // Without a message buffer nothing is written.
    char untouched[4] = {'a', 'b', 'c', 0};
    EXPECT_EQ(disc_image_open(tmp.path().c_str(), expected, untouched, 0), nullptr);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(disc_image_open(tmp.path().c_str(), expected, nullptr, 99), nullptr);
  }
}

TEST(DiscImageOpen, RefusesPathsAndFilesThatAreNotImages) {
  TempPath tmp;
  auto write_bytes = [&](size_t n) {
    std::vector<uint8_t> bytes(n, 0x20);
    FILE* f = fopen(tmp.path().c_str(), "wb");
    fwrite(bytes.data(), 1, n, f);
    fclose(f);
  };
  const uint8_t expected[32] = {};
  EXPECT_EQ(open_image(nullptr).message, "missing image path");
  EXPECT_EQ(open_image("").message, "missing image path");
  EXPECT_EQ(open_image((tmp.dir() + "/absent").c_str()).message, "cannot open image");
  {
    // Only a regular file is an image: a pipe is refused at once, without
    // waiting for a writer, and so is a folder.
    const std::string fifo = tmp.dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(open_image(fifo.c_str()).message, "cannot open image");
    unlink(fifo.c_str());
    EXPECT_EQ(open_image(tmp.dir().c_str()).message, "cannot open image");
  }
  write_bytes(95);
  EXPECT_EQ(open_image(tmp.path().c_str()).message,
            "truncated image header: the file has 95 bytes, the header alone is 96");
  // The same 95 bytes give another message once a digest is expected: the snapshot is made before
  // the header is looked at.
  EXPECT_EQ(open_image(tmp.path().c_str(), expected).message, "cannot own immutable image snapshot");
  // 96 bytes are just enough to pass the length check, so the refusal moves on to the first bytes,
  // here all 0x20.
  write_bytes(96);
  EXPECT_EQ(open_image(tmp.path().c_str()).message,
            "unsupported or invalid image header: it does not begin with \"SGCDIMG\" and a NUL byte");
  // A message cut to the buffer.
  char small[8];
  EXPECT_EQ(disc_image_open(tmp.path().c_str(), nullptr, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "unsuppo");
}

TEST(DiscImageOpen, LargestGeometryIsAcceptedAndOneByteMoreIsNot) {
#ifndef SARVO_LARGE_TESTS
  // GTEST_SKIP returns from the test, but the code below is still compiled in that build.
  GTEST_SKIP() << "reads a 1 GB image; built with SARVO_LARGE_TESTS off";
#endif
  TempPath tmp;
  // 8,999 + 98 * 4,500 = 449,999 sectors. Less the 150 before LBA 0, that gives a leadout of
  // 449,849, in the full 99 tracks.
  std::vector<std::pair<uint32_t, int32_t>> tracks{{1, 8999}};
  for (int i = 0; i < 98; ++i) tracks.push_back({0, 4500});
  SgcdimgSpec spec = sgcdimg_disc(tracks);
  ASSERT_EQ(spec.leadout, SGCDIMG_MAX_LEADOUT);
  spec.zero_payload = true;
  spec.whole_digest = false;
  write_sgcdimg(tmp.path(), spec);
  {
    OpenResult r = open_image(tmp.path().c_str());
    ASSERT_NE(r.image, nullptr) << r.message;
    EXPECT_EQ(disc_image_toc(r.image)->track_count, 99u);
    EXPECT_EQ(disc_image_toc(r.image)->leadout, int32_t(SGCDIMG_MAX_LEADOUT));
    uint8_t sector[2352];
    EXPECT_EQ(disc_image_read_sector(r.image, int32_t(SGCDIMG_MAX_LEADOUT) - 1, sector), 1);
    disc_image_close(r.image);
  }
  // Truncating to a greater length extends the file with a zero byte.
  ASSERT_EQ(truncate(tmp.path().c_str(), off_t(SGCDIMG_MAX_FILE_BYTES + 1)), 0);
  EXPECT_EQ(open_image(tmp.path().c_str()).message,
            "invalid image bounds or file length: the file has 1058400913 bytes, its header says 1058400912: the "
            "payload is followed by 1 byte");
  // With an expected digest the size is refused before the header is read.
  const uint8_t expected[32] = {};
  EXPECT_EQ(open_image(tmp.path().c_str(), expected).message, "cannot own immutable image snapshot");
}

// ---- a valid image -------------------------------------------------------

TEST(DiscImageOpen, BuildsTheTableOfContentsAndReportsTheDigest) {
  TempPath tmp;
  SgcdimgSpec spec = sgcdimg_disc({{1, 1000}, {0, 3000}, {0, 500}});
  write_sgcdimg(tmp.path(), spec);
  OpenResult r = open_image(tmp.path().c_str());
  ASSERT_NE(r.image, nullptr) << r.message;
  EXPECT_EQ(r.message, "");
  const DiscToc* toc = disc_image_toc(r.image);
  ASSERT_EQ(toc->track_count, 3u);
  EXPECT_EQ(toc->leadout, 4350);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(toc->entries[i].start, spec.tracks[i].start);
    EXPECT_EQ(toc->entries[i].index1, spec.tracks[i].index1);
    EXPECT_EQ(toc->entries[i].end, spec.tracks[i].end);
    EXPECT_EQ(toc->entries[i].type, spec.tracks[i].type);
  }
  // Byte for byte: the drive keeps the record in the machine, whose digests
  // hash it whole, so its spare bytes are zero, not whatever lay about.
  DiscToc expected;
  // memset is used since an initializer need not clear padding, and the comparison below takes in
  // padding.
  std::memset(&expected, 0, sizeof expected);
  expected.track_count = 3;
  expected.leadout = 4350;
  for (uint32_t i = 0; i < 3; ++i) {
    expected.entries[i].start = spec.tracks[i].start;
    expected.entries[i].index1 = spec.tracks[i].index1;
    expected.entries[i].end = spec.tracks[i].end;
    expected.entries[i].type = uint8_t(spec.tracks[i].type);
  }
  EXPECT_EQ(std::memcmp(toc, &expected, sizeof expected), 0);
  // The header's digest, which verification proved.
  FILE* f = fopen(tmp.path().c_str(), "rb");
  uint8_t header[96];
  ASSERT_EQ(fread(header, 1, 96, f), 96u);
  fclose(f);
  EXPECT_EQ(memcmp(disc_image_payload_digest(r.image), header + 48, 32), 0);
  // The digest of the layout: the header and the three track entries.
  std::vector<uint8_t> layout(96 + 3 * 32);
  f = fopen(tmp.path().c_str(), "rb");
  ASSERT_EQ(fread(layout.data(), 1, layout.size(), f), layout.size());
  fclose(f);
  uint8_t table_digest[32];
  sha256_builtin(layout.data(), layout.size(), table_digest);
  EXPECT_EQ(memcmp(disc_image_table_digest(r.image), table_digest, 32), 0);
  DiscImageStats s = stats_of(r.image);
  // A lower bound, because a mapping covers whole pages and may take in more than the 2,352,000
  // bytes of the data track.
  EXPECT_GE(s.mappedBytes, 1000u * 2352);
  EXPECT_EQ(s.privateResidentBytes, 0u);
  EXPECT_EQ(s.wholeIdentityChecked, 0);
  EXPECT_EQ(s.privateSnapshotBytes, 0u);
  disc_image_close(r.image);

  // A null image is accepted by each accessor used here and by close.
  EXPECT_EQ(disc_image_toc(nullptr), nullptr);
  EXPECT_EQ(disc_image_payload_digest(nullptr), nullptr);
  EXPECT_EQ(disc_image_table_digest(nullptr), nullptr);
  EXPECT_EQ(disc_image_stats(nullptr, &s), 0);
  disc_image_close(nullptr);
}

TEST(DiscImageOpen, ExpectedDigestServesFromAPrivateSnapshot) {
  TempPath tmp;
  const Digest whole = write_sgcdimg(tmp.path(), standard_disc());
  OpenResult r = open_image(tmp.path().c_str(), whole.data());
  ASSERT_NE(r.image, nullptr) << r.message;
  EXPECT_EQ(memcmp(r.image->identity_digest, whole.data(), 32), 0);
  DiscImageStats s = stats_of(r.image);
  EXPECT_EQ(s.wholeIdentityChecked, 1);
  // Passing the digest of the complete file makes the open keep its own copy of header, table and
  // payload: 160 + 4,000 * 2,352 = 9,408,160 bytes.
  EXPECT_EQ(s.privateSnapshotBytes, uint64_t(5 * 32) + uint64_t(kLeadout + 150) * 2352);
  // The file may change on disk now: reads come from the proven snapshot.
  ASSERT_EQ(truncate(tmp.path().c_str(), 0), 0);
  uint8_t sector[2352];
  // The picks are both ends of the disc, LBA 0 and the first audio sector, so both tracks have to
  // come from the copy.
  for (int32_t lba : {-150, 0, kDataEnd, kLeadout - 1}) {
    ASSERT_EQ(disc_image_read_sector(r.image, lba, sector), 1) << lba;
    EXPECT_TRUE(sector_matches(lba, sector)) << lba;
  }
  disc_image_close(r.image);
}

TEST(DiscImageOpen, DigestEngineOutageFallsBackToTheBuiltInSha256) {
  TempPath tmp;
  const Digest whole = write_sgcdimg(tmp.path(), standard_disc());
  EvpSha256Outage outage;
  ASSERT_TRUE(outage.active());
  // Both forms of open need a digest, one of the payload and one also of the complete file, so
  // each has to fall back.
  for (const uint8_t* expected : {static_cast<const uint8_t*>(nullptr), whole.data()}) {
    OpenResult r = open_image(tmp.path().c_str(), expected);
    ASSERT_NE(r.image, nullptr) << r.message;
    if (expected) {
      EXPECT_EQ(memcmp(r.image->identity_digest, whole.data(), 32), 0);
    }
    disc_image_close(r.image);
  }
  SgcdimgSpec bad = standard_disc();
  bad.corrupt_digest = true;
  write_sgcdimg(tmp.path(), bad);
  // rfind with position 0 tests for a prefix; the digests that follow are left out.
  EXPECT_EQ(open_image(tmp.path().c_str()).message.rfind("payload SHA-256 mismatch: the header records ", 0), 0u);
}

// "cannot read image payload" comes from verification failing to read the
// payload or finding a resident byte that differs from it. The length rule
// keeps a plain file from reaching it, so verification is driven directly.
TEST(DiscImageVerify, ReportsReadFailuresResidentMismatchesAndEngineFailures) {
  TempPath tmp;
  write_sgcdimg(tmp.path(), standard_disc());
  OpenResult r = open_image(tmp.path().c_str());
  ASSERT_NE(r.image, nullptr) << r.message;
  DiscImage* img = r.image;
  const uint64_t offset = img->payload_offset;
  const uint64_t length = uint64_t(kLeadout + 150) * 2352;
  uint8_t digest[32], whole[32];
  // The last argument picks the digest code: 1 uses the engine that can be switched off, 0 the
  // built-in one. The result is 1 for done, 0 for a failed read or a resident mismatch, and -1 for
  // an engine failure, so an outage can be told from bad data.
  ASSERT_EQ(disc_image_verify(img, offset, length, digest, nullptr, whole, 1), 1);
  EXPECT_EQ(memcmp(digest, img->payload_digest, 32), 0);
  ASSERT_EQ(disc_image_verify(img, offset, length, digest, nullptr, whole, 0), 1);
  EXPECT_EQ(memcmp(digest, img->payload_digest, 32), 0);
  {
    EvpSha256Outage outage;
    EXPECT_EQ(disc_image_verify(img, offset, length, digest, nullptr, whole, 1), -1);
    EXPECT_EQ(disc_image_verify(img, offset, length, digest, nullptr, whole, 0), 1);
  }
  // A resident byte that differs from the payload.
  std::vector<uint8_t> altered(img->resident, img->resident + img->resident_bytes);
  altered[4321] ^= 1;
  uint8_t* const mapped = img->resident;
  img->resident = altered.data();
  EXPECT_EQ(disc_image_verify(img, offset, length, digest, nullptr, whole, 1), 0);
  img->resident = mapped;
  // A payload cut short on disk.
  ASSERT_EQ(truncate(tmp.path().c_str(), off_t(offset + length - 1)), 0);
  // The missing byte belongs to the last audio sector, so the data track is intact and the failure
  // comes from reading the file.
  EXPECT_EQ(disc_image_verify(img, offset, length, digest, nullptr, whole, 1), 0);
  disc_image_close(img);
}

TEST(DiscImageOpen, ResidentTrackLimitIs256MiB) {
  struct Row {
    int32_t sectors;
    bool resident;
  };
  // 256 MiB is 268,435,456 bytes. 114,130 sectors take 268,433,760 and fit; one more makes
  // 268,436,112.
  for (Row row : {Row{114130, true}, Row{114131, false}}) {
    SCOPED_TRACE(row.sectors);
    TempPath tmp;
    SgcdimgSpec spec = sgcdimg_disc({{1, row.sectors}});
    spec.zero_payload = true;
    spec.whole_digest = false;
    write_sgcdimg(tmp.path(), spec);
    OpenResult r = open_image(tmp.path().c_str());
    ASSERT_NE(r.image, nullptr) << r.message;
    EXPECT_EQ(r.image->resident != nullptr, row.resident);
    uint8_t sector[2352];
    // LBA 5000 lies in the data track in both rows, so the counters below show which source served
    // it.
    ASSERT_EQ(disc_image_read_sector(r.image, 5000, sector), 1);
    DiscImageStats s = stats_of(r.image);
    EXPECT_EQ(s.residentReads, row.resident ? 1u : 0u);
    EXPECT_EQ(s.rawReads, row.resident ? 0u : 1u);
    EXPECT_EQ(s.mappedBytes != 0, row.resident);
    disc_image_close(r.image);
  }
}

// ---- reading sectors -----------------------------------------------------

class DiscRead : public ::testing::Test {
 protected:
  // The worker flags are static and shared by all tests, so they are set before each test and
  // again after it.
  void SetUp() override {
    TestPrefetchWorker::refuse_create = false;
    TestPrefetchWorker::initially_held = false;
    whole_ = write_sgcdimg(tmp_.path(), standard_disc());
  }
  // Tests that close the image themselves set img_ to null, so this does not close it twice.
  void TearDown() override {
    disc_image_close(img_);
    TestPrefetchWorker::refuse_create = false;
    TestPrefetchWorker::initially_held = false;
  }
  void open(bool snapshot = false) {
    OpenResult r = open_image(tmp_.path().c_str(), snapshot ? whole_.data() : nullptr);
    img_ = r.image;
    ASSERT_NE(img_, nullptr) << r.message;
  }
  void open_with_prefetch(bool held = false) {
    // The flag is set before the worker is created, so the first job cannot slip through.
    TestPrefetchWorker::initially_held = held;
    open();
    const PrefetchOps ops = TestPrefetchWorker::ops();
    disc_image_set_prefetch(img_, &ops);
  }
  void read_ok(int32_t lba) {
    ASSERT_EQ(disc_image_read_sector(img_, lba, buf_), 1) << lba;
    ASSERT_TRUE(sector_matches(lba, buf_)) << lba;
  }
  void read_range(int32_t first, int32_t last) {
    for (int32_t l = first; l <= last; ++l) read_ok(l);
  }
  TestPrefetchWorker* worker() { return TestPrefetchWorker::last_created; }

  TempPath tmp_;
  Digest whole_{};
  DiscImage* img_ = nullptr;
  uint8_t buf_[2352];
};

TEST_F(DiscRead, LbaBounds) {
  open();
  read_ok(-150);  // the first payload sector
  read_ok(kLeadout - 1);
  const DiscImageStats before = stats_of(img_);
  const int32_t last = img_->last_lba;
  // 0xEE marks the buffer, so a refused read that writes to its start is noticed.
  memset(buf_, 0xEE, sizeof buf_);
  EXPECT_EQ(disc_image_read_sector(img_, kLeadout, buf_), 0);
  EXPECT_EQ(disc_image_read_sector(img_, -151, buf_), 0);
  EXPECT_EQ(disc_image_read_sector(img_, 0, nullptr), 0);
  EXPECT_EQ(disc_image_read_sector(nullptr, 0, buf_), 0);
  EXPECT_EQ(buf_[0], 0xEE);
  EXPECT_EQ(img_->last_lba, last);
  const DiscImageStats after = stats_of(img_);
  // Refused calls leave no trace: neither the counters nor the last LBA, on which read-ahead
  // relies, may move.
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

// Whatever the source, every sector read is the sector of its LBA.
TEST_F(DiscRead, EverySourceDeliversTheRightBytes) {
  enum Mode { kPlain, kReadAhead, kSnapshot, kNoWorker };
  for (Mode mode : {kPlain, kReadAhead, kSnapshot, kNoWorker}) {
    SCOPED_TRACE(mode);
    // Without a worker the read-ahead path is set up as usual and has to fall back to plain reads.
    TestPrefetchWorker::refuse_create = mode == kNoWorker;
    if (mode == kSnapshot) open(true);
    else if (mode == kPlain) open();
    else open_with_prefetch();
    // A snapshot image is given a worker too, to show that it makes no use of one.
    if (mode == kSnapshot) {
      const PrefetchOps ops = TestPrefetchWorker::ops();
      disc_image_set_prefetch(img_, &ops);
    }
    read_range(-150, kLeadout - 1);
    // A fixed seed makes each pass read the same LBAs. Runs of up to 40 sectors can also cross
    // from the data track to the audio track, and they stop at the leadout.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
      const int32_t start = int32_t(rng() % (kLeadout + 150)) - 150;
      for (int32_t l = start; l < std::min(start + 40, kLeadout); ++l) read_ok(l);
    }
    const DiscImageStats s = stats_of(img_);
    EXPECT_EQ(s.prefetchJobs != 0, mode == kReadAhead);
    // 2,408,448 bytes are 1,024 sectors: room for a window of 512 and a job of 512.
    EXPECT_EQ(s.prefetchBytes, mode == kReadAhead ? 2408448u : 0u);
    EXPECT_EQ(s.prefetchFailures, 0u);
    EXPECT_GT(s.residentReads, 0u);
    disc_image_close(img_);
    img_ = nullptr;
  }
}

TEST_F(DiscRead, PlainReadsSeekOnlyWhenNotSequential) {
  open();
  read_range(1000, 1009);
  read_ok(2000);
  read_ok(1010);
  const DiscImageStats s = stats_of(img_);
  EXPECT_EQ(s.rawReads, 12u);
  // One seek for the first run, one for LBA 2000 and one for 1010, which follows 1009 on the disc
  // but not the last position in the file.
  EXPECT_EQ(s.hostSeeks, 3u);
}

TEST_F(DiscRead, ReadAheadStartsAfterTheSecondSequentialRead) {
  // The worker is held so that the job stays unfinished while the plain reads are counted.
  open_with_prefetch(/*held=*/true);
  read_ok(1000);
  EXPECT_EQ(stats_of(img_).prefetchJobs, 0u);
  read_ok(1001);
  EXPECT_EQ(stats_of(img_).prefetchJobs, 1u);
  EXPECT_EQ(img_->job_start, 1002);
  EXPECT_EQ(img_->job_count, 512u);
  // Until the job has finished the reader never waits: plain reads.
  read_range(1002, 1005);
  EXPECT_EQ(stats_of(img_).rawReads, 6u);
  EXPECT_EQ(stats_of(img_).prefetchJobs, 1u);
  worker()->hold(false);
  // Waiting makes the job's end certain, so the next read finds it finished on every run.
  worker()->wait_idle();
  read_ok(1006);  // takes the finished job as the window
  EXPECT_EQ(img_->window_start, 1002);
  EXPECT_EQ(img_->window_count, 512u);
  EXPECT_EQ(stats_of(img_).prefetchHits, 1u);
  // The next job starts once 128 sectors or fewer of the window lie ahead.
  read_range(1007, 1384);
  EXPECT_EQ(stats_of(img_).prefetchJobs, 1u);
  // The window ends at 1513, so after 1385 exactly 128 sectors, 1386 to 1513, are left; after 1384
  // there were 129.
  read_ok(1385);
  EXPECT_EQ(stats_of(img_).prefetchJobs, 2u);
  EXPECT_EQ(img_->job_start, 1514);
  // A finished job waits while the reader is still inside the window.
  worker()->wait_idle();
  read_range(1386, 1513);
  EXPECT_EQ(img_->job_in_flight, 1u);
  EXPECT_EQ(img_->window_start, 1002);
  read_ok(1514);
  EXPECT_EQ(img_->window_start, 1514);
  const DiscImageStats s = stats_of(img_);
  EXPECT_EQ(s.rawReads, 6u);
  // Hits run from 1006, the first read served by a window, to 1514, so 509 in all.
  EXPECT_EQ(s.prefetchHits, 1514u - 1006 + 1);
}

TEST_F(DiscRead, ReadAheadStopsAtTheLeadoutAndSkipsTheResidentTrack) {
  open_with_prefetch();
  // Inside the resident track no job starts; the first one starts at its end.
  read_range(100, kDataEnd - 2);
  EXPECT_EQ(stats_of(img_).prefetchJobs, 0u);
  read_ok(kDataEnd - 1);
  EXPECT_EQ(stats_of(img_).prefetchJobs, 1u);
  EXPECT_EQ(img_->job_start, kDataEnd);
  // Near the leadout the job is shorter, and a window reaching it is not refilled.
  read_ok(kLeadout - 300);
  // The jump dropped the earlier job; waiting here leaves the worker free to take a new one at the
  // second sequential read.
  worker()->wait_idle();
  read_ok(kLeadout - 299);
  EXPECT_EQ(img_->job_start, kLeadout - 298);
  // The job covers 3552 to 3849, so 298 sectors instead of 512.
  EXPECT_EQ(img_->job_count, 298u);
  worker()->wait_idle();
  read_range(kLeadout - 298, kLeadout - 1);
  const DiscImageStats s = stats_of(img_);
  EXPECT_EQ(s.prefetchJobs, 2u);
  EXPECT_EQ(s.prefetchHits, 298u);
}

TEST_F(DiscRead, InvalidationDropsTheWindowAndCancelsTheJob) {
  open_with_prefetch(/*held=*/true);
  read_range(1000, 1001);
  ASSERT_EQ(img_->job_in_flight, 1u);
  // The held job cannot be stopped at once, so it is marked cancelled and a later read discards
  // it.
  disc_image_invalidate_prefetch(img_);
  EXPECT_EQ(img_->job_cancelled, 1u);
  EXPECT_EQ(img_->last_lba, DISC_LBA_NONE);
  worker()->hold(false);
  worker()->wait_idle();
  read_ok(1002);  // not sequential any more: the cancelled result is dropped
  EXPECT_EQ(img_->job_in_flight, 0u);
  EXPECT_EQ(img_->window_count, 0u);
  const DiscImageStats s = stats_of(img_);
  EXPECT_EQ(s.prefetchCancels, 2u);  // the invalidation and the non-sequential read
  EXPECT_EQ(s.prefetchHits, 0u);
  // A non-sequential read during a window cancels it as well.
  read_ok(1003);
  worker()->wait_idle();
  read_range(1004, 1010);
  EXPECT_GT(img_->window_count, 0u);
  read_ok(2500);
  EXPECT_EQ(img_->window_count, 0u);
  EXPECT_EQ(stats_of(img_).prefetchCancels, 3u);
}

TEST_F(DiscRead, ReadsStayCorrectAfterFailedReadsAndJobs) {
  std::vector<uint8_t> original;
  {
    FILE* f = fopen(tmp_.path().c_str(), "rb");
    original.resize(size_t(5 * 32) + size_t(kLeadout + 150) * 2352);
    ASSERT_EQ(fread(original.data(), 1, original.size(), f), original.size());
    fclose(f);
  }
  // Cut inside the job's range; LBA 3600 lies beyond the cut and beyond what
  // the stream's 1 MiB buffer took in at LBA 3000.
  const off_t cut = off_t(5 * 32) + off_t(3500 + 150) * 2352;
  open_with_prefetch(/*held=*/true);
  read_range(3000, 3001);  // job for 3002..3513
  // The job for 3002 to 3513 runs past the cut at 3500, and the held worker has not read anything
  // yet, so it must fail.
  ASSERT_EQ(truncate(tmp_.path().c_str(), cut), 0);
  worker()->hold(false);
  worker()->wait_idle();
  read_ok(3002);  // the failed job is dropped; the plain read still finds its sector
  EXPECT_EQ(stats_of(img_).prefetchFailures, 1u);
  memset(buf_, 0xEE, sizeof buf_);
  EXPECT_EQ(disc_image_read_sector(img_, 3600, buf_), 0);
  EXPECT_EQ(buf_[0], 0xEE);
  // With no known file position and no last LBA, the next read has to seek and counts as the start
  // of a new run.
  EXPECT_EQ(img_->next_offset, -1);
  EXPECT_EQ(img_->last_lba, DISC_LBA_NONE);

  // "r+b" opens for writing without emptying the file; only the cut tail is put back.
  FILE* f = fopen(tmp_.path().c_str(), "r+b");
  ASSERT_EQ(fseeko(f, cut, SEEK_SET), 0);
  ASSERT_EQ(fwrite(original.data() + cut, 1, original.size() - size_t(cut), f), original.size() - size_t(cut));
  fclose(f);
  const uint64_t seeks = stats_of(img_).hostSeeks;
  // The same LBA succeeds now, after one fresh seek: the failed read has left no lasting error in
  // the stream.
  read_ok(3600);
  EXPECT_EQ(stats_of(img_).hostSeeks, seeks + 1);
  read_range(3601, 3700);
}

TEST_F(DiscRead, SnapshotOrMissingWorkerMeansPlainReadsOnly) {
  for (bool snapshot : {true, false}) {
    SCOPED_TRACE(snapshot);
    // In the snapshot pass a worker could be created, so the snapshot itself must be what keeps
    // read-ahead off.
    TestPrefetchWorker::refuse_create = !snapshot;
    open(snapshot);
    const PrefetchOps ops = TestPrefetchWorker::ops();
    disc_image_set_prefetch(img_, &ops);
    read_range(1000, 1600);
    const DiscImageStats s = stats_of(img_);
    EXPECT_EQ(s.prefetchJobs, 0u);
    EXPECT_EQ(s.prefetchBytes, 0u);
    // LBAs 1000 to 1600 are all audio and so not resident: 601 plain reads.
    EXPECT_EQ(s.rawReads, 601u);
    // The set-up is marked done even though it gave no worker, and no descriptor is left open.
    EXPECT_EQ(img_->prefetch_setup_done, 1u);
    EXPECT_EQ(img_->prefetch_fd_open, 0u);
    disc_image_close(img_);
    img_ = nullptr;
  }
}

TEST_F(DiscRead, IncompleteOperationsLeaveReadAheadOff) {
  open();
  PrefetchOps ops = TestPrefetchWorker::ops();
  // A set with one operation missing counts as none at all, so no job starts.
  ops.busy = nullptr;
  disc_image_set_prefetch(img_, &ops);
  read_range(1000, 1100);
  EXPECT_EQ(stats_of(img_).prefetchJobs, 0u);
  // Replacing working operations stops the running worker and its window.
  ops = TestPrefetchWorker::ops();
  disc_image_set_prefetch(img_, &ops);
  read_range(1000, 1100);
  // 101 sequential reads stay far from the end of the first window, so one job is enough.
  EXPECT_EQ(stats_of(img_).prefetchJobs, 1u);
  disc_image_set_prefetch(img_, nullptr);
  EXPECT_EQ(img_->worker, nullptr);
  EXPECT_EQ(img_->window_buffer, nullptr);
  read_range(1200, 1300);
  // The counter keeps its value from before, so 1 means that no new job was started.
  EXPECT_EQ(stats_of(img_).prefetchJobs, 1u);
  disc_image_set_prefetch(nullptr, &ops);
}

TEST_F(DiscRead, MediaTraceTimesPlainReads) {
  struct Row {
    const char* value;
    bool timed;
  };
  // Only unset, empty and exactly "0" leave timing off; "00" turns it on, so the value is compared
  // as text and not as a number.
  for (Row row : {Row{nullptr, false}, Row{"", false}, Row{"0", false}, Row{"00", true}, Row{"1", true}}) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    ScopedEnv env("GENESIS_CD_MEDIA_TRACE", row.value);
    open();
    read_range(2000, 2010);
    const DiscImageStats s = stats_of(img_);
    EXPECT_EQ(s.syncReadNs != 0, row.timed);
    EXPECT_EQ(s.maxSyncReadNs != 0, row.timed);
    EXPECT_LE(s.maxSyncReadNs, s.syncReadNs);
    disc_image_close(img_);
    img_ = nullptr;
  }
}

}  // namespace
