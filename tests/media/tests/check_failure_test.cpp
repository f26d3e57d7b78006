// Every check of the real image table, on the synthetic media: one byte of a
// source (firmware, packed stream, boot area, ISO 9660 file or directory,
// raw sector) changes and the media build stops with the one-line message of
// that check, naming the image, the expected and found values and the
// source. The values overlay holds the changed media's own values except the
// one under test, so that exactly that check fails. The builds run in
// process through the media library.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "images/media/media_build.h"
#include "images/translator/translator.h"
#include "segacd/tests/disc_image_writer.h"
#include "tests/media/synthetic_media.h"

namespace {

using Bytes = std::vector<uint8_t>;
using synthetic::Media;
using synthetic::Origin;

std::string hex(uint64_t v, int digits = 0) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return b;
}

// A values overlay: the lines of `changed`, but those that begin with `stale`
// from `made`.
std::string overlay(const std::string& changed, const std::string& made, const std::string& stale) {
  std::string out;
  auto take = [&](const std::string& text, bool stale_lines) {
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      const std::string line = text.substr(at, end - at + 1);
      if ((!stale.empty() && line.rfind(stale, 0) == 0) == stale_lines) out += line;
    }
  };
  take(changed, false);
  take(made, true);
  return out;
}

class SyntheticChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    table_ = new media::Table;
    made_ = new Media;
    std::string error;
    synthetic::Programs programs;
    ASSERT_TRUE(media::load_table(MEDIA_TABLE, table_, &error)) << error;
    ASSERT_TRUE(synthetic::load_programs(MEDIA_PROGRAMS, &programs, &error)) << error;
    TempPath work("iso");
    ASSERT_TRUE(synthetic::make_media(*table_, programs, MEDIA_XORRISO, work.path(), made_, &error)) << error;
    cache_ = new synthetic::ValuesCache;
    values_ = new std::string(synthetic::values_overlay(*table_, made_->sources, cache_));
    images_ = new std::map<std::string, Bytes>(synthetic::build_images(*table_, made_->sources));
  }
  static void TearDownTestSuite() {
    delete table_;
    delete made_;
    delete values_;
    delete images_;
    delete cache_;
  }

  // Builds media from (changed) sources; "" when every check passes. The
  // overlay's lines that begin with `stale` keep the made media's values;
  // `extra` lines are applied after the overlay.
  static std::string build(const Media& m, const std::string& stale = "",
                           const std::function<void(int32_t, uint8_t*)>& raw_patch = nullptr,
                           media::MediaResult* out = nullptr, const std::string& extra = "") {
    synthetic::Sources sources = m.sources;
    sources.files = synthetic::read_iso_files(sources.data_track);
    const std::string values = overlay(synthetic::values_overlay(*table_, sources, cache_), *values_, stale) + extra;
    media::Table t = *table_;
    std::string error;
    if (!media::apply_values(values, "values", &t, &error)) return "values: " + error;
    media::MediaInput in;
    in.firmware = m.sources.firmware;
    const Bytes track = m.sources.data_track;
    in.read_sector = [track, raw_patch](int32_t lba, uint8_t* raw) {
      if (lba < 0 || size_t(lba) * 2048 >= track.size()) return 0;
      synthetic::data_track_sector(track, lba, raw);
      if (raw_patch) raw_patch(lba, raw);
      return 1;
    };
    in.payload_known = true;
    in.table_known = true;
    media::MediaResult result;
    const bool built = media::build_media(t, in, out ? out : &result, &error);
    return built ? "" : error;
  }

  // The image bytes of the made media.
  static const Bytes& image(const std::string& name) { return images_->at(name); }
  // The byte at an address of an image or of a Z80 source of the made media.
  static uint8_t byte_at(const std::string& name, uint32_t address) {
    const media::ImageBlock* b = media::find_image(*table_, name);
    return b ? image(name)[address - b->base] : image("z80:" + name)[address];
  }

  static media::Table* table_;
  static Media* made_;
  static std::string* values_;
  static std::map<std::string, Bytes>* images_;
  static synthetic::ValuesCache* cache_;
};
synthetic::ValuesCache* SyntheticChecks::cache_ = nullptr;
std::map<std::string, Bytes>* SyntheticChecks::images_ = nullptr;
media::Table* SyntheticChecks::table_ = nullptr;
Media* SyntheticChecks::made_ = nullptr;
std::string* SyntheticChecks::values_ = nullptr;

using OriginKey = std::tuple<int, std::string, int, uint64_t>;
OriginKey key(const Origin& o) { return {int(o.kind), o.name, o.piece, o.offset}; }

// The addresses a structure check reads.
std::vector<uint32_t> checked_addresses(const media::ExpectDirective& e) {
  std::vector<uint32_t> out;
  for (const auto& [address, value] : synthetic::expected_bytes(e)) out.push_back(address);
  if (e.kind == media::ExpectKind::Sum16) {
    out.push_back(e.address);
    out.push_back(e.address + 1);
    for (uint32_t a = e.range.from; a < e.range.to; ++a) out.push_back(a);
  }
  return out;
}

std::string check_name(const media::ExpectDirective& e) {
  static const char* const kKinds[] = {"bytes", "text", "word", "long", "zero", "same", "sum16", "sha256", "stride"};
  std::string name = std::string("expect ") + kKinds[int(e.kind)] + " ";
  if (e.kind == media::ExpectKind::Zero) return name + hex(e.range.from) + "-" + hex(e.range.to - 1);
  if (e.kind == media::ExpectKind::Stride)
    return name + hex(e.address) + " " + hex(e.step) + " " + std::to_string(e.count);
  return name + hex(e.address);
}

// The media as made, with the values overlay changed one stated value at a
// time. A reading (a record count, a stream's end, the variants of a Z80 case)
// over proven bytes (the firmware's, those of an image whose CRC-32 held, the
// table's own) differs: the build goes on and the report holds one line for
// it. A reading over bytes that no CRC-32 proves, an image's CRC-32 and the
// firmware's CRC-32 stop the build with their one-line messages; a stated
// text of the firmware that fails blames the build.
TEST_F(SyntheticChecks, ReadingsOfProvenBytesAreReportedTheOthersStopTheBuild) {
  // The overlay's line that starts with `start` with its last number one more.
  auto one_more = [](const std::string& start) {
    const size_t at = values_->find("\n" + start);
    EXPECT_NE(at, std::string::npos) << start;
    if (at == std::string::npos) return std::make_pair(std::string(), std::string());
    const std::string line = values_->substr(at + 1, values_->find('\n', at + 1) - at - 1);
    const size_t last = line.rfind(' ') + 1;
    const std::string value = line.substr(last);
    const uint64_t n = std::stoull(value, nullptr, 0);
    const std::string more = value.rfind("0x", 0) == 0 ? hex(n ^ 1, 8) : std::to_string(n + 1);
    return std::make_pair(line.substr(0, last) + more + "\n", "stated " + more + ", found " + value);
  };
  const std::string firmware = "; these bytes come from the firmware, whose CRC-32 held)";
  const std::string image_check = "; the image's stated CRC-32 or digest held over these bytes)";
  const media::StreamBlock& stream = table_->streams.at(0);
  const media::Table& t = *table_;
  ASSERT_TRUE(media::find_image(t, "sarvo_astart")->has_crc32);
  ASSERT_FALSE(media::find_image(t, "segacd_boot_sub")->has_crc32);
  ASSERT_FALSE(media::find_image(t, "sarvo_sub_biosplayer_resident")->captured.empty());
  struct Case {
    std::string what;
    std::pair<std::string, std::string> value;  // the changed line, and "stated <x>, found <y>"
    bool goes_on;
    std::string text;  // the difference line, or the message, up to the values
    std::string end;   // the end of the difference line, or of the message
  };
  const std::string stop_fault = firmware.substr(0, firmware.size() - 1) +
                                 ", so the build itself is at fault, not the file: please report this line";
  const auto bios_records = one_more("sarvo_sub_bios_resident records ");
  const auto astart_records = one_more("sarvo_astart records ");
  const auto astart_illegal = one_more("sarvo_astart records-in 0x2ED02 0x2F052 ");
  const auto player_part = one_more("sarvo_sub_biosplayer_resident records-in 0x6000 0x7D3C ");
  const auto player_records = one_more("sarvo_sub_biosplayer_resident records ");
  const auto boot_records = one_more("segacd_boot_sub records ");
  const auto variants = one_more(t.z80_step.function + " variants ");
  const auto astart_crc = one_more("sarvo_astart crc32 ");
  const std::string firmware_crc = values_->substr(0, values_->find('\n'));
  const Case cases[] = {
      {"a count of an image taken from the firmware", bios_records, true,
       "difference of reading: sarvo_sub_bios_resident: records: " + bios_records.second + " (", firmware},
      {"a count of a disc image with a CRC-32", astart_records, true,
       "difference of reading: sarvo_astart: records: " + astart_records.second + " (", image_check},
      {"an illegal count of a disc image with a CRC-32", astart_illegal, true,
       "difference of reading: sarvo_astart: records-in 0x2ED02-0x2F051 illegal: " + astart_illegal.second + " (",
       image_check},
      {"a count of the firmware's bytes in an image with captured disc bytes", player_part, true,
       "difference of reading: sarvo_sub_biosplayer_resident: records-in 0x6000-0x7D3B: " + player_part.second + " (",
       firmware},
      {"a stream's end",
       {stream.name + " end " + hex(stream.end + 1) + "\n", ""},
       true,
       "difference of reading: stream " + stream.name + ": packed end: stated " + hex(stream.end + 1) + ", found " +
           hex(stream.end) + " (",
       firmware},
      {"the variants of a Z80 case that only the table's bytes give",
       {t.z80_step.function + " variants-at 0x1C0A 00 82 E3\n", ""},
       true,
       "difference of reading: z80 " + t.z80_step.function + ": variants-at 0x1C0A: stated 00 82 E3, found ",
       "; these bytes are the table's own)"},
      {"a count of a disc image that no CRC-32 proves", boot_records, false,
       "media: segacd_boot_sub: records failed: expected " + boot_records.second.substr(7), ""},
      {"the whole count of an image with captured disc bytes", player_records, false,
       "media: sarvo_sub_biosplayer_resident: records failed: expected " + player_records.second.substr(7), ""},
      {"the Z80 counts over the game's driver file", variants, false,
       "media: z80 " + t.z80_step.function + ": variants failed: expected " + variants.second.substr(7), ""},
      {"an image's CRC-32", astart_crc, false, "media: sarvo_astart: crc32 failed: expected " + astart_crc.second.substr(7),
       "ASTART.BIN 0x0-0x1F051 at 0x10000)"},
      {"the firmware's CRC-32",
       {"firmware crc32 " + hex(std::stoull(firmware_crc.substr(15), nullptr, 0) ^ 1, 8) + "\n", ""},
       false,
       "media: firmware: crc32 failed: expected " + hex(std::stoull(firmware_crc.substr(15), nullptr, 0) ^ 1, 8) +
           ", found " + firmware_crc.substr(15) + " (",
       "offset 0x0-0x1FFFF)"},
      {"a stated text of the firmware",
       {"segacd_bios expect text 0x100 \"SEGA MEGA DRIVX \"\n", ""},
       false,
       "media: segacd_bios: expect text 0x100 failed: expected \"SEGA MEGA DRIVX \", found \"SEGA MEGA DRIVE \" "
       "(firmware offset 0x10E)",
       stop_fault},
  };
  for (const Case& c : cases) {
    media::MediaResult r;
    const std::string error = build(*made_, "", nullptr, &r, c.value.first);
    auto ends_with = [&](const std::string& s) {
      return s.size() >= c.end.size() && s.compare(s.size() - c.end.size(), c.end.size(), c.end) == 0;
    };
    if (!c.goes_on) {
      EXPECT_EQ(error.rfind(c.text, 0), 0u) << c.what << ":\n  " << error;
      EXPECT_TRUE(ends_with(error)) << c.what << ":\n  " << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
      continue;
    }
    ASSERT_EQ(error, "") << c.what;
    ASSERT_EQ(r.differences.size(), 1u) << c.what;
    EXPECT_EQ(r.differences[0].rfind(c.text, 0), 0u) << c.what << ":\n  " << r.differences[0];
    EXPECT_TRUE(ends_with(r.differences[0])) << c.what << ":\n  " << r.differences[0];
    const std::string report = media::media_report(r);
    EXPECT_NE(report.find("\n" + r.differences[0] + "\n"), std::string::npos) << c.what;
    EXPECT_NE(report.find("every identity check held; differences of reading: 1\n"), std::string::npos) << c.what;
  }
}

// The structure checks of the table (text, bytes, words, longs, zero ranges,
// strides, sums, expected records, and those of the Z80 sources) fail when
// one byte they read changes: for every image or Z80 source and kind of
// check, its first check that reads a byte no check before it reads, with
// that byte changed in its source; and every check with the last byte it
// reads changed (the last byte of a zero range, of a stride's last
// repetition, of a sum's last word), when no check before it reads that
// byte, so that a check that stops short of its end fails here. The values
// follow the changed media, so
// a byte of the firmware, or of an image whose CRC-32 or digest is stated,
// is proven and the message blames the build; a byte of the disc in an image
// that no such check covers blames the file.
TEST_F(SyntheticChecks, EveryKindOfStructureCheckFailsInEveryImage) {
  ASSERT_EQ(build(*made_), "") << "the synthetic media pass every check";
  struct Checked {
    std::string image;
    std::string check;
    std::vector<uint32_t> addresses;
    std::string kind() const { return check.substr(0, check.find(" 0x")); }
  };
  // The checks in the order the media build makes them.
  std::vector<Checked> checks;
  for (const media::ImageBlock& b : table_->images) {
    for (const media::ExpectDirective& e : b.expects)
      if (!checked_addresses(e).empty()) checks.push_back({b.name, check_name(e), checked_addresses(e)});
    for (const media::RecordDirective& r : b.records)
      if (!r.writes) {
        Checked c{b.name, "record " + hex(r.address), {}};
        for (uint32_t i = 0; i < 2 * r.words.size(); ++i) c.addresses.push_back(r.address + i);
        checks.push_back(c);
      }
  }
  // The Z80 sources after every image.
  for (const media::Z80SourceBlock& z : table_->z80_sources)
    for (const media::ExpectDirective& e : z.expects) checks.push_back({z.name, check_name(e), checked_addresses(e)});
  ASSERT_FALSE(checks.empty());
  // Whether the message of a failed check on a byte must blame the build;
  // unknown (not checked) for an image made of another one.
  auto blames_build = [&](const std::string& name, const Origin& o) -> std::optional<bool> {
    if (o.kind == Origin::Kind::Firmware || o.kind == Origin::Kind::Stream) return true;
    const media::ImageBlock* b = media::find_image(*table_, name);
    if (b && ((b->has_crc32 && b->captured.empty()) || b->digest)) return true;
    if (b && std::any_of(b->froms.begin(), b->froms.end(),
                         [](const media::FromDirective& f) { return f.source.kind == media::SourceKind::Image; }))
      return std::nullopt;
    return false;
  };
  const std::string fault = ", so the build itself is at fault, not the file: please report this line";
  // The build with the check's byte i changed in its source fails with the
  // check's message; false when that byte cannot be changed.
  auto fails_on_byte = [&](const Checked& c, size_t i, const Origin& o) {
    Media m = *made_;
    const uint8_t before = byte_at(c.image, c.addresses[i]);
    if (!synthetic::change_image_byte(*table_, &m, c.image, c.addresses[i], uint8_t(before ^ 0x21))) return false;
    const std::string error = build(m);
    const std::string want = "media: " + c.image + ": " + c.check + " failed: expected ";
    EXPECT_EQ(error.rfind(want, 0), 0u) << "byte " << hex(c.addresses[i]) << ":\n  " << error;
    EXPECT_NE(error.find(", found "), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    if (const std::optional<bool> build = blames_build(c.image, o)) {
      EXPECT_EQ(error.size() > fault.size() && error.compare(error.size() - fault.size(), fault.size(), fault) == 0,
                *build)
          << error;
    }
    return true;
  };
  std::set<OriginKey> read_before;  // source bytes that earlier checks read
  std::set<std::string> tested;     // image and kind
  std::set<std::string> kinds;
  std::set<std::string> with_own_bytes;  // kinds with a source byte no earlier check reads
  std::set<std::string> last_tested;     // kinds (without the image) whose last byte was changed
  for (const Checked& c : checks) {
    kinds.insert(c.image + " " + c.kind());
    std::vector<Origin> origins;
    for (uint32_t a : c.addresses) origins.push_back(synthetic::byte_origin(*table_, made_->sources, c.image, a));
    auto own = [&](size_t i) { return origins[i].kind != Origin::Kind::None && !read_before.count(key(origins[i])); };
    // A byte of this check that no earlier check reads and that one source
    // byte gives.
    size_t first = c.addresses.size();
    for (size_t i = 0; i < c.addresses.size() && !tested.count(c.image + " " + c.kind()); ++i) {
      if (!own(i)) continue;
      with_own_bytes.insert(c.image + " " + c.kind());
      if (!fails_on_byte(c, i, origins[i])) continue;
      tested.insert(c.image + " " + c.kind());
      first = i;
    }
    // The last byte the check reads.
    const size_t last = c.addresses.size() - 1;
    if (last != first && own(last) && fails_on_byte(c, last, origins[last])) last_tested.insert(c.kind());
    for (const Origin& o : origins)
      if (o.kind != Origin::Kind::None) read_before.insert(key(o));
  }
  // Every kind has a check whose last byte was changed.
  for (const char* kind : {"expect zero", "expect stride", "expect sum16", "expect bytes", "expect text", "expect word",
                           "expect long", "record"})
    EXPECT_TRUE(last_tested.count(kind)) << kind << ": no check whose last byte one byte reaches";
  // The kinds that one byte cannot reach: every source byte they read is read
  // by a check made before them, which fails first. Every other kind is
  // reached.
  const std::map<std::string, std::string> unreachable = {
      {"sarvo_sub_bios_resident expect zero",
       "0x210-0x24F lies in the words 0x200-0x57FF that the module's checksum (expect sum16 0x18E) reads"},
      {"sarvo_sub_bios_resident record",
       "the words at 0x50D8 lie in the words 0x200-0x57FF that the module's checksum (expect sum16 0x18E) reads"},
      {"z80_stub expect bytes",
       "the stub is the firmware's bytes 0x508-0x52D, which segacd_bios checks (expect bytes 0x508 and 0x525) "
       "before any Z80 source is made"},
  };
  for (const auto& [kind, reason] : unreachable) {
    EXPECT_TRUE(kinds.count(kind)) << kind << ": no such check any more";
    EXPECT_FALSE(with_own_bytes.count(kind)) << kind << " has bytes of its own now; it was left because " << reason;
  }
  for (const std::string& kind : kinds)
    EXPECT_TRUE(unreachable.count(kind) || tested.count(kind)) << kind << ": not reached by one byte";
}

// A byte that a one-byte change can reach: from a firmware, disc or file
// byte, and read by no structure check of this image or of one before it.
bool free_byte(const media::Table& t, const synthetic::Sources& s, const std::set<OriginKey>& checked,
               const media::ImageBlock& b, uint32_t a) {
  const Origin o = synthetic::byte_origin(t, s, b.name, a);
  return o.kind != Origin::Kind::None && o.kind != Origin::Kind::Stream && !checked.count(key(o));
}

// A word of 0xFFFF at an even address in [from, to) of an image, with 0xFFFF
// on both sides, whose two bytes are free.
bool quiet_word(const media::Table& t, const synthetic::Sources& s, const std::set<OriginKey>& checked,
                const media::ImageBlock& b, const Bytes& bytes, uint32_t from, uint32_t to, uint32_t* address) {
  const uint32_t first = std::max(from, b.base + 2), last = std::min(to, b.base + b.size - 4);
  for (uint32_t a = (first + 1) & ~1u; a + 2 <= to && a <= last; a += 2) {
    const size_t i = a - b.base;
    if (!std::all_of(bytes.begin() + i - 2, bytes.begin() + i + 4, [](uint8_t x) { return x == 0xFF; })) continue;
    if (!free_byte(t, s, checked, b, a) || !free_byte(t, s, checked, b, a + 1)) continue;
    *address = a;
    return true;
  }
  return false;
}

// The lengths of the records at the even addresses from..to of an image.
std::multiset<int> record_lengths(const Bytes& bytes, uint32_t base, uint32_t from, uint32_t to) {
  std::multiset<int> out;
  for (uint32_t a = std::max(from, base) & ~1u; a <= to && a - base + 1 < bytes.size(); a += 2) {
    uint16_t w[5] = {};
    for (int k = 0; k < 5 && a - base + 2 * k + 1 < bytes.size(); ++k)
      w[k] = uint16_t(bytes[a - base + 2 * k] << 8 | bytes[a - base + 2 * k + 1]);
    out.insert(m68k_translator::decode_instruction(w).length);
  }
  return out;
}

// A free byte of an image and a value for it that changes the lengths of
// the records around it (the instruction starts up to eight bytes before).
bool length_changing_byte(const media::Table& t, const synthetic::Sources& s, const std::set<OriginKey>& checked,
                          const media::ImageBlock& b, const Bytes& bytes, uint32_t* address, uint8_t* value) {
  for (uint32_t a = b.base; a < b.base + b.size; ++a) {
    if (!free_byte(t, s, checked, b, a)) continue;
    const std::multiset<int> before = record_lengths(bytes, b.base, a < 8 ? 0 : a - 8, a);
    for (uint8_t v : {0x4E, 0x71, 0x00, 0x30}) {
      Bytes changed = bytes;
      changed[a - b.base] = v;
      if (record_lengths(changed, b.base, a < 8 ? 0 : a - 8, a) == before) continue;
      *address = a;
      *value = v;
      return true;
    }
  }
  return false;
}

TEST_F(SyntheticChecks, FirmwareStreamFileSectorAndValueChecksFailWithTheirMessages) {
  const media::Table& t = *table_;
  ASSERT_FALSE(t.streams.empty());
  ASSERT_FALSE(t.files.empty());
  struct Case {
    std::string what;
    Media media;
    std::string stale;    // the overlay line that keeps its made value
    std::string message;  // the start of the one-line message
    std::string where;    // the source named in it
    std::function<void(int32_t, uint8_t*)> raw_patch;
    bool difference = false;  // the build goes on; `message` starts its difference of reading
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, std::function<void(Media&)> change, std::string stale, std::string message,
                 std::string where, std::function<void(int32_t, uint8_t*)> raw = nullptr) {
    Case c{std::move(what), *made_, std::move(stale), std::move(message), std::move(where), std::move(raw)};
    change(c.media);
    cases.push_back(std::move(c));
  };
  const uint32_t fw_crc = synthetic::crc32(made_->sources.firmware.data(), made_->sources.firmware.size());

  // The firmware, before anything else.
  add("firmware size", [](Media& m) { m.sources.firmware.pop_back(); }, "",
      "media: firmware: size failed: expected 131072 bytes, found 131071 bytes", "firmware");
  Bytes fw = made_->sources.firmware;
  fw.back() ^= 1;
  const uint32_t changed_crc = synthetic::crc32(fw.data(), fw.size());
  add("firmware crc32", [](Media& m) { m.sources.firmware.back() ^= 1; }, "firmware crc32",
      "media: firmware: crc32 failed: expected " + hex(fw_crc, 8) + ", found " + hex(changed_crc, 8), "firmware");

  // Each stream: a long copy's count byte turned into the end command ends the
  // stream early; one count less gives one byte less. The firmware's CRC-32
  // held, so these are differences of reading, and any check that then fails
  // on the bytes the stream or the table gives blames the build.
  for (const media::StreamBlock& st : t.streams) {
    const LzStream& packed = made_->streams.at(st.name);
    long count = -1;
    for (long c : packed.counts)
      if (packed.bytes[c] == 0xFF) count = c;
    ASSERT_GE(count, 0) << st.name;
    const uint32_t at = st.start + uint32_t(count);
    const std::string line = "difference of reading: stream " + st.name + ": ";
    const std::string where = " (" + std::string("firmware offset ") + hex(st.start) + ", packed stream; ";
    const struct {
      uint8_t count;
      std::vector<std::string> differences;
    } changes[] = {
        {0, {line + "packed end: stated " + hex(st.end) + ", found " + hex(at + 1) + where, line + "unpacked size"}},
        {0xFE, {line + "unpacked size: stated " + hex(st.size) + ", found " + hex(st.size - 1) + where}},
    };
    for (const auto& c : changes) {
      Media m = *made_;
      m.sources.firmware[at] = c.count;
      media::MediaResult r;
      const std::string error = build(m, "", nullptr, &r);
      ASSERT_EQ(r.differences.size(), c.differences.size()) << st.name << " " << int(c.count) << ": " << error;
      for (size_t i = 0; i < c.differences.size(); ++i)
        EXPECT_EQ(r.differences[i].rfind(c.differences[i], 0), 0u) << r.differences[i];
      if (!error.empty()) {
        EXPECT_NE(error.find(", so the build itself is at fault, not the file: please report this line"),
                  std::string::npos)
            << error;
      }
    }
  }

  // The ISO 9660 files: a name that is not found, a size that is not stated.
  const std::map<std::string, synthetic::IsoFile> dir = synthetic::iso_directory(made_->sources.data_track);
  for (const media::FileBlock& f : t.files) {
    const synthetic::IsoFile& iso = dir.at(f.name);
    add("file lookup " + f.name, [&](Media& m) { m.sources.data_track[iso.record + 33] ^= 0x01; }, "",
        "media: file " + f.name +
            ": lookup failed: expected the file in the ISO 9660 root directory, found no such name",
        "root directory at sector");
    if (f.has_size)
      add("file size " + f.name, [&](Media& m) { m.sources.data_track[iso.record + 17] ^= 0x01; }, "",
          "media: file " + f.name + ": size failed: expected " + std::to_string(f.size) + " bytes, found " +
              std::to_string(f.size ^ 1) + " bytes",
          f.name + " at disc sector");
    if (f.has_min_size && f.min_size > 0)
      add("file min-size " + f.name, [&](Media& m) { std::fill_n(&m.sources.data_track[iso.record + 14], 4, 0); }, "",
          "media: file " + f.name + ": size failed: expected at least " + std::to_string(f.min_size) +
              " bytes, found 0 bytes",
          f.name + " at disc sector");
  }

  // A pieced file whose second offset points past the file.
  for (const media::PiecesBlock& p : t.pieces) {
    const synthetic::IsoFile& iso = dir.at(p.file);
    const Bytes& file = made_->sources.files.at(p.file);
    const uint32_t first = uint32_t(file[0]) << 24 | file[1] << 16 | file[2] << 8 | file[3];
    const uint32_t second = 0xFF000000u | (uint32_t(file[5]) << 16 | file[6] << 8 | file[7]);
    add("pieces offset " + p.name, [&](Media& m) { m.sources.data_track[iso.extent + 4] = 0xFF; }, "",
        "media: pieces " + p.name + ": offset 1 failed: expected an offset from " + hex(first) + " to the file size " +
            hex(iso.size) + ", found " + hex(second),
        p.file + " offset 0x4");
  }

  // Raw sectors: a wrong EDC, and the header address of another sector.
  add("sector EDC", [](Media&) {}, "", "media: disc: sector check failed: expected a mode-1 data sector", "sector 16",
      [](int32_t lba, uint8_t* raw) {
        if (lba == 16) raw[100] ^= 1;
      });
  add("sector header", [](Media&) {}, "", "media: disc: sector header failed: expected ", "sector 16",
      [](int32_t lba, uint8_t* raw) {
        if (lba == 16) sgcdimg_data_sector(lba + 1, raw + 16, raw);
      });

  // The values of an image: its CRC-32, its digest, its record counts of
  // unproven bytes and its counts of records by length, each changed through
  // a byte that no structure check of this image or one before it reads.
  std::set<OriginKey> checked;
  bool crc_done = false, digest_done = false, counts_done = false, lengths_done = false;
  for (const media::ImageBlock& b : t.images) {
    auto check_reads = [&](uint32_t a) { checked.insert(key(synthetic::byte_origin(t, made_->sources, b.name, a))); };
    for (const media::ExpectDirective& e : b.expects)
      for (uint32_t a : checked_addresses(e)) check_reads(a);
    for (const media::RecordDirective& r : b.records)
      for (uint32_t i = 0; !r.writes && i < 2 * r.words.size(); ++i) check_reads(r.address + i);
    if (!b.captured.empty()) continue;
    const Bytes& bytes = image(b.name);
    uint32_t a = 0;
    uint8_t v = 0;
    if (!lengths_done && !b.length_counts.empty() && !b.has_crc32 && !b.digest &&
        length_changing_byte(t, made_->sources, checked, b, bytes, &a, &v)) {
      Media m = *made_;
      ASSERT_TRUE(synthetic::change_image_byte(t, &m, b.name, a, v));
      add("records-lengths " + b.name, [&](Media& x) { x = m; }, b.name + " records-lengths",
          "media: " + b.name + ": records-lengths (records of 1 to 5 words) failed: expected ",
          synthetic::byte_origin(t, made_->sources, b.name, a).name);
      lengths_done = true;
    }
    if (!quiet_word(t, made_->sources, checked, b, bytes, b.base, b.base + b.size, &a)) continue;
    Media m = *made_;
    ASSERT_TRUE(synthetic::change_image_byte(t, &m, b.name, a, 0xFE));
    const std::string source = synthetic::byte_origin(t, made_->sources, b.name, a).name;
    Bytes changed = bytes;
    changed[a - b.base] = 0xFE;
    if (b.has_crc32 && !crc_done) {
      add("crc32 " + b.name, [&](Media& x) { x = m; }, b.name + " crc32",
          "media: " + b.name + ": crc32 failed: expected " + hex(synthetic::crc32(bytes.data(), bytes.size()), 8) +
              ", found " + hex(synthetic::crc32(changed.data(), changed.size()), 8),
          source);
      crc_done = true;
    }
    if (b.digest && !digest_done) {
      add("digest " + b.name, [&](Media& x) { x = m; }, b.name + " digest",
          "media: " + b.name + ": digest failed: expected " + synthetic::digest_digits(bytes) + ", found " +
              synthetic::digest_digits(changed),
          source);
      digest_done = true;
    }
    // A count is a reading: over proven bytes (the firmware's, or an image
    // whose CRC-32 or digest held) it is a difference of reading and the
    // build goes on.
    for (const media::CountDirective& c : b.counts) {
      if (counts_done || !c.has_illegal || b.sparse) continue;
      std::vector<media::Range> ranges = c.ranges;
      if (ranges.empty()) ranges.push_back({b.base, b.base + b.size});
      uint32_t w = 0;
      bool found = false;
      for (const media::Range& r : ranges)
        found = found || quiet_word(t, made_->sources, checked, b, bytes, r.from, r.to, &w);
      if (!found) continue;
      const bool proven = b.has_crc32 || b.digest ||
                          synthetic::byte_origin(t, made_->sources, b.name, w).kind == Origin::Kind::Firmware;
      Media mc = *made_;
      // 0x70FF is MOVEQ #-1,D0: one illegal record less.
      ASSERT_TRUE(synthetic::change_image_byte(t, &mc, b.name, w, 0x70));
      std::string check = "records";
      std::string stale = b.name + " records ";
      if (!c.ranges.empty()) {
        check = "records-in ";
        stale = b.name + " records-in";
        for (size_t i = 0; i < c.ranges.size(); ++i) {
          check += (i ? ", " : "") + hex(c.ranges[i].from) + "-" + hex(c.ranges[i].to - 1);
          stale += " " + hex(c.ranges[i].from) + " " + hex(c.ranges[i].to);
        }
        stale += " ";
      }
      add(check + " " + b.name, [&](Media& x) { x = mc; }, stale,
          proven ? "difference of reading: " + b.name + ": " + check + " illegal: stated "
                 : "media: " + b.name + ": " + check + " illegal failed: expected ",
          synthetic::byte_origin(t, made_->sources, b.name, w).name);
      cases.back().difference = proven;
      counts_done = true;
    }
  }
  // Every kind the table checks somewhere has its case.
  bool has_lengths = false;
  for (const media::ImageBlock& b : t.images)
    has_lengths = has_lengths || (!b.length_counts.empty() && !b.has_crc32 && !b.digest);
  EXPECT_TRUE(crc_done && digest_done && counts_done && (lengths_done || !has_lengths))
      << crc_done << digest_done << counts_done << lengths_done;

  for (const Case& c : cases) {
    media::MediaResult r;
    std::string error = build(c.media, c.stale, c.raw_patch, &r);
    if (c.difference) {
      EXPECT_EQ(error, "") << c.what;
      ASSERT_EQ(r.differences.size(), 1u) << c.what;
      error = r.differences[0];
    }
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << ":\n  " << error;
    EXPECT_NE(error.find(c.where), std::string::npos) << c.what << ":\n  " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
  }
}

// The Z80 step function's checks: the effect block the game's source takes,
// a dynamic operand's opcode (when no structure check reads it first), and
// the counts of its cases and variants. (The variants at 0x1C0A and the
// NOP-only cases at 0x1FF8 hold only bytes the table sets or leaves zero: no
// source byte reaches them.)
TEST_F(SyntheticChecks, Z80StepFunctionChecksFailWithTheirMessages) {
  const media::Table& t = *table_;
  ASSERT_TRUE(t.has_z80_step);
  const media::Z80StepBlock& step = t.z80_step;
  const std::string who = "media: z80 " + step.function + ": ";
  struct Case {
    std::string what;
    std::string name;     // the image or Z80 source
    uint32_t address;     // whose source byte changes
    uint8_t value;        // to this
    std::string stale;    // the overlay line that keeps its made value
    std::string message;  // the start of the one-line message
  };
  std::vector<Case> cases;
  // The effect block: its first matched byte.
  for (const media::Z80SourceBlock& z : t.z80_sources)
    if (z.has_effect && !z.effect.matches.empty()) {
      const media::EffectMatch& m = z.effect.matches[0];
      cases.push_back({"effect", z.name, z.effect.at + m.offset, uint8_t(m.bytes[0] ^ 0x40), "",
                       "media: " + z.name + ": effect failed: expected a block of " + std::to_string(z.effect.size) +
                           " bytes"});
      break;
    }
  // A dynamic operand whose opcode a data file gives and no structure check
  // of a Z80 source reads (the table may check them all).
  std::set<OriginKey> read;
  for (const media::Z80SourceBlock& z : t.z80_sources)
    for (const media::ExpectDirective& e : z.expects)
      for (uint32_t a : checked_addresses(e)) read.insert(key(synthetic::byte_origin(t, made_->sources, z.name, a)));
  for (const media::DynamicDirective& d : step.dynamic) {
    std::string source;
    for (const std::string& name : step.sources) {
      const Origin o = synthetic::byte_origin(t, made_->sources, name, d.address);
      if ((o.kind == Origin::Kind::File || o.kind == Origin::Kind::Piece) && !read.count(key(o))) source = name;
      if (!source.empty()) break;
    }
    if (source.empty()) continue;
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", d.address);
    cases.push_back({"dynamic", source, d.address, uint8_t(d.opcode[0] ^ 0x01), "",
                     who + "dynamic " + text + " "});
    break;
  }
  // The counts: a new two-byte variant (LD A,n) where a data file gives a
  // byte of 0xFF that no check reads.
  std::string game;
  uint32_t free_address = 0;
  for (const std::string& name : step.sources)
    for (uint32_t a = 0x100; a < 0x1000 && game.empty(); ++a) {
      const Origin o = synthetic::byte_origin(t, made_->sources, name, a);
      bool marked = false;
      for (const media::DynamicDirective& d : step.dynamic) marked = marked || (a >= d.address && a < d.address + 4);
      if (o.kind == Origin::Kind::File && byte_at(name, a) == 0xFF && byte_at(name, a + 1) == 0xFF && !marked) {
        game = name;
        free_address = a;
      }
    }
  ASSERT_FALSE(game.empty());
  const struct {
    const char* stale;
    const char* check;
  } counts[] = {{"case-variants", "case-variants (cases with 1, 2, 3 and 4 variants)"},
                {"variants", "variants"},
                {"encodings", "encodings (variants of 1, 2, 3 and 4 bytes)"}};
  for (const auto& c : counts)
    cases.push_back({c.stale, game, free_address, 0x3E, step.function + " " + c.stale + " ",
                     who + c.check + " failed: expected "});
  ASSERT_GE(cases.size(), 4u);

  for (const Case& c : cases) {
    Media m = *made_;
    ASSERT_TRUE(synthetic::change_image_byte(t, &m, c.name, c.address, c.value)) << c.what;
    const std::string error = build(m, c.stale);
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << ":\n  " << error;
    EXPECT_NE(error.find(", found "), std::string::npos) << c.what << ":\n  " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
  }
}

}  // namespace
