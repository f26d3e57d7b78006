// The random-battle rate and world-map dash mods on plain byte arrays: the
// candidate scan and its detection rule, the share of steps each rate puts
// back, the dash's state machine and the log lines and exit statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/machine.h"
#include "services/game_mods.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

uint32_t candidate(uint32_t i) { return kStepCandidateBase + kStepCandidateStride * i; }

class Mods : public ::testing::Test {
 protected:
  void SetUp() override {
    step_counter_scan = StepCounterScan{};
    world_dash_state = WorldDashState{};
    CaptureStderr();
    log_encounter_rate();
    GetCapturedStderr();
  }

  void scan(int in_battle = 0) { scan_step_counter(word.data(), static_cast<uint32_t>(word.size()), in_battle); }

  // Changes candidate i to each value after `gap` scans since its previous
  // change, scanning once per frame; returns the number of changes after
  // which the candidate was taken (0: never).
  int drive(uint32_t i, int first, const std::vector<int>& values, int gap) {
    word[candidate(i)] = static_cast<uint8_t>(first);
    scan();
    for (int k = 0; k < 20; ++k) scan();  // a long pause before the first change
    for (size_t n = 0; n < values.size(); ++n) {
      for (int k = 1; k < gap; ++k) scan();
      word[candidate(i)] = static_cast<uint8_t>(values[n]);
      scan();
      if (step_counter_scan.found == static_cast<int32_t>(i)) return static_cast<int>(n + 1);
    }
    return 0;
  }

  // Takes candidate 3 as the counter, leaving it at `value`.
  void take_counter_at(int value) {
    std::vector<int> run;
    for (int v = value + 5; v >= value; --v) run.push_back(v);
    ASSERT_EQ(drive(3, value + 6, run, 3), 6);
  }

  std::vector<uint8_t> word = std::vector<uint8_t>(0x40000, 0);
  std::vector<uint8_t> prg = std::vector<uint8_t>(0x80000, 0);
};

TEST_F(Mods, CandidateIsTakenAtTheSixthTimedDecrement) {
  const struct {
    const char* name;
    int first;
    std::vector<int> values;
    int gap;  // frames from one change to the next
    int taken_after;
  } cases[] = {
      {"3 frames apart, taken at 4", 10, {9, 8, 7, 6, 5, 4, 3}, 3, 6},
      {"2 frames apart", 10, {9, 8, 7, 6, 5, 4}, 2, 6},
      {"8 frames apart", 10, {9, 8, 7, 6, 5, 4}, 8, 6},
      {"consecutive frames never build a run", 20, {19, 18, 17, 16, 15, 14, 13, 12, 11, 10}, 1, 0},
      {"9 frames apart never build a run", 20, {19, 18, 17, 16, 15, 14, 13, 12}, 9, 0},
      {"above 128 the run grows until 128 is left", 135, {134, 133, 132, 131, 130, 129, 128, 127, 126}, 3, 8},
      {"a change other than minus one restarts", 10, {9, 8, 7, 9, 8, 7, 6, 5, 4, 3}, 3, 10},
      {"0 to 255 is no decrement", 3, {2, 1, 0, 255, 254, 253, 252, 251, 250}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    CaptureStderr();
    EXPECT_EQ(drive(5, c.first, c.values, c.gap), c.taken_after);
    const std::string err = GetCapturedStderr();
    if (c.taken_after) {
      char line[96];
      std::snprintf(line, sizeof(line), "[SARVO-MODS] step counter found: Word RAM +0x%05X (value %d)\n",
                    candidate(5), c.values[c.taken_after - 1]);
      EXPECT_EQ(err, line);
      EXPECT_EQ(step_counter_scan.detections, 1u);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(step_counter_scan.found, -1);
    }
    EXPECT_EQ(step_counter_scan.steps, 0u);
  }
  EXPECT_EQ(candidate(23), 0x2D15Fu);
}

// 'U': the game's decrement is put back; 'S': it stands. The counter starts
// at `start` with an even step count; the game lowers it whenever it stands
// at the value it had, until it reaches 0.
TEST_F(Mods, EachRatePutsBackItsShareOfSteps) {
  const struct {
    int rate;
    int start;
    const char* pattern;
  } cases[] = {
      {0, 3, "SSS"},
      {1, 4, "USUSUSS"},  // 1 -> 0 stands although its step number is odd
      {2, 3, "UUUSUUUSS"},
      {3, 2, "UUUUUUUSS"},
      {7, 2, "UUUUUUUSS"},  // clamped to Eighth
      {-2, 2, "SS"},        // clamped to Normal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    SetUp();
    take_counter_at(c.start);
    set_encounter_rate(c.rate);
    std::string seen;
    uint64_t put_backs = 0;
    while (word[candidate(3)] != 0 && seen.size() < 20) {
      const uint8_t before = word[candidate(3)];
      word[candidate(3)] = static_cast<uint8_t>(before - 1);
      scan();
      const bool undone = word[candidate(3)] == before;
      put_backs += undone;
      seen += undone ? 'U' : 'S';
    }
    EXPECT_EQ(seen, c.pattern);
    EXPECT_EQ(step_counter_scan.steps, seen.size());
    EXPECT_EQ(step_counter_scan.put_backs, put_backs);
    EXPECT_EQ(step_counter_scan.found, 3);
  }
}

TEST_F(Mods, TakenCounterStepsAreNotTimedAndForgetfulnessRules) {
  take_counter_at(50);
  set_encounter_rate(1);
  // A step long after the last change still counts.
  for (int k = 0; k < 40; ++k) scan();
  word[candidate(3)] = 49;
  scan();
  EXPECT_EQ(step_counter_scan.steps, 1u);
  EXPECT_EQ(word[candidate(3)], 50);  // step 1 at Half: put back
  // A frame in battle forgets the counter and writes nothing.
  word[candidate(3)] = 49;
  scan(1);
  EXPECT_EQ(step_counter_scan.found, -1);
  EXPECT_EQ(word[candidate(3)], 49);
  for (int32_t v : step_counter_scan.last_value) EXPECT_EQ(v, -1);
  // After the battle the next decrements stand until it is taken again.
  scan();
  for (int k = 0; k < 5; ++k) {
    scan();
    scan();
    word[candidate(3)] = static_cast<uint8_t>(word[candidate(3)] - 1);
    scan();
  }
  EXPECT_EQ(word[candidate(3)], 44);
  EXPECT_EQ(step_counter_scan.steps, 1u);
  // A state load forgets it in the same way and keeps the statistics.
  reset_step_counter_scan();
  EXPECT_EQ(step_counter_scan.found, -1);
  EXPECT_EQ(step_counter_scan.steps, 1u);
  EXPECT_EQ(step_counter_scan.rate, 1);
}

TEST_F(Mods, TwoCandidatesQualifyingTogetherTakeTheHigherIndex) {
  for (uint32_t i : {2u, 9u}) word[candidate(i)] = 40;
  scan();
  for (int k = 0; k < 20; ++k) scan();
  for (int v = 39; v >= 34; --v) {
    scan();
    scan();
    for (uint32_t i : {2u, 9u}) word[candidate(i)] = static_cast<uint8_t>(v);
    CaptureStderr();
    scan();
    GetCapturedStderr();
  }
  EXPECT_EQ(step_counter_scan.found, 9);
  EXPECT_EQ(step_counter_scan.detections, 2u);
}

TEST_F(Mods, MissingOrSmallWordRamOnlyCountsTheScan) {
  word[candidate(0)] = 7;
  scan_step_counter(nullptr, 0x40000, 0);
  scan_step_counter(word.data(), kStepScanWordRamBytes - 1, 0);
  EXPECT_EQ(step_counter_scan.scans, 2u);
  EXPECT_EQ(step_counter_scan.last_value[0], -1);
  scan_step_counter(word.data(), kStepScanWordRamBytes, 0);
  EXPECT_EQ(step_counter_scan.last_value[0], 7);
}

TEST_F(Mods, RateMessagesAndExitStatistics) {
  step_counter_scan = StepCounterScan{};
  CaptureStderr();
  set_encounter_rate(2);  // before the first frame: silent
  set_encounter_rate(2);
  log_encounter_rate();
  scan();
  set_encounter_rate(2);  // the same rate: silent
  set_encounter_rate(9);
  set_encounter_rate(-1);
  print_mod_stats();  // nothing to report
  EXPECT_EQ(GetCapturedStderr(),
            "[SARVO-MODS] random battles: Quarter\n"
            "[SARVO-MODS] random battles: Eighth\n"
            "[SARVO-MODS] random battles: Normal\n");

  take_counter_at(10);
  set_encounter_rate(1);
  for (int k = 0; k < 3; ++k) {
    word[candidate(3)] = static_cast<uint8_t>(word[candidate(3)] - 1);
    scan();
  }
  CaptureStderr();
  print_mod_stats();
  EXPECT_EQ(GetCapturedStderr(), "[SARVO-MODS] random battles Half: counter found 1 times, steps 3, put back 2\n");
  EXPECT_STREQ(encounter_rate_name(3), "Eighth");
}

// One frame of the dash: the game's bytes before it (-1 leaves a byte as it
// is), the inputs, and what the mod leaves.
struct DashFrame {
  int speed;   // PRG-RAM 0x2E41E and the four Word RAM copies
  int second;  // PRG-RAM 0x2E41F
  int x;       // PRG-RAM 0x2E6C7
  bool b;
  bool enabled;
  bool battle;
  int want_speed;  // PRG-RAM 0x2E41E and every copy after the frame
  bool want_active;
  const char* want_log;
};

constexpr int K = -1;  // keep

TEST_F(Mods, DashFollowsItsStateMachine) {
  const char* kOn = "[SARVO-MODS] world map dash: on (B held)\n";
  const struct {
    const char* name;
    std::vector<DashFrame> frames;
    const char* exit_line;
  } cases[] = {
      {"hold and release on the world map",
       {{1, 1, 0, true, true, false, 2, true, kOn},
        {K, K, K, true, true, false, 2, true, ""},
        {K, K, K, true, true, false, 2, true, ""},
        {K, K, K, false, true, false, 1, false, ""}},
       "[SARVO-MODS] world map dash: used 1 times, 2 frames\n"},
      {"held for one frame", {{1, 1, 0, true, true, false, 2, true, kOn}}, "[SARVO-MODS] world map dash: used 1 times, 0 frames\n"},
      {"not held: nothing", {{1, 1, 0, false, true, false, 1, false, ""}}, ""},
      {"odd x waits for an even one",
       {{1, 1, 3, true, true, false, 1, false, ""}, {K, K, 4, true, true, false, 2, true, kOn}},
       "[SARVO-MODS] world map dash: used 1 times, 0 frames\n"},
      {"speed 2 off the dash reports once",
       {{2, 7, 0, true, true, false, 2, false,
         "[SARVO-MODS] dash not started: speed $2E41E=2 $2E41F=7, Word RAM copies 2 2 2 2, x 0 y 0\n"},
        {K, K, K, true, true, false, 2, false, ""}},
       ""},
      {"second speed byte 0 is not the world map",
       {{1, 0, 0, true, true, false, 1, false,
         "[SARVO-MODS] dash not started: speed $2E41E=1 $2E41F=0, Word RAM copies 1 1 1 1, x 0 y 0\n"}},
       ""},
      {"the game left speed 2 before the release: nothing written",
       {{1, 1, 0, true, true, false, 2, true, kOn}, {4, K, K, false, true, false, 4, false, ""}},
       "[SARVO-MODS] world map dash: used 1 times, 0 frames\n"},
      {"the game changed the second byte: off, bytes kept",
       {{1, 1, 0, true, true, false, 2, true, kOn}, {K, 3, K, true, true, false, 2, false, ""}},
       "[SARVO-MODS] world map dash: used 1 times, 0 frames\n"},
      {"switched off while held",
       {{1, 1, 0, true, true, false, 2, true, kOn}, {K, K, K, true, false, false, 1, false, ""},
        {K, K, K, true, false, false, 1, false, ""}},
       "[SARVO-MODS] world map dash: used 1 times, 0 frames\n"},
      {"a battle ends it and never starts it",
       {{1, 1, 0, true, true, false, 2, true, kOn}, {K, K, K, true, true, true, 1, false, ""},
        {K, K, K, true, true, true, 1, false, ""}},
       "[SARVO-MODS] world map dash: used 1 times, 0 frames\n"},
      {"a loaded state under a held dash is not rewritten",
       {{1, 1, 0, true, true, false, 2, true, kOn}, {1, K, K, true, true, false, 1, true, ""},
        {K, K, K, false, true, false, 1, false, ""}},
       "[SARVO-MODS] world map dash: used 1 times, 1 frames\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_dash_state = WorldDashState{};
    std::fill(prg.begin(), prg.end(), 0);
    std::fill(word.begin(), word.end(), 0);
    for (size_t n = 0; n < c.frames.size(); ++n) {
      SCOPED_TRACE(n);
      const DashFrame& f = c.frames[n];
      if (f.speed != K) {
        prg[kDashSpeed] = static_cast<uint8_t>(f.speed);
        for (uint32_t o : kDashCopies) word[o] = static_cast<uint8_t>(f.speed);
      }
      if (f.second != K) prg[kDashSecondSpeed] = static_cast<uint8_t>(f.second);
      if (f.x != K) prg[kDashX] = static_cast<uint8_t>(f.x);
      set_world_dash(f.enabled);
      CaptureStderr();
      update_world_map_dash(prg.data(), static_cast<uint32_t>(prg.size()), word.data(),
                            static_cast<uint32_t>(word.size()), f.b, f.battle);
      EXPECT_EQ(GetCapturedStderr(), f.want_log);
      EXPECT_EQ(prg[kDashSpeed], f.want_speed);
      for (uint32_t o : kDashCopies) EXPECT_EQ(word[o], f.want_speed);
      EXPECT_EQ(world_dash_state.active, f.want_active);
    }
    CaptureStderr();
    print_mod_stats();
    EXPECT_EQ(GetCapturedStderr(), c.exit_line);
  }
}

TEST_F(Mods, DashNoticesAreLimitedAndMissingMemoryDoesNothing) {
  CaptureStderr();
  for (int k = 0; k < 40; ++k) {
    prg[kDashSpeed] = static_cast<uint8_t>(10 + k);
    update_world_map_dash(prg.data(), 0x80000, word.data(), 0x40000, 1, 0);
  }
  const std::string err = GetCapturedStderr();
  size_t lines = 0;
  for (char ch : err) lines += ch == '\n';
  EXPECT_EQ(lines, 30u);

  world_dash_state = WorldDashState{};
  prg[kDashSpeed] = prg[kDashSecondSpeed] = 1;
  for (uint32_t o : kDashCopies) word[o] = 1;
  const std::pair<uint32_t, uint32_t> sizes[] = {{kDashPrgRamBytes - 1, 0x40000}, {0x80000, kDashWordRamBytes - 1}};
  for (const auto& [prg_size, word_size] : sizes) {
    update_world_map_dash(prg.data(), prg_size, word.data(), word_size, 1, 0);
    EXPECT_EQ(prg[kDashSpeed], 1);
  }
  update_world_map_dash(nullptr, 0x80000, word.data(), 0x40000, 1, 0);
  update_world_map_dash(prg.data(), 0x80000, nullptr, 0x40000, 1, 0);
  EXPECT_EQ(world_dash_state.uses, 0u);
  EXPECT_EQ(world_dash_state.notice_count, 0u);
  set_calm_dash(1);
  update_world_map_dash(prg.data(), kDashPrgRamBytes, word.data(), kDashWordRamBytes, 1, 0);
  EXPECT_EQ(prg[kDashSpeed], 2);
}

// The mods address Word RAM in its 2M layout and leave a 1M-mode frame alone.
TEST_F(Mods, WordRamIsHandedOverOnlyIn2MMode) {
  static Machine machine;
  machine.cd_hardware.gate.memory_mode = 1;  // 2M, RET
  EXPECT_EQ(mods_word_ram(&machine), machine.cd_hardware.word_ram);
  machine.cd_hardware.gate.memory_mode = 4 | 1;  // 1M
  EXPECT_EQ(mods_word_ram(&machine), nullptr);
  EXPECT_EQ(mods_word_ram(nullptr), nullptr);
}

}  // namespace
