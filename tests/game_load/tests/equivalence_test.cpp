// The game-like load with the scheduler's shortcuts and without them: the
// same frames, records, sound-chip writes and save state, with every
// shortcut taken; also with the host's fast disc loading (fast seeks, three
// sectors a tick), and with CD audio run dry, which stops the machine at the
// same place. And the comparison names the first difference by frame and
// digest or field.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "segacd/cdd.h"
#include "tests/game_load/game_load.h"
#include "tests/support/equivalence.h"

namespace {

using equivalence::Shortcut;

equivalence::Program load_program(uint32_t frames) {
  equivalence::Program p;
  p.name = "game-like load";
  p.frames = frames;
  p.create = game_load::create;
  p.before_frame = [](Machine* m, uint32_t f) { machine_set_pad(m, 0, f >= 60 && f < 70 ? PAD_B : 0); };
  return p;
}

TEST(Equivalence, GameLoad) {
  // Past the peripherals' reset, many sector batches with CD audio between
  // them, Word RAM trades, and the pad held.
  equivalence::Program p = load_program(equivalence::frames(400, 120));
  // Frames that began with the stamp unit busy (it renders across the frame end).
  auto stamp_busy = std::make_shared<uint32_t>(0);
  p.create = [stamp_busy](Machine* m) {
    *stamp_busy = 0;
    return game_load::create(m);
  };
  p.before_frame = [stamp_busy](Machine* m, uint32_t f) {
    machine_set_pad(m, 0, f >= 60 && f < 70 ? PAD_B : 0);
    *stamp_busy += m->cd_hardware.stamp.busy;
  };
  p.check = [stamp_busy](const Machine& m) {
    const game_load::Counts c = game_load::counts(m);
    EXPECT_GT(c.sectors_good, 24u);
    EXPECT_GT(c.dma_wram, 0u);
    EXPECT_GT(c.host_reads, 0u);
    EXPECT_GT(c.wram_back, 20u);
    EXPECT_GT(c.key_ons, 5u);
    EXPECT_GT(c.pad_frames, 0u);
    EXPECT_GT(c.waits, c.vblanks) << "the sub CPU waits for work";
    EXPECT_GT(c.audio_ticks, 16u) << "CD audio played";
    EXPECT_GT(m.cd_hardware.audio_sectors, 0u);
    EXPECT_GT(*stamp_busy, 0u) << "the stamp unit busy across a frame end";
    EXPECT_GT(c.left_up, 1u) << "decoder interrupts left to drop by themselves";
    EXPECT_GT(c.answer_ticks, 0u) << "the main CPU timed the answers with the stopwatch";
    EXPECT_GT(c.beats, 5u) << "the Z80 counted timer B's overflows";
    EXPECT_GT(c.ym_flags, 0u) << "the main CPU saw a timer's flag";
  };
  // Every shortcut, each of its guards that the load meets: idle loops of
  // both CPUs (the sub CPU's on program RAM and the communication words, with
  // interrupts coming during them), catch-ups deferred while CD audio plays
  // (up to where it would run dry, or the decoder's interrupt request drops
  // by itself), the main CPU reading the stopwatch during them, and the Z80
  // running ahead, idling with and without an interrupt pending, up to
  // either of its timers and across its lines, while the main CPU reads and
  // writes the YM2612 and writes the bank register without taking its bus.
  p.exercises = {Shortcut::kMainIdle,         Shortcut::kSubIdle,         Shortcut::kSubIdleOnCommWords,
                 Shortcut::kSubIdleInterrupt, Shortcut::kDeferredCatchUp,  Shortcut::kCddaDryLimit,
                 Shortcut::kDecoderIrqLimit,  Shortcut::kCddaRefusal,      Shortcut::kZ80Stretch,
                 Shortcut::kZ80DroppedPass,   Shortcut::kZ80GoBack,        Shortcut::kZ80Idle,
                 Shortcut::kZ80IdlePending,   Shortcut::kZ80LineCrossing,  Shortcut::kZ80TimerLimit,
                 Shortcut::kZ80TimerBLimit};
  equivalence::expect_equivalent(p);
}

// The sub CPU turns the drive's clock off while CD audio plays: CD audio runs
// dry and the machine stops with the CD hardware's fault, in the same step
// with the shortcuts as without them.
TEST(Equivalence, GameLoadCdAudioRunsDry) {
  equivalence::Program p = load_program(equivalence::frames(200, 120));
  p.name = "game-like load, CD audio run dry";
  p.before_frame = [](Machine* m, uint32_t f) {
    if (f == 20) m->cd_hardware.prg_ram[game_load::kRunDry] = 1;
  };
  p.stop = RUN_BUS_ERROR;
  p.check = [](const Machine& m) {
    EXPECT_EQ(m.cd_hardware.cdda_error, CDDA_UNDERRUN);
    EXPECT_EQ(m.cd_hardware.cdd.status, CDD_PLAYING);
  };
  p.exercises = {Shortcut::kSubIdle, Shortcut::kDeferredCatchUp, Shortcut::kCddaDryLimit};
  equivalence::expect_equivalent(p);
}

// The drive's time of every sector it read.
std::vector<uint64_t> read_times;

int timed_read(void* user, int32_t lba, uint8_t* frame) {
  read_times.push_back(machine_current()->cd_hardware.cdd.cycles);
  return game_load::read_sector(user, lba, frame);
}

TEST(Equivalence, GameLoadWithFastDiscLoading) {
  equivalence::Program p = load_program(equivalence::frames(200, 80));
  p.create = [](Machine* m) {
    fast_seek = true;
    fast_read_multiplier = 3;
    read_times.clear();
    if (!game_load::create(m)) return false;
    cd_set_media_reader(&m->cd_machine, timed_read, nullptr, nullptr, nullptr);
    return true;
  };
  p.release = [] {
    fast_seek = false;
    fast_read_multiplier = 1;
  };
  p.check = [](const Machine& m) {
    EXPECT_GT(game_load::counts(m).sectors_good, 12u);
    // A fast read fell on a tick with a sector moved since the last one: the
    // tick alone read the next sector. The drive never reads two at once.
    EXPECT_GT(fast_reads_on_ticks, 0u);
    EXPECT_TRUE(std::adjacent_find(read_times.begin(), read_times.end()) == read_times.end());
    EXPECT_GT(read_times.size(), 12u);
  };
  p.exercises = {Shortcut::kMainIdle, Shortcut::kSubIdle, Shortcut::kDeferredCatchUp, Shortcut::kCddaDryLimit,
                 Shortcut::kZ80Stretch, Shortcut::kZ80Idle};
  equivalence::expect_equivalent(p);
}

// One run, changed in one place at a time: the comparison names the place.
TEST(EquivalenceCompare, NamesTheFirstDifference) {
  const equivalence::Run run = equivalence::run(load_program(20), true);
  ASSERT_EQ(run.frames, 20u);
  ASSERT_FALSE(run.state.empty());
  ASSERT_GT(run.writes.size(), 10u);
  EXPECT_EQ(equivalence::compare(run, run), "");

  const size_t cpu = equivalence::kCpuRecordBytes;
  const size_t machine_at = kStateHeaderBytes;
  const size_t ram_at = machine_at + kMachineSectionBytes;
  const struct Case {
    const char* change;
    std::function<void(equivalence::Run&)> apply;
    std::string named;
  } cases[] = {
      {"work RAM digest", [](equivalence::Run& r) { r.digests[12].digest[1] ^= 1; }, "frame 12: main_ram"},
      {"two digests", [](equivalence::Run& r) { r.digests[4].digest[3] ^= 1, r.digests[4].digest[12] ^= 1; },
       "frame 4: word_ram, timing"},
      {"main CPU pc",
       [cpu](equivalence::Run& r) { r.cpus[3 * cpu + offsetof(CpuContext, pc)] ^= 1; }, "frame 3: main CPU pc + 0"},
      {"sub CPU d2",
       [cpu](equivalence::Run& r) { r.cpus[5 * cpu + equivalence::kCpuBytes + 9] ^= 1; }, "frame 5: sub CPU d + 9"},
      {"Z80 time",
       [cpu](equivalence::Run& r) {
         r.cpus[7 * cpu + 2 * equivalence::kCpuBytes + offsetof(Z80Context, time) + 1] ^= 1;
       },
       "frame 7: Z80 time + 1"},
      {"a sound-chip write's value",
       [](equivalence::Run& r) { r.writes[10].value ^= 1; },
       "frame " + std::to_string(run.writes[10].frame) + ": sound-chip write 10 (time " +
           std::to_string(run.writes[10].time) + " kind " + std::to_string(run.writes[10].kind) + " value " +
           std::to_string(run.writes[10].value) + " against time " + std::to_string(run.writes[10].time) +
           " kind " + std::to_string(run.writes[10].kind) + " value " +
           std::to_string(run.writes[10].value ^ 1) + ")"},
      {"one more sound-chip write", [](equivalence::Run& r) { r.writes.push_back(r.writes.back()); },
       "frame " + std::to_string(run.writes.back().frame) + ": sound-chip writes: " +
           std::to_string(run.writes.size()) + " against " + std::to_string(run.writes.size() + 1)},
      {"a sound-chip write and a digest in one frame",
       [](equivalence::Run& r) {
         r.writes[10].time += 1;
         r.digests[r.writes[10].frame].digest[13] ^= 1;
       },
       "frame " + std::to_string(run.writes[10].frame) + ": fm, sound-chip write 10 (time " +
           std::to_string(run.writes[10].time) + " kind " + std::to_string(run.writes[10].kind) + " value " +
           std::to_string(run.writes[10].value) + " against time " + std::to_string(run.writes[10].time + 1) +
           " kind " + std::to_string(run.writes[10].kind) + " value " + std::to_string(run.writes[10].value) + ")"},
      {"a frame less",
       [](equivalence::Run& r) {
         r.frames -= 1;
         r.stop = RUN_MISS;
       },
       "frames run: 20 (ok) against 19 (miss)"},
      {"the sub CPU's clock in the state",
       [machine_at](equivalence::Run& r) {
         r.state[machine_at + offsetof(Machine, cd_machine) + offsetof(CdMachine, cpu_time) + 8] ^= 1;
       },
       "save state: machine cpu_time + 8"},
      {"Word RAM in the state",
       [machine_at](equivalence::Run& r) {
         r.state[machine_at + offsetof(Machine, cd_hardware) + offsetof(CdHardware, word_ram) + 0x100] ^= 1;
       },
       "save state: machine word_ram + 256"},
      {"work RAM in the state", [ram_at](equivalence::Run& r) { r.state[ram_at + 5] ^= 1; },
       "save state: work RAM + 5"},
      {"the bus clock in the state, with its checksum",
       [ram_at](equivalence::Run& r) {
         r.state[offsetof(StateHeader, crc)] ^= 1;
         r.state[ram_at + kWorkRamSectionBytes + offsetof(StateSideValues, bus_offset)] ^= 1;
       },
       "save state: bus clock + " + std::to_string(offsetof(StateSideValues, bus_offset))},
  };
  for (const Case& c : cases) {
    equivalence::Run changed = run;
    c.apply(changed);
    EXPECT_EQ(equivalence::compare(run, changed), c.named) << c.change;
  }
}

}  // namespace

namespace {

// A run's time limit: a frame that comes back late fails the run at the next
// frame; one that never comes back (a shortcut that stalls) ends the process
// soon after the limit, naming the run and the frame.
TEST(EquivalenceClock, AFrameBegunPastTheLimitFailsTheRun) {
  equivalence::RunClock clock("late", 0.05);
  EXPECT_EQ(clock.before_frame(0), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(clock.before_frame(1).rfind("frame 1 began after", 0), 0u);
}

TEST(EquivalenceClockDeathTest, AFrameThatNeverEndsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        equivalence::RunClock clock("stalled", 0.05);
        clock.before_frame(7);
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(1), "stalled: frame 7 has not ended");
}

}  // namespace
