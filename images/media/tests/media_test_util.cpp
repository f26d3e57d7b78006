/*
 * Builds test media in memory and on disk: a packed-stream encoder, file and process helpers, and
 * make_fixture, which ties them together. It fills a firmware array, packs a program into it, lays
 * Z80 programs over it, makes the disc files and has xorriso wrap them in an ISO image. Last, it
 * derives the text of expected values from those same bytes. The order matters: one random
 * sequence feeds firmware, program and disc files in turn, and the firmware's CRC-32 must follow
 * the last write to it.
 */
#include "images/media/tests/media_test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "images/z80/z80_translate.h"
#include "runtime/m68k.h"
#include "segacd/sha256.h"
#include "segacd/tests/disc_image_writer.h"

namespace media_test {

namespace {

// Flag bits and data bytes share one buffer. Flags come in groups of 16, low bit and low byte
// first, and a group's two bytes are reserved ahead of the data bytes added after it.
class Packer {
 public:
  Packer() { reserve_flags(); }

  void flag(int bit) {
    if (bit) out_[flag_pos_ + (count_ >> 3)] |= uint8_t(1u << (count_ & 7));
    // A full group is followed at once by the next, before the data bytes of the command whose
    // flag filled it. A literal whose flag is the 16th has its byte behind the new group, so an
    // unpacker must reload at the same moment.
    if (++count_ == 16) reserve_flags();
  }
  void byte(uint8_t b) { out_.push_back(b); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  void reserve_flags() {
    // An index, not a pointer, because later pushes may move the buffer.
    flag_pos_ = out_.size();
    out_.push_back(0);
    out_.push_back(0);
    count_ = 0;
  }
  std::vector<uint8_t> out_;
  size_t flag_pos_ = 0;
  int count_ = 0;
};

// Writes the distance as a 13-bit negative offset: the low eight bits, then the upper five above a
// three-bit length field. Distance 1 gives d = 0xFFFF and bytes FF F8; distance 8,192 gives 0xE000
// and 00 00, the furthest that fits. With low_bits 0 the caller must add a count byte.
void long_command(Packer& p, uint32_t distance, uint8_t low_bits) {
  const uint32_t d = 0x10000u - distance;
  p.flag(0);
  p.flag(1);
  p.byte(uint8_t(d));
  p.byte(uint8_t((((d >> 8) & 0x1F) << 3) | low_bits));
}

}  // namespace

std::vector<uint8_t> pack_program(const std::vector<uint8_t>& data, int noops) {
  Packer p;
  // For 0x800 bytes and one no-op this is 2,048 / 2 + 1 = 1,025: the no-op precedes the first
  // command that starts at byte 1,025 or later. At most one goes in per command, and empty data
  // gets none.
  const size_t noop_every = noops > 0 ? data.size() / size_t(noops + 1) + 1 : 0;
  size_t next_noop = noop_every;
  int noops_left = noops;
  size_t i = 0;
  while (i < data.size()) {
    if (noops_left > 0 && i >= next_noop) {
      long_command(p, 1, 0);
      p.byte(1);
      --noops_left;
      next_noop += noop_every;
    }
    // Longest match within 8,192 bytes back, at most 256 bytes long.
    size_t best_len = 0, best_dist = 0;
    const size_t window = i < 8192 ? i : 8192;
    // A match may run past i into bytes it produces itself, so a run of one value is a copy at
    // distance 1.
    for (size_t dist = 1; dist <= window; ++dist) {
      size_t n = 0;
      while (n < 256 && i + n < data.size() && data[i + n] == data[i + n - dist]) ++n;
      // Of equally long matches the nearest wins, which favours the short form below.
      if (n > best_len) {
        best_len = n;
        best_dist = dist;
      }
    }
    // Short form: length - 2 in two flags, high bit first, then one distance byte. Length 4 at
    // distance 3 gives flags 0 0 1 0 and the byte FD; distance 256 wraps to 00.
    if (best_len >= 2 && best_len <= 5 && best_dist <= 256) {
      const uint32_t c = uint32_t(best_len - 2);
      p.flag(0);
      p.flag(0);
      p.flag(int(c >> 1));
      p.flag(int(c & 1));
      p.byte(uint8_t(256 - best_dist));
      i += best_len;
    } else if (best_len >= 3 && best_len <= 9) {
      // Lengths 3 to 9 put 1 to 7 in the length field. Zero announces a count byte, so a match of
      // two bytes beyond distance 256 has no form and becomes a literal.
      long_command(p, uint32_t(best_dist), uint8_t(best_len - 2));
      i += best_len;
    } else if (best_len >= 10) {
      long_command(p, uint32_t(best_dist), 0);
      // The count is 9 to 255 here, clear of 0 (the end) and 1 (the no-op).
      p.byte(uint8_t(best_len - 1));
      i += best_len;
    } else {
      p.flag(1);
      p.byte(data[i]);
      ++i;
    }
  }
  long_command(p, 256, 0);  // the end command: lo 00, hi F8, count 0
  p.byte(0);
  return p.take();
}

namespace {

// Runs a program without a shell; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers inherited from the test
    // process, and the nonzero code makes run return false.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed open needs no test of its own: the stream is then in a failed state, the write does
  // nothing and the result is false.
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Replaces the old contents; an empty file gives an empty vector and true.
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string xorriso_path() {
#ifdef SARVO_XORRISO
  if (access(SARVO_XORRISO, X_OK) == 0) return SARVO_XORRISO;
#endif
  for (const char* p : {"/usr/bin/xorriso", "/bin/xorriso"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

bool make_iso(const std::string& work, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files,
              const std::vector<uint8_t>& system_area, std::vector<uint8_t>* iso, std::string* error) {
  const std::string tool = xorriso_path();
  if (tool.empty()) {
    *error = "xorriso is not installed";
    return false;
  }
  const std::string root = work + "/iso_root";
  // The result is ignored: an existing folder is reused, and one that could not be made shows up
  // as a failed write below. Files left there by an earlier call also enter the image.
  mkdir(root.c_str(), 0700);
  for (const auto& f : files)
    if (!write_file(root + "/" + f.first, f.second)) {
      *error = "cannot write " + f.first;
      return false;
    }
  const std::string out = work + "/image.iso";
  if (!run({tool, "-as", "mkisofs", "-quiet", "-V", "SARVO_TEST", "-o", out, root})) {
    *error = "xorriso failed";
    return false;
  }
  // The size test keeps the fill and the copy below inside the image.
  if (!read_file(out, iso) || iso->size() < 0x8000) {
    *error = "no ISO image";
    return false;
  }
  // Zeros go in first to pad a short system area. A longer one is cut at 0x8000, where the ISO
  // 9660 volume descriptors begin.
  std::fill(iso->begin(), iso->begin() + 0x8000, 0);
  std::copy_n(system_area.begin(), std::min<size_t>(system_area.size(), 0x8000), iso->begin());
  return true;
}

void write_data_disc(const std::string& path, const std::vector<uint8_t>& data_track, int extra_sectors) {
  // Rounds up to whole sectors: 4,097 bytes take 3, and the default 16 extra make 19.
  const int32_t sectors = int32_t((data_track.size() + 2047) / 2048) + extra_sectors;
  SgcdimgSpec spec = sgcdimg_disc({{1, sectors + 150}, {0, 300}});
  spec.data_track = data_track;
  write_sgcdimg(path, spec);
}

media::SectorReader track_reader(const std::vector<uint8_t>& track) {
  return [&track](uint32_t s, uint8_t* out, std::string* error) {
    // The 64-bit sum keeps a sector number near 2^32 from wrapping. A partial sector at the
    // track's end is refused.
    if ((uint64_t(s) + 1) * 2048 > track.size()) {
      *error = "beyond the track";
      return false;
    }
    std::memcpy(out, track.data() + size_t(s) * 2048, 2048);
    return true;
  };
}

bool iso_locate(const std::vector<uint8_t>& iso, const std::string& name, uint32_t* sector, uint32_t* size) {
  media::IsoDirectory dir;
  std::string error;
  media::IsoEntry e;
  if (!media::iso_read_directory(track_reader(iso), media::kIsoTableEntries, &dir, &error) ||
      !media::iso_find(dir, name, &e))
    return false;
  *sector = e.sector;
  *size = e.size;
  return true;
}

}  // namespace media_test

namespace media_test {

namespace {

// A 32-bit xorshift generator. The state must not start at 0, which it would never leave.
struct Rng {
  uint32_t x;
  uint8_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return uint8_t(x >> 24);
  }
};

// Stores big-endian, as the 68000 reads words; both bytes must already exist.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string hex_digest(const uint8_t* d, int n) {
  std::string s;
  char buf[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    s += buf;
  }
  return s;
}

}  // namespace

// The reference points into f, which must outlive it.
const std::vector<uint8_t>& fixture_file(const Fixture& f, const std::string& name) {
  for (const auto& file : f.files)
    if (file.first == name) return file.second;
  throw std::runtime_error("no fixture file " + name);
}

bool make_fixture(const std::string& work, Fixture* f, std::string* error) {
  // An added or removed draw changes the bytes of all later ones.
  Rng rng{0x12345u};
  // Firmware: NOP words with the checked values at their places.
  f->firmware.assign(0x4000, 0);
  for (size_t a = 0; a < f->firmware.size(); a += 2) put16(f->firmware, a, 0x4E71);
  std::memcpy(&f->firmware[0x100], "TESTFW  ", 8);
  put16(f->firmware, 0x200, 0x4E75);
  const uint8_t long_value[] = {0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0x03};
  std::memcpy(&f->firmware[0x204], long_value, sizeof long_value);
  std::fill(&f->firmware[0x210], &f->firmware[0x220], 0);
  // The 16 words at 0x310-0x32F, added modulo 65,536, give the word at 0x300.
  uint16_t sum = 0;
  for (size_t a = 0x310; a < 0x330; a += 2) {
    put16(f->firmware, a, uint16_t(rng.next() << 8 | rng.next()));
    sum = uint16_t(sum + (f->firmware[a] << 8 | f->firmware[a + 1]));
  }
  put16(f->firmware, 0x300, sum);
  for (size_t a = 0x340; a < 0x380; a += 0x10) f->firmware[a] = 0xAA;
  for (size_t a : {0x410, 0x420, 0x430}) put16(f->firmware, a, 0xFFFF);
  for (size_t a = 0x500; a < 0x5BC; ++a) f->firmware[a] = rng.next();
  put16(f->firmware, 0x600, 0x4E75);
  // The packed program: random bytes and a run, with one no-op command.
  f->program.resize(0x800);
  for (size_t i = 0; i < 0x7C0; ++i) f->program[i] = rng.next();
  std::fill(f->program.begin() + 0x7C0, f->program.end(), 0x5A);
  const std::vector<uint8_t> packed = pack_program(f->program, 1);
  std::copy(packed.begin(), packed.end(), f->firmware.begin() + long(f->stream_start));
  // One past the stream's last byte.
  f->stream_end = f->stream_start + packed.size();
  int noops = 0;
  // FF F8 01 is the no-op as pack_program writes it. Random literals could form the same bytes, so
  // a second hit is an error: noop_count_byte might then name the wrong place.
  for (size_t i = 0; i + 2 < packed.size(); ++i)
    if (packed[i] == 0xFF && packed[i + 1] == 0xF8 && packed[i + 2] == 0x01) {
      f->noop_count_byte = f->stream_start + i + 2;
      ++noops;
    }
  if (noops != 1) {
    *error = "the packed stream's no-op is not unique";
    return false;
  }

  // The Z80 programs: the stub, the driver's two blocks (the firmware's
  // NOP words follow them) and the disc's driver file.
  std::vector<uint8_t> z80[4];
  const char* const z80_names[] = {"stub", "driver1", "driver2", "game"};
  for (int i = 0; i < 4; ++i)
    if (!read_file(std::string(MEDIA_FIXTURE_Z80_DIR) + "/" + z80_names[i] + ".bin", &z80[i])) {
      *error = std::string("cannot read the Z80 program ") + z80_names[i] + " in " MEDIA_FIXTURE_Z80_DIR;
      return false;
    }
  // The copies below use fixed offsets and lengths, so other sizes would leave gaps, overlap or
  // read past the end.
  if (z80[0].size() != 38 || z80[1].size() != 0x40 || z80[2].size() != 0x20 || z80[3].size() != 0x100) {
    *error = "the Z80 programs do not have the sizes of the test table";
    return false;
  }
  std::copy(z80[0].begin(), z80[0].end(), f->firmware.begin() + long(f->z80_stub_at));
  std::copy(z80[1].begin(), z80[1].end(), f->firmware.begin() + long(f->z80_driver_at));
  std::copy(z80[2].begin(), z80[2].end(), f->firmware.begin() + long(f->z80_driver_at + 0x40));
  // The effect bank: a table of five entries (no effect, three blocks of 12
  // bytes, the end) and the blocks; the second and third both fit the table's
  // effect directive, and the counts are those of the third.
  const std::vector<uint8_t> bank = {0x80, 0x00, 0x00, 0x0A, 0x00, 0x16, 0x00, 0x22, 0x00, 0x2E,
                                     0xAB, 0xCD, 0x01, 0x3E, 0x11, 0x06, 0x22, 0x0E, 0x33, 0x16, 0x44, 0xFF,
                                     0xAB, 0xCD, 0x02, 0x3E, 0x11, 0x06, 0x22, 0x0E, 0x33, 0x16, 0x44, 0xFF,
                                     0xAB, 0xCD, 0x02, 0x21, 0x43, 0x65, 0x11, 0x87, 0x09, 0x01, 0x00, 0xFF};
  // Three big-endian offsets, then two parts: four bytes at 12, the bank at 16 and the end at 16 +
  // 46 = 62. Each offset is written as one low byte, so the bank must stay below 240 bytes.
  std::vector<uint8_t> sound = {0, 0, 0, 12, 0, 0, 0, 16, 0, 0, 0, uint8_t(16 + bank.size()), 0x12, 0x34, 0x56, 0x78};
  sound.insert(sound.end(), bank.begin(), bank.end());

  // Disc: a boot area and seven files.
  f->boot_area.resize(0x8000);
  for (uint8_t& b : f->boot_area) b = rng.next();
  std::memcpy(f->boot_area.data(), "SEGADISCSYSTEM  ", 16);
  std::vector<uint8_t> main(0x1200);
  for (uint8_t& b : main) b = rng.next();
  std::memcpy(&main[0x100], f->boot_area.data(), 16);
  for (size_t a = main.size() - 20; a < main.size(); a += 2) put16(main, a, 0x4E71);
  std::vector<uint8_t> snap(0x100);
  for (size_t a = 0; a < snap.size(); a += 2) put16(snap, a, 0x4E71);
  for (size_t a = 0x80; a < 0x100; ++a) snap[a] = rng.next();
  // The offsets 12, 76 and 124 bound two parts of 0x40 and 0x30 bytes; the last is the file's end.
  std::vector<uint8_t> data = {0, 0, 0, 12, 0, 0, 0, 12 + 0x40, 0, 0, 0, 12 + 0x70};
  data.resize(12 + 0x70);
  for (size_t a = 12; a < data.size(); ++a) data[a] = rng.next();
  std::vector<uint8_t> noext(0x40);
  for (uint8_t& b : noext) b = rng.next();
  f->files = {{"MAIN.BIN", main},   {"SNAP.BIN", snap},        {"DATA.BIN", data},
              {"NOEXT", noext},     {"Z80GAME.COM", z80[3]},   {"SOUND.BIN", sound}};
  if (!make_iso(work, f->files, f->boot_area, &f->iso, error)) return false;

  // The values of the made bytes.
  std::vector<uint8_t> snap_image = snap;
  put16(snap_image, 0x50, 0x4E71);
  // JMP 0x5204 takes the place of three NOPs. The digest is of this patched copy, while SNAP.BIN
  // on the disc keeps the NOPs.
  put16(snap_image, 0x40, 0x4EF9);
  put16(snap_image, 0x42, 0x0000);
  put16(snap_image, 0x44, 0x5204);
  put16(snap_image, 0x60, 0x4E71);
  uint8_t digest[32], routine[32];
  sha256_builtin(snap_image.data(), snap_image.size(), digest);
  sha256_builtin(&f->firmware[0x500], 0x10, routine);
  f->values = "firmware crc32 " + hex32(crc32_ieee(f->firmware.data(), f->firmware.size())) + "\n" + "prog end " +
              hex32(uint32_t(f->stream_end)) + "\n" + "fx_fw expect sha256 0x500 0x510 " + hex_digest(routine, 32) +
              "\n" + "fx_main crc32 " + hex32(crc32_ieee(main.data(), main.size())) + "\n" + "fx_sub crc32 " +
              hex32(crc32_ieee(f->program.data(), f->program.size())) + "\n" + "fx_snap_0000000000 digest " +
              hex_digest(digest, 5) + "\n";

  // The Z80 step function's counts, from the sources as the test table
  // makes them.
  auto z80_image = [](const std::string& name) { return Z80SourceImage{name, std::vector<uint8_t>(0x2000, 0)}; };
  std::vector<Z80SourceImage> images;
  images.push_back(z80_image("stub"));
  std::copy(z80[0].begin(), z80[0].end(), images.back().bytes.begin());
  // Each variant starts as a copy of the image before it, so the order of these steps decides what
  // it holds.
  images.push_back(images.back());
  images.back().bytes[0] = 0xE9;
  images.push_back(z80_image("driver"));
  std::copy_n(f->firmware.begin() + long(f->z80_driver_at), 0x40, images.back().bytes.begin());
  std::copy_n(f->firmware.begin() + long(f->z80_driver_at + 0x40), 0x20, images.back().bytes.begin() + 0x100);
  images.push_back(images.back());
  images.back().bytes[0x1C0A] = 0x81;
  images.push_back(images.back());
  images.back().bytes[0x1C0A] = 0;
  // The state after copying one byte too many per block: 0x40 gets the second block's first byte,
  // and 0x120 the firmware byte after that block.
  images.back().bytes[0x40] = f->firmware[f->z80_driver_at + 0x40];
  images.back().bytes[0x120] = f->firmware[f->z80_driver_at + 0x60];
  images.push_back(z80_image("game"));
  std::copy_n(z80[3].begin(), 0x80, images.back().bytes.begin());
  // The bank's third block, which starts at 0x22.
  std::copy_n(bank.begin() + 0x22, 12, images.back().bytes.begin() + 0x1000);
  images.back().bytes[0x100C] = images.back().bytes[0x100D] = 0xFF;
  images.back().bytes[0x44] = 0x87;
  images.push_back(images.back());
  images.back().bytes[0x44] = 0x89;
  Z80ProgramStats stats;
  // The marks name LD B,n at 0x0040 and LD IY,(nn) at 0x0042. Where the latter stands, byte 0x44
  // is its low operand byte, the one in which the two game images differ.
  z80_collect_cases(images, {{0x0040, {0x06}}, {0x0042, {0xFD, 0x2A}}}, &stats);
  char counts[160];
  std::snprintf(counts, sizeof counts,
                "fx_z80_step case-variants %d %d %d %d\nfx_z80_step variants %d\n"
                "fx_z80_step encodings %d %d %d %d\n",
                stats.variant_histogram[1], stats.variant_histogram[2], stats.variant_histogram[3],
                stats.variant_histogram[4], stats.variants, stats.encoding_lengths[1], stats.encoding_lengths[2],
                stats.encoding_lengths[3], stats.encoding_lengths[4]);
  f->values += counts;
  return true;
}

}  // namespace media_test
