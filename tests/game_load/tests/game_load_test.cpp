// The game-like load does every part of its frame, frame after frame: the
// main CPU's vertical interrupt with its VDP transfers and pad reads, its
// commands to the sub CPU and the Z80, Word RAM traded both ways with stamp
// pictures and sectors in it, sectors read through drive and decoder with
// the right bytes by DMA and by host-data reads, CD audio between the
// batches, the sub CPU waiting for work, the PCM channel playing, the Z80
// keying FM notes on with both YM2612 timers running, the main CPU timing the
// sub CPU's answers and setting an FM channel itself, and every interrupt
// level counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/game_load/game_load.h"
#include "tests/support/equivalence.h"

namespace {

using game_load::Counts;

Machine machine;

constexpr uint32_t kFrames = equivalence::frames(600, 240);
constexpr uint16_t kStartAndA = PAD_START | PAD_A;

struct LoadRun {
  Counts counts{};
  uint32_t frames = 0;
  RunResult stop = RUN_OK;
  uint64_t key_ons = 0;  // writes of register 0x28 with an operator bit set, first bank
  uint64_t fm_writes = 0;
  uint64_t second_part_writes = 0;  // data writes to the YM2612's second part
  uint8_t ym_address = 0;
  std::vector<uint8_t> prg_sector, word_ram_sector;
  uint64_t stamp_operations = 0, pcm_samples = 0, sectors_decoded = 0, main_waits = 0, audio_sectors = 0;
  uint8_t cdda_error = 0;
  bool pcm_sounding = false;
  std::vector<uint8_t> sprite_table;
  std::string where;  // the processors' places when the run stopped
};

void on_write(void* user, uint64_t, uint8_t kind, uint8_t value) {
  LoadRun* r = static_cast<LoadRun*>(user);
  if (kind == 0) r->ym_address = value;
  if (kind == 3) ++r->second_part_writes;
  if (kind != 1) return;
  ++r->fm_writes;
  if (r->ym_address == 0x28 && (value & 0xF0)) ++r->key_ons;
}

LoadRun run_load() {
  LoadRun r;
  if (!game_load::create(&machine)) return r;
  machine.chip_write = on_write;
  machine.chip_write_user = &r;
  for (uint32_t f = 0; f < kFrames; ++f) {
    machine_set_pad(&machine, 0, f >= 100 && f < 110 ? kStartAndA : 0);
    r.stop = run_frame(&machine);
    if (r.stop != RUN_OK) {
      const CdMachine& cd = machine.cd_machine;
      char text[160];
      std::snprintf(text, sizeof text, "cpu %u, main 0x%06X, sub 0x%06X, Z80 0x%04X (miss 0x%04X)", cd.last_cpu,
                    cd.main_context.pc & 0xFFFFFF, cd.sub_context.pc & 0xFFFFFF, unsigned(machine.z80.registers.pc),
                    unsigned(machine.z80.miss_address));
      r.where = text;
      break;
    }
    r.frames = f + 1;
  }
  r.counts = game_load::counts(machine);
  const CdHardware& hw = machine.cd_hardware;
  r.prg_sector.assign(hw.prg_ram + game_load::kPrgSector, hw.prg_ram + game_load::kPrgSector + 2048);
  r.word_ram_sector.assign(hw.word_ram + game_load::kWordRamSector, hw.word_ram + game_load::kWordRamSector + 2048);
  r.stamp_operations = hw.stamp.operations;
  r.pcm_samples = hw.pcm.samples;
  r.pcm_sounding = hw.pcm.sounding && hw.pcm.channels[0].on;
  r.sectors_decoded = hw.cdc.sectors_decoded;
  r.audio_sectors = hw.cdda.sectors_pushed;
  r.cdda_error = hw.cdda_error;
  r.sprite_table.assign(machine.vdp.vram + 0xF800, machine.vdp.vram + 0xF800 + 640);
  machine_destroy(&machine);
  return r;
}

std::vector<uint8_t> sector(uint32_t lba) {
  std::vector<uint8_t> bytes(2048);
  game_load::sector_data(int32_t(lba), bytes.data());
  return bytes;
}

TEST(GameLoad, EveryComponentRunsFrameAfterFrame) {
  const LoadRun r = run_load();
  ASSERT_EQ(r.stop, RUN_OK) << "after " << r.frames << " frames: " << r.where;
  ASSERT_EQ(r.frames, kFrames);
  const Counts& c = r.counts;
  const uint32_t frames = kFrames;

  // The main CPU: after its set-up (two frames), a vertical interrupt and a
  // main loop pass every frame, each with two or three transfers; the pad
  // held for 10 frames.
  EXPECT_GE(c.vblanks, frames - 3);
  EXPECT_GE(c.main_loops, frames - 5);
  EXPECT_GE(c.dmas, 2 * c.vblanks);
  EXPECT_EQ(c.pad_frames, 10u);
  EXPECT_EQ(r.sprite_table[3], 1) << "sprite 0 links to sprite 1 in VRAM";
  EXPECT_EQ(r.sprite_table[79 * 8 + 3], 0) << "sprite 79 ends the list";

  // A command each frame, answered right, with the main CPU polling and
  // timing the answers with the stopwatch.
  EXPECT_GE(c.sub_answers, frames - 10);
  EXPECT_EQ(c.sub_wrong, 0u);
  EXPECT_EQ(c.answers, c.sub_answers);
  EXPECT_GT(c.answer_polls, c.sub_answers);
  EXPECT_GT(c.answer_ticks, 0u);

  // Word RAM both ways, a stamp picture each time, with the same sum on
  // both sides, and the picture to VRAM.
  EXPECT_GT(c.wram_given, frames / 8);
  EXPECT_GE(c.wram_returns + 1, c.wram_given);
  EXPECT_GE(c.wram_back + 1, c.wram_returns);
  EXPECT_EQ(c.image_bad, 0u);
  EXPECT_GE(c.image_good + 1, c.wram_back);
  EXPECT_GE(c.image_dmas + 1, c.wram_back);
  EXPECT_EQ(c.stamp_jobs, r.stamp_operations);
  EXPECT_GE(c.irq[1] + 1, c.stamp_jobs) << "level 1: stamp jobs done";

  // Sectors read in batches, all good, none missed, every path taken.
  EXPECT_GT(c.batches, frames / 60);
  EXPECT_GT(c.sectors_good, frames / 8);
  EXPECT_EQ(c.sectors_bad, 0u);
  EXPECT_EQ(c.sectors_skipped, 0u);
  EXPECT_GT(c.host_reads, 0u);
  EXPECT_GT(c.dma_prg, 0u);
  EXPECT_GT(c.dma_wram, 0u);
  EXPECT_EQ(c.host_reads + c.dma_prg + c.dma_wram, c.sectors_good + c.sectors_bad);
  EXPECT_GE(r.sectors_decoded, c.sectors_good);
  EXPECT_EQ(r.prg_sector, sector(c.last_prg_lba)) << "program RAM holds sector " << c.last_prg_lba;
  EXPECT_EQ(r.word_ram_sector, sector(c.last_wram_lba)) << "Word RAM holds sector " << c.last_wram_lba;

  // Interrupts of the sub CPU: main CPU every frame, timer, drive at 75 Hz,
  // decoder for every sector decoded (one a batch not acknowledged: it drops
  // by itself, once).
  EXPECT_GE(c.irq[2] + 10, frames);
  EXPECT_GT(c.irq[3], frames);
  EXPECT_GT(c.irq[4], frames);
  EXPECT_EQ(uint64_t(c.irq[5]), r.sectors_decoded);
  EXPECT_GE(c.left_up + 1, c.batches);

  // CD audio between the batches, from the audio track, never running dry.
  EXPECT_GT(c.audio_ticks, c.batches * 8);
  EXPECT_GE(r.audio_sectors, c.audio_ticks);
  EXPECT_EQ(r.cdda_error, 0);

  // The interpreter between waits for work (each frame's command at least);
  // the PCM channel sounding and moving.
  EXPECT_GT(c.waits, c.sub_answers);
  EXPECT_GT(c.interpreter_ops, 100u * frames);
  EXPECT_TRUE(r.pcm_sounding);
  EXPECT_GT(r.pcm_samples, 0u);
  EXPECT_GT(c.pcm_moves, frames / 2);

  // The Z80: its vertical interrupts, both timers, the mailbox, key-ons. The
  // main CPU: its own writes to the second part, the timers' flags seen.
  EXPECT_GE(c.z80_vblanks + 1, frames - 1);
  EXPECT_GT(c.tempo_ticks, frames);
  EXPECT_GT(c.beats, frames);
  EXPECT_GE(r.second_part_writes, 2u * c.vblanks);
  EXPECT_GT(c.ym_flags, 0u);
  EXPECT_GT(c.sound_sent, frames / 10);
  EXPECT_GE(c.mails + 1, c.sound_sent);
  EXPECT_GT(c.key_ons, frames / 16);
  EXPECT_EQ(r.key_ons, c.key_ons);
  EXPECT_GT(r.fm_writes, 3u * frames);
}

}  // namespace
