/*
 * Builds a machine that runs a main and a sub program against a computed disc, then reads back
 * what those programs counted. create() loads both program files, sets the table of contents and
 * installs read_sector, which makes each sector from its LBA alone. A test can therefore call
 * sector_data again to get the bytes it should find in RAM. counts() gathers the counters from
 * work RAM, program RAM and Z80 RAM, so it has to run before machine_destroy.
 */
#include "tests/game_load/game_load.h"

#include <cstring>
#include <vector>

#include "game_load_main.h"
#include "game_load_sub.h"
#include "segacd/cdd.h"
#include "segacd/tests/disc_image_writer.h"
#include "tests/support/program_file.h"

void game_load_z80_step();

namespace game_load {

namespace {

const ImageDescriptor* const kMain[] = {&game_load_main_image};
const ImageDescriptor* const kSub[] = {&game_load_sub_image};
const ImageRegistry kRegistry = {kMain, kSub, 1, 1, game_load_z80_step};

// The table of contents, set field by field in zeroed storage: the drive's
// record is digested whole, spare bytes too.
const DiscToc* disc_toc() {
  static DiscToc toc;
  toc.track_count = 2;
  toc.entries[0].end = kDiscSectors;
  toc.entries[0].type = 1;
  toc.entries[1].start = toc.entries[1].index1 = kDiscSectors;
  toc.entries[1].end = kDiscSectors + kAudioSectors;
  toc.entries[1].type = 0;
  toc.leadout = kDiscSectors + kAudioSectors;
  return &toc;
}

// The casts keep a top byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

const ImageRegistry* registry() { return &kRegistry; }

int read_sector(void*, int32_t lba, uint8_t* frame) {
  if (lba < 0 || lba >= kDiscSectors + kAudioSectors) return 0;
  if (lba >= kDiscSectors) {
    audio_sector(lba, frame);
    return 1;
  }
  uint8_t user[2048];
  sector_data(lba, user);
  sgcdimg_data_sector(lba, user, frame);
  return 1;
}

void audio_sector(int32_t lba, uint8_t* out) {
  for (uint32_t i = 0; i < 588; ++i) {
    const uint32_t n = uint32_t(lba) * 588 + i;
    // n runs on from sector to sector, so the wave has no seam between them. At n = 0 the unsigned
    // subtraction wraps and the cast leaves 0xE000, which is -8192.
    const uint16_t left = uint16_t((n * 37) % 8192 * 2 - 8192);  // a saw of 37 steps, quiet
    const uint16_t right = uint16_t(((n / 64) & 1 ? 3000 : -3000));
    out[4 * i] = uint8_t(left);
    out[4 * i + 1] = uint8_t(left >> 8);
    out[4 * i + 2] = uint8_t(right);
    out[4 * i + 3] = uint8_t(right >> 8);
  }
}

void sector_data(int32_t lba, uint8_t* out) {
  const uint32_t l = uint32_t(lba);
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(l >> (24 - 8 * i));
  // Without i >> 8 the pattern would repeat every 256 bytes. For LBA 1, byte 4 is 41 and byte 260
  // is 42.
  for (uint32_t i = 4; i < 2044; ++i) out[i] = uint8_t(l * 29 + i * 3 + (i >> 8));
  uint32_t sum = 0;
  for (uint32_t i = 4; i < 2044; i += 2) sum += uint32_t(out[i] << 8 | out[i + 1]);
  for (int i = 0; i < 4; ++i) out[2044 + i] = uint8_t(sum >> (24 - 8 * i));
}

bool create(Machine* m) {
  std::vector<uint8_t> firmware, sub;
  if (!read_program_file(GAME_LOAD_DIR "/main.bin", 131072, firmware) ||
      !read_program_file(GAME_LOAD_DIR "/sub.bin", 0x7E000, sub))
    return false;
  if (!machine_create(m, firmware.data(), firmware.size(), &kRegistry)) return false;
  std::memcpy(m->cd_hardware.prg_ram, sub.data(), sub.size());
  // From here on the machine exists, so a failure must destroy it; callers don't after false.
  if (!cdd_load_toc(&m->cd_hardware.cdd, disc_toc())) {
    machine_destroy(m);
    return false;
  }
  cd_set_media_reader(&m->cd_machine, read_sector, nullptr, nullptr, nullptr);
  return true;
}

Counts counts(const Machine& m) {
  Counts c{};
  const uint8_t* w = work_ram;
  // The order of this list is the memory layout: entry i is the long at 4 * i, so image_dmas,
  // entry 11, is read at 0x2C.
  uint32_t* const main_counts[] = {&c.vblanks,   &c.dmas,       &c.pad_frames, &c.main_loops, &c.sub_answers,
                                   &c.sub_wrong, &c.sound_sent, &c.wram_given, &c.wram_back,  &c.image_good,
                                   &c.image_bad, &c.image_dmas};
  for (size_t i = 0; i < sizeof(main_counts) / sizeof(main_counts[0]); ++i) *main_counts[i] = be32(w + 4 * i);
  c.answer_polls = be32(w + 0x34);
  c.answer_ticks = be32(w + 0x40);
  c.ym_flags = be32(w + 0x44);
  c.pad = w[0x38];
  const uint8_t* p = m.cd_hardware.prg_ram + 0x7F000;
  // Level 1 is at offset 0 and level 5 at 0x10; irq[0] stays zero.
  for (int level = 1; level <= 5; ++level) c.irq[level] = be32(p + 4 * (level - 1));
  uint32_t* const sub_counts[] = {&c.stamp_jobs, &c.wram_returns,    &c.sectors_good, &c.sectors_bad,
                                  &c.sectors_skipped, &c.host_reads, &c.dma_prg,      &c.dma_wram,
                                  &c.answers,    &c.interpreter_ops, &c.pcm_moves,    &c.last_prg_lba,
                                  &c.last_wram_lba, &c.batches,      &c.sub_loops};
  for (size_t i = 0; i < sizeof(sub_counts) / sizeof(sub_counts[0]); ++i) *sub_counts[i] = be32(p + 0x14 + 4 * i);
  c.waits = be32(p + 0x8C);
  c.audio_ticks = be32(p + 0x90);
  c.left_up = be32(p + 0x9C);
  // These counters are 16 bits wide and little-endian, so they wrap after 65535.
  const uint8_t* z = m.genesis_bus.z80_ram + 0x1E00;
  c.z80_vblanks = le16(z + 2);
  c.tempo_ticks = le16(z + 4);
  c.mails = le16(z + 6);
  c.key_ons = le16(z + 8);
  c.beats = le16(z + 0xC);
  return c;
}

}  // namespace game_load
