// The media build on the test table and the media the tests make: every
// source kind, the outputs, and every check failing with its message when one
// byte of its source changes.
#include "images/media/media_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "images/media/tests/media_test_util.h"
#include "tests/support/temp_dir.h"
#include "images/media/unpack.h"
#include "runtime/m68k.h"
#include "segacd/disc_image.h"
#include "segacd/sha256.h"
#include "segacd/tests/disc_image_writer.h"

#ifndef MEDIA_FIXTURE_TABLE
#error "MEDIA_FIXTURE_TABLE names the test table"
#endif

namespace {

using media_test::Fixture;
using Bytes = std::vector<uint8_t>;

// The fixture, made once for the test program (xorriso runs once).
const Fixture* fixture() {
  // The statics outlive the call, so the tests share one fixture and must not change it. They copy
  // the firmware and the track before they alter a byte.
  static Fixture f;
  static bool made = false;
  static std::string error;
  if (!made) {
    TestTempDir work("media");
    // Set before the attempt, so a failed fixture is not made again by the next test. The static
    // error text then makes later calls return null as well.
    made = true;
    if (!media_test::make_fixture(work.path(), &f, &error)) return nullptr;
  }
  return error.empty() ? &f : nullptr;
}

// Both the skip and the assertion return from the enclosing function, so this belongs directly in
// a test body and not in a helper that returns a value. It also declares `fx` for the rest of the
// test.
#define REQUIRE_FIXTURE()                                               \
  if (media_test::xorriso_path().empty()) GTEST_SKIP() << "no xorriso"; \
  const Fixture* fx = fixture();                                        \
  ASSERT_NE(fx, nullptr)

// An input over the data track held in memory, with every sector made as a
// mode-1 sector; `raw_patch` may change the raw sectors afterwards.
media::MediaInput input_for(const Bytes& firmware, const Bytes& iso,
                            std::function<void(int32_t, uint8_t*)> raw_patch = nullptr) {
  media::MediaInput in;
  in.firmware = firmware;
  // The reader is copied along with the input and may be called after this function returns, so it
  // shares ownership of its own copy of the track.
  auto track = std::make_shared<Bytes>(iso);
  in.read_sector = [track, raw_patch](int32_t lba, uint8_t* raw) {
    // Only whole sectors inside the track can be read. A track of 4096 bytes has sectors 0 and 1;
    // sector 2 would end at 6144, so the read returns 0.
    if (lba < 0 || (size_t(lba) + 1) * 2048 > track->size()) return 0;
    // The raw sector is made from the track as it stands, so its header and check data fit bytes a
    // test has changed. Such a change gets past the sector checks and reaches the check meant to
    // catch it; only raw_patch can break the sector itself.
    sgcdimg_data_sector(lba, track->data() + size_t(lba) * 2048, raw);
    if (raw_patch) raw_patch(lba, raw);
    return 1;
  };
  in.payload_known = true;
  // Two different fill bytes stand for the digests, so the build header test can tell the
  // payload's 0x5A from the track table's 0xA5.
  in.payload_sha256.fill(0x5A);
  in.table_known = true;
  in.table_sha256.fill(0xA5);
  return in;
}

// Loads the table afresh for each call and lays the values over it, so no test sees another's
// overrides. Where a line occurs twice in the values, the later one counts; the tests rely on that
// when they append lines. An error in the table or the values returns before `result` is touched.
bool build(const Bytes& firmware, const Bytes& iso, const std::string& values, media::MediaResult* result,
           std::string* error, std::function<void(int32_t, uint8_t*)> raw_patch = nullptr) {
  media::Table table;
  if (!media::load_table(MEDIA_FIXTURE_TABLE, &table, error) || !media::apply_values(values, "values", &table, error))
    return false;
  return media::build_media(table, input_for(firmware, iso, raw_patch), result, error);
}

// The pointer leads into `r.images` and lasts only until that result is changed or destroyed. A
// name that is not there gives null, so the lookups that go on to use the bytes depend on the
// image having been made.
const media::BuiltImage* image(const media::MediaResult& r, const std::string& name) {
  for (const media::BuiltImage& i : r.images)
    if (i.name == name) return &i;
  return nullptr;
}

// Turns an offset in a disc file into an offset in the track, 2048 bytes to a sector: offset 7 of
// a file at sector 30 is byte 61447. Sizes and contents of files are changed through this, without
// making the ISO again.
size_t file_offset(const Fixture& f, const std::string& name, size_t offset) {
  uint32_t sector = 0, size = 0;
  EXPECT_TRUE(media_test::iso_locate(f.iso, name, &sector, &size)) << name;
  return size_t(sector) * 2048 + offset;
}

// The directory record of a name (identifier followed by ';').
size_t directory_record(const Fixture& f, const std::string& id) {
  const std::string key = id + ";";
  // Starts at sector 16 (16 * 2048 = 0x8000), where the volume descriptors begin. The byte before
  // an identifier is its length, which counts the two characters of ";1": "NOEXT." needs an 8
  // there. That keeps the same text elsewhere from matching. The identifier sits 33 bytes into its
  // record, so going back 33 gives the record's start.
  for (size_t at = 0x8000; at + key.size() < f.iso.size(); ++at)
    if (std::memcmp(&f.iso[at], key.data(), key.size()) == 0 && f.iso[at - 1] == id.size() + 2) return at - 33;
  // The test is marked as failed but runs on, and the 0 returned makes the caller change a byte
  // near the start of the track instead.
  ADD_FAILURE() << "no directory record for " << id;
  return 0;
}

TEST(MediaBuild, MakesEveryImageFromItsSources) {
  REQUIRE_FIXTURE();
  media::MediaResult r;
  std::string error;
  ASSERT_TRUE(build(fx->firmware, fx->iso, fx->values, &r, &error)) << error;

  std::vector<std::string> order;
  // The names are compared as a list, so an image that is missing, added or out of place fails
  // here before its bytes are looked up below.
  for (const media::BuiltImage& i : r.images) order.push_back(i.name);
  EXPECT_EQ(order, (std::vector<std::string>{"fx_fw", "fx_boot", "fx_main", "fx_sub", "fx_pieces", "fx_noext",
                                             "fx_snap_0000000000", "fx_twin", "fx_cap"}));
  const Bytes& main = media_test::fixture_file(*fx, "MAIN.BIN");
  const Bytes& data = media_test::fixture_file(*fx, "DATA.BIN");
  EXPECT_EQ(image(r, "fx_fw")->bytes, fx->firmware);
  EXPECT_EQ(image(r, "fx_boot")->bytes, Bytes(fx->boot_area.begin(), fx->boot_area.begin() + 0x1000));
  EXPECT_EQ(image(r, "fx_main")->bytes, main);
  EXPECT_EQ(image(r, "fx_twin")->bytes, main);
  EXPECT_EQ(image(r, "fx_sub")->bytes, fx->program);
  // DATA.BIN opens with three 4-byte offsets, the bounds of its two pieces, which makes 12 bytes.
  // The image holds both pieces one after the other, so it equals the file without that table.
  EXPECT_EQ(image(r, "fx_pieces")->bytes, Bytes(data.begin() + 12, data.end()));
  EXPECT_EQ(image(r, "fx_noext")->bytes, media_test::fixture_file(*fx, "NOEXT"));

  const media::BuiltImage* snap = image(r, "fx_snap_0000000000");
  // Three single addresses and the eight words from 0xFF0210 to 0xFF021E make the 11 records
  // expected below. They are sorted because the result lists its addresses in ascending order.
  std::vector<uint32_t> addresses = {0xFF0200, 0xFF0240, 0xFF0260};
  for (uint32_t a = 0xFF0210; a < 0xFF0220; a += 2) addresses.push_back(a);
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(snap->addresses, addresses);
  EXPECT_EQ(snap->records, 11u);
  // The jump record at 0xFF0240, offset 0x40 of the image: 4EF9 is a 68000 JMP to an absolute long
  // address, here 0x00005204.
  const uint8_t jmp[] = {0x4E, 0xF9, 0x00, 0x00, 0x52, 0x04};
  EXPECT_EQ(0, std::memcmp(&snap->bytes[0x40], jmp, 6));

  const media::BuiltImage* cap = image(r, "fx_cap");
  // `check` and `crc32` differ for this image: the first is the value the table states, the second
  // is computed from the bytes that were built. For fx_main, below, `check` equals the computed
  // CRC.
  EXPECT_EQ(cap->check, 0xDEADBEEFu) << "a captured image carries its stated CRC";
  EXPECT_EQ(cap->crc32, crc32_ieee(cap->bytes.data(), cap->bytes.size()));
  EXPECT_EQ(cap->bytes[0], 0xFF) << "fill";
  EXPECT_EQ(image(r, "fx_main")->check, crc32_ieee(main.data(), main.size()));
  // The 0x4000 bytes of firmware give one record for each 16-bit word, 8192 in all.
  EXPECT_EQ(image(r, "fx_fw")->records, 8192u);

  ASSERT_EQ(r.constants.size(), 1u);
  EXPECT_EQ(r.constants[0].name, "SARVO_FIRMWARE_TABLE_ROUTINE_SHA256");
  uint8_t routine[32];
  // The digest is computed here from the fixture's own 156 bytes at 0x520, so the recorded
  // constant is compared with the source and not with another result of the build.
  sha256_builtin(&fx->firmware[0x520], 156, routine);
  EXPECT_EQ(0, std::memcmp(r.constants[0].sha256.data(), routine, 32));
  EXPECT_EQ(r.firmware_crc32, crc32_ieee(fx->firmware.data(), fx->firmware.size()));
  EXPECT_TRUE(r.payload_known);
  EXPECT_TRUE(r.table_known);

  // Without the disc's digests the table's "disc payload-sha256 user" has
  // nothing to record: the build stops.
  media::MediaInput unknown = input_for(fx->firmware, fx->iso);
  // The payload digest stays known, so this shows that one missing digest of the two is enough to
  // stop the build.
  unknown.table_known = false;
  media::Table table;
  ASSERT_TRUE(media::load_table(MEDIA_FIXTURE_TABLE, &table, &error) &&
              media::apply_values(fx->values, "values", &table, &error))
      << error;
  EXPECT_FALSE(media::build_media(table, unknown, &r, &error));
  EXPECT_EQ(error, "media: disc: payload-sha256 failed: expected a recorded payload digest and track table, found "
                   "none (disc)");
}

// One changed byte and the line the build must stop with. `message` is compared from the start of
// the line and `where` anywhere in it, which lets a message with a computed CRC or digest be given
// up to its "0x" or "expected" only.
struct FailCase {
  const char* what;
  // Changes one byte of a source (firmware or data track).
  std::function<void(const Fixture&, Bytes& firmware, Bytes& iso)> change;
  const char* message;  // the start of the one-line message
  const char* where;    // part of the source named in it
  // The bytes are proven (the firmware's CRC-32 held): the message ends
  // saying that the build is at fault.
  bool build_fault = false;
  // Called for each sector after it has been made, so a case can spoil the raw sector, which a
  // change to the track cannot do. Cases that leave it null get sound sectors.
  std::function<void(int32_t, uint8_t*)> raw_patch = nullptr;
};

const char kBuildFault[] = ", so the build itself is at fault, not the file: please report this line";

// Every identity check fails with its message when one source byte changes.
// The values hold the changed firmware's CRC-32, so that the firmware's own
// bytes are proven and a check that fails on them blames the build.
TEST(MediaBuild, EachCheckFailsWithItsMessageWhenOneSourceByteChanges) {
  REQUIRE_FIXTURE();
  // The first sector of MAIN.BIN, a sector the build has to read; the two raw sector cases below
  // spoil this one and leave the rest alone.
  const size_t main_sector = file_offset(*fx, "MAIN.BIN", 0) / 2048;
  // A literal byte of the packed stream whose change keeps the stream's shape.
  size_t literal = 0;
  // Tries the bytes one at a time, flipping bit 0 in a fresh copy. A byte is taken when the stream
  // still ends at the same place and still gives 0x800 bytes, but other ones. With any other byte
  // the end or the size would be wrong, and the fx_sub CRC-32 would not be the only thing to fail.
  for (size_t at = fx->stream_start + 0x20; at < fx->stream_end && !literal; ++at) {
    Bytes fw = fx->firmware;
    fw[at] ^= 0x01;
    media::UnpackResult u;
    std::string e;
    if (media::unpack_program(fw.data(), fw.size(), fx->stream_start, 0x900, &u, &e) && u.end == fx->stream_end &&
        u.bytes.size() == 0x800 && u.bytes != fx->program)
      literal = at;
  }
  // Without such a byte the "stream image crc32" case would change firmware byte 0 and test
  // something else, so the test stops here.
  ASSERT_NE(literal, 0u);

  // The build stops at its first failure, so these cases also fix the order of the checks. Changes
  // to MAIN.BIN at 0x105 and 0x11EF must be reported by the `expect` lines although the image's
  // CRC-32 is wrong too; the change at 0x800, which no `expect` covers, is left to the CRC-32. In
  // "from all", offset 1 drops from 0x4C to 0x4A, so piece 0 shrinks from 0x40 to 0x3E bytes.
  const FailCase cases[] = {
      {"firmware size", [](auto&, Bytes& fw, Bytes&) { fw.push_back(0); },
       "media: firmware: size failed: expected 16384 bytes, found 16385 bytes", "firmware"},
      {"firmware crc32", [](auto&, Bytes& fw, Bytes&) { fw[0x3000] ^= 1; },
       "media: firmware: crc32 failed: expected 0x", "firmware offset 0x0-0x3FFF"},
      {"a stream the unpacker cannot read",
       [](auto& f, Bytes& fw, Bytes&) { fw[f.stream_start] = fw[f.stream_start + 1] = 0; },
       "media: stream prog: unpack failed: copy from before the output's start", "firmware offset 0x1000", true},
      {"a stream that ends early", [](auto& f, Bytes& fw, Bytes&) { fw[f.noop_count_byte] = 0; },
       "media: fx_sub: crc32 failed: expected 0x", "stream prog", true},
      {"a stream longer than its image", [](auto& f, Bytes& fw, Bytes&) { fw[f.noop_count_byte] = 2; },
       "media: fx_sub: from stream prog failed: expected at most 0x800 bytes for the image, found 0x803 bytes",
       "table line", true},
      {"expect text", [](auto&, Bytes& fw, Bytes&) { fw[0x101] ^= 1; },
       "media: fx_fw: expect text 0x100 failed: expected \"TESTFW  \", found \"TDSTFW  \"", "firmware offset 0x101",
       true},
      {"expect word", [](auto&, Bytes& fw, Bytes&) { fw[0x201] ^= 0x10; },
       "media: fx_fw: expect word 0x200 failed: expected 4E 75, found 4E 65", "firmware offset 0x201", true},
      {"expect long", [](auto&, Bytes& fw, Bytes&) { fw[0x207] = 0; },
       "media: fx_fw: expect long 0x204 failed: expected 12 34 56 78, found 12 34 56 00", "firmware offset 0x207",
       true},
      {"expect bytes", [](auto&, Bytes& fw, Bytes&) { fw[0x209] = 9; },
       "media: fx_fw: expect bytes 0x208 failed: expected 01 02 03, found 01 09 03", "firmware offset 0x209", true},
      {"expect zero", [](auto&, Bytes& fw, Bytes&) { fw[0x215] = 1; },
       "media: fx_fw: expect zero 0x210-0x21F failed: expected 0x00 at 0x215, found 0x01", "firmware offset 0x215",
       true},
      {"expect sum16", [](auto&, Bytes& fw, Bytes&) { fw[0x311] ^= 1; },
       "media: fx_fw: expect sum16 0x300 failed: expected 0x", "firmware offset 0x300", true},
      {"expect stride", [](auto&, Bytes& fw, Bytes&) { fw[0x360] = 0xAB; },
       "media: fx_fw: expect stride 0x340 0x10 4 failed: expected AA at 0x360, found AB", "firmware offset 0x360",
       true},
      {"expect sha256", [](auto&, Bytes& fw, Bytes&) { fw[0x505] ^= 1; },
       "media: fx_fw: expect sha256 0x500-0x50F failed: expected ", "firmware offset 0x500", true},
      {"expect record", [](auto&, Bytes& fw, Bytes&) { fw[0x601] = 0x71; },
       "media: fx_fw: record 0x600 failed: expected 4E75 (length 1, 16 cycles), found 4E71 (length 1, 4 cycles)",
       "firmware offset 0x601", true},
      {"stream image crc32", [literal](auto&, Bytes& fw, Bytes&) { fw[literal] ^= 1; },
       "media: fx_sub: crc32 failed: expected 0x", "stream prog", true},
      {"file lookup", [](auto& f, Bytes&, Bytes& iso) { iso[directory_record(f, "NOEXT.") + 33] = 'M'; },
       "media: file NOEXT: lookup failed: expected the file in the ISO 9660 root directory, found no such name",
       "root directory at sector"},
      {"file size", [](auto& f, Bytes&, Bytes& iso) { iso[directory_record(f, "MAIN.BIN") + 17] ^= 1; },
       "media: file MAIN.BIN: size failed: expected 4608 bytes, found 4609 bytes", "MAIN.BIN at disc sector"},
      {"file min-size", [](auto& f, Bytes&, Bytes& iso) { iso[directory_record(f, "DATA.BIN") + 17] = 8; },
       "media: file DATA.BIN: size failed: expected at least 12 bytes, found 8 bytes", "DATA.BIN at disc sector"},
      {"pieces offset", [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "DATA.BIN", 7)] = 0xFF; },
       "media: pieces data: offset 1 failed: expected an offset from 0xC to the file size 0x7C, found 0xFF",
       "DATA.BIN offset 0x4"},
      {"from all", [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "DATA.BIN", 7)] = 0x4A; },
       "media: fx_pieces: from DATA.BIN piece 0 failed: expected a source of 0x40 bytes, found 0x3E bytes",
       "DATA.BIN piece 0 offset 0x0"},
      {"disc bytes", [](auto&, Bytes&, Bytes& iso) { iso[3] ^= 1; },
       "media: fx_boot: expect text 0x0 failed: expected \"SEGADISCSYSTEM  \", found \"SEG@DISCSYSTEM  \"",
       "data track byte 0x3, sector 0"},
      {"expect same", [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "MAIN.BIN", 0x105)] ^= 0x80; },
       "media: fx_main: expect same 0xFF0100 fx_boot:0x0 0x10 failed: expected 0x", "MAIN.BIN offset 0x105"},
      {"expect words of a file image whose CRC-32 fails", [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "MAIN.BIN", 0x11EF)] = 0x75; },
       "media: fx_main: expect bytes 0xFF11EC failed: expected 4E 71 4E 71, found 4E 71 4E 75",
       "MAIN.BIN offset 0x11EF"},
      {"file image crc32", [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "MAIN.BIN", 0x800)] ^= 1; },
       "media: fx_main: crc32 failed: expected 0x", "MAIN.BIN 0x0-0x11FF"},
      {"digest", [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "SNAP.BIN", 0x90)] ^= 1; },
       "media: fx_snap_0000000000: digest failed: expected ", "SNAP.BIN"},
      {"sector EDC", [](auto&, Bytes&, Bytes&) {}, "media: disc: sector check failed: expected a mode-1 data sector",
       "sector", false,
       [main_sector](int32_t lba, uint8_t* raw) {
         // Offset 100 lies in the user data, which starts at 16. The sector's stored check code is
         // not made again, so it no longer fits the data.
         if (uint32_t(lba) == main_sector) raw[100] ^= 1;
       }},
      {"sector header", [](auto&, Bytes&, Bytes&) {}, "media: disc: sector header failed: expected", "sector", false,
       [main_sector](int32_t lba, uint8_t* raw) {
         // The sector is made again as a whole for the next address, around the same user data.
         // Its check code is therefore right, and only the address in the header shows that it is
         // the wrong sector.
         if (uint32_t(lba) == main_sector) sgcdimg_data_sector(lba + 1, raw + 16, raw);
       }},
  };
  for (const FailCase& c : cases) {
    // Fresh copies for each case, so the changes do not add up from one case to the next.
    Bytes fw = fx->firmware, iso = fx->iso;
    c.change(*fx, fw, iso);
    std::string values = fx->values;
    // Checks after the firmware's own see a firmware of the stated CRC.
    if (std::string(c.what) != "firmware crc32" && fw.size() == fx->firmware.size()) {
      char line[40];
      std::snprintf(line, sizeof line, "firmware crc32 0x%08X\n", crc32_ieee(fw.data(), fw.size()));
      // Appended last, so it overrides the CRC-32 already in the values.
      values += line;
    }
    media::MediaResult r;
    std::string error;
    EXPECT_FALSE(build(fw, iso, values, &r, &error, c.raw_patch)) << c.what;
    // rfind with position 0 looks only at the start of the line, so this asks whether the error
    // begins with the message.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << ":\n  " << error;
    EXPECT_NE(error.find(c.where), std::string::npos) << c.what << ":\n  " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
    const std::string fault = std::string("; these bytes come from the firmware, whose CRC-32 held") + kBuildFault;
    // The length is compared first, because the subtraction is unsigned and would wrap for an
    // error shorter than the ending.
    const bool ends_with_fault = error.size() >= fault.size() && error.compare(error.size() - fault.size(), fault.size(), fault) == 0;
    // Checked in both directions: a case about the user's disc or a wrong firmware file must not
    // carry the ending that blames the build.
    EXPECT_EQ(ends_with_fault, c.build_fault) << c.what << ":\n  " << error;
  }
  // Unchanged, the same values build.
  media::MediaResult r;
  std::string error;
  // Shows that the failures above come from the changed bytes and not from the table or the
  // values.
  EXPECT_TRUE(build(fx->firmware, fx->iso, fx->values, &r, &error)) << error;
}

// A reading (a record count, a stream's end, a record's length and cycles, a
// count of the Z80 step function) that differs from the stated value over
// proven bytes is a line of the report marked as a difference of reading, and
// the build goes on; over bytes that no identity check proves it stops the
// build. An identity check that fails on bytes whose image's CRC-32 held
// blames the build.
TEST(MediaBuild, ReadingsOfProvenBytesAreReportedAndTheBuildGoesOn) {
  REQUIRE_FIXTURE();
  // The unchanged build is the baseline: it must have no differences, and its snapshot image
  // supplies the bytes for the changed digest below.
  media::MediaResult made;
  std::string error;
  ASSERT_TRUE(build(fx->firmware, fx->iso, fx->values, &made, &error)) << error;
  EXPECT_TRUE(made.differences.empty());
  EXPECT_NE(media::media_report(made).find("\nsummary: 9 images and 8 Z80 sources built; every identity check held; "
                                           "differences of reading: 0\n"),
            std::string::npos);
  // The values of a file image and of the snapshot after one byte changed.
  Bytes main = media_test::fixture_file(*fx, "MAIN.BIN");
  // The last byte of the 0x1200-byte file. A case below makes the same change on the disc, which
  // takes the count from 2304 records to 2303, so this CRC-32 has to be that of the changed bytes
  // for the image still to count as proven.
  main[0x11FF] = 0xB9;
  Bytes snap = image(made, "fx_snap_0000000000")->bytes;
  // Here the changed byte turns a one-word record into one of three words: 10 0 1 becomes 9 0 2 in
  // the counts by length.
  snap[0x11] = 0xB9;
  uint8_t d[32];
  sha256_builtin(snap.data(), snap.size(), d);
  char line[96];
  std::snprintf(line, sizeof line, "fx_main crc32 0x%08X\n", crc32_ieee(main.data(), main.size()));
  const std::string main_crc = line;
  // The digest's ten digits are the first five bytes of the SHA-256. `line` is used again for each
  // text, so each is copied to a string before the next is printed.
  std::snprintf(line, sizeof line, "fx_snap_0000000000 digest %02x%02x%02x%02x%02x\n", d[0], d[1], d[2], d[3], d[4]);
  const std::string snap_digest = line;
  // The stated end 0x1001 is wrong on purpose, one byte after the stream's start at 0x1000; the
  // end that is found is the fixture's own.
  std::snprintf(line, sizeof line, "stated 0x1001, found 0x%zX (", fx->stream_end);
  const std::string stream_end = line;
  // The two grounds on which bytes count as proven: the firmware's CRC-32, or the CRC-32 or digest
  // of the image itself. Each case names the one its line must end with.
  const std::string firmware = "; these bytes come from the firmware, whose CRC-32 held)";
  const std::string image_check = "; the image's stated CRC-32 or digest held over these bytes)";
  // For cases in which the bytes stay as they are and the stated value is changed instead; both
  // ways must lead to the same kind of line.
  auto nothing = [](const Fixture&, Bytes&, Bytes&) {};
  struct Case {
    const char* what;
    std::function<void(const Fixture&, Bytes& firmware, Bytes& iso)> change;
    std::string values;  // lines added to the values
    // False: the build succeeds with exactly one difference. True: it fails, and `text` and
    // `proof` describe the error.
    bool stops;
    std::string text;    // the start of the difference line, or of the message that stops the build
    std::string proof;   // the end of either
  };
  // The same change to MAIN.BIN appears twice. With main_crc in the values the image is proven and
  // the lost record is only a difference; without it the CRC-32 fails and the build stops. The
  // fx_boot case states 7 records for 0x0 to 0x10, where 16 bytes hold 8 words, and stops because
  // no CRC-32 covers those bytes.
  const Case cases[] = {
      {"a count of a firmware image", [](auto&, Bytes& fw, Bytes&) { fw[0x3FFF] = 0xB9; }, "", false,
       "difference of reading: fx_fw: records: stated 8192, found 8191 (", firmware},
      {"an illegal count of a firmware image", [](auto&, Bytes& fw, Bytes&) { fw[0x440] = 0xFF; }, "", false,
       "difference of reading: fx_fw: records-in 0x400-0x47F illegal: stated 3, found 4 (firmware offset 0x400 "
       "onwards",
       firmware},
      {"a stream's end", nothing, "prog end 0x1001\n", false,
       "difference of reading: stream prog: packed end: " + stream_end, firmware},
      {"a stream's size", nothing, "prog size 0x801\n", false,
       "difference of reading: stream prog: unpacked size: stated 0x801, found 0x800 (", firmware},
      {"a stated record's cycles", nothing, "fx_fw expect record 0x600 4E75 cycles 18\n", false,
       "difference of reading: fx_fw: record 0x600: stated 4E75 (length 1, 18 cycles), found 4E75 (length 1, 16 "
       "cycles) (firmware offset 0x600",
       firmware},
      {"a count of a file image whose CRC-32 held",
       [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "MAIN.BIN", 0x11FF)] = 0xB9; }, main_crc, false,
       "difference of reading: fx_main: records: stated 2304, found 2303 (", image_check},
      {"counts by length of an image whose digest held",
       [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "SNAP.BIN", 0x11)] = 0xB9; }, snap_digest, false,
       "difference of reading: fx_snap_0000000000: records-lengths (records of 1 to 5 words): stated 10 0 1 0 0, "
       "found 9 0 2 0 0 (",
       image_check},
      {"the variants of a Z80 case that only the table's bytes give", nothing,
       "fx_z80_step variants-at 0x1C0A 00 82\n", false,
       "difference of reading: z80 fx_z80_step: variants-at 0x1C0A: stated 00 82, found 00 81 (decoded from ",
       "; these bytes are the table's own)"},
      {"a count of disc bytes that no CRC-32 proves", nothing, "fx_boot records-in 0x0 0x10 7\n", true,
       "media: fx_boot: records-in 0x0-0xF failed: expected 7, found 8 (disc data track byte 0x0", ""},
      {"a count of a file image whose CRC-32 fails first",
       [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "MAIN.BIN", 0x11FF)] = 0xB9; }, "", true,
       "media: fx_main: crc32 failed: expected 0x", ""},
      {"the Z80 counts over a driver file that no CRC-32 proves", nothing, "fx_z80_step variants 1\n", true,
       "media: z80 fx_z80_step: variants failed: expected 1, found ", ""},
      {"an identity check on the bytes of an image whose CRC-32 held", nothing,
       "fx_main expect words 0xFF11EC 4E71 4E75\n", true,
       "media: fx_main: expect bytes 0xFF11EC failed: expected 4E 71 4E 75, found 4E 71 4E 71 (MAIN.BIN offset "
       "0x11EF",
       "; the image's stated CRC-32 or digest held over these bytes" + std::string(kBuildFault)},
  };
  for (const Case& c : cases) {
    Bytes fw = fx->firmware, iso = fx->iso;
    c.change(*fx, fw, iso);
    // Done for each case, as none of these changes alters the firmware's size. When the firmware
    // is unchanged the line repeats the CRC-32 it already had.
    std::snprintf(line, sizeof line, "firmware crc32 0x%08X\n", crc32_ieee(fw.data(), fw.size()));
    media::MediaResult r;
    // The case's own lines come last, so they win over the fixture's values and the CRC-32 line.
    const bool built = build(fw, iso, fx->values + line + c.values, &r, &error);
    EXPECT_EQ(built, !c.stops) << c.what << ":\n  " << error;
    if (c.stops) {
      EXPECT_EQ(error.rfind(c.text, 0), 0u) << c.what << ":\n  " << error;
      // Compares the end of the line. The min keeps substr from starting before the text when the
      // error is shorter than the proof; the comparison then fails instead of throwing.
      EXPECT_EQ(error.substr(error.size() - std::min(error.size(), c.proof.size())), c.proof) << c.what;
      // An empty proof matches any ending, so these cases need a check of their own: nothing
      // proves the bytes, and the line must not put the blame on the build.
      if (c.proof.empty()) {
        EXPECT_EQ(error.find("at fault"), std::string::npos) << c.what << ": the file's fault";
      }
      EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
      continue;
    }
    // An assertion, because the next line takes element 0. Exactly one also shows that the change
    // disturbed no other count.
    ASSERT_EQ(r.differences.size(), 1u) << c.what;
    const std::string& d = r.differences[0];
    EXPECT_EQ(d.rfind(c.text, 0), 0u) << c.what << ":\n  " << d;
    EXPECT_EQ(d.substr(d.size() - std::min(d.size(), c.proof.size())), c.proof) << c.what << ":\n  " << d;
    const std::string report = media::media_report(r);
    // The newlines on both sides make sure that the difference stands in the report as a whole
    // line of its own.
    EXPECT_NE(report.find("\n" + d + "\n"), std::string::npos) << c.what;
    EXPECT_NE(report.find("; differences of reading: 1\n"), std::string::npos) << c.what;
  }
}

// Like image(), but for the Z80 sources: a pointer into the result, or null when there is no such
// name.
const media::BuiltZ80Source* z80_source(const media::MediaResult& r, const std::string& name) {
  for (const media::BuiltZ80Source& z : r.z80_sources)
    if (z.name == name) return &z;
  return nullptr;
}

TEST(MediaBuild, MakesTheZ80SourcesAsTheTableSays) {
  REQUIRE_FIXTURE();
  media::MediaResult r;
  std::string error;
  ASSERT_TRUE(build(fx->firmware, fx->iso, fx->values, &r, &error)) << error;
  const Bytes& fw = fx->firmware;
  const Bytes& game = media_test::fixture_file(*fx, "Z80GAME.COM");
  const Bytes& sound = media_test::fixture_file(*fx, "SOUND.BIN");
  auto from = [](const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); };
  const size_t stub = fx->z80_stub_at, drv = fx->z80_driver_at;
  // Piece 1 of SOUND.BIN starts at offset 16 and the chosen block 0x22 bytes further, so its 12
  // bytes are at 0x32 in the file. At 0x1000 in the source they must be followed by FF FF and a
  // zero, from 0x100C on.
  Bytes block3 = from(sound, 16 + 0x22, 12);
  block3.insert(block3.end(), {0xFF, 0xFF, 0x00});
  struct Case {
    const char* source;
    uint32_t address;
    Bytes bytes;
  };
  // The zero runs show that what the table does not fill stays zero up to the end of the 0x2000
  // bytes: the 38 (0x26) bytes of the stub leave 0x1FDA, and the driver's second part, which ends
  // at 0x120, leaves 0x1EE0. Sources that differ by a single byte are checked on both sides of it.
  const Case cases[] = {
      {"fx_z80_stub", 0x0000, from(fw, stub, 38)},
      {"fx_z80_stub", 0x0026, Bytes(0x1FDA, 0)},
      {"fx_z80_stub_end", 0x0000, {0xE9}},
      {"fx_z80_stub_end", 0x0001, from(fw, stub + 1, 37)},
      {"fx_z80_driver", 0x0000, from(fw, drv, 0x40)},
      {"fx_z80_driver", 0x0040, Bytes(0xC0, 0)},
      {"fx_z80_driver", 0x0100, from(fw, drv + 0x40, 0x20)},
      {"fx_z80_driver", 0x0120, Bytes(0x1EE0, 0)},
      {"fx_z80_driver_81", 0x1C09, {0x00, 0x81, 0x00}},
      {"fx_z80_driver_long", 0x0040, {fw[drv + 0x40], 0x00}},
      {"fx_z80_driver_long", 0x0120, {fw[drv + 0x60], 0x00}},
      {"fx_z80_driver_long", 0x1C0A, {0x00}},
      {"fx_z80_game", 0x0000, from(game, 0, 0x44)},
      {"fx_z80_game", 0x0044, {0x87}},
      {"fx_z80_game", 0x0045, from(game, 0x45, 0x3B)},
      {"fx_z80_game", 0x0080, Bytes(0x80, 0)},
      {"fx_z80_game", 0x1000, block3},
      {"fx_z80_game_89", 0x0044, {0x89}},
      {"fx_z80_game_89", 0x1000, block3},
      {"fx_z80_game_whole", 0x0080, from(game, 0x80, 0x80)},
  };
  for (const Case& c : cases) {
    const media::BuiltZ80Source* z = z80_source(r, c.source);
    ASSERT_NE(z, nullptr) << c.source;
    // The slices below use plain iterators without bounds checks, so the size has to be settled
    // first.
    ASSERT_EQ(z->bytes.size(), 0x2000u);
    EXPECT_EQ(from(z->bytes, c.address, c.bytes.size()), c.bytes) << c.source << " at " << c.address;
  }
  EXPECT_EQ(r.z80_function, "fx_z80_step");
  // The counts found are the stated ones, and the effect block is the one of
  // the two that fit whose counts they are.
  std::string counts;
  // Gives the found counts the prefix that lines of the values have, so that a line taken from the
  // values can be searched for as it is.
  for (const std::string& line : r.z80_counts) counts += "fx_z80_step " + line + "\n";
  for (const char* key : {" case-variants ", " variants ", " encodings "}) {
    const size_t at = fx->values.find(std::string("fx_z80_step") + key);
    ASSERT_NE(at, std::string::npos) << key;
    // The line is cut with its newline included, so a found count that only begins with the stated
    // digits does not match.
    const std::string line = fx->values.substr(at, fx->values.find('\n', at) + 1 - at);
    EXPECT_NE(counts.find(line), std::string::npos) << line << counts;
  }
  const std::string report = media::media_report(r);
  EXPECT_NE(report.find("z80 effect block effect 3, SOUND.BIN piece 1 offset 0x22"), std::string::npos) << report;
  EXPECT_NE(report.find("z80 fx_z80_step variants "), std::string::npos) << report;
  EXPECT_NE(report.find("reading \"the whole driver file\""), std::string::npos) << report;
  // The reading with the whole driver file gives other counts than the stated ones, and the build
  // has still succeeded: such counts are shown, not checked.
  EXPECT_NE(report.find("(differs from the stated"), std::string::npos) << "the reading's counts differ";

  // The driver file's filler is only read another way: changing it changes
  // no check.
  Bytes iso = fx->iso;
  // Offset 0x90 lies past the first 0x80 bytes, which are all that fx_z80_game takes from the
  // file. Only fx_z80_game_whole holds this byte.
  iso[file_offset(*fx, "Z80GAME.COM", 0x90)] ^= 0xFF;
  EXPECT_TRUE(build(fx->firmware, iso, fx->values, &r, &error)) << error;
}

TEST(MediaBuild, Z80ChecksFailWithTheirMessagesWhenOneSourceByteChanges) {
  REQUIRE_FIXTURE();
  const size_t drv = fx->z80_driver_at;
  struct Z80Case {
    const char* what;
    std::function<void(const Fixture&, Bytes& firmware, Bytes& iso)> change;
    const char* values;   // lines added to the values file
    const char* message;  // the start of the one-line message
    const char* where;    // part of the message after it
  };
  // The offsets in the messages are those of the source: the stub is at 0x3000, so its byte 2 is
  // firmware offset 0x3002, and the driver's byte 0x40, which lands at Z80 address 0x100, is
  // 0x3140. In "dynamic", 06 (LD B,n) becomes 0E (LD C,n), which leaves no variant of 06 at
  // 0x0040.
  const Z80Case cases[] = {
      {"source expect", [](auto& f, Bytes& fw, Bytes&) { fw[f.z80_stub_at + 2] ^= 1; }, "",
       "media: fx_z80_stub: expect bytes 0x0 failed: expected AF 01 D9 1F, found AF 01 D8 1F",
       "firmware offset 0x3002"},
      {"block placement", [drv](auto&, Bytes& fw, Bytes&) { fw[drv + 0x40] = 0x2B; }, "",
       "media: fx_z80_driver: expect bytes 0x100 failed: expected 2A F4 1F, found 2B F4 1F", "firmware offset 0x3140"},
      {"counts", [drv](auto&, Bytes& fw, Bytes&) { fw[drv + 0x30] = 0x3E; }, "",
       "media: z80 fx_z80_step: case-variants (cases with 1, 2, 3 and 4 variants) failed: expected ",
       "every one of the 2 effect blocks that fit was tried"},
      {"dynamic", [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "Z80GAME.COM", 0x40)] = 0x0E; }, "",
       "media: z80 fx_z80_step: dynamic 0x0040 06 failed: expected one variant of 06 that reads its operand, found "
       "none; the sources hold fx_z80_stub 00 00",
       "fx_z80_game 0E 00, fx_z80_game_89 0E 00"},
      {"no effect block fits",
       [](auto& f, Bytes&, Bytes& iso) {
         // Both 12-byte blocks that begin with AB CD 02 lose their first byte, so none matches any
         // more. The offset table is untouched, which is why the message still counts 4 effects.
         // The next case spoils only the second block, and the build then falls back on effect 2,
         // whose counts do not fit.
         iso[file_offset(f, "SOUND.BIN", 16 + 0x16)] = 0xAC;
         iso[file_offset(f, "SOUND.BIN", 16 + 0x22)] = 0xAC;
       },
       "",
       "media: fx_z80_game: effect failed: expected a block of 12 bytes, AB CD 02 at +0x0, found none among 4 "
       "effects",
       "SOUND.BIN piece 1 offset 0x0"},
      {"the other effect block", [](auto& f, Bytes&, Bytes& iso) { iso[file_offset(f, "SOUND.BIN", 16 + 0x22)] = 0; },
       "", "media: z80 fx_z80_step: ", "effect block effect 2, SOUND.BIN piece 1 offset 0x16"},
      {"variants", [](auto&, Bytes&, Bytes&) {}, "fx_z80_step variants 1\n",
       "media: z80 fx_z80_step: variants failed: expected 1, found ", "decoded from"},
  };
  for (const Z80Case& c : cases) {
    Bytes fw = fx->firmware, iso = fx->iso;
    c.change(*fx, fw, iso);
    char line[40];
    // The firmware's CRC-32 is stated for the changed bytes, so the failure comes from the Z80
    // checks and not from the firmware's own.
    std::snprintf(line, sizeof line, "firmware crc32 0x%08X\n", crc32_ieee(fw.data(), fw.size()));
    media::MediaResult r;
    std::string error;
    // The result is made new for each case, and a failing build must return false even when the
    // images themselves could be made.
    EXPECT_FALSE(build(fw, iso, fx->values + line + c.values, &r, &error)) << c.what;
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << ":\n  " << error;
    EXPECT_NE(error.find(c.where), std::string::npos) << c.what << ":\n  " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
  }
}

TEST(MediaBuild, WritesImagesAddressListsChecksAndTheBuildHeader) {
  REQUIRE_FIXTURE();
  media::MediaResult r;
  std::string error;
  ASSERT_TRUE(build(fx->firmware, fx->iso, fx->values, &r, &error)) << error;
  TestTempDir out("media");
  ASSERT_TRUE(media::write_media_outputs(r, out.path(), &error)) << error;
  Bytes bytes;
  ASSERT_TRUE(media_test::read_file(out.path() + "/fx_main.bin", &bytes));
  EXPECT_EQ(bytes, media_test::fixture_file(*fx, "MAIN.BIN"));
  ASSERT_TRUE(media_test::read_file(out.path() + "/fx_snap_0000000000.addr", &bytes));
  const std::string addr(bytes.begin(), bytes.end());
  // Neighbouring lines are searched for together, which shows that the list is in ascending order
  // and has nothing between the two addresses.
  EXPECT_NE(addr.find("\n0xFF0200\n0xFF0210\n"), std::string::npos) << addr;
  EXPECT_NE(addr.find("\n0xFF0240\n0xFF0260\n"), std::string::npos) << addr;
  EXPECT_FALSE(media_test::read_file(out.path() + "/fx_main.addr", &bytes)) << "full images have no list";
  ASSERT_TRUE(media_test::read_file(out.path() + "/fx_cap.check", &bytes));
  // The file holds the CRC-32 the table states for the captured image, not the one computed from
  // its bytes.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0xDEADBEEF\n");
  ASSERT_TRUE(media_test::read_file(out.path() + "/sarvo_build_config.h", &bytes));
  const std::string header(bytes.begin(), bytes.end());
  char crc[64];
  std::snprintf(crc, sizeof crc, "#define SARVO_QUALIFIED_FIRMWARE_CRC32 0x%08Xu\n",
                crc32_ieee(fx->firmware.data(), fx->firmware.size()));
  EXPECT_NE(header.find(crc), std::string::npos) << header;
  EXPECT_NE(header.find("#define SARVO_QUALIFIED_DISC_PAYLOAD_KNOWN 1\n"), std::string::npos);
  // 0x5A and 0xA5 are the fill bytes set in input_for, so mixing up the two digests would show
  // here.
  EXPECT_NE(header.find("#define SARVO_QUALIFIED_DISC_PAYLOAD_BYTES 0x5A, 0x5A"), std::string::npos);
  EXPECT_NE(header.find("#define SARVO_QUALIFIED_DISC_TABLE_KNOWN 1\n"), std::string::npos);
  EXPECT_NE(header.find("#define SARVO_QUALIFIED_DISC_TABLE_BYTES 0xA5, 0xA5"), std::string::npos);
  EXPECT_NE(header.find("#define SARVO_TABLE_SERVICE_DIGESTS_KNOWN 1\n"), std::string::npos);
  EXPECT_NE(header.find("#define SARVO_FIRMWARE_TABLE_ROUTINE_SHA256_BYTES 0x"), std::string::npos);
  EXPECT_TRUE(media_test::read_file(out.path() + "/media.stamp", &bytes));
  ASSERT_TRUE(media_test::read_file(out.path() + "/fx_z80_game.z80", &bytes));
  EXPECT_EQ(bytes, z80_source(r, "fx_z80_game")->bytes);
  ASSERT_TRUE(media_test::read_file(out.path() + "/fx_z80_step.counts", &bytes));
  // One case for each of the 0x2000 Z80 addresses makes 8192.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).rfind("cases 8192\ncase-variants ", 0), 0u);

  // A second write leaves unchanged files alone, so nothing downstream rebuilds.
  struct stat before, after;
  ASSERT_EQ(stat((out.path() + "/fx_fw.bin").c_str(), &before), 0);
  ASSERT_TRUE(media::write_media_outputs(r, out.path(), &error)) << error;
  ASSERT_EQ(stat((out.path() + "/fx_fw.bin").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  // The nanoseconds are needed as well: both writes can fall within the same second, and the
  // seconds alone would then hide a rewrite.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(MediaBuild, ReadsTheDiscThroughTheImageReader) {
  REQUIRE_FIXTURE();
  TestTempDir dir("media");
  const std::string path = dir.path() + "/disc.sgcdimg";
  // Unlike the other tests, this one reads sectors from an image file on disk and takes the
  // digests from its header rather than from input_for.
  media_test::write_data_disc(path, fx->iso);
  media::MediaInput in;
  in.firmware = fx->firmware;
  DiscImage* disc = nullptr;
  std::string error;
  ASSERT_TRUE(media::open_disc_input(path, &in, &disc, &error)) << error;
  media::Table table;
  media::MediaResult r;
  // The outcome is kept in a variable and asserted only after the disc is closed. An ASSERT here
  // would leave the test with the disc still open.
  const bool ok = media::load_table(MEDIA_FIXTURE_TABLE, &table, &error) &&
                  media::apply_values(fx->values, "values", &table, &error) &&
                  media::build_media(table, in, &r, &error);
  // Copies the 32 bytes out, so the digests can be compared after disc_image_close.
  auto digest = [](const uint8_t* p) {
    std::array<uint8_t, 32> d{};
    std::memcpy(d.data(), p, 32);
    return d;
  };
  const std::array<uint8_t, 32> payload = digest(disc_image_payload_digest(disc));
  const std::array<uint8_t, 32> layout = digest(disc_image_table_digest(disc));
  disc_image_close(disc);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(r.payload_sha256, payload);
  EXPECT_TRUE(r.table_known);
  EXPECT_EQ(r.table_sha256, layout);
  EXPECT_NE(media::media_report(r).find("\ndisc header and track table sha256 "), std::string::npos);
  EXPECT_EQ(image(r, "fx_main")->bytes, media_test::fixture_file(*fx, "MAIN.BIN"));

  // Discs refused before any image: the first track is audio; the image
  // fails its own checks, each with what it is and the reader's reason.
  const struct {
    const char* file;
    std::function<void(SgcdimgSpec&)> change;
    // The start of the error after "media: disc: ". Damaged files and files with a wrong layout
    // must be told apart by it.
    std::string line;
    off_t cut_to = -1;  // the file's length afterwards; -1: as written
  } refused[] = {
      {"audio.sgcdimg", [](SgcdimgSpec& s) { s.tracks[0].type = 0; },
       "track 1 failed: expected a data track from LBA 0, found an audio track"},
      {"damaged.sgcdimg", [](SgcdimgSpec& s) { s.corrupt_digest = true; },
       "the image is damaged or incomplete: payload SHA-256 mismatch: the header records "},
      {"cut.sgcdimg", [](SgcdimgSpec& s) { s.payload_sectors = 5; },
       "the image is damaged or incomplete: invalid image bounds or file length: the file has 11920 bytes, its "
       "header says 1293760: it lacks the last 1281840 bytes"},
      {"header.sgcdimg", [](SgcdimgSpec&) {},
       "the image is damaged or incomplete: truncated image header: the file has 50 bytes, the header alone is 96",
       50},
      {"reserved.sgcdimg", [](SgcdimgSpec& s) { s.reserved[9] = 1; },
       "the image does not follow the SGCDIMG1 layout: invalid image bounds or file length: the reserved header "
       "bytes 80-95 are not zero (byte 89 is 0x01)"},
      {"table.sgcdimg", [](SgcdimgSpec& s) { s.tracks[0].index1 = 2; },
       "the image does not follow the SGCDIMG1 layout: invalid track table: index 1 of track 1 is at LBA 2, not 0"},
      {"version.sgcdimg", [](SgcdimgSpec& s) { s.sector_size = 2048; },
       "the image does not follow the SGCDIMG1 layout: unsupported or invalid image header: sector size 2048, not "
       "2352"},
      {"missing.sgcdimg", nullptr, "the image cannot be read: cannot open image"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.path() + "/" + c.file;
    // A null change means that no file is written, which gives the case of a missing image.
    if (c.change) {
      // A data track of 400 sectors and an audio track of 150. With 2352 bytes a sector, a 96-byte
      // header and 64 bytes for the two track entries, the file has 1293760 bytes. With 5 payload
      // sectors it has 11920, so the "cut" message names 1281840 missing bytes.
      SgcdimgSpec spec = sgcdimg_disc({{1, 400}, {0, 150}});
      c.change(spec);
      write_sgcdimg(path, spec);
    }
    // Cuts the finished file, here to 50 bytes, so that not even the header is whole; the writer
    // itself always gets a complete description.
    if (c.cut_to >= 0) {
      ASSERT_EQ(truncate(path.c_str(), c.cut_to), 0);
    }
    media::MediaInput in2;
    // Cleared because the pointer still holds the disc that was closed above, or what an earlier
    // pass left. Only then does the null check below say something about this call.
    disc = nullptr;
    EXPECT_FALSE(media::open_disc_input(path, &in2, &disc, &error));
    EXPECT_EQ(disc, nullptr);
    EXPECT_EQ(error.rfind("media: disc: " + c.line, 0), 0u) << error;
    // The error must end with the path in parentheses; the 2 stands for the two parentheses.
    EXPECT_EQ(error.substr(error.size() - path.size() - 2), "(" + path + ")") << error;
  }
}

}  // namespace
