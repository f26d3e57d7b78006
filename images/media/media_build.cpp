// The media build's engine: byte sources, image assembly and checks.
#include "images/media/media_build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "host/file_checks.h"
#include "images/media/iso9660.h"
#include "images/media/media_text.h"
#include "images/media/media_z80.h"
#include "images/media/unpack.h"
#include "images/translator/translator.h"
#include "runtime/m68k.h"
#include "segacd/cdc.h"
#include "segacd/disc_image.h"
#include "segacd/sha256.h"

namespace media {

namespace {

std::string hex_words(const uint16_t* w, size_t n) { return hex_list(w, n, 4, " "); }
std::string digest_hex(const uint8_t* d, size_t n) {
  std::string s = hex_list(d, n, 2, "");
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string quoted(const uint8_t* p, size_t n) {
  std::string s = "\"";
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      s += char(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      s += b;
    }
  }
  return s + "\"";
}

// Where the bytes of an image range come from: a description of the source
// for any offset inside it.
struct Segment {
  uint32_t from = 0, to = 0;                // image addresses, `to` exclusive
  uint64_t offset = 0;                      // source offset of `from`
  std::function<std::string(uint64_t)> at;  // source offset -> location text
  std::string name;                         // short name for range summaries
};

class Provenance {
 public:
  void add(uint32_t from, uint32_t to, uint64_t offset, std::string name, std::function<std::string(uint64_t)> at) {
    segs_.push_back(Segment{from, to, offset, std::move(at), std::move(name)});
  }
  // Segments of another image's provenance for its addresses [src, src + n),
  // placed at `dest`.
  void add_from(const Provenance& other, uint32_t src, uint32_t n, uint32_t dest) {
    for (const Segment& s : other.segs_) {
      const uint32_t lo = std::max(s.from, src), hi = std::min(s.to, src + n);
      if (lo >= hi) continue;
      segs_.push_back(Segment{lo - src + dest, hi - src + dest, s.offset + (lo - s.from), s.at, s.name});
    }
  }
  std::string at(uint32_t address) const {
    for (auto it = segs_.rbegin(); it != segs_.rend(); ++it)
      if (address >= it->from && address < it->to) return it->at(it->offset + (address - it->from));
    return "no source byte: fill at " + hex(address);
  }
  std::string summary() const {
    std::string s;
    int n = 0;
    for (const Segment& seg : segs_) {
      if (n == 4) return s + "; ...";
      if (!s.empty()) s += "; ";
      s += seg.name + " " + hex(seg.offset) + "-" + hex(seg.offset + (seg.to - seg.from) - 1) + " at " + hex(seg.from);
      ++n;
    }
    return s.empty() ? "fill only" : s;
  }

 private:
  std::vector<Segment> segs_;
};

// What proves an image byte: nothing (bytes of the disc that no stated check
// of their image held over), the firmware's CRC-32 (checked before anything
// else is read), the stated CRC-32 or digest of the image, or the table
// (fill, patches, record words, set bytes). The proof of several bytes is the
// lowest of theirs: the table's own bytes prove themselves and weaken none.
enum Proof : uint8_t { kUnproven, kFirmwareBytes, kImageCheck, kTableBytes };

std::string proof_text(Proof p) {
  switch (p) {
    case kTableBytes:
      return "these bytes are the table's own";
    case kFirmwareBytes:
      return "these bytes come from the firmware, whose CRC-32 held";
    case kImageCheck:
      return "the image's stated CRC-32 or digest held over these bytes";
    default:
      return "";
  }
}

// The end of the message of a check that failed on proven bytes.
std::string build_fault(Proof p) {
  return "; " + proof_text(p) + ", so the build itself is at fault, not the file: please report this line";
}

struct Loaded {
  std::vector<uint8_t> bytes;
  std::string name;
  std::function<std::string(uint64_t)> at;
  Proof proof = kUnproven;
};

struct ImageState {
  const ImageBlock* block = nullptr;
  BuiltImage built;
  Provenance prov;
  std::vector<Proof> proof;  // of each byte
  // The weakest proof of the bytes at [from, to) (clipped to the image).
  Proof proof_of(uint32_t from, uint32_t to) const {
    const uint32_t base = block->base, end = uint32_t(base + proof.size());
    from = std::max(from, base);
    to = std::min(to, end);
    Proof p = kTableBytes;
    for (uint32_t a = from; a < to; ++a) p = std::min(p, proof[a - base]);
    return p;
  }
  void set_proof(uint32_t from, uint32_t to, Proof p) {
    std::fill(proof.begin() + (from - block->base), proof.begin() + (to - block->base), p);
  }
};

uint32_t bcd(uint32_t v) { return ((v / 10) << 4) | (v % 10); }

class Builder {
 public:
  Builder(const Table& t, const MediaInput& in, MediaResult* r) : t_(t), in_(in), r_(r) {}

  bool run() {
    if (!check_firmware()) return false;
    for (const StreamBlock& s : t_.streams)
      if (!load_stream(s)) return false;
    for (const FileBlock& f : t_.files)
      if (!load_file(f)) return false;
    for (const PiecesBlock& p : t_.pieces)
      if (!load_pieces(p)) return false;
    r_->payload_known = in_.payload_known;
    r_->payload_sha256 = in_.payload_sha256;
    r_->table_known = in_.table_known;
    r_->table_sha256 = in_.table_sha256;
    if (t_.disc_payload_user && !(in_.payload_known && in_.table_known))
      return fail("disc", "payload-sha256", "a recorded payload digest and track table", "none", in_.disc_name);
    for (const ImageBlock& b : t_.images)
      if (!build_image(b)) return false;
    return build_z80();
  }

  bool firmware_only() { return check_firmware(); }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& who, const std::string& check, const std::string& expected, const std::string& found,
            const std::string& where) {
    error_ = "media: " + who + ": " + check + " failed: expected " + expected + ", found " + found + " (" + where + ")";
    return false;
  }
  bool fail_plain(const std::string& who, const std::string& message) {
    error_ = "media: " + who + ": " + message;
    return false;
  }
  // A failed identity check: on proven bytes the file cannot be at fault.
  bool fail_identity(Proof proof, const std::string& who, const std::string& check, const std::string& expected,
                     const std::string& found, const std::string& where) {
    fail(who, check, expected, found, where);
    if (proof != kUnproven) error_ += build_fault(proof);
    return false;
  }
  // A reading that differs from the stated value: over proven bytes a line
  // of the report, and the build goes on; otherwise the build stops.
  bool reading_differs(Proof proof, const std::string& who, const std::string& check, const std::string& stated,
                       const std::string& found, const std::string& where) {
    if (proof == kUnproven) return fail(who, check, stated, found, where);
    r_->differences.push_back("difference of reading: " + who + ": " + check + ": stated " + stated + ", found " +
                              found + " (" + where + "; " + proof_text(proof) + ")");
    return true;
  }

  // ---- firmware and streams --------------------------------------------------

  bool check_firmware() {
    const std::vector<uint8_t>& fw = in_.firmware;
    if (fw.size() != t_.firmware_size)
      return fail("firmware", "size", std::to_string(t_.firmware_size) + " bytes", std::to_string(fw.size()) + " bytes",
                  in_.firmware_name);
    const uint32_t crc = crc32_ieee(fw.data(), fw.size());
    if (crc != t_.firmware_crc32)
      return fail("firmware", "crc32", hex(t_.firmware_crc32, 8), hex(crc, 8),
                  in_.firmware_name + " offset 0x0-" + hex(fw.size() - 1));
    r_->firmware_crc32 = crc;
    sha256_builtin(fw.data(), fw.size(), r_->firmware_sha256.data());
    return true;
  }

  std::string firmware_at(uint64_t off) const { return in_.firmware_name + " offset " + hex(off); }

  bool load_stream(const StreamBlock& s) {
    const std::string who = "stream " + s.name;
    UnpackResult out;
    std::string err;
    if (s.start >= in_.firmware.size())
      return fail(who, "start", "an offset inside the firmware", hex(s.start), in_.firmware_name);
    // The firmware's CRC-32 held: what the unpacker makes of it is a reading.
    if (!unpack_program(in_.firmware.data(), in_.firmware.size(), s.start, size_t(s.size) + 0x10000, &out, &err))
      return fail_plain(who, "unpack failed: " + err + " (" + firmware_at(s.start) + ")" + build_fault(kFirmwareBytes));
    const std::string where = firmware_at(s.start) + ", packed stream";
    if (out.end != s.end && !reading_differs(kFirmwareBytes, who, "packed end", hex(s.end), hex(out.end), where))
      return false;
    if (out.bytes.size() != s.size &&
        !reading_differs(kFirmwareBytes, who, "unpacked size", hex(s.size), hex(out.bytes.size()), where))
      return false;
    Loaded l;
    l.bytes = std::move(out.bytes);
    l.name = "stream " + s.name;
    l.proof = kFirmwareBytes;
    const std::string fwname = in_.firmware_name;
    const uint32_t start = s.start, end = s.end;
    l.at = [fwname, name = s.name, start, end](uint64_t off) {
      return "stream " + name + " unpacked offset " + hex(off) + ", packed at " + fwname + " offset " + hex(start) +
             "-" + hex(end - 1);
    };
    streams_[s.name] = std::move(l);
    return true;
  }

  // ---- disc ---------------------------------------------------------------------

  bool read_sector(uint32_t sector, uint8_t* out, std::string* err) {
    auto hit = sectors_.find(sector);
    if (hit != sectors_.end()) {
      std::memcpy(out, hit->second.data(), 2048);
      return true;
    }
    uint8_t raw[2352];
    const std::string where = in_.disc_name + " sector " + std::to_string(sector);
    if (sector > 449849u || !in_.read_sector || !in_.read_sector(int32_t(sector), raw)) {
      *err = "media: disc: sector read failed: expected a readable data sector, found none (" + where + ")";
      return false;
    }
    const int check = cd_sector_check(raw);
    if (check != CD_SECTOR_OK) {
      static const char* const kWhat[] = {"ok", "no sync pattern", "not a mode-1 sector", "a wrong EDC"};
      *err = std::string("media: disc: sector check failed: expected a mode-1 data sector with sync and EDC, found ") +
             kWhat[check] + " (" + where + ")";
      return false;
    }
    const uint32_t a = sector + 150;
    const uint8_t want[3] = {uint8_t(bcd(a / 4500)), uint8_t(bcd(a / 75 % 60)), uint8_t(bcd(a % 75))};
    if (std::memcmp(raw + 12, want, 3) != 0) {
      *err = "media: disc: sector header failed: expected " + hex_bytes(want, 3) + ", found " + hex_bytes(raw + 12, 3) +
             " (" + where + ")";
      return false;
    }
    std::vector<uint8_t>& keep = sectors_[sector];
    keep.assign(raw + 16, raw + 16 + 2048);
    std::memcpy(out, keep.data(), 2048);
    return true;
  }

  SectorReader reader() {
    return [this](uint32_t s, uint8_t* out, std::string* err) { return read_sector(s, out, err); };
  }

  bool directory() {
    if (dir_loaded_) return true;
    std::string err;
    if (!iso_read_directory(reader(), kIsoTableEntries, &dir_, &err)) {
      error_ = err.rfind("media:", 0) == 0 ? err : "media: disc: ISO 9660 root directory: " + err;
      return false;
    }
    dir_loaded_ = true;
    return true;
  }

  bool load_file(const FileBlock& f) {
    const std::string who = "file " + f.name;
    if (!directory()) return false;
    IsoEntry e;
    if (!iso_find(dir_, f.name, &e))
      return fail(who, "lookup", "the file in the ISO 9660 root directory", "no such name",
                  in_.disc_name + ", root directory at sector " + std::to_string(dir_.root_sector));
    const std::string where = f.name + " at disc sector " + std::to_string(e.sector);
    if (f.has_size && e.size != f.size)
      return fail(who, "size", std::to_string(f.size) + " bytes", std::to_string(e.size) + " bytes", where);
    if (f.has_min_size && e.size < f.min_size)
      return fail(who, "size", "at least " + std::to_string(f.min_size) + " bytes", std::to_string(e.size) + " bytes",
                  where);
    Loaded l;
    std::string err;
    if (!iso_read_file(reader(), e, &l.bytes, &err)) {
      error_ = err;
      return false;
    }
    l.name = f.name;
    l.at = [name = f.name, sector = e.sector](uint64_t off) {
      return name + " offset " + hex(off) + ", disc sector " + std::to_string(sector + off / 2048);
    };
    files_[f.name] = std::move(l);
    return true;
  }

  static uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }

  bool load_pieces(const PiecesBlock& p) {
    const Loaded& file = files_.at(p.file);
    const std::string who = "pieces " + p.name;
    const size_t table = 4 * size_t(p.count + 1);
    if (file.bytes.size() < table)
      return fail(who, "offset table", std::to_string(p.count + 1) + " offsets",
                  "a file of " + std::to_string(file.bytes.size()) + " bytes", file.at(0));
    std::vector<uint32_t> offsets;
    for (int k = 0; k <= p.count; ++k) {
      const uint32_t o = be32(&file.bytes[4 * size_t(k)]);
      const uint32_t low = k == 0 ? uint32_t(table) : offsets.back();
      if (o < low || o > file.bytes.size())
        return fail(who, "offset " + std::to_string(k),
                    "an offset from " + hex(low) + " to the file size " + hex(file.bytes.size()), hex(o),
                    file.at(4 * uint64_t(k)));
      offsets.push_back(o);
    }
    for (int k = 0; k < p.count; ++k) {
      Loaded l;
      l.bytes.assign(file.bytes.begin() + offsets[k], file.bytes.begin() + offsets[k + 1]);
      l.name = p.file + " piece " + std::to_string(k);
      const uint32_t base = offsets[k];
      auto at = file.at;
      l.at = [at, base, file_name = p.file, k](uint64_t off) {
        return file_name + " piece " + std::to_string(k) + " offset " + hex(off) + " (" + at(base + off) + ")";
      };
      pieces_[p.name + ":" + std::to_string(k)] = std::move(l);
    }
    return true;
  }

  // ---- images -------------------------------------------------------------------

  const Loaded* source(const SourceRef& s) {
    switch (s.kind) {
      case SourceKind::Firmware:
        if (!firmware_.at) {
          firmware_.bytes = in_.firmware;
          firmware_.name = in_.firmware_name;
          firmware_.proof = kFirmwareBytes;
          firmware_.at = [this](uint64_t off) { return firmware_at(off); };
        }
        return &firmware_;
      case SourceKind::Stream:
        return &streams_.at(s.name);
      case SourceKind::File:
        return &files_.at(s.name);
      case SourceKind::Piece:
        return &pieces_.at(s.name + ":" + std::to_string(s.piece));
      default:
        return nullptr;
    }
  }

  bool disc_bytes(uint64_t offset, uint64_t length, std::vector<uint8_t>* out) {
    out->resize(length);
    uint8_t buf[2048];
    for (uint64_t done = 0; done < length;) {
      const uint64_t at = offset + done;
      std::string err;
      if (!read_sector(uint32_t(at / 2048), buf, &err)) {
        error_ = err;
        return false;
      }
      const uint64_t in_sector = at % 2048, n = std::min<uint64_t>(2048 - in_sector, length - done);
      std::memcpy(out->data() + done, buf + in_sector, n);
      done += n;
    }
    return true;
  }

  bool apply_from(ImageState& st, const FromDirective& f) {
    BuiltImage& img = st.built;
    const ImageBlock& b = *st.block;
    const uint32_t at = f.has_at ? f.at : b.base;
    const uint64_t room = uint64_t(b.base) + b.size - at;
    const std::string who = b.name;
    const std::string line = "table line " + std::to_string(f.line);
    if (f.source.kind == SourceKind::Disc) {
      const uint64_t length = f.has_length ? f.length : room;
      if (length > room) return fail(who, "from disc", "at most " + hex(room) + " bytes", hex(length) + " bytes", line);
      std::vector<uint8_t> bytes;
      if (!disc_bytes(f.offset, length, &bytes)) return false;
      std::copy(bytes.begin(), bytes.end(), img.bytes.begin() + (at - b.base));
      st.set_proof(at, uint32_t(at + length), kUnproven);
      const std::string disc = in_.disc_name;
      st.prov.add(at, uint32_t(at + length), f.offset, "disc bytes", [disc](uint64_t off) {
        return disc + " data track byte " + hex(off) + ", sector " + std::to_string(off / 2048);
      });
      return true;
    }
    if (f.source.kind == SourceKind::Image || f.source.kind == SourceKind::Z80Source) {
      const ImageState& other =
          *(f.source.kind == SourceKind::Z80Source ? z80_ : images_).at(f.source.name);
      const uint64_t size = other.built.bytes.size();
      const std::string check =
          std::string(f.source.kind == SourceKind::Image ? "from image:" : "from z80source:") + f.source.name;
      if (f.offset > size) return fail(who, check, "an offset up to " + hex(size), hex(f.offset), line);
      const uint64_t length = f.has_length ? f.length : size - f.offset;
      if (f.offset + length > size || length > room)
        return fail(who, check, hex(std::min(size - f.offset, room)) + " bytes at most", hex(length) + " bytes",
                    line);
      if (f.all && f.offset + length != size)
        return fail(who, check, "a source of " + hex(f.offset + length) + " bytes", hex(size) + " bytes", line);
      std::copy_n(other.built.bytes.begin() + f.offset, length, img.bytes.begin() + (at - b.base));
      std::copy_n(other.proof.begin() + f.offset, length, st.proof.begin() + (at - b.base));
      st.prov.add_from(other.prov, uint32_t(other.built.base + f.offset), uint32_t(length), at);
      return true;
    }
    // The source's size is the file's (an identity) or, for a stream, the
    // unpacker's reading of proven bytes.
    const Loaded* src = source(f.source);
    const uint64_t size = src->bytes.size();
    const std::string check = "from " + src->name;
    if (f.offset > size)
      return fail_identity(src->proof, who, check, "an offset up to " + hex(size), hex(f.offset), line);
    const uint64_t length = f.has_length ? f.length : size - f.offset;
    if (f.all && f.offset + length != size)
      return fail_identity(src->proof, who, check, "a source of " + hex(f.offset + length) + " bytes",
                           hex(size) + " bytes", src->at(0));
    if (f.offset + length > size)
      return fail_identity(src->proof, who, check, "a source of at least " + hex(f.offset + length) + " bytes",
                           hex(size) + " bytes", line);
    if (length > room)  // a stated length is the table's own
      return fail_identity(f.has_length ? kTableBytes : src->proof, who, check,
                           "at most " + hex(room) + " bytes for the image", hex(length) + " bytes", line);
    std::copy_n(src->bytes.begin() + f.offset, length, img.bytes.begin() + (at - b.base));
    st.set_proof(at, uint32_t(at + length), src->proof);
    st.prov.add(at, uint32_t(at + length), f.offset, src->name, src->at);
    return true;
  }

  void write_words(ImageState& st, uint32_t address, const std::vector<uint16_t>& words, int line, const char* what) {
    uint8_t* p = st.built.bytes.data() + (address - st.block->base);
    for (size_t i = 0; i < words.size(); ++i) {
      p[2 * i] = uint8_t(words[i] >> 8);
      p[2 * i + 1] = uint8_t(words[i]);
    }
    const std::string text = std::string(what) + " at table line " + std::to_string(line);
    st.set_proof(address, uint32_t(address + 2 * words.size()), kTableBytes);
    st.prov.add(address, uint32_t(address + 2 * words.size()), 0, what, [text](uint64_t) { return text; });
  }

  // An identity check: the bytes against the stated ones. A failure names
  // the first byte that differs and, when it is proven, says that the build
  // is at fault.
  bool check_expect(ImageState& st, const ExpectDirective& e) {
    const ImageBlock& b = *st.block;
    const std::vector<uint8_t>& bytes = st.built.bytes;
    auto byte = [&](uint32_t a) { return bytes[a - b.base]; };
    auto proof = [&](uint32_t from, uint32_t to) { return st.proof_of(from, to); };
    const std::string name = b.name;
    switch (e.kind) {
      case ExpectKind::Bytes:
      case ExpectKind::Text:
      case ExpectKind::Word:
      case ExpectKind::Long: {
        const uint8_t* p = &bytes[e.address - b.base];
        if (std::memcmp(p, e.bytes.data(), e.bytes.size()) == 0) return true;
        size_t i = 0;
        while (p[i] == e.bytes[i]) ++i;
        static const char* const kKinds[] = {"bytes", "text", "word", "long"};
        const std::string check = std::string("expect ") + kKinds[int(e.kind)] + " " + hex(e.address);
        const uint32_t at = uint32_t(e.address + i);
        if (e.kind == ExpectKind::Text)
          return fail_identity(proof(at, at + 1), name, check, quoted(e.bytes.data(), e.bytes.size()),
                               quoted(p, e.bytes.size()), st.prov.at(at));
        return fail_identity(proof(at, at + 1), name, check, hex_bytes(e.bytes.data(), e.bytes.size()),
                             hex_bytes(p, e.bytes.size()), st.prov.at(at));
      }
      case ExpectKind::Zero:
        for (uint32_t a = e.range.from; a < e.range.to; ++a)
          if (byte(a))
            return fail_identity(proof(a, a + 1), name, "expect zero " + hex(e.range.from) + "-" + hex(e.range.to - 1),
                                 "0x00 at " + hex(a), hex(byte(a), 2), st.prov.at(a));
        return true;
      case ExpectKind::Same: {
        const ImageState& o = *images_.at(e.other_image);
        for (uint32_t i = 0; i < e.length; ++i) {
          const uint32_t a = e.address + i, oa = e.other_address + i;
          const uint8_t want = o.built.bytes[oa - o.built.base];
          if (byte(a) != want)
            return fail_identity(
                std::min(proof(a, a + 1), o.proof_of(oa, oa + 1)), name,
                "expect same " + hex(e.address) + " " + e.other_image + ":" + hex(e.other_address) + " " +
                    hex(e.length),
                hex(want, 2) + " at " + hex(a) + " as " + e.other_image + " " + hex(oa), hex(byte(a), 2),
                st.prov.at(a));
        }
        return true;
      }
      case ExpectKind::Sum16: {
        uint16_t sum = 0;
        for (uint32_t a = e.range.from; a < e.range.to; a += 2) sum = uint16_t(sum + ((byte(a) << 8) | byte(a + 1)));
        const uint16_t stored = uint16_t((byte(e.address) << 8) | byte(e.address + 1));
        if (stored == sum) return true;
        return fail_identity(std::min(proof(e.range.from, e.range.to), proof(e.address, e.address + 2)), name,
                             "expect sum16 " + hex(e.address),
                             hex(sum, 4) + " (the sum of the words " + hex(e.range.from) + "-" + hex(e.range.to - 1) +
                                 ")",
                             hex(stored, 4), st.prov.at(e.address));
      }
      case ExpectKind::Sha256: {
        uint8_t d[32];
        sha256_builtin(&bytes[e.range.from - b.base], e.range.to - e.range.from, d);
        if (!e.user_constant.empty()) {
          UserConstant c;
          c.name = e.user_constant;
          std::copy(d, d + 32, c.sha256.begin());
          r_->constants.push_back(c);
          return true;
        }
        if (std::memcmp(d, e.sha256, 32) == 0) return true;
        return fail_identity(proof(e.range.from, e.range.to), name,
                             "expect sha256 " + hex(e.range.from) + "-" + hex(e.range.to - 1),
                             digest_hex(e.sha256, 32), digest_hex(d, 32), st.prov.at(e.range.from));
      }
      case ExpectKind::Stride:
        for (uint32_t k = 0; k < e.count; ++k) {
          const uint32_t a = e.address + k * e.step;
          const uint8_t* p = &bytes[a - b.base];
          if (std::memcmp(p, e.bytes.data(), e.bytes.size()) != 0)
            return fail_identity(proof(a, uint32_t(a + e.bytes.size())), name,
                                 "expect stride " + hex(e.address) + " " + hex(e.step) + " " + std::to_string(e.count),
                                 hex_bytes(e.bytes.data(), e.bytes.size()) + " at " + hex(a),
                                 hex_bytes(p, e.bytes.size()), st.prov.at(a));
        }
        return true;
    }
    return true;
  }

  static bool in_ranges(uint32_t pc, const std::vector<Range>& ranges) {
    if (ranges.empty()) return true;
    for (const Range& r : ranges)
      if (pc >= r.from && pc < r.to) return true;
    return false;
  }

  static std::string ranges_text(const std::vector<Range>& ranges) {
    std::string s;
    for (const Range& r : ranges) s += (s.empty() ? "" : ", ") + hex(r.from) + "-" + hex(r.to - 1);
    return s;
  }

  bool build_image(const ImageBlock& b) {
    auto state = std::make_unique<ImageState>();
    ImageState& st = *state;
    st.block = &b;
    BuiltImage& img = st.built;
    img.name = b.name;
    img.cpu = b.cpu;
    img.position = b.position;
    img.sparse = b.sparse;
    img.base = b.base;
    img.bytes.assign(b.size, b.fill);
    st.proof.assign(b.size, kTableBytes);
    for (const FromDirective& f : b.froms)
      if (!apply_from(st, f)) return false;
    for (const PatchDirective& p : b.patches) write_words(st, p.address, p.words, p.line, "patch");
    for (const RecordDirective& r : b.records)
      if (r.writes) write_words(st, r.address, r.words, r.line, "record");
    img.sources = st.prov.summary();

    // The image's stated checks. When they hold, every byte is proven, and
    // the checks below cannot blame the file.
    img.crc32 = crc32_ieee(img.bytes.data(), img.bytes.size());
    img.check = b.has_crc32 && !b.captured.empty() ? b.crc32 : img.crc32;
    const bool crc_checked = b.has_crc32 && b.captured.empty();
    std::string digest_found, digest_stated;
    if (b.digest) {
      uint8_t d[32];
      sha256_builtin(img.bytes.data(), img.bytes.size(), d);
      digest_found = digest_hex(d, 5);
      digest_stated = b.digest_digits;
      for (char& ch : digest_stated) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    }
    const bool crc_held = !crc_checked || img.crc32 == b.crc32, digest_held = digest_found == digest_stated;
    const Proof own = st.proof_of(b.base, b.base + b.size);
    if ((crc_checked || b.digest) && crc_held && digest_held) st.set_proof(b.base, b.base + b.size, kImageCheck);

    for (const ExpectDirective& e : b.expects)
      if (!check_expect(st, e)) return false;

    // The catalog, as the translator makes it.
    if (b.sparse) {
      for (const RecordDirective& r : b.records)
        if (r.writes) img.addresses.push_back(r.address);
      img.addresses.insert(img.addresses.end(), b.at_addresses.begin(), b.at_addresses.end());
      std::sort(img.addresses.begin(), img.addresses.end());
      for (size_t i = 1; i < img.addresses.size(); ++i)
        if (img.addresses[i] == img.addresses[i - 1])
          return fail_plain(b.name, "record address " + hex(img.addresses[i]) + " listed twice (table line " +
                                        std::to_string(b.line) + ")");
    }
    m68k_translator::ImageSpec spec;
    spec.name = b.name;
    spec.cpu = b.cpu == Cpu::Main ? m68k_translator::ImageCpu::Main : m68k_translator::ImageCpu::Sub;
    spec.kind = b.sparse ? m68k_translator::ImageKind::Sparse : m68k_translator::ImageKind::Full;
    spec.base = b.base;
    spec.bytes = img.bytes;
    spec.addresses = img.addresses;
    spec.handler_bodies = false;
    std::vector<m68k_translator::Record> records;
    std::string err;
    if (!m68k_translator::build_catalog(spec, &records, &err)) return fail_plain(b.name, "catalog failed: " + err);
    img.records = records.size();
    for (const auto& r : records) img.illegal += r.illegal ? 1 : 0;

    // A stated record: its words are stated bytes (an identity); its length
    // and cycles are the decoder's reading of them. Readings wait until the
    // image's own checks have held or failed.
    struct Reading {
      Proof proof;
      std::string check, stated, found, where;
    };
    std::vector<Reading> readings;
    for (const RecordDirective& want : b.records) {
      auto it = std::lower_bound(records.begin(), records.end(), want.address,
                                 [](const m68k_translator::Record& r, uint32_t pc) { return r.pc < pc; });
      const std::string check = "record " + hex(want.address);
      const std::string expected = hex_words(want.words.data(), want.words.size()) + " (length " +
                                   std::to_string(want.words.size()) + ", " + std::to_string(want.cycles) + " cycles)";
      const bool found = it != records.end() && it->pc == want.address;
      const std::string decoded = !found ? "no record at that address"
                                         : hex_words(it->words, size_t(it->length)) + " (length " +
                                               std::to_string(it->length) + ", " + std::to_string(it->cycles) +
                                               " cycles)";
      const uint32_t end = uint32_t(want.address + 2 * want.words.size());
      for (uint32_t a = want.address; a < end; ++a)
        if (img.bytes[a - b.base] != uint8_t(want.words[(a - want.address) / 2] >> ((a & 1) ? 0 : 8)))
          return fail_identity(st.proof_of(a, a + 1), b.name, check, expected, decoded, st.prov.at(a));
      if (!found || size_t(it->length) != want.words.size() || it->cycles != want.cycles) {
        const uint32_t read_end = std::max(end, found ? uint32_t(want.address + 2 * it->length) : end);
        readings.push_back({st.proof_of(want.address, read_end), check, expected, decoded, st.prov.at(want.address)});
      }
    }

    if (!crc_held) return fail_identity(own, b.name, "crc32", hex(b.crc32, 8), hex(img.crc32, 8), img.sources);
    if (!digest_held) return fail_identity(own, b.name, "digest", digest_stated, digest_found, img.sources);

    for (const Reading& r : readings)
      if (!reading_differs(r.proof, b.name, r.check, r.stated, r.found, r.where)) return false;
    // A count reads the bytes of its ranges and those an instruction that
    // starts in them may reach.
    constexpr uint32_t kLongestInstruction = 22;
    for (const CountDirective& c : b.counts) {
      uint64_t n = 0, ill = 0;
      for (const auto& r : records)
        if (in_ranges(r.pc, c.ranges)) {
          ++n;
          ill += r.illegal ? 1 : 0;
        }
      Proof proof = c.ranges.empty() ? st.proof_of(b.base, b.base + b.size) : kTableBytes;
      for (const Range& r : c.ranges) proof = std::min(proof, st.proof_of(r.from, r.to + kLongestInstruction - 2));
      const std::string check = c.ranges.empty() ? "records" : "records-in " + ranges_text(c.ranges);
      const std::string where = c.ranges.empty() ? img.sources : st.prov.at(c.ranges[0].from) + " onwards";
      if (n != c.count && !reading_differs(proof, b.name, check, std::to_string(c.count), std::to_string(n), where))
        return false;
      if (c.has_illegal && ill != c.illegal &&
          !reading_differs(proof, b.name, check + " illegal", std::to_string(c.illegal), std::to_string(ill), where))
        return false;
    }
    if (!b.length_counts.empty()) {
      std::vector<uint64_t> found(5, 0);
      for (const auto& r : records)
        if (r.length >= 1 && r.length <= 5) ++found[size_t(r.length - 1)];
      if (found != b.length_counts &&
          !reading_differs(st.proof_of(b.base, b.base + b.size), b.name, "records-lengths (records of 1 to 5 words)",
                           numbers(b.length_counts), numbers(found), img.sources))
        return false;
    }
    r_->images.push_back(img);
    images_[b.name] = std::move(state);
    return true;
  }

  // ---- the Z80 step function ---------------------------------------------------

  // Makes one Z80 source image (8 KiB at Z80 address 0) with its checks; the
  // effect block, when the source has one, is `block` of `bank`.
  bool build_z80_source(const Z80SourceBlock& z, const EffectCandidate* block, const Loaded* bank) {
    auto image = std::make_unique<ImageBlock>();
    image->name = z.name;
    image->size = 0x2000;
    image->line = z.line;
    auto state = std::make_unique<ImageState>();
    ImageState& st = *state;
    st.block = image.get();
    st.built.name = z.name;
    st.built.bytes.assign(0x2000, 0);
    st.proof.assign(0x2000, kTableBytes);
    for (const FromDirective& f : z.froms)
      if (!apply_from(st, f)) return false;
    if (z.has_effect && block) {
      const EffectDirective& e = z.effect;
      std::copy_n(bank->bytes.begin() + block->offset, e.size, st.built.bytes.begin() + e.at);
      st.set_proof(e.at, e.at + e.size, bank->proof);
      st.prov.add(e.at, e.at + e.size, block->offset, bank->name, bank->at);
    }
    for (const SetDirective& set : z.sets) {
      std::copy(set.bytes.begin(), set.bytes.end(), st.built.bytes.begin() + set.address);
      st.set_proof(set.address, uint32_t(set.address + set.bytes.size()), kTableBytes);
      const std::string text = "set at table line " + std::to_string(set.line);
      st.prov.add(set.address, uint32_t(set.address + set.bytes.size()), 0, "set",
                  [text](uint64_t) { return text; });
    }
    for (const ExpectDirective& e : z.expects)
      if (!check_expect(st, e)) return false;
    st.built.sources = st.prov.summary();
    z80_blocks_.push_back(std::move(image));
    z80_[z.name] = std::move(state);
    return true;
  }

  std::vector<Z80SourceImage> z80_images(const std::vector<std::string>& names) const {
    std::vector<Z80SourceImage> images;
    for (const std::string& n : names) images.push_back(Z80SourceImage{n, z80_.at(n)->built.bytes});
    return images;
  }

  static std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
    return s;
  }

  static std::string block_text(const EffectCandidate& c, const Loaded& bank) {
    std::string numbers;
    for (uint32_t n : c.numbers) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
    return "effect " + numbers + ", " + bank.at(c.offset);
  }

  // Builds every Z80 source and checks the step function's cases. Each check
  // is a reading of the sources' bytes: over proven bytes a difference is a
  // line of the report. When the effect bank holds several blocks that fit
  // the effect directive, the first with no difference over unproven bytes is
  // taken; when none is, the message is that of the block whose checks got
  // furthest.
  bool build_z80() {
    if (t_.z80_sources.empty()) return true;
    const Z80SourceBlock* with_effect = nullptr;
    for (const Z80SourceBlock& z : t_.z80_sources)
      if (z.has_effect) with_effect = &z;
    std::vector<EffectCandidate> blocks;
    const Loaded* bank = nullptr;
    if (with_effect) {
      const EffectDirective& e = with_effect->effect;
      bank = source(e.source);
      int effects = 0;
      blocks = find_effect_blocks(bank->bytes, e, &effects);
      if (blocks.empty()) {
        std::string want = "a block of " + std::to_string(e.size) + " bytes";
        for (const EffectMatch& m : e.matches)
          want += ", " + hex_bytes(m.bytes.data(), m.bytes.size()) + " at +" + hex(m.offset);
        return fail_identity(bank->proof, with_effect->name, "effect", want,
                             "none among " + std::to_string(effects) + " effects", bank->at(0) + ", the effect bank");
      }
    }
    const Z80StepBlock& step = t_.z80_step;
    const std::string who = "z80 " + step.function;
    std::string closest_error;  // of the block whose checks got furthest
    int closest_stage = -1;
    Z80ProgramStats stats;
    size_t taken = 0;
    bool accepted = false;
    std::vector<std::pair<Z80Failure, Proof>> differences;  // of the block taken
    std::string where;
    for (size_t c = 0; c < std::max<size_t>(1, blocks.size()) && !accepted; ++c) {
      z80_.clear();
      z80_blocks_.clear();
      for (const Z80SourceBlock& z : t_.z80_sources)
        if (!build_z80_source(z, blocks.empty() ? nullptr : &blocks[c], bank)) return false;
      taken = c;
      if (!t_.has_z80_step) break;
      const std::vector<Z80SourceImage> images = z80_images(step.sources);
      const auto cases = z80_collect_cases(images, z80_dynamic_marks(step), &stats);
      where = "decoded from " + joined(step.sources);
      if (!blocks.empty()) where += "; effect block " + block_text(blocks[c], *bank);
      differences.clear();
      accepted = true;
      for (const Z80Failure& f : check_z80_cases(step, images, cases, stats)) {
        Proof proof = kTableBytes;
        for (const std::string& name : step.sources)
          proof = std::min(proof, z80_.at(name)->proof_of(f.reads.from, f.reads.to));
        if (proof != kUnproven) {
          differences.emplace_back(f, proof);
          continue;
        }
        accepted = false;
        if (f.stage > closest_stage) {
          fail(who, f.check, f.expected, f.found, where);
          closest_error = error_;
          closest_stage = f.stage;
        }
        break;
      }
    }
    if (t_.has_z80_step && !accepted) {
      error_ = closest_error;
      if (blocks.size() > 1)
        error_ += " (every one of the " + std::to_string(blocks.size()) + " effect blocks that fit was tried)";
      return false;
    }
    for (const auto& [f, proof] : differences) reading_differs(proof, who, f.check, f.expected, f.found, where);
    for (const Z80SourceBlock& z : t_.z80_sources) {
      const ImageState& st = *z80_.at(z.name);
      r_->z80_sources.push_back(BuiltZ80Source{z.name, st.built.bytes, st.built.sources});
    }
    if (!blocks.empty())
      r_->notes.push_back("z80 effect block " + block_text(blocks[taken], *bank) + " (" +
                          std::to_string(blocks.size()) + " of the bank's blocks fit)");
    if (!t_.has_z80_step) return true;
    r_->z80_function = step.function;
    r_->z80_counts = z80_count_lines(stats);
    r_->notes.push_back(who + " from " + joined(step.sources));
    for (const std::string& line : z80_counts_report(step, stats)) r_->notes.push_back(who + " " + line);
    for (const ReadingDirective& reading : step.readings) {
      std::vector<std::string> names = step.sources;
      for (const auto& [from, to] : reading.replace) std::replace(names.begin(), names.end(), from, to);
      Z80ProgramStats other;
      z80_collect_cases(z80_images(names), z80_dynamic_marks(step), &other);
      r_->notes.push_back(who + " reading \"" + reading.text + "\" (" + joined(names) + "), not checked:");
      for (const std::string& line : z80_counts_report(step, other)) r_->notes.push_back(who + "   " + line);
    }
    return true;
  }

  const Table& t_;
  const MediaInput& in_;
  MediaResult* r_;
  std::string error_;
  Loaded firmware_;
  std::map<std::string, Loaded> streams_, files_, pieces_;
  std::map<uint32_t, std::vector<uint8_t>> sectors_;
  IsoDirectory dir_;
  bool dir_loaded_ = false;
  std::map<std::string, std::unique_ptr<ImageState>> images_;
  std::map<std::string, std::unique_ptr<ImageState>> z80_;
  std::vector<std::unique_ptr<ImageBlock>> z80_blocks_;
};

std::string byte_list(const std::array<uint8_t, 32>& d) {
  std::string s;
  char b[8];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(b, sizeof b, i ? ", 0x%02X" : "0x%02X", d[i]);
    s += b;
  }
  return s;
}

std::string macro_name(const std::string& constant) {
  std::string s;
  for (char c : constant) s += char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool open_disc_input(const std::string& path, MediaInput* input, DiscImage** image, std::string* error) {
  char message[512] = {0};
  DiscImage* disc = disc_image_open(path.c_str(), nullptr, message, sizeof message);
  if (!disc) {
    // The image's own checks: its header against the file's length, its
    // track table against the format, its payload against its digest.
    const std::string reason = message;
    auto starts = [&](const char* text) { return reason.rfind(text, 0) == 0; };
    const char* what = "the image cannot be read";
    if (starts("truncated image header") || starts("truncated track table") ||
        starts("payload SHA-256 mismatch") || starts("invalid image bounds or file length: the file has"))
      what = "the image is damaged or incomplete";
    else if (starts("unsupported or invalid image header") || starts("invalid image bounds or file length") ||
             starts("invalid track table") || starts("track table does not reach leadout"))
      what = "the image does not follow the SGCDIMG1 layout";
    *error = "media: disc: " + std::string(what) + ": " + reason + " (" + shown_path(path.c_str()) + ")";
    return false;
  }
  const DiscToc* toc = disc_image_toc(disc);
  if (toc->entries[0].type != 1) {
    disc_image_close(disc);
    *error = "media: disc: track 1 failed: expected a data track from LBA 0, found an audio track (" +
             shown_path(path.c_str()) + ")";
    return false;
  }
  const int32_t end = toc->entries[0].end;
  input->read_sector = [disc, end](int32_t lba, uint8_t* raw) {
    return lba >= 0 && lba < end && disc_image_read_sector(disc, lba, raw);
  };
  input->payload_known = true;
  std::memcpy(input->payload_sha256.data(), disc_image_payload_digest(disc), 32);
  input->table_known = true;
  std::memcpy(input->table_sha256.data(), disc_image_table_digest(disc), 32);
  input->disc_name = shown_path(path.c_str());
  *image = disc;
  return true;
}

bool check_firmware(const Table& table, const MediaInput& input, std::string* error) {
  MediaResult scratch;
  Builder b(table, input, &scratch);
  if (b.firmware_only()) return true;
  *error = b.error();
  return false;
}

bool build_media(const Table& table, const MediaInput& input, MediaResult* result, std::string* error) {
  *result = MediaResult{};
  Builder b(table, input, result);
  if (!b.run()) {
    *error = b.error();
    return false;
  }
  return true;
}

std::string media_report(const MediaResult& r) {
  std::string s;
  char line[512];
  std::snprintf(line, sizeof line, "firmware crc32 0x%08X sha256 %s\n", r.firmware_crc32,
                digest_hex(r.firmware_sha256.data(), 32).c_str());
  s += line;
  if (r.payload_known) s += "disc payload sha256 " + digest_hex(r.payload_sha256.data(), 32) + "\n";
  if (r.table_known) s += "disc header and track table sha256 " + digest_hex(r.table_sha256.data(), 32) + "\n";
  for (const UserConstant& c : r.constants) s += "recorded " + c.name + " " + digest_hex(c.sha256.data(), 32) + "\n";
  for (const BuiltImage& i : r.images) {
    std::string place = i.position ? std::to_string(i.position) : std::string("extra");
    std::snprintf(line, sizeof line,
                  "%-44s %s %-5s %-6s base 0x%06X size 0x%05zX records %6llu illegal %5llu crc32 0x%08X",
                  i.name.c_str(), i.cpu == Cpu::Main ? "main" : "sub ", place.c_str(), i.sparse ? "sparse" : "full",
                  i.base, i.bytes.size(), static_cast<unsigned long long>(i.records),
                  static_cast<unsigned long long>(i.illegal), i.crc32);
    s += line;
    if (i.check != i.crc32) {
      std::snprintf(line, sizeof line, " check 0x%08X (stated)", i.check);
      s += line;
    }
    s += "  <- " + i.sources + "\n";
  }
  for (const BuiltZ80Source& z : r.z80_sources) {
    std::snprintf(line, sizeof line, "%-44s z80 source 0x0000-0x1FFF crc32 0x%08X", z.name.c_str(),
                  crc32_ieee(z.bytes.data(), z.bytes.size()));
    s += std::string(line) + "  <- " + z.sources + "\n";
  }
  for (const std::string& n : r.notes) s += n + "\n";
  for (const std::string& d : r.differences) s += d + "\n";
  s += "summary: " + std::to_string(r.images.size()) + " images and " + std::to_string(r.z80_sources.size()) +
       " Z80 sources built; every identity check held; differences of reading: " +
       std::to_string(r.differences.size()) + "\n";
  return s;
}

std::string build_config_header(const MediaResult& r) {
  std::string s = "// Generated by sarvo_media from the user's firmware and disc. Do not edit.\n#pragma once\n\n";
  char b[64];
  std::snprintf(b, sizeof b, "0x%08Xu", r.firmware_crc32);
  s += std::string("#define SARVO_QUALIFIED_FIRMWARE_CRC32 ") + b + "\n";
  s += std::string("#define SARVO_QUALIFIED_DISC_PAYLOAD_KNOWN ") + (r.payload_known ? "1" : "0") + "\n";
  s += "#define SARVO_QUALIFIED_DISC_PAYLOAD_BYTES " + byte_list(r.payload_sha256) + "\n";
  s += std::string("#define SARVO_QUALIFIED_DISC_TABLE_KNOWN ") + (r.table_known ? "1" : "0") + "\n";
  s += "#define SARVO_QUALIFIED_DISC_TABLE_BYTES " + byte_list(r.table_sha256) + "\n";
  const UserConstant* routine = nullptr;
  for (const UserConstant& c : r.constants)
    if (c.name == "SARVO_FIRMWARE_TABLE_ROUTINE_SHA256") routine = &c;
  s += std::string("#define SARVO_TABLE_SERVICE_DIGESTS_KNOWN ") + (routine ? "1" : "0") + "\n";
  s += "#define SARVO_QUALIFIED_FIRMWARE_SHA256_BYTES " + byte_list(r.firmware_sha256) + "\n";
  if (!routine) s += "#define SARVO_FIRMWARE_TABLE_ROUTINE_SHA256_BYTES " + byte_list({}) + "\n";
  for (const UserConstant& c : r.constants)
    s += "#define " + macro_name(c.name) + "_BYTES " + byte_list(c.sha256) + "\n";
  return s;
}

bool write_media_outputs(const MediaResult& r, const std::string& dir, std::string* error) {
  const std::string stamp = dir + "/media.stamp";
  std::remove(stamp.c_str());
  mkdir(dir.c_str(), 0777);
  auto put = [error](const std::string& path, const std::string& text) {
    if (m68k_translator::write_file_if_changed(path, text, error)) return true;
    *error = "media: " + *error;
    return false;
  };
  char b[32];
  for (const BuiltImage& i : r.images) {
    const std::string base = dir + "/" + i.name;
    if (!put(base + ".bin", std::string(i.bytes.begin(), i.bytes.end()))) return false;
    std::snprintf(b, sizeof b, "0x%08X\n", i.check);
    if (!put(base + ".check", b)) return false;
    if (i.sparse) {
      std::string list = "# Record addresses of the sparse image " + i.name + "\n";
      for (uint32_t a : i.addresses) {
        std::snprintf(b, sizeof b, "0x%06X\n", a);
        list += b;
      }
      if (!put(base + ".addr", list)) return false;
    }
  }
  for (const BuiltZ80Source& z : r.z80_sources)
    if (!put(dir + "/" + z.name + ".z80", std::string(z.bytes.begin(), z.bytes.end()))) return false;
  if (!r.z80_function.empty()) {
    std::string counts;
    for (const std::string& line : r.z80_counts) counts += line + "\n";
    if (!put(dir + "/" + r.z80_function + ".counts", counts)) return false;
  }
  if (!put(dir + "/sarvo_build_config.h", build_config_header(r))) return false;
  if (!put(dir + "/media_report.txt", media_report(r))) return false;
  std::ofstream out(stamp, std::ios::trunc);
  out << "ok\n";
  out.close();
  if (!out) {
    *error = "media: cannot write " + stamp;
    return false;
  }
  return true;
}

}  // namespace media
