// The steady camera's smoothing sequences and the true motion of plane
// scroll jumps.
#include <cmath>

#include "enhance/tests/enhance_fixture.h"

namespace {

using namespace enhance_test;

// ---- camera smoothing ----

struct Step {
  int delta;
  double move;   // delta - trail_change: the shown camera's move
  double trail;  // after the call; NAN: not checked
};

// Feeds one axis, one call a frame. The state stays in s between calls, so the expected numbers of
// a test depend on all calls made before them.
class CameraSmoothingTest : public EnhanceTest {
 protected:
  CameraSmoother s{};
  // The trail is how far the shown camera is behind the real one. When it grows by 0.5 while the
  // real camera moves 2, the shown camera moves 1.5.
  double call(int delta) {
    smooth_camera_axis(s, delta);
    return delta - s.trail_change;
  }
  void calls(int delta, int count) {
    for (int i = 0; i < count; ++i) call(delta);
  }
  void expect(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(call(steps[i].delta), steps[i].move, 5e-7);
      if (!std::isnan(steps[i].trail)) {
        EXPECT_NEAR(s.trail, steps[i].trail, 5e-7);
      }
    }
  }
};

// Each call here gives trail = 0.95 x trail + 0.25 x delta: 0.5, then 0.475 + 0.5 = 0.975, then
// 0.92625 + 0.5 = 1.42625. Growth ends where 5 % of the trail equals 0.5, at 10, five times the
// delta.
TEST_F(CameraSmoothingTest, ASteadySpeedSettlesWithAFiveFoldTrail) {
  expect({{2, 1.5, 0.5}, {2, 1.525, 0.975}, {2, 1.54875, 1.42625}});
  EXPECT_DOUBLE_EQ(s.follow, s.trail);
  calls(2, 200);
  EXPECT_NEAR(call(2), 2.0, 1e-4);
  EXPECT_NEAR(s.trail, 10.0, 1e-3);
  EXPECT_NEAR(s.follow, s.trail, 1e-9);
}

// A delta of 4 would settle at 20. The 17th call leaves about 11.638 and the 18th would give
// 12.056, so the limit cuts its growth to 0.362 and the move is 3.638. From then on the camera
// moves the full 4.
TEST_F(CameraSmoothingTest, TheTrailIsLimitedTo12) {
  for (int i = 1; i <= 17; ++i) call(4);
  EXPECT_LT(s.trail, 12.0);
  EXPECT_NEAR(call(4), 3.637593, 5e-7);
  EXPECT_DOUBLE_EQ(s.trail, 12.0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(call(4), 4.0);
    EXPECT_DOUBLE_EQ(s.trail_change, 0.0);
  }
}

TEST_F(CameraSmoothingTest, TheGentleStartRampsNineMovesAfterARest) {
  gentle_start = 1;
  calls(0, 10);
  std::vector<Step> steps;
  // The moves 2/9, 4/9 and so on to 16/9 add up to 8 of the 16 pixels, so the trail is 8 when the
  // ramp hands over to the usual rule: 0.95 x 8 + 0.5 = 8.1, a move of 1.9.
  for (int k = 1; k <= 8; ++k) steps.push_back({2, k * 2.0 / 9, NAN});
  expect(steps);
  EXPECT_NEAR(s.trail, 8.0, 1e-12);
  expect({{2, 1.9, NAN}, {2, 1.905, NAN}, {2, 1.90975, NAN}});
  EXPECT_EQ(s.gentle_step, 0);
  // Without the switch the same start is not ramped.
  s = CameraSmoother{};
  gentle_start = 0;
  calls(0, 10);
  expect({{2, 1.5, 0.5}});
}

TEST_F(CameraSmoothingTest, AChangeOfDirectionRestartsTheHistory) {
  calls(2, 10);
  EXPECT_NEAR(s.trail, 4.012631, 5e-7);
  // The old trail of 4.01 is used up first: two deltas of -2 take 2 off it each while the shown
  // camera stands still. The third starts from 0.0126 and follows the usual rule, to -0.488.
  expect({{-2, 0.0, 2.012631}, {-2, 0.0, 0.012631}, {-2, -1.499368, NAN}});
  EXPECT_EQ(s.history_count, 3);
  // Single zeros between deltas of one sign never restart it; one delta of
  // the other sign does.
  s = CameraSmoother{};
  for (int i = 0; i < 4; ++i) {
    call(3);
    call(0);
  }
  EXPECT_EQ(s.history_count, 8);
  call(-1);
  EXPECT_EQ(s.history_count, 1);
}

TEST_F(CameraSmoothingTest, TheFirstStillFrameKeepsTheFollowOffset) {
  calls(2, 10);
  // The trail gives up 1.561743 but the follow value takes just 15 % of that, 0.234262, and so
  // ends 1.327481 above the trail. The calls below shrink this gap to 0.85 of itself each time.
  expect({{0, 1.561743, 2.450888}});
  EXPECT_NEAR(s.follow, 3.778369, 5e-7);
  call(4);
  double gap = s.follow - s.trail;
  for (int i = 0; i < 3; ++i) {
    call(4);
    const double next = s.follow - s.trail;
    EXPECT_NEAR(next, 0.85 * gap, 1e-9);
    gap = next;
  }
}

TEST_F(CameraSmoothingTest, StoppingEasesOutAndTheEighthStillFrameLands) {
  // Twenty calls of 3 leave a trail of 9.622712, and the eight still moves add up to that. The
  // fourth to the seventh each take half of what is left, 1.204263 of 2.408527 first; the eighth
  // takes the whole rest, since halving would not reach 0.
  calls(3, 20);
  expect({{0, 2.563780, NAN},
          {0, 2.405219, NAN},
          {0, 2.245186, NAN},
          {0, 1.204263, NAN},
          {0, 0.602132, NAN},
          {0, 0.301066, NAN},
          {0, 0.150533, 0.150533}});
  EXPECT_NEAR(s.follow, 0.972422, 5e-7);
  expect({{0, 0.150533, 0.0}});
  EXPECT_NEAR(s.trail_change, -0.150533, 5e-7);
  EXPECT_EQ(s.follow, 0.0);
  EXPECT_EQ(s.history_count, 0);
}

TEST_F(CameraSmoothingTest, StillnessFromTheStartChangesOnlyTheStillCount) {
  call(0);
  CameraSmoother expected{};
  expected.still_frames = 1;
  // The byte comparison also covers the fields this test does not name.
  EXPECT_EQ(std::memcmp(&s, &expected, sizeof s), 0);
}

// ---- true motion ----

class TrueMotionTest : public EnhanceTest {
 protected:
  void SetUp() override {
    EnhanceTest::SetUp();
    // Set here because -1 makes a call read SARVO_TRUE_MOTION instead.
    true_motion_switch = 1;
  }
  // A picture of varied opaque bytes; transparent where (x + y) % 13 == 0.
  static void texture(uint8_t (*p)[320], int seed) {
    Random r{uint32_t(seed) * 7919u + 17u};
    // Bit 6 is set in each opaque byte, so its low seven bits are never all 0, which would mean
    // transparent whatever bit 7 says.
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) p[y][x] = (x + y) % 13 == 0 ? 0 : uint8_t(0x40 | (r.next() & 0xBF));
  }
  // current = previous moved so that current (x, y) shows previous (x + dx, y + dy).
  static void moved(uint8_t (*current)[320], const uint8_t (*previous)[320], int dx, int dy) {
    for (int y = 0; y < 224; ++y)
      for (int x = 0; x < 320; ++x) {
        const int px = x + dx, py = y + dy;
        current[y][x] = px >= 0 && px < 320 && py >= 0 && py < 224 ? previous[py][px] : 0x7F;
      }
  }
  static uint8_t previous_[240][320];
  static uint8_t current_[240][320];
};
uint8_t TrueMotionTest::previous_[240][320];
uint8_t TrueMotionTest::current_[240][320];

TEST_F(TrueMotionTest, JumpsAbove3PixelsAreReplacedByThePicturesRealMotion) {
  struct Case {
    const char* name;
    int real[2];      // how the picture moved
    int reported[2];  // the scroll step
    int result[2];
  };
  const Case cases[] = {
      {"small steps are not searched", {0, 0}, {3, -3}, {3, -3}},
      {"a jump that is the real motion", {6, 2}, {6, 2}, {6, 2}},
      {"stood still but reported (5, 0)", {0, 0}, {5, 0}, {0, 0}},
      {"stood still but reported (0, 4)", {0, 0}, {0, 4}, {0, 0}},
      {"moved (-7, 3), reported (12, 3)", {-7, 3}, {12, 3}, {-7, 3}},
      {"moved (8, -8), reported (16, -16)", {8, -8}, {16, -16}, {8, -8}},
      {"moved (0, 7), reported (1, 12): only (1, v) is tried", {0, 7}, {1, 12}, {1, 12}},
      {"beyond 8 pixels is not found", {10, 0}, {16, 0}, {16, 0}},
  };
  texture(previous_, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moved(current_, previous_, c.real[0], c.real[1]);
    int32_t dx = c.reported[0], dy = c.reported[1];
    correct_scroll_jump(current_, previous_, 320, &dx, &dy);
    EXPECT_EQ(dx, c.result[0]);
    EXPECT_EQ(dy, c.result[1]);
  }
  // Four of the eight cases change the step; the jump that was the real motion is not counted.
  EXPECT_EQ(scroll_jump_corrections, 4u);
}

TEST_F(TrueMotionTest, EqualMatchesPreferTheLeastMotionThenTheFirstTried) {
  // Columns repeat every two pixels, the rows differ: moved (1, 0) matches
  // (-1, 0) and (1, 0) equally; (-1, 0) comes first.
  for (int y = 0; y < 224; ++y)
    for (int x = 0; x < 320; ++x) previous_[y][x] = uint8_t(0x40 | (x & 1) | ((y * 5) & 0x3E) << 0);
  // Bit 0 holds just the column's parity, so other odd sideways shifts fit the pattern as the real
  // one does; -1 and 1 are the shortest of them.
  moved(current_, previous_, 1, 0);
  int32_t dx = 6, dy = 0;
  correct_scroll_jump(current_, previous_, 320, &dx, &dy);
  EXPECT_EQ(dx, -1);
  EXPECT_EQ(dy, 0);
}

TEST_F(TrueMotionTest, TransparentPicturesAndTheSwitchLeaveTheStepAlone) {
  std::memset(previous_, 0, sizeof previous_);
  std::memset(current_, 0x80, sizeof current_);  // transparent, priority set
  int32_t dx = 9, dy = 0;
  correct_scroll_jump(current_, previous_, 256, &dx, &dy);
  EXPECT_EQ(dx, 9);
  texture(previous_, 2);
  moved(current_, previous_, 0, 0);
  true_motion_switch = -1;
  setenv("SARVO_TRUE_MOTION", "0", 1);
  // The picture stood still, so with the switch on the step would become 0; the 9 shows that the
  // variable was read and obeyed.
  correct_scroll_jump(current_, previous_, 320, &dx, &dy);
  EXPECT_EQ(true_motion_switch, 0);
  EXPECT_EQ(dx, 9);
}

TEST_F(TrueMotionTest, OnlyTheFirstFiveCorrectionsAreLogged) {
  texture(previous_, 3);
  moved(current_, previous_, 0, 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 7; ++i) {
    int32_t dx = 5, dy = 0;
    correct_scroll_jump(current_, previous_, 320, &dx, &dy);
    EXPECT_EQ(dx, 0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(scroll_jump_corrections, 7u);
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("[SARVO-VIDEO] plane scroll jump 5,0 shown as 0,0 (picture match 0 vs ", at)) !=
                      std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 5u);
}

}  // namespace
