/*
 * Builds a made-up firmware, disc track and set of files that meet a media table's checks, out of
 * small programs and filler bytes. make_media works in stages: programs go into the firmware and
 * the unpacked streams, the data files are sized, Fitter writes or compares the expected bytes,
 * and then the streams are packed and the file system is made. The order matters, since packing
 * and the disc image freeze bytes that fitting may still change. Images are composed from Sources
 * by build_all; byte_origin walks that composition backwards so that origin_byte can reach the
 * source byte behind an image byte.
 */
#include "tests/media/synthetic_media.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "images/translator/translator.h"
#include "images/z80/z80_translate.h"
#include "segacd/tests/disc_image_writer.h"

// POSIX leaves the declaration to the program; run_xorriso passes on a changed copy of this list.
extern char** environ;

namespace synthetic {

namespace {

using media::ImageBlock;
using media::SourceKind;
using media::SourceRef;
using media::Table;
using Bytes = std::vector<uint8_t>;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// False means the file could not be opened, and out then keeps its old contents.
bool read_file(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A failed open or write leaves the stream in a failed state, which the result reports.
bool write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// The casts keep a first byte of 0x80 or more from being shifted into the sign of an int. Bytes 12
// 34 56 78 give 0x12345678.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The pieces of a pieced file: piece k = bytes offsets[k] .. offsets[k + 1].
std::vector<uint32_t> piece_offsets(const Bytes& file, int count) {
  // The table has count + 1 entries, the last being the end of the last piece. A short file gives
  // fewer: ten bytes hold two offsets whatever the count, so callers check the size before they
  // use entry k + 1.
  std::vector<uint32_t> offsets;
  for (int k = 0; k <= count && 4 * size_t(k) + 4 <= file.size(); ++k) offsets.push_back(be32(&file[4 * size_t(k)]));
  return offsets;
}

const media::PiecesBlock* find_pieces(const Table& t, const std::string& name) {
  for (const media::PiecesBlock& p : t.pieces)
    if (p.name == name) return &p;
  return nullptr;
}

// The bytes a `from` reads (an empty vector for a source that is missing).
Bytes source_bytes(const Table& t, const Sources& s, const std::map<std::string, Bytes>& images, const SourceRef& r) {
  // Gives a copy, and an empty vector for an unknown name. An image that has not been built yet
  // counts as unknown, which makes the build order matter.
  auto lookup = [](const std::map<std::string, Bytes>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? Bytes() : it->second;
  };
  switch (r.kind) {
    case SourceKind::Firmware: return s.firmware;
    case SourceKind::Stream: return lookup(s.unpacked, r.name);
    case SourceKind::Disc: return s.data_track;
    case SourceKind::File: return lookup(s.files, r.name);
    case SourceKind::Image: return lookup(images, r.name);
    case SourceKind::Z80Source: return lookup(images, "z80:" + r.name);
    case SourceKind::Piece: {
      const media::PiecesBlock* p = find_pieces(t, r.name);
      if (!p) return {};
      const Bytes file = lookup(s.files, p->file);
      const std::vector<uint32_t> o = piece_offsets(file, p->count);
      // A piece needs its own offset and the next one, in ascending order and inside the file;
      // otherwise it counts as missing.
      if (r.piece + 1 >= int(o.size()) || o[r.piece] > o[r.piece + 1] || o[r.piece + 1] > file.size()) return {};
      return Bytes(file.begin() + o[r.piece], file.begin() + o[r.piece + 1]);
    }
  }
  return {};
}

// The size of a source, without copying it.
uint64_t source_size(const Table& t, const Sources& s, const SourceRef& r) {
  // byte_origin passes this size to placement() where build_one passes the length of the real
  // bytes, so the two have to agree for an address to lead back to the byte that filled it.
  auto size_of = [](const std::map<std::string, Bytes>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? uint64_t(0) : uint64_t(it->second.size());
  };
  switch (r.kind) {
    case SourceKind::Firmware: return s.firmware.size();
    case SourceKind::Stream: return size_of(s.unpacked, r.name);
    case SourceKind::Disc: return s.data_track.size();
    case SourceKind::File: return size_of(s.files, r.name);
    case SourceKind::Image: {
      // The table's size serves for an image that need not be built yet, because build_one makes
      // exactly that many bytes.
      const ImageBlock* b = media::find_image(t, r.name);
      return b ? b->size : 0;
    }
    case SourceKind::Z80Source: return kZ80Bytes;
    case SourceKind::Piece: {
      const media::PiecesBlock* p = find_pieces(t, r.name);
      auto file = p ? s.files.find(p->file) : s.files.end();
      if (file == s.files.end()) return 0;
      const std::vector<uint32_t> o = piece_offsets(file->second, p->count);
      return r.piece + 1 < int(o.size()) && o[r.piece] <= o[r.piece + 1] ? o[r.piece + 1] - o[r.piece] : 0;
    }
  }
  return 0;
}

// Where a `from` puts its bytes: [at, at + length).
struct Placement {
  // An address in the image's own address range, not an index into its bytes.
  uint32_t at = 0;
  uint64_t length = 0;
};

// The length is the stated one, or else what the source has left after the offset, and in both
// cases no more than the room up to the image's end. With base 0x1000, size 0x100 and a start of
// 0x10C0, a source of 0x80 bytes places only 0x40.
Placement placement(const ImageBlock& b, const media::FromDirective& f, uint64_t source_size) {
  Placement p;
  p.at = f.has_at ? f.at : b.base;
  const uint64_t room = uint64_t(b.base) + b.size - p.at;
  const uint64_t left = source_size > f.offset ? source_size - f.offset : 0;
  p.length = std::min(f.has_length ? f.length : left, room);
  return p;
}

// Later steps overwrite earlier ones: fill, then the `from` directives in order, then patches,
// then the records that write. byte_origin relies on this order and searches it from the end, so
// the two have to change together.
Bytes build_one(const Table& t, const Sources& s, const std::map<std::string, Bytes>& done, const ImageBlock& b) {
  Bytes img(b.size, b.fill);
  for (const media::FromDirective& f : b.froms) {
    const Bytes src = source_bytes(t, s, done, f.source);
    const Placement p = placement(b, f, src.size());
    // A stated length may be longer than the source; the bytes past the source's end keep the fill
    // or what an earlier directive put there.
    for (uint64_t i = 0; i < p.length && f.offset + i < src.size(); ++i) img[p.at - b.base + i] = src[f.offset + i];
  }
  // The 68000 stores words high byte first: 0x4E71 at address a puts 0x4E at a and 0x71 at a + 1.
  auto words = [&](uint32_t address, const std::vector<uint16_t>& w) {
    for (size_t i = 0; i < w.size(); ++i) {
      img[address - b.base + 2 * i] = uint8_t(w[i] >> 8);
      img[address - b.base + 2 * i + 1] = uint8_t(w[i]);
    }
  };
  for (const media::PatchDirective& p : b.patches) words(p.address, p.words);
  for (const media::RecordDirective& r : b.records)
    if (r.writes) words(r.address, r.words);
  return img;
}

// ---- the Z80 sources ------------------------------------------------------------

// A Z80 source as an image at address 0: its `from` directives.
ImageBlock z80_block_image(const media::Z80SourceBlock& z) {
  // Only the `from` directives carry over. The effect and the set bytes are laid on top by
  // build_z80_source, and byte_origin tests for them before it uses this image.
  ImageBlock b;
  b.name = z.name;
  b.size = kZ80Bytes;
  b.froms = z.froms;
  return b;
}

// The offset in an effect bank of the first block an effect directive takes
// (a table of big-endian offsets by effect number, bit 15 set for none; a
// block ends where the next named one begins), or -1.
long effect_block(const Bytes& bank, const media::EffectDirective& e) {
  auto word = [&](size_t i) { return uint32_t(bank[i] << 8 | bank[i + 1]); };
  // The table does not state its own length. Since the blocks lie behind it, the lowest offset met
  // so far bounds it: a first offset of 4 leaves room for entries 0 and 1 only.
  size_t table_end = bank.size();
  for (size_t k = 0; 2 * k + 2 <= table_end; ++k) {
    const uint32_t offset = word(2 * k);
    if (offset & 0x8000) continue;
    table_end = std::min<size_t>(table_end, offset);
    // Skips entries marked as none, because a block's size is known only from the next entry that
    // names one.
    size_t next = 2 * k + 2;
    while (next + 2 <= bank.size() && (word(next) & 0x8000)) next += 2;
    // The distance to the next named block has to be exactly the size asked for: with an offset of
    // 4 and a size of 0x20 the next offset must be 0x24. The next entry and the whole block must
    // also lie inside the bank.
    if (next + 2 > bank.size() || word(next) != offset + e.size || offset + e.size > bank.size()) continue;
    // A directive without matches accepts the first block of the right size.
    const bool match = std::all_of(e.matches.begin(), e.matches.end(), [&](const media::EffectMatch& m) {
      return m.offset + m.bytes.size() <= e.size &&
             std::equal(m.bytes.begin(), m.bytes.end(), bank.begin() + offset + m.offset);
    });
    if (match) return long(offset);
  }
  return -1;
}

Bytes build_z80_source(const Table& t, const Sources& s, const std::map<std::string, Bytes>& done,
                       const media::Z80SourceBlock& z) {
  // The `from` bytes come first, then the effect, then the set bytes, so a set directive wins
  // where they overlap. byte_origin tests them in the opposite order.
  Bytes img = build_one(t, s, done, z80_block_image(z));
  if (z.has_effect) {
    const Bytes bank = source_bytes(t, s, done, z.effect.source);
    const long block = effect_block(bank, z.effect);
    // Without a matching block, or when it would run past the image, the bytes from the `from`
    // directives stay.
    if (block >= 0 && z.effect.at + z.effect.size <= img.size())
      std::copy_n(bank.begin() + block, z.effect.size, img.begin() + z.effect.at);
  }
  for (const media::SetDirective& set : z.sets)
    for (size_t i = 0; i < set.bytes.size() && set.address + i < img.size(); ++i) img[set.address + i] = set.bytes[i];
  return img;
}

// Every image and every Z80 source ("z80:<name>"), in table order.
std::map<std::string, Bytes> build_all(const Table& t, const Sources& s) {
  // A `from` finds only what is already in this map. An image therefore has to follow the images
  // it draws on, while a Z80 source may draw on any image and on the Z80 sources before it.
  std::map<std::string, Bytes> done;
  for (const ImageBlock& b : t.images) done[b.name] = build_one(t, s, done, b);
  for (const media::Z80SourceBlock& z : t.z80_sources) done["z80:" + z.name] = build_z80_source(t, s, done, z);
  return done;
}

Origin origin_of(const SourceRef& r, uint64_t offset) {
  // Indexed by the number of the SourceKind, so it relies on the first five kinds standing in this
  // order.
  static const Origin::Kind kKinds[] = {Origin::Kind::Firmware, Origin::Kind::Stream, Origin::Kind::Disc,
                                        Origin::Kind::File, Origin::Kind::Piece};
  // Images and Z80 sources are made of other sources and own no bytes; byte_origin follows them
  // down before it calls this function.
  if (int(r.kind) >= 5) return {};
  Origin o;
  o.kind = kKinds[int(r.kind)];
  o.name = r.name;
  o.piece = r.piece;
  o.offset = offset;
  return o;
}

// ---- fitting the data to the table's structure checks ---------------------------

class Fitter {
 public:
  // Keeps a reference to the table and a pointer to the sources, which it edits in place; both
  // must outlive the object.
  Fitter(const Table& t, Sources* s) : t_(t), s_(s) {}

  // Goes through the table in order and stores each image in done_ once it is fitted, where a
  // later Same check or a later `from` finds it.
  bool run(std::string* error) {
    for (const ImageBlock& b : t_.images) {
      for (const media::ExpectDirective& e : b.expects)
        if (e.kind != media::ExpectKind::Sum16 && !fit(b.name, e)) return fail(b.name, e.line, error);
      for (const media::RecordDirective& r : b.records) {
        // Records that write bring their own words when the image is built. The others state words
        // that the sources must supply, so each half is put separately, high byte first.
        if (r.writes) continue;
        for (size_t i = 0; i < r.words.size(); ++i)
          if (!put(b.name, uint32_t(r.address + 2 * i), uint8_t(r.words[i] >> 8), false) ||
              !put(b.name, uint32_t(r.address + 2 * i + 1), uint8_t(r.words[i]), false))
            return fail(b.name, r.line, error);
      }
      // Checksums last: over the bytes as they now are.
      for (const media::ExpectDirective& e : b.expects) {
        if (e.kind != media::ExpectKind::Sum16) continue;
        // Built again for each sum, so that a sum also covers bytes which an earlier one has just
        // written.
        const Bytes img = build_one(t_, *s_, done_, b);
        uint16_t sum = 0;
        // Adds big-endian words modulo 0x10000: 0xFFFF + 0x0002 gives 0x0001. The second test
        // keeps both bytes of a word inside the image.
        for (uint32_t a = e.range.from; a < e.range.to && a - b.base + 1 < img.size(); a += 2)
          sum = uint16_t(sum + (img[a - b.base] << 8 | img[a - b.base + 1]));
        // The last argument lets the sum be written into a program, where any other differing byte
        // would be refused.
        if (!put(b.name, e.address, uint8_t(sum >> 8), true) || !put(b.name, e.address + 1, uint8_t(sum), true))
          return fail(b.name, e.line, error);
      }
      done_[b.name] = build_one(t_, *s_, done_, b);
    }
    for (const media::Z80SourceBlock& z : t_.z80_sources) {
      for (const media::ExpectDirective& e : z.expects)
        if (!fit(z.name, e)) return fail(z.name, e.line, error);
      done_["z80:" + z.name] = build_z80_source(t_, *s_, done_, z);
    }
    // Each dynamic operand's opcode in one source at its address.
    if (t_.has_z80_step)
      for (const media::DynamicDirective& d : t_.z80_step.dynamic)
        if (!place_opcode(d)) return fail(t_.z80_step.function, d.line, error);
    return true;
  }

 private:
  // Returns false so that a caller can report and leave in one statement. The put or place_opcode
  // that failed has already set why_.
  bool fail(const std::string& name, int line, std::string* error) {
    *error = "synthetic media: " + name + ": the programs do not hold what table line " + std::to_string(line) +
             " expects (" + why_ + ")";
    return false;
  }

  bool fit(const std::string& name, const media::ExpectDirective& e) {
    // Works in one direction: this image is made to equal the other one, whose bytes are taken as
    // they stand in done_. The other image therefore has to come earlier in the table.
    if (e.kind == media::ExpectKind::Same) {
      auto other = done_.find(e.other_image);
      const ImageBlock* ob = media::find_image(t_, e.other_image);
      if (other == done_.end() || !ob) return true;  // the media build names the fault
      for (uint32_t i = 0; i < e.length; ++i) {
        // Turns the other image's address into an index; bytes past that image's end are passed
        // over.
        const uint32_t oa = e.other_address - ob->base + i;
        if (oa < other->second.size() && !put(name, e.address + i, other->second[oa], false)) return false;
      }
      return true;
    }
    // Digests are recorded or stated, not made; the other checks name bytes.
    for (const auto& [address, value] : expected_bytes(e))
      if (!put(name, address, value, false)) return false;
    return true;
  }

  // The first of the step function's sources that holds the opcode at the
  // mark's address, or else whose bytes there a data file gives: there it is
  // written.
  bool place_opcode(const media::DynamicDirective& d) {
    for (const std::string& name : t_.z80_step.sources) {
      // given: each opcode byte has a source byte. holds: all of them already have the right
      // value. data: all come from files or pieces and may be written. They are settled over the
      // whole opcode before the first write, so a source that fails halfway is left unchanged.
      bool given = true, holds = true, data = true;
      for (size_t i = 0; i < d.opcode.size(); ++i) {
        const Origin o = byte_origin(t_, *s_, name, uint32_t(d.address + i));
        const uint8_t* p = origin_byte(t_, s_, o);
        given = given && p;
        holds = holds && p && *p == d.opcode[i];
        data = data && (o.kind == Origin::Kind::File || o.kind == Origin::Kind::Piece);
      }
      // A program that already holds the opcode is accepted too; the loop below then writes the
      // same values again.
      if (!given || !(holds || data)) continue;
      for (size_t i = 0; i < d.opcode.size(); ++i)
        *origin_byte(t_, s_, byte_origin(t_, *s_, name, uint32_t(d.address + i))) = d.opcode[i];
      return true;
    }
    why_ = "no source of the step function holds or takes the opcode at its address";
    return false;
  }

  // Makes the byte at address a of an image or Z80 source read v: written
  // into a data file, or checked in (for a checksum: written into) a program.
  bool put(const std::string& name, uint32_t a, uint8_t v, bool checksum) {
    const Origin o = byte_origin(t_, *s_, name, a);
    // The byte comes from the table itself or from the fill, or the address is outside the image.
    // There is no source byte to change, so it is accepted without a comparison.
    if (o.kind == Origin::Kind::None) return true;
    if (o.kind == Origin::Kind::Disc && o.offset >= kBootAreaBytes) return true;  // the file system: xorriso's
    uint8_t* p = origin_byte(t_, s_, o);
    if (!p || *p == v) return true;  // a byte beyond its source: the media build names the fault
    // The firmware, the unpacked streams and the boot area hold loaded code, which must already
    // agree with the table. Files and pieces start as filler and may be overwritten.
    const bool program = o.kind != Origin::Kind::File && o.kind != Origin::Kind::Piece;
    if (!program || checksum) {
      *p = v;
      return true;
    }
    char text[160];
    std::snprintf(text, sizeof text, "byte 0x%02X at 0x%06X, the program holds 0x%02X", v, a, *p);
    why_ = text;
    return false;
  }

  const Table& t_;
  Sources* s_;
  // Images under their names and Z80 sources under "z80:" plus the name, the keys that
  // source_bytes looks up.
  std::map<std::string, Bytes> done_;
  // Reason of the last failed put or place_opcode; fail() adds it to the message.
  std::string why_;
};

// ---- files ------------------------------------------------------------------------

// The length a `from` of a file or a piece needs of its source: its length,
// or, without one, the room up to the image's next placed source (or end).
uint64_t needed_length(const ImageBlock& b, const media::FromDirective& f) {
  // The offset is part of the need, since the bytes before it must exist as well.
  if (f.has_length) return f.offset + f.length;
  const uint32_t at = f.has_at ? f.at : b.base;
  uint32_t end = b.base + b.size;
  for (const media::FromDirective& g : b.froms) {
    // Only a start strictly above this one ends the room. With base 0, a start of 0x200, an offset
    // of 0x10 and the next source at 0x800, the need is 0x10 + 0x600 = 0x610.
    const uint32_t gat = g.has_at ? g.at : b.base;
    if (gat > at && gat < end) end = gat;
  }
  return f.offset + (end - at);
}

// Sizes the data files: what their images need of them (pieces of a pieced
// file laid out one after the other behind its offset table; a piece that no
// image takes holds 0x20 bytes), at least the stated minimum, exactly the
// stated size. Every byte is 0xFF but the offset tables and an effect bank's
// table and block (the block zero but for the bytes its directive matches).
bool lay_out_files(const Table& t, Sources* s, std::string* error) {
  // Several images may draw on one file, so each entry keeps the largest need. Pieces are counted
  // apart, by block name and piece number, because their place in the file depends on the sizes of
  // the pieces before them.
  std::map<std::string, uint64_t> need;
  std::map<std::string, std::map<int, uint64_t>> piece_need;
  for (const ImageBlock& b : t.images)
    for (const media::FromDirective& f : b.froms) {
      if (f.source.kind == SourceKind::File)
        need[f.source.name] = std::max(need[f.source.name], needed_length(b, f));
      if (f.source.kind == SourceKind::Piece)
        piece_need[f.source.name][f.source.piece] =
            std::max(piece_need[f.source.name][f.source.piece], needed_length(b, f));
    }
  // An effect bank: its table of two offsets, the block and eight bytes.
  for (const media::Z80SourceBlock& z : t.z80_sources) {
    if (!z.has_effect) continue;
    const SourceRef& r = z.effect.source;
    // effect_block measures a block by the offset that follows it, so even a single block needs a
    // second entry. A block of 0x20 bytes makes a bank of 4 + 0x20 + 8 = 0x2C bytes.
    const uint64_t bank = 4 + z.effect.size + 8;
    if (r.kind == SourceKind::File) need[r.name] = std::max(need[r.name], bank);
    if (r.kind == SourceKind::Piece) piece_need[r.name][r.piece] = std::max(piece_need[r.name][r.piece], bank);
  }
  // Asked once for the file's total and again for the offsets, so piece_need must be complete
  // before the first call and unchanged afterwards.
  auto piece_size = [&](const media::PiecesBlock& p, int k) {
    auto it = piece_need[p.name].find(k);
    return it == piece_need[p.name].end() ? uint64_t(0x20) : it->second;
  };
  for (const media::PiecesBlock& p : t.pieces) {
    // One offset more than there are pieces, for the end of the last one: with three pieces the
    // first begins at 0x10.
    uint64_t size = 4 * uint64_t(p.count + 1);
    for (int k = 0; k < p.count; ++k) size += piece_size(p, k);
    need[p.file] = std::max(need[p.file], size);
  }
  for (const media::FileBlock& f : t.files) {
    // A file that nothing draws on gets 0 here and is empty unless the table states a size or a
    // minimum.
    uint64_t size = need[f.name];
    if (f.has_min_size) size = std::max(size, f.min_size);
    // A stated size is exact: it may add filler behind the needed bytes but does not cut them.
    if (f.has_size) {
      if (size > f.size) {
        *error = "synthetic media: " + f.name + " needs " + hex(size) + " bytes, the table states " + hex(f.size);
        return false;
      }
      size = f.size;
    }
    s->files[f.name] = Bytes(size, 0xFF);
  }
  for (const media::PiecesBlock& p : t.pieces) {
    uint64_t at = 4 * uint64_t(p.count + 1);
    // Runs to count inclusive, because the last entry is the end of the last piece and adds no
    // size of its own.
    for (int k = 0; k <= p.count; ++k) {
      put_be32(&s->files[p.file][4 * size_t(k)], uint32_t(at));
      if (k < p.count) at += piece_size(p, k);
    }
  }
  for (const media::Z80SourceBlock& z : t.z80_sources) {
    if (!z.has_effect) continue;
    const media::EffectDirective& e = z.effect;
    Bytes bank(4 + e.size + 8, 0xFF);
    // The first offset, 4, is both the block's start and the end of the table; the second is the
    // block's end. For a size of 0x20 the four bytes are 00 04 00 24, which effect_block reads
    // back as a block of 0x20 bytes at 4.
    bank[0] = 0x00;
    bank[1] = 0x04;
    bank[2] = uint8_t((4 + e.size) >> 8);
    bank[3] = uint8_t(4 + e.size);
    std::fill_n(bank.begin() + 4, e.size, 0x00);
    for (const media::EffectMatch& m : e.matches)
      for (size_t i = 0; i < m.bytes.size() && m.offset + i < e.size; ++i) bank[4 + m.offset + i] = m.bytes[i];
    // The piece offsets must be in the files by now, because origin_byte reads them from there to
    // find the bytes of a piece.
    for (size_t i = 0; i < bank.size(); ++i)
      if (uint8_t* p = origin_byte(t, s, origin_of(e.source, i))) *p = bank[i];
  }
  return true;
}

// ---- firmware ---------------------------------------------------------------------

bool place(Bytes* firmware, uint32_t at, const Bytes& bytes, size_t room, const char* what, std::string* error) {
  if (bytes.size() > room) {
    *error = std::string("synthetic media: ") + what + " has " + hex(bytes.size()) + " bytes, room for " + hex(room);
    return false;
  }
  for (size_t i = 0; i < room && i < bytes.size(); ++i) {
    // A byte of 0xFF counts as free, so the area has to be filled with 0xFF first and the programs
    // placed before whatever might collide with them.
    if ((*firmware)[at + i] != 0xFF) {
      *error = std::string("synthetic media: ") + what + " overlaps the main program at " + hex(at + i);
      return false;
    }
    (*firmware)[at + i] = bytes[i];
  }
  return true;
}

// Gives the sum of big-endian words modulo 0x10000; an odd last byte is left out.
uint16_t sum_words(const Bytes& b) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum = uint16_t(sum + (b[i] << 8 | b[i + 1]));
  return sum;
}

// The programs that each stream of the firmware unpacks to, by packed start.
const Bytes* stream_program(const Programs& p, uint32_t start) {
  // make_media compares the returned pointers to decide which sum belongs to which stream, so each
  // start must give the address of one fixed member of Programs.
  if (start == 0x015800) return &p.sub_firmware;
  if (start == 0x013400) return &p.resident;
  if (start == 0x019800) return &p.sound_module;
  return nullptr;
}

bool run_xorriso(const std::string& xorriso, const std::string& dir, std::string* error) {
  // -G puts the boot area into the system area, the first sixteen sectors of 2048 bytes, which ISO
  // 9660 leaves to the system.
  const std::string iso = dir + "/track.iso", files = dir + "/files", area = dir + "/system_area.bin";
  // Fixed dates (of the volume and of every file) make the same file system
  // every time.
  std::vector<std::string> args = {xorriso, "-as", "mkisofs", "-quiet", "-o", iso, "-V", "SYNTHETIC", "-iso-level",
                                    "1", "-no-pad", "--set_all_file_dates", "2026010100000000", "-G", area, files};
  // posix_spawn takes an array of char pointers that ends with a null. They point into the strings
  // of args, which must not be changed or moved from here on.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An inherited SOURCE_DATE_EPOCH is left out of the copy below, so that the child sees this
  // value only. The 18 characters compared include the equals sign, which keeps longer names
  // apart.
  std::vector<std::string> env = {"SOURCE_DATE_EPOCH=1767225600"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "SOURCE_DATE_EPOCH=", 18) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The log is written anew on each run, and the error message below points to it.
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/xorriso.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int status = -1;
  // The program is started by its path, with no search through PATH, and without a shell, so
  // spaces in the directory need no quoting.
  const int spawned = posix_spawn(&pid, xorriso.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The order of the tests matters: there is a child to wait for only if the spawn worked, and an
  // exit status only if the child was not ended by a signal.
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "synthetic media: xorriso failed (see " + dir + "/xorriso.log)";
    return false;
  }
  return true;
}

}  // namespace

// Turns a check into pairs of address and value, so that one loop can write or compare the kinds
// that name their bytes.
std::vector<std::pair<uint32_t, uint8_t>> expected_bytes(const media::ExpectDirective& e) {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  using media::ExpectKind;
  switch (e.kind) {
    case ExpectKind::Bytes:
    case ExpectKind::Text:
    case ExpectKind::Word:
    case ExpectKind::Long:
      for (size_t i = 0; i < e.bytes.size(); ++i) out.emplace_back(uint32_t(e.address + i), e.bytes[i]);
      break;
    case ExpectKind::Zero:
      // The range's end is exclusive, as in the other ranges of the table.
      for (uint32_t a = e.range.from; a < e.range.to; ++a) out.emplace_back(a, 0);
      break;
    case ExpectKind::Stride:
      // Repeats the same bytes at a fixed distance: address 0x100, step 0x10, count 3 and two
      // bytes give 0x100, 0x101, 0x110, 0x111, 0x120 and 0x121.
      for (uint32_t k = 0; k < e.count; ++k)
        for (size_t i = 0; i < e.bytes.size(); ++i) out.emplace_back(uint32_t(e.address + k * e.step + i), e.bytes[i]);
      break;
    // The other kinds depend on bytes that are not in the directive, such as a sum or another
    // image, and give an empty list.
    default:
      break;
  }
  return out;
}

// Finds the last writer of an address by testing the build steps from last to first. An empty
// Origin means that no source byte stands behind the address.
Origin byte_origin(const Table& t, const Sources& s, const std::string& name, uint32_t a) {
  ImageBlock z80;
  const ImageBlock* b = media::find_image(t, name);
  // A Z80 source is looked up only when no image has the name, so an image wins if both share it.
  if (const media::Z80SourceBlock* z = b ? nullptr : media::find_z80_source(t, name)) {
    // Set bytes are laid on last in the build and belong to the table, so they hide whatever lies
    // below them.
    for (const media::SetDirective& set : z->sets)
      if (a >= set.address && a < set.address + set.bytes.size()) return {};
    const media::EffectDirective& e = z->effect;
    if (z->has_effect && a >= e.at && a < e.at + e.size) {
      // No built images are passed in, so a bank taken from an image has no bytes here;
      // effect_block then gives -1 and the result is an empty Origin.
      const long block = effect_block(source_bytes(t, s, {}, e.source), e);
      return block < 0 ? Origin{} : origin_of(e.source, uint64_t(block) + (a - e.at));
    }
    z80 = z80_block_image(*z);
    b = &z80;
  }
  if (!b || a < b->base || a >= b->base + b->size) return {};
  // Patched words, and the words of records that write, are the table's own; changing a source
  // below them would not show in the image.
  for (const media::PatchDirective& p : b->patches)
    if (a >= p.address && a < p.address + 2 * p.words.size()) return {};
  for (const media::RecordDirective& r : b->records)
    if (r.writes && a >= r.address && a < r.address + 2 * r.words.size()) return {};
  // Later directives overwrite earlier ones, so the search starts with the last and stops at the
  // first that covers the address.
  for (auto f = b->froms.rbegin(); f != b->froms.rend(); ++f) {
    const Placement p = placement(*b, *f, source_size(t, s, f->source));
    // A stated length can reach past the source's end. The offset is then out of range, and
    // origin_byte answers with null.
    if (a < p.at || a >= p.at + p.length) continue;
    const uint64_t offset = f->offset + (a - p.at);
    if (f->source.kind == SourceKind::Image) {
      const ImageBlock* ob = media::find_image(t, f->source.name);
      // An index into the other image becomes an address there: index 0x20 in an image at 0x8000
      // is 0x8020. The search then goes on in that image, so images must not draw on each other in
      // a circle.
      return ob ? byte_origin(t, s, ob->name, uint32_t(ob->base + offset)) : Origin{};
    }
    if (f->source.kind == SourceKind::Z80Source) return byte_origin(t, s, f->source.name, uint32_t(offset));
    return origin_of(f->source, offset);
  }
  return {};
}

// The pointer leads into one of the vectors of s, so it holds only until that vector is resized or
// replaced. Null means no such byte.
uint8_t* origin_byte(const Table& t, Sources* s, const Origin& o) {
  auto at = [](Bytes& b, uint64_t i) { return i < b.size() ? &b[i] : nullptr; };
  switch (o.kind) {
    case Origin::Kind::Firmware: return at(s->firmware, o.offset);
    // An unknown name adds an empty vector to the map, and at() then gives null.
    case Origin::Kind::Stream: return at(s->unpacked[o.name], o.offset);
    case Origin::Kind::Disc: return at(s->data_track, o.offset);
    case Origin::Kind::File: return at(s->files[o.name], o.offset);
    case Origin::Kind::Piece: {
      const media::PiecesBlock* pb = find_pieces(t, o.name);
      if (!pb) return nullptr;
      Bytes& f = s->files[pb->file];
      const std::vector<uint32_t> offs = piece_offsets(f, pb->count);
      // The next piece's offset is the limit here, not the file's end, so that an edit cannot
      // spill over into the next piece.
      if (o.piece + 1 >= int(offs.size()) || offs[o.piece] + o.offset >= offs[o.piece + 1]) return nullptr;
      return at(f, offs[o.piece] + o.offset);
    }
    case Origin::Kind::None: return nullptr;
  }
  return nullptr;
}

bool load_programs(const std::string& dir, Programs* p, std::string* error) {
  // Pairs each file name, without its extension, with the member it fills; the first file that
  // cannot be read ends the loading.
  const struct {
    const char* name;
    Bytes* out;
  } files[] = {{"main", &p->main},
               {"z80_stub", &p->z80_stub},
               {"z80_driver1", &p->z80_driver[0]},
               {"z80_driver2", &p->z80_driver[1]},
               {"z80_driver3", &p->z80_driver[2]},
               {"sub_bios", &p->sub_firmware},
               {"sub_player", &p->resident},
               {"sub_bank", &p->sound_module},
               {"disc_boot_main", &p->boot_main},
               {"disc_boot_sub", &p->boot_sub}};
  for (const auto& f : files)
    if (!read_file(dir + "/" + f.name + ".bin", f.out)) {
      *error = "synthetic media: cannot read " + dir + "/" + f.name + ".bin";
      return false;
    }
  // The two halves are joined into the system area of the disc, which is exactly sixteen sectors
  // of 2048 bytes.
  if (p->boot_main.size() + p->boot_sub.size() != kBootAreaBytes) {
    *error = "synthetic media: the boot programs are not 0x8000 bytes together";
    return false;
  }
  return true;
}

bool make_media(const Table& t, const Programs& p, const std::string& xorriso, const std::string& work_dir,
                Media* m, std::string* error) {
  *m = Media{};
  Sources& s = m->sources;
  // The fixed places used below are meant for a firmware of this one size.
  if (t.firmware_size != kFirmwareSize) {
    *error = "synthetic media: the table's firmware is not 0x20000 bytes";
    return false;
  }
  // Firmware: the main program, the Z80 code, room for the streams.
  s.firmware.assign(kFirmwareSize, 0xFF);
  // The main program has to end before the sums. It can be copied without place() because the
  // whole firmware is still filler.
  if (p.main.size() > kMakerSumsAt) {
    *error = "synthetic media: the main program runs into the sums at 0x10000";
    return false;
  }
  std::copy(p.main.begin(), p.main.end(), s.firmware.begin());
  // Comes after the main program so that place() can notice when that program reaches into the
  // stub's area.
  if (!place(&s.firmware, kStubAt, p.z80_stub, kStubBytes, "the Z80 stub", error)) return false;
  for (int i = 0; i < 3; ++i)
    if (!place(&s.firmware, kDriverAt[i], p.z80_driver[i], kDriverBytes[i], "a Z80 driver block", error)) return false;
  // The driver's segment list follows its third block, as in the firmware:
  // three records (offset from the list, Z80 address, byte count - 1), then 0.
  const Bytes segments = {0xEB, 0xE8, 0x00, 0x00, 0x0C, 0xA6, 0xF8, 0x8E, 0x0D, 0x00, 0x01, 0x7A,
                          0xFA, 0x08, 0x11, 0x00, 0x05, 0xF8, 0x00, 0x00};
  if (!place(&s.firmware, kSegmentListAt, segments, segments.size(), "the Z80 segment list", error)) return false;
  for (const media::StreamBlock& st : t.streams) {
    // Programs are matched by the packed start address, and their length has to equal the unpacked
    // size the table states.
    const Bytes* program = stream_program(p, st.start);
    if (!program || program->size() != st.size) {
      *error = "synthetic media: no program of " + hex(st.size) + " bytes for the stream at " + hex(st.start);
      return false;
    }
    // A copy, because fitting may write a checksum into it; from here on this one counts, not the
    // loaded program.
    s.unpacked[st.name] = *program;
  }
  // Only the boot area exists so far. The full track replaces it once the file system is made and
  // must begin with these same bytes.
  s.data_track = p.boot_main;
  s.data_track.insert(s.data_track.end(), p.boot_sub.begin(), p.boot_sub.end());

  // Data files, then the bytes the structure checks name.
  if (!lay_out_files(t, &s, error)) return false;
  // Has to run before packing and before the files are written, since it may still change unpacked
  // streams, files and the boot area.
  Fitter fitter(t, &s);
  if (!fitter.run(error)) return false;

  // Streams of exactly the table's lengths, and the sums the main program
  // compares with the sub CPU's.
  uint8_t sums[6];
  // The slots of the sums: sub_firmware takes bytes 0-1, resident 2-3 and sound_module 4-5,
  // whatever the order of the streams in the table.
  const Bytes* order[3] = {&p.sub_firmware, &p.resident, &p.sound_module};
  for (const media::StreamBlock& st : t.streams) {
    LzStream packed;
    std::string why;
    // The length must be met exactly, so that the stream's end command finishes at the table's end
    // address.
    if (!lz_pack_exact(s.unpacked[st.name], st.end - st.start, &packed, &why)) {
      *error = "synthetic media: stream " + st.name + ": " + why;
      return false;
    }
    if (!place(&s.firmware, st.start, packed.bytes, st.end - st.start, "a packed stream", error)) return false;
    for (int i = 0; i < 3; ++i)
      if (order[i] == stream_program(p, st.start)) {
        // Taken over the fitted bytes, which can differ from the loaded program by a checksum.
        const uint16_t sum = sum_words(s.unpacked[st.name]);
        sums[2 * i] = uint8_t(sum >> 8);
        sums[2 * i + 1] = uint8_t(sum);
      }
    // Kept because change_image_byte needs the offsets of the literals to edit a stream without
    // packing it again.
    m->streams[st.name] = std::move(packed);
  }
  if (!place(&s.firmware, kMakerSumsAt, Bytes(sums, sums + 6), 6, "the sums", error)) return false;

  // The file system, with the boot area as its system area.
  std::error_code made_dir;
  // The error code is not looked at; a directory that could not be made shows up as a failed write
  // just below.
  std::filesystem::create_directories(work_dir + "/files", made_dir);
  for (const auto& [name, bytes] : s.files)
    if (!write_file(work_dir + "/files/" + name, bytes)) {
      *error = "synthetic media: cannot write " + work_dir + "/files/" + name;
      return false;
    }
  if (!write_file(work_dir + "/system_area.bin", s.data_track) || !run_xorriso(xorriso, work_dir, error)) {
    // run_xorriso sets its own message but write_file sets none, so an empty error means that the
    // write failed. This relies on the caller passing an empty string.
    if (error->empty()) *error = "synthetic media: cannot write " + work_dir + "/system_area.bin";
    return false;
  }
  Bytes track;
  // Seventeen sectors are the system area and the volume descriptor in sector 16, which
  // iso_directory reads.
  if (!read_file(work_dir + "/track.iso", &track) || track.size() < 17 * 2048 ||
      !std::equal(s.data_track.begin(), s.data_track.end(), track.begin())) {
    *error = "synthetic media: xorriso's image does not start with the boot area";
    return false;
  }
  // A data track of at least 600 sectors, as short discs have.
  track.resize(std::max<size_t>((track.size() + 2047) / 2048 * 2048, 600 * 2048), 0);
  s.data_track = std::move(track);
  // Reads the files back by name. ISO level 1 allows only short names, so a name that xorriso had
  // to alter is not found and is reported here.
  const std::map<std::string, Bytes> found = read_iso_files(s.data_track);
  for (const auto& [name, bytes] : s.files) {
    auto it = found.find(name);
    if (it == found.end() || it->second != bytes) {
      *error = "synthetic media: " + name + " is not on xorriso's image as written";
      return false;
    }
  }
  return true;
}

// Lists the files of the root directory only, with their positions in bytes from the start of the
// track.
std::map<std::string, IsoFile> iso_directory(const Bytes& track) {
  std::map<std::string, IsoFile> files;
  if (track.size() < 17 * 2048) return files;
  const uint8_t* pvd = &track[16 * 2048];
  // ISO 9660 stores these numbers in both byte orders. The root directory's record begins at 0x9C
  // of the descriptor; the big-endian halves of its extent and size are at 6 and 14 within it,
  // hence 0xA2 and 0xAA.
  const uint64_t root = uint64_t(be32(pvd + 0xA2)) * 2048, size = be32(pvd + 0xAA);
  for (uint64_t at = root; at < root + size && at + 33 < track.size();) {
    const uint8_t* r = &track[at];
    if (r[0] == 0) {  // the rest of this sector is empty
      // Directory records do not cross sectors, so a zero length byte means that the next record,
      // if there is one, starts at the next multiple of 2048.
      at = (at / 2048 + 1) * 2048;
      continue;
    }
    // Byte 32 is the length of the name, which starts at byte 33. The version is cut off next:
    // "DATA.BIN;1" becomes "DATA.BIN".
    std::string name(reinterpret_cast<const char*>(r + 33), r[32]);
    name = name.substr(0, name.find(';'));
    // Bit 1 of the flags marks a directory; the test also drops the two entries for the directory
    // itself and its parent.
    if (!(r[25] & 2)) files[name] = IsoFile{at, uint64_t(be32(r + 6)) * 2048, be32(r + 14)};
    at += r[0];
  }
  return files;
}

std::map<std::string, Bytes> read_iso_files(const Bytes& track) {
  std::map<std::string, Bytes> files;
  for (const auto& [name, f] : iso_directory(track))
    if (f.extent + f.size <= track.size())
      files[name] = Bytes(track.begin() + f.extent, track.begin() + f.extent + f.size);
  return files;
}

// Edits finished media so that an image reads the value at the address. The stored form is changed
// along with the copy in Sources: the packed stream in the firmware, or the file's place on the
// data track. Checksums are not made again.
bool change_image_byte(const Table& t, Media* m, const std::string& image, uint32_t address, uint8_t value) {
  Sources& s = m->sources;
  Origin o = byte_origin(t, s, image, address);
  switch (o.kind) {
    case Origin::Kind::None:
      // The table itself supplies this byte, or the address is outside the image, so no change of
      // the media could alter it.
      return false;
    case Origin::Kind::Firmware:
    case Origin::Kind::Disc: {
      uint8_t* p = origin_byte(t, &s, o);
      if (p) *p = value;
      return p != nullptr;
    }
    case Origin::Kind::Stream: {
      // The literal that gives the byte (or starts the copies that give it),
      // and every byte it gives.
      auto stream = m->streams.find(o.name);
      // The table's block gives the firmware address at which the packed stream starts.
      auto block = std::find_if(t.streams.begin(), t.streams.end(), [&](auto& b) { return b.name == o.name; });
      if (stream == m->streams.end() || block == t.streams.end()) return false;
      const std::vector<long>& literal = stream->second.literal;
      Bytes& out = s.unpacked[o.name];
      // A byte made by a copy has no place of its own in the stream, so the search goes back to
      // the literal it repeats. If a literal at 0x100 is copied up to 0x1FF, a change at 0x180
      // changes all 0x100 bytes.
      size_t first = o.offset;
      while (first > 0 && literal[first] < 0) --first;
      if (first >= literal.size() || literal[first] < 0) return false;
      // The literal's value is replaced in place, so the packed stream keeps its length and its
      // flags.
      s.firmware[block->start + literal[first]] = value;
      out[first] = value;
      // Repeats in the unpacked copy what unpacking would now give: the new value up to the next
      // literal.
      for (size_t k = first + 1; k < out.size() && literal[k] < 0; ++k) out[k] = value;
      return true;
    }
    case Origin::Kind::File:
    case Origin::Kind::Piece: {
      // The file's byte, and the same byte on the data track.
      uint8_t* p = origin_byte(t, &s, o);
      // A piece's origin carries the name of its pieces block, not of the file that the directory
      // lists.
      const std::string name = o.kind == Origin::Kind::File ? o.name : find_pieces(t, o.name)->file;
      const std::map<std::string, IsoFile> dir = iso_directory(s.data_track);
      auto f = dir.find(name);
      if (!p || f == dir.end()) return false;
      *p = value;
      // The pointer's distance from the start of the file is also the byte's distance from the
      // start of its extent, because the file lies in one stretch on the track.
      s.data_track[f->second.extent + uint64_t(p - s.files[name].data())] = value;
      return true;
    }
  }
  return false;
}

void data_track_sector(const Bytes& track, int32_t lba, uint8_t* raw) {
  uint8_t user[2048] = {};
  // The sum is made in 64 bits so that the largest lba does not overflow. A sector before the
  // track or not wholly inside it reads as zeros.
  if (lba >= 0 && (uint64_t(lba) + 1) * 2048 <= track.size()) std::memcpy(user, &track[size_t(lba) * 2048], 2048);
  sgcdimg_data_sector(lba, user, raw);
}

bool write_disc(const std::string& path, const Bytes& track, std::string* error) {
  // The length is given in whole sectors of 2048 bytes; make_media has already rounded the track
  // up to that.
  SgcdimgSpec spec = sgcdimg_disc({{1, int32_t(track.size() / 2048)}});
  spec.data_track = track;
  spec.whole_digest = false;
  // The writer reports trouble by throwing; here it becomes the false and message that the other
  // functions give.
  try {
    write_sgcdimg(path, spec);
  } catch (const std::exception& e) {
    *error = std::string("synthetic media: ") + e.what();
    return false;
  }
  return true;
}

std::map<std::string, Bytes> build_images(const Table& t, const Sources& s) { return build_all(t, s); }

// The common CRC-32, with reflected bits and the start value and result inverted: the nine
// characters "123456789" give 0xCBF43926.
uint32_t crc32(const uint8_t* data, size_t size) {
  // Made at the first call and kept; C++ makes sure that a local static is set up once, even with
  // several threads.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied only for a set bit.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::string digest_digits(const Bytes& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  char text[16];
  // Keeps the first five bytes of the SHA-256 as ten hexadecimal digits.
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x", d[0], d[1], d[2], d[3], d[4]);
  return text;
}

namespace {

// The overlay lines of one image: its CRC-32 and digest where they are
// checked, its record counts and its counts of records by length.
std::string image_values(const ImageBlock& b, const Bytes& bytes) {
  char line[256];
  std::string out;
  // An image with a non-empty `captured` gets neither a CRC nor a digest line, even if the table
  // asks for one.
  if (b.has_crc32 && b.captured.empty()) {
    std::snprintf(line, sizeof line, "%s crc32 0x%08X\n", b.name.c_str(), crc32(bytes.data(), bytes.size()));
    out += line;
  }
  if (b.digest && b.captured.empty()) out += b.name + " digest " + digest_digits(bytes) + "\n";
  // The records have to be worked out by the translator, so that is done only if the table states
  // counts for the image.
  if (b.counts.empty() && b.length_counts.empty()) return out;
  m68k_translator::ImageSpec spec;
  spec.name = b.name;
  spec.cpu = b.cpu == media::Cpu::Main ? m68k_translator::ImageCpu::Main : m68k_translator::ImageCpu::Sub;
  spec.kind = b.sparse ? m68k_translator::ImageKind::Sparse : m68k_translator::ImageKind::Full;
  spec.base = b.base;
  spec.bytes = bytes;
  spec.handler_bodies = false;
  // A sparse image is read only at listed addresses: those of its writing records and its separate
  // list, merged here in ascending order.
  if (b.sparse) {
    for (const media::RecordDirective& r : b.records)
      if (r.writes) spec.addresses.push_back(r.address);
    spec.addresses.insert(spec.addresses.end(), b.at_addresses.begin(), b.at_addresses.end());
    std::sort(spec.addresses.begin(), spec.addresses.end());
  }
  std::vector<m68k_translator::Record> records;
  std::string error;
  if (!m68k_translator::build_catalog(spec, &records, &error)) return out;  // the media build names the fault
  for (const media::CountDirective& c : b.counts) {
    uint64_t n = 0, illegal = 0;
    for (const m68k_translator::Record& r : records) {
      // No ranges means the whole image. A record that lies in two overlapping ranges still counts
      // once, and a range's end is exclusive.
      bool in = c.ranges.empty();
      for (const media::Range& range : c.ranges) in = in || (r.pc >= range.from && r.pc < range.to);
      if (!in) continue;
      ++n;
      illegal += r.illegal ? 1 : 0;
    }
    out += b.name + (c.ranges.empty() ? " records" : " records-in");
    for (const media::Range& range : c.ranges) out += " " + hex(range.from) + " " + hex(range.to);
    out += " " + std::to_string(n);
    if (c.has_illegal) out += " illegal " + std::to_string(illegal);
    out += "\n";
  }
  if (!b.length_counts.empty()) {
    // Entry 0 counts records of length 1 and entry 4 those of length 5; other lengths are left
    // out.
    uint64_t lengths[5] = {};
    for (const m68k_translator::Record& r : records)
      if (r.length >= 1 && r.length <= 5) ++lengths[r.length - 1];
    out += b.name + " records-lengths";
    for (uint64_t n : lengths) out += " " + std::to_string(n);
    out += "\n";
  }
  return out;
}

}  // namespace

namespace {

// The overlay lines of the Z80 step function: its case and variant counts
// and the variants of the cases the table lists.
std::string z80_values(const Table& t, const std::map<std::string, Bytes>& done) {
  const media::Z80StepBlock& step = t.z80_step;
  std::vector<Z80SourceImage> images;
  // at() throws for a name that is not in the map; build_all has put every Z80 source of the table
  // there.
  for (const std::string& name : step.sources) images.push_back(Z80SourceImage{name, done.at("z80:" + name)});
  std::vector<Z80DynamicMark> marks;
  for (const media::DynamicDirective& d : step.dynamic) marks.push_back(Z80DynamicMark{uint16_t(d.address), d.opcode});
  Z80ProgramStats stats;
  // Collected once, after which each line below only reads from the result. The list is indexed by
  // the Z80 address.
  const std::vector<std::vector<Z80Variant>> cases = z80_collect_cases(images, marks, &stats);
  const std::string& f = step.function;
  std::string out;
  if (step.cases.stated) out += f + " cases " + std::to_string(stats.cases) + "\n";
  if (step.variants.stated) out += f + " variants " + std::to_string(stats.variants) + "\n";
  if (step.case_variants.stated) {
    out += f + " case-variants";
    // The histogram is indexed by the number of variants itself, so entry 0 is not printed.
    for (int n = 1; n <= 4; ++n) out += " " + std::to_string(stats.variant_histogram[n]);
    out += "\n";
  }
  if (step.encodings.stated) {
    out += f + " encodings";
    for (int n = 1; n <= 4; ++n) out += " " + std::to_string(stats.encoding_lengths[n]);
    out += "\n";
  }
  for (const media::VariantsAtDirective& v : step.variants_at) {
    out += f + " variants-at " + hex(v.address);
    // Each variant is printed as the bytes it compares, joined without spaces: the two bytes 0xED
    // and 0xB0 give EDB0.
    for (const Z80Variant& variant : cases[v.address]) {
      out += " ";
      for (int i = 0; i < variant.translation.compare_length; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", variant.bytes[size_t(i)]);
        out += b;
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace

// Writes the values that the finished sources really have, in a fixed order: the firmware's CRC,
// the images in table order, then the Z80 step function.
std::string values_overlay(const Table& t, const Sources& s, ValuesCache* cache) {
  char line[64];
  std::snprintf(line, sizeof line, "firmware crc32 0x%08X\n", crc32(s.firmware.data(), s.firmware.size()));
  std::string out = line;
  const std::map<std::string, Bytes> done = build_all(t, s);
  // Each image's lines, and the step function's, are kept by the bytes they
  // were made from.
  auto cached = [&](const std::string& key, const Bytes& bytes, const std::function<std::string()>& make) {
    // Without a cache, each call works everything out anew.
    if (!cache) return make();
    auto hit = cache->find(key);
    // The whole bytes are compared, so a changed image is not given its old lines. The table's
    // directives are not part of the comparison, so a cache should serve one table only.
    if (hit == cache->end() || hit->second.first != bytes)
      hit = cache->insert_or_assign(key, std::make_pair(bytes, make())).first;
    return hit->second.second;
  };
  for (const ImageBlock& b : t.images) {
    const Bytes& bytes = done.at(b.name);
    out += cached(b.name, bytes, [&] { return image_values(b, bytes); });
  }
  if (t.has_z80_step) {
    // All sources joined make one cache entry, so a change in any of them renews the lines. Each
    // has the same size, kZ80Bytes, so the joints stay in place.
    Bytes sources;
    for (const std::string& name : t.z80_step.sources) {
      const Bytes& z = done.at("z80:" + name);
      sources.insert(sources.end(), z.begin(), z.end());
    }
    out += cached("z80:" + t.z80_step.function, sources, [&] { return z80_values(t, done); });
  }
  return out;
}

}  // namespace synthetic
