// The game-like load: its image registry, its synthetic disc, a machine
// running it, and what its programs count.
#pragma once

#include <cstdint>

#include "runtime/machine.h"

namespace game_load {

const ImageRegistry* registry();

// The disc: a data track of kDiscSectors mode-1 sectors from LBA 0, then
// an audio track of kAudioSectors.
constexpr int32_t kDiscSectors = 4500;
constexpr int32_t kAudioSectors = 2000;
// The 2,048 user bytes of sector lba: its LBA (big-endian), a pattern, and
// the sum of its big-endian words 2-1021 in its last long.
void sector_data(int32_t lba, uint8_t* out);
// The 2,352 bytes of audio sector lba (588 stereo samples, little-endian).
void audio_sector(int32_t lba, uint8_t* out);
// The disc's reader (a MediaReadSector): the 2,352 bytes of sector lba; 0
// beyond the disc.
int read_sector(void* user, int32_t lba, uint8_t* frame);

// Creates `m` with the load's main program as the firmware, its sub program
// in program RAM and its disc in the drive; false when a program file is
// missing or creation fails.
bool create(Machine* m);

// What the programs counted (see programs/*.s).
struct Counts {
  // Main CPU, in work RAM.
  uint32_t vblanks, dmas, pad_frames, main_loops, sub_answers, sub_wrong, sound_sent, wram_given, wram_back,
      image_good, image_bad, image_dmas, answer_polls;
  uint32_t answer_ticks;  // stopwatch ticks until the sub CPU's answers
  uint32_t ym_flags;      // YM2612 statuses the main CPU saw with a timer's flag
  uint8_t pad;
  // Sub CPU, in program RAM.
  uint32_t irq[6];  // levels 1-5 at [1]..[5]
  uint32_t stamp_jobs, wram_returns, sectors_good, sectors_bad, sectors_skipped, host_reads, dma_prg, dma_wram,
      answers, interpreter_ops, pcm_moves, last_prg_lba, last_wram_lba, batches, sub_loops;
  uint32_t waits, audio_ticks;  // waits for work, drive ticks with CD audio playing
  uint32_t left_up;             // decoder interrupts left to drop by themselves
  // Z80, in its RAM.
  uint16_t z80_vblanks, tempo_ticks, mails, key_ons, beats;  // beats: timer B's
};
Counts counts(const Machine& m);

// Where the sub CPU's last sectors lie: program RAM and Word RAM (2M) offsets.
constexpr uint32_t kPrgSector = 0x40000;
constexpr uint32_t kWordRamSector = 0x38000;
// The Z80's mailbox in its RAM.
constexpr uint32_t kMailbox = 0x1F00;
// The program RAM byte that, set, makes the sub CPU turn the drive's clock
// off while CD audio plays: CD audio runs dry and the machine stops.
constexpr uint32_t kRunDry = 0x7F094;

}  // namespace game_load
