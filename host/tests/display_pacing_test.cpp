/*
 * Checks the timing arithmetic behind showing game frames, with counter values passed in as plain
 * numbers. The game clock yields the instant a frame is due; the refresh cadence turns that
 * instant into the display refreshes that show it, and the choice tests pin which way of
 * presenting applies to which display and settings. The later tests cover the TV mode's hand-over
 * and the watchdog that gives up on a display clock running at the wrong speed. The state structs
 * carry history from call to call, so the order of calls within a test is part of what it checks.
 */
#include "host/display_pacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Counter ticks per second used by nearly all tests here, which makes one tick a nanosecond.
constexpr uint64_t kNs = 1000000000;

// Exact tick count of n game frames.
uint64_t exact_ticks(uint64_t frames, uint64_t frequency) {
  // The product needs 128 bits: at a frequency of 1000000000, frames * 896040 * frequency passes
  // the 64-bit limit after about 20,600 frames, and the ten-minute runs reach nearly 36,000.
  // Dividing last rounds down once, so no error builds up from frame to frame.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(frames) * kFrameMasterClocks * frequency) /
                               kMasterClock);
}

TEST(GameClock, PeriodIsHeldAsAnExactRational) {
  // One period is 896040 / 53693175 of a second, about 16.688 ms. At 1000000000 ticks per second
  // that is 16688154 whole ticks, with 26851050 / 53693175 of a tick left over, which the clock
  // must keep as a remainder.
  struct Case {
    uint64_t frequency, ticks, remainder;
  };
  const Case cases[] = {
      {kNs, 16688154, 26851050},
      {1000000, 16688, 8295600},  // 1 MHz: 16688.154... ticks
      {53693175, 896040, 0},      // the master clock itself: no remainder
  };
  for (const Case& c : cases) {
    GameClock clock;
    ASSERT_EQ(game_clock_init(&clock, c.frequency), 1);
    EXPECT_EQ(clock.period_ticks, c.ticks) << c.frequency;
    EXPECT_EQ(clock.period_remainder, c.remainder) << c.frequency;
    EXPECT_EQ(clock.period_denominator, kMasterClock);
  }
  GameClock clock;
  EXPECT_EQ(game_clock_init(&clock, 0), 0);
  // At 50 ticks per second a frame would last about 0.83 ticks, so the whole-tick period would be
  // zero.
  EXPECT_EQ(game_clock_init(&clock, 50), 0);  // below one tick per frame
}

TEST(GameClock, AdvancesByExactlyTheGameTimeOverAFullCycle) {
  GameClock clock;
  ASSERT_EQ(game_clock_init(&clock, kNs), 1);
  const uint64_t start = 1000;
  uint64_t base = game_clock_step(&clock, start);
  ASSERT_EQ(base, start);
  // Feeding each due instant back as the current time keeps the clock exactly on schedule. With
  // the first call above this makes kMasterClock steps, after which the fractional ticks add up to
  // a whole number: the deadline must have moved by exactly 896040 seconds, without even one tick
  // of rounding.
  for (uint64_t n = 1; n < kMasterClock; ++n) base = game_clock_step(&clock, base);
  EXPECT_EQ(clock.next_deadline - start, UINT64_C(896040) * kNs);
  EXPECT_LT(clock.remainder_accumulator, clock.period_denominator);
}

TEST(GameClock, RestartsWhenInvalidOrMoreThanAPeriodLate) {
  GameClock clock;
  game_clock_init(&clock, kNs);
  EXPECT_EQ(game_clock_step(&clock, 5000), 5000u);
  const uint64_t due = clock.next_deadline;
  EXPECT_EQ(game_clock_step(&clock, due - 100), due);  // early: waits for the deadline
  const uint64_t due2 = clock.next_deadline;
  // The limit is inclusive: a frame late by exactly one period still gets its scheduled instant,
  // so the game can catch up. One tick more, as below, drops the lost time.
  EXPECT_EQ(game_clock_step(&clock, due2 + clock.period_ticks), due2);  // exactly one period late
  const uint64_t due3 = clock.next_deadline;
  const uint64_t stalled = due3 + clock.period_ticks + 1;
  EXPECT_EQ(game_clock_step(&clock, stalled), stalled);  // resumes from now
  // A restart also clears the old fraction; what is left is the share of the one period added for
  // the next deadline.
  EXPECT_EQ(clock.remainder_accumulator, clock.period_remainder);
  clock.deadline_valid = 0;
  // 42 lies far before the stored deadline, so a clock that still trusted it would return the
  // deadline instead.
  EXPECT_EQ(game_clock_step(&clock, 42), 42u);
}

// Ten simulated minutes of play: every frame's due instant must equal the
// exact game time since the start, whatever the display does.
struct Simulation {
  double rate;
  bool cadence;  // refresh-cadence presenter, else the timer
};

// GoogleTest finds this overload by its name and argument type and uses it to print the parameter
// in failure messages.
void PrintTo(const Simulation& s, std::ostream* os) {
  *os << (s.cadence ? "cadence at " : "timer at ") << s.rate << " Hz";
}

class TenMinutes : public ::testing::TestWithParam<Simulation> {};

TEST_P(TenMinutes, GameClockStaysDriftFree) {
  const Simulation sim = GetParam();
  const uint64_t F = kNs;
  const double refresh_ticks = static_cast<double>(F) / sim.rate;
  std::mt19937 random(1234);
  // This work, together with the wait for a refresh, keeps the simulated lateness under one
  // period. A longer delay would restart the clock and break the exact comparison in the loop.
  std::uniform_int_distribution<uint64_t> work(0, 6 * F / 1000);  // 0..6 ms of emulation
  GameClock clock;
  RefreshCadence cadence{};
  ASSERT_EQ(game_clock_init(&clock, F), 1);
  const uint64_t start = 777777;
  uint64_t now = start;
  uint64_t frames = 0, presents = 0;
  const uint64_t end = start + 600 * F;
  uint64_t instants[8];
  while (true) {
    const uint64_t base = game_clock_step(&clock, now);
    if (base >= end) break;
    // Compared with the time computed from the frame number alone, so an error of a single tick in
    // any earlier step shows up here.
    ASSERT_EQ(base - start, exact_ticks(frames, F)) << "frame " << frames;
    uint64_t shown_at;
    if (sim.cadence) {
      int n = refresh_cadence_walk(&cadence, base, sim.rate, F, base, instants, 8);
      ASSERT_GE(n, 1) << "frame " << frames;
      for (int i = 1; i < n; ++i) {
        const double gap = static_cast<double>(instants[i] - instants[i - 1]);
        // One tick of tolerance, because the instants are whole ticks while the refresh period may
        // have a fraction.
        ASSERT_NEAR(gap, refresh_ticks, 1.0);
      }
      presents += static_cast<uint64_t>(n);
      shown_at = instants[n - 1];
    } else {
      ++presents;
      shown_at = base;  // the timer sleeps until the frame is due
    }
    // The present lands on the next refresh of the display; then the next
    // game frame is emulated.
    const double grid = std::ceil(static_cast<double>(shown_at - start) / refresh_ticks) * refresh_ticks;
    now = start + static_cast<uint64_t>(grid) + work(random);
    ++frames;
  }
  const double expected_frames = 600.0 * kGameRate;
  EXPECT_NEAR(static_cast<double>(frames), expected_frames, 1.0);
  const double expected_presents = sim.cadence ? 600.0 * sim.rate : expected_frames;
  // With the cadence, the presents must add up to the display's own rate, for example 86400 in ten
  // minutes at 144 Hz. This catches refreshes skipped or shown twice where one frame hands over to
  // the next, which the gap check within a frame cannot see.
  EXPECT_NEAR(static_cast<double>(presents), expected_presents, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Displays, TenMinutes,
                         ::testing::Values(Simulation{60.0, false}, Simulation{59.94, false},
                                           Simulation{120.0, true}, Simulation{144.0, true},
                                           Simulation{120.0, false}, Simulation{144.0, false}),
                         [](const ::testing::TestParamInfo<Simulation>& info) {
                           char name[64];
                           // Test names must be unique and may not contain a dot, so the rate is
                           // written in hundredths: 144 Hz with the cadence gives Cadence_14400.
                           // The prefix keeps the two 120 Hz entries apart.
                           std::snprintf(name, sizeof name, "%s_%d", info.param.cadence ? "Cadence" : "Timer",
                                         static_cast<int>(info.param.rate * 100));
                           return std::string(name);
                         });

TEST(RefreshCadence, StepsOfA144HzDisplay) {
  RefreshCadence c{};
  uint64_t t[8];
  const uint64_t base = 1000000;
  // The frame lasts 16688154 ticks, so the refreshes at 0, 6944444 and 13888888 fall inside it and
  // the fourth, at 20833333, belongs to the next frame.
  ASSERT_EQ(refresh_cadence_walk(&c, base, 144.0, kNs, base, t, 8), 3);
  EXPECT_EQ(c.refresh_step, 6944444u);
  EXPECT_EQ(t[0], base);
  EXPECT_EQ(t[1], base + 6944444);
  EXPECT_EQ(t[2], base + 13888888);
  // The next frame continues the same refresh grid.
  const uint64_t base2 = base + 16688154;
  ASSERT_EQ(refresh_cadence_walk(&c, base2, 144.0, kNs, base2, t, 8), 2);
  // Three whole steps of 6944444 would give 20833332. The expected 20833333 shows that the
  // fraction of 4/9 tick per refresh is carried over into the next frame.
  EXPECT_EQ(t[0], base + 20833333);
  EXPECT_EQ(t[1], base + 27777777);
}

TEST(RefreshCadence, ResetsAndRefusals) {
  uint64_t t[8];
  RefreshCadence c{};
  EXPECT_EQ(refresh_cadence_walk(&c, 0, 144.0, 0, 0, t, 8), 0);     // no counter
  // At 2000 Hz with 1000 ticks per second a refresh would be shorter than one tick.
  EXPECT_EQ(refresh_cadence_walk(&c, 0, 2000.0, 1000, 0, t, 8), 0);  // rate above the frequency
  EXPECT_EQ(c.cadence_locked, 0);

  ASSERT_EQ(refresh_cadence_walk(&c, 1000, 144.0, kNs, 1000, t, 8), 3);
  // A rate change restarts the grid at the frame's base.
  const uint64_t base = 1000 + 16688154;
  ASSERT_GE(refresh_cadence_walk(&c, base, 165.0, kNs, base, t, 8), 2);
  EXPECT_EQ(t[0], base);
  EXPECT_EQ(c.cadence_rate, 165.0);
  // Falling more than a quarter second behind restarts it too.
  const uint64_t late = base + kNs;
  ASSERT_GE(refresh_cadence_walk(&c, late, 165.0, kNs, late, t, 8), 2);
  EXPECT_EQ(t[0], late);
  // A refresh the counter has passed by more than a step is skipped.
  RefreshCadence d{};
  // The counter stands at 7000000: the refresh at 0 is more than one step of 6944444 behind and is
  // dropped, while the one at 6944444 is only 55556 ticks late and stays. With the one at 13888888
  // that makes two.
  EXPECT_EQ(refresh_cadence_walk(&d, 0, 144.0, kNs, 7000000, t, 8), 2);
  EXPECT_EQ(t[0], 6944444u);
}

TEST(PresentChoice, DisplayClockMultiples) {
  struct Case {
    double rate;
    int n;
  };
  // A rate counts when it is close to a whole multiple of 60: 59.94 passes as 1, while 144 is 2.4
  // times 60 and gives 0.
  const Case cases[] = {{60.0, 1},  {59.94, 1}, {120.0, 2}, {144.0, 0}, {165.0, 0},
                        {180.0, 3}, {240.0, 4}, {50.0, 0},  {0.0, 0},   {-5.0, 0}};
  for (const Case& c : cases) EXPECT_EQ(display_clock_multiple(c.rate), c.n) << c.rate;
}

TEST(PresentChoice, PathTable) {
  struct Case {
    PresentInputs in;
    PresentPath path;
    int repeats;
  };
  // running, screen, menu, ff, vsync lock, tv active, rate
  const Case cases[] = {
      {{0, 0, 0, 0, 1, 0, 144}, PRESENT_UNPACED, 1},
      {{1, 0, 1, 0, 1, 0, 144}, PRESENT_TIMER, 1},        // menu open
      {{1, 0, 0, 1, 1, 0, 144}, PRESENT_TIMER, 1},        // fast-forward
      {{1, 0, 0, 0, 1, 0, 0}, PRESENT_TIMER, 1},          // no known rate
      {{1, 0, 0, 0, 1, 0, 60}, PRESENT_TIMER, 1},         // below 70 Hz
      {{1, 0, 0, 0, 1, 0, 120}, PRESENT_DISPLAY_CLOCK, 2},
      {{1, 0, 0, 0, 0, 0, 120}, PRESENT_CADENCE, 1},      // VSync lock off
      {{1, 0, 0, 0, 1, 0, 144}, PRESENT_CADENCE, 1},
      {{1, 0, 0, 0, 1, 0, 240}, PRESENT_DISPLAY_CLOCK, 4},
      {{1, 1, 0, 0, 1, 1, 59.94}, PRESENT_TV, 1},
      {{1, 2, 1, 0, 1, 1, 59.94}, PRESENT_TIMER, 1},      // TV screen, menu open
      {{1, 1, 0, 0, 1, 0, 144}, PRESENT_CADENCE, 1},      // TV screen on a monitor
      {{1, 1, 0, 0, 0, 0, 50}, PRESENT_TIMER, 1},
  };
  int row = 0;
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a path that leaves the repeat count unset fails the
    // check.
    int repeats = 0;
    EXPECT_EQ(choose_present_path(&c.in, &repeats), c.path) << "row " << row;
    EXPECT_EQ(repeats, c.repeats) << "row " << row;
    ++row;
  }
}

TEST(TvModeDecision, FirstDecisionSilentChangesReported) {
  struct Step {
    int lock;
    double rate;
    int active;
    const char* output;
  };
  const Step steps[] = {
      {1, 59.94, 1, ""},
      {1, 0.0, 1, ""},  // no rate counts as 60
      {1, 50.0, 0, "[tv] TV mode paused: not a 60 Hz display or VSync lock off (display 50.00 Hz)\n"},
      {1, 61.5, 1, "[tv] TV mode ON (display 61.50 Hz)\n"},
      {0, 60.0, 0, "[tv] TV mode paused: not a 60 Hz display or VSync lock off (display 60.00 Hz)\n"},
  };
  // One mode runs through the steps in order, since a message depends on the decision before it.
  // The second step stays silent because the mode was already on.
  TvMode mode{};
  for (const Step& s : steps) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tv_mode_update(&mode, s.lock, s.rate), s.active);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), s.output);
  }
  // A fresh mode whose first decision is off must be as silent as one whose first decision is on.
  TvMode silent{};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tv_mode_update(&silent, 0, 60.0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Converts milliseconds to ticks; valid only together with kNs.
uint64_t ms(double v) { return static_cast<uint64_t>(v * 1e6); }

TEST(TvHandover, PresentBookkeepingAndCsv) {
  TvHandover tv{};
  char buffer[512] = {};
  // The CSV goes into memory. The stream is buffered, so the text may be compared only after the
  // fclose below.
  tv.tv_csv.file = fmemopen(buffer, sizeof buffer, "w");
  EXPECT_EQ(tv_present_not_before(&tv, 60.0, kNs), 0u);
  const uint64_t t0 = ms(1000);
  EXPECT_EQ(tv_after_present(&tv, t0, 60.0, kNs), 0);  // first: interval 0, not held
  EXPECT_EQ(tv.tv_pictures, 0u);
  EXPECT_EQ(tv_present_not_before(&tv, 60.0, kNs), t0 + ms(15.0));
  EXPECT_EQ(tv_after_present(&tv, t0 + ms(16.7), 60.0, kNs), 0);
  // The histogram has one slot per tenth of a millisecond: 16.7 ms lands in slot 167.
  EXPECT_EQ(tv.interval_histogram[167], 1u);
  EXPECT_EQ(tv_after_present(&tv, t0 + ms(56.7), 60.0, kNs), 1);  // 40 ms: held
  EXPECT_EQ(tv.tv_repeated, 1u);
  EXPECT_DOUBLE_EQ(tv.slack_ms, 2.0);
  EXPECT_EQ(tv_after_present(&tv, t0 + ms(256.7), 60.0, kNs), 0);  // a pause: not counted
  // The first present has no interval and the 200 ms pause is left out, so two pictures count,
  // although the CSV gets a row for all four presents.
  EXPECT_EQ(tv.tv_pictures, 2u);
  std::fclose(tv.tv_csv.file);
  EXPECT_EQ(std::string(buffer),
            "0,0.00,0.00,0.00,0.00,,0\n1,16.70,0.00,0.00,0.00,,0\n2,40.00,0.00,0.00,0.00,,1\n"
            "2,200.00,0.00,0.00,0.00,,0\n");
}

TEST(TvHandover, LateStartTable) {
  struct Case {
    int eligible, enabled;
    double work_ms;
    double now_after_present_ms;
    double target_after_present_ms;  // < 0: no wait
  };
  const Case cases[] = {
      {1, 1, 5.0, 1.0, 16.6667 - 8.0},  // budget 5 + 3: start 8 ms before the refresh
      {1, 1, 5.0, 9.0, -1},             // target already passed
      {1, 0, 5.0, 1.0, -1},             // hand-over switched off
      {0, 1, 5.0, 1.0, -1},             // not in TV mode
      {1, 1, 13.5, 1.0, -1},            // budget 16.5 >= period - 0.5
  };
  for (const Case& c : cases) {
    TvHandover tv{};
    const uint64_t last = ms(500);
    tv.tv_last_present = last;
    const uint64_t now = last + ms(c.now_after_present_ms);
    // A target of 0 means no wait. In the first row the budget is 5 + 3 = 8 ms, so work should
    // start 8.67 ms after the last present; in the second row the time is already 9 ms, which is
    // too late to wait.
    const uint64_t target = tv_handover_target(&tv, c.eligible, c.work_ms, 60.0, kNs, c.enabled, now);
    if (c.target_after_present_ms < 0) {
      EXPECT_EQ(target, 0u) << c.work_ms;
      EXPECT_EQ(tv.work_start, now);
    } else {
      EXPECT_NEAR(static_cast<double>(target - last) / 1e6, c.target_after_present_ms, 0.001);
      tv_handover_waited(&tv, now, target, kNs);
      EXPECT_EQ(tv.work_start, target);
      EXPECT_EQ(tv.handover_waits, 1u);
    }
  }
}

TEST(TvHandover, BudgetFollowsTheSlowestRecentFrame) {
  TvHandover tv{};
  tv.tv_last_present = ms(100);
  tv.slack_ms = 1.0;
  tv_handover_target(&tv, 1, 9.0, 60.0, kNs, 1, ms(101));
  // With the 9 ms sample this makes 120 calls, just enough to fill the ring without overwriting
  // that sample.
  for (int i = 0; i < 119; ++i) tv_handover_target(&tv, 1, 2.0, 60.0, kNs, 1, ms(101));
  EXPECT_NEAR(tv.budget_ms, 9.0 + 3.0, 1e-9);  // slack used up
  EXPECT_DOUBLE_EQ(tv.work_ms_max, 9.0);
  tv_handover_target(&tv, 1, 2.0, 60.0, kNs, 1, ms(101));  // the 9 ms sample leaves the ring
  EXPECT_NEAR(tv.budget_ms, 2.0 + 3.0, 1e-9);
  tv.render_ms = 4.0;  // a longer render counts as the sample
  tv_handover_target(&tv, 1, 2.0, 60.0, kNs, 1, ms(101));
  EXPECT_NEAR(tv.budget_ms, 7.0, 1e-9);
}

TEST(Watchdog, HalfTimeFramesWarnThenTurnTheClockOff) {
  DisplayWatchdog w{};
  const double rate = 120.0;
  const uint64_t frame = ms(2 * 1000.0 / rate * 0.5);  // half the expected time
  uint64_t t = ms(1000);
  std::vector<WatchVerdict> verdicts;
  ::testing::internal::CaptureStderr();
  // The first sample only sets the starting time, so 241 samples give 240 intervals, two windows
  // of 120. The first bad window warns and the second turns the clock off.
  for (int i = 0; i < 241; ++i, t += frame) {
    WatchVerdict v = watch_display_clock_sample(&w, t, kNs, 2, rate, 0);
    if (v != WATCH_NOTHING) verdicts.push_back(v);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(verdicts, (std::vector<WatchVerdict>{WATCH_UNUSUAL, WATCH_CLOCK_OFF}));
  EXPECT_EQ(err,
            "[SARVO-PRESENT] display clock OFF for this session: game frames took 50% of 2 refreshes "
            "on average (VSync not honoured); back to the timer\n");
}

TEST(Watchdog, GoodWindowsResetAndLongGapsAreIgnored) {
  DisplayWatchdog w{};
  const uint64_t frame = ms(1000.0 / 60.0);
  uint64_t t = ms(1000);
  ::testing::internal::CaptureStderr();
  watch_display_clock_sample(&w, t, kNs, 1, 60.0, 1);
  t += ms(500);  // a pause: not counted
  watch_display_clock_sample(&w, t, kNs, 1, 60.0, 1);
  EXPECT_EQ(w.watch_samples, 0u);
  WatchVerdict last = WATCH_NOTHING;
  for (int i = 0; i < 120; ++i) {
    t += frame;
    last = watch_display_clock_sample(&w, t, kNs, 1, 60.0, 1);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(last, WATCH_GOOD);
  // The two calls before the loop count as frames too, though neither added an interval to the
  // window.
  EXPECT_EQ(w.clock_frames, 122u);
  EXPECT_EQ(err, "[SARVO-PRESENT] display clock: 120 game frames at 100.0% of 1 refreshes, missed refreshes 0\n");
  // Slow frames (1.5 refreshes) warn once, a good window clears the count.
  for (int i = 0; i < 120; ++i) {
    // Frames of 1.5 refreshes, about 25 ms, are slow but still short enough to be measured, unlike
    // the 500 ms pause above.
    t += frame * 3 / 2;
    last = watch_display_clock_sample(&w, t, kNs, 1, 60.0, 0);
  }
  EXPECT_EQ(last, WATCH_UNUSUAL);
  for (int i = 0; i < 120; ++i) {
    t += frame;
    last = watch_display_clock_sample(&w, t, kNs, 1, 60.0, 0);
  }
  EXPECT_EQ(last, WATCH_GOOD);
  // The count of bad windows is back at zero, so a later bad window would again be the first and
  // not turn the clock off.
  EXPECT_EQ(w.watch_outside, 0u);
}

}  // namespace
