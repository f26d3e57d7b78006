// Pictures on the window: the plain presenter's paths, the layered
// high-refresh presenter, layer composition with sharp scaling, the frame
// chart, the present ring and the exit reports.
#include "presentation_fixture.h"
#include "tests/support/existing_texts.h"

#include <algorithm>
#include <cmath>

namespace presentation_test {
namespace {

uint64_t ms_ticks(double ms) {
  return static_cast<uint64_t>(ms * static_cast<double>(SDL_GetPerformanceFrequency()) / 1000.0);
}

class PacingTest : public PresentationTest {
 protected:
  void SetUp() override {
    PresentationTest::SetUp();
    write_file(settings_path_, "hr_v=2\nhigh_refresh=0\n");
    ::testing::internal::CaptureStderr();
    create();
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(p_, nullptr);
    picture_.assign(512 * 224, 0xFF336699u);
  }
  int show() { return presentation_show(p_, picture_.data(), 320, 224, 2048); }
  uint8_t newest_kind() const { return p_->present_kinds[(p_->ring_index + 511) % 512]; }
  // A TV screen at 60 Hz that writes its timing CSV; the presentation is
  // made again by the test. Returns the CSV's path.
  std::string use_tv_csv() {
    presentation_destroy(p_);
    p_ = nullptr;
    const std::string csv = settings_path_ + ".csv";
    setenv("SARVO_TV_CSV", csv.c_str(), 1);
    setenv("SARVO_SCREEN", "tv", 1);
    setenv("SARVO_DISPLAY_RATE", "60", 1);
    return csv;
  }

  std::vector<uint32_t> picture_;
};

TEST_F(PacingTest, PlainPresenterPaths) {
  struct Case {
    const char* rate;  // SARVO_DISPLAY_RATE, null: none
    int screen;
    int running;
    int menu;
    uint32_t presents;
    int kind;
    int vsync;
  };
  const Case cases[] = {
      {nullptr, 0, 1, 0, 1, PRESENT_KIND_TIMER, 0},   // no known rate: timer
      {"60", 0, 1, 0, 1, PRESENT_KIND_TIMER, 0},      // below 70 Hz
      {"120", 0, 1, 0, 2, PRESENT_KIND_CLOCKED, 1},   // display clock, 2 per frame
      {"240", 0, 1, 0, 4, PRESENT_KIND_CLOCKED, 1},
      {"120", 0, 1, 1, 1, PRESENT_KIND_TIMER, 0},     // menu open: timer
      {"59.94", 1, 1, 0, 1, PRESENT_KIND_CLOCKED, 1}, // TV picture
      {"50", 1, 1, 0, 1, PRESENT_KIND_TIMER, 0},      // TV screen, not 60 Hz
      {"120", 0, 0, 0, 1, PRESENT_KIND_TIMER, -1},    // paused: unpaced
  };
  for (const Case& c : cases) {
    if (c.rate) {
      setenv("SARVO_DISPLAY_RATE", c.rate, 1);
    } else {
      unsetenv("SARVO_DISPLAY_RATE");
    }
    p_->screen = c.screen;
    p_->vsync_state = -1;
    p_->tv_active = p_->tv_known = 0;
    p_->tv_last_present = 0;
    p_->running = c.running;
    if (c.menu != presentation_menu_open(p_)) tap(SDL_SCANCODE_ESCAPE);
    const uint32_t before = p_->ring_count;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(show(), 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p_->ring_count - before, c.presents) << (c.rate ? c.rate : "none");
    EXPECT_EQ(newest_kind(), c.kind) << (c.rate ? c.rate : "none");
    EXPECT_EQ(p_->vsync_state, c.vsync) << (c.rate ? c.rate : "none");
  }
}

TEST_F(PacingTest, TimerFramesFollowTheGameClock) {
  const uint64_t start = SDL_GetPerformanceCounter();
  for (int i = 0; i < 6; ++i) ASSERT_EQ(show(), 1);
  const double elapsed = ticks_to_ms(SDL_GetPerformanceCounter() - start, p_->counter_frequency);
  // Six frames: the first is due at once, five more periods of 16.69 ms.
  EXPECT_GT(elapsed, 5 * 16.0);
  EXPECT_EQ(p_->deadline_valid, 1);
  EXPECT_EQ(next_present_deadline(p_), p_->next_deadline);
}

TEST_F(PacingTest, PresentSamplesAreKeptWhenAskedFor) {
  presentation_destroy(p_);
  setenv("GENESIS_PRESENT_TIMING", "1", 1);
  ::testing::internal::CaptureStderr();
  create();
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(p_->present_samples, nullptr);
  ASSERT_EQ(show(), 1);
  ASSERT_EQ(p_->present_sample_count, 1u);
  const PresentSample& s = p_->present_samples[0];
  EXPECT_LE(s.ready, s.submit);
  EXPECT_LE(s.submit, s.complete);
  EXPECT_NE(s.deadline, 0u);
  ::testing::internal::CaptureStderr();
  presentation_print_reports(p_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("backend=software"), std::string::npos) << err;
  EXPECT_NE(err.find("native_wait=0 samples=1\n[CD_PRESENT] sample=0 ready="), std::string::npos);
  EXPECT_EQ(p_->present_samples, nullptr);
}

TEST_F(PacingTest, TvPicturesWriteTheCsvAndHistogram) {
  const std::string csv = use_tv_csv();
  ::testing::internal::CaptureStderr();
  create();
  ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < 3; ++i) {
    pace_before_frame(p_, 1.0);
    ASSERT_EQ(show(), 1);
  }
  EXPECT_EQ(p_->tv_active, 1);
  EXPECT_EQ(p_->tv_pictures, 2u);
  EXPECT_EQ(p_->clock_frames, 3u);
  ::testing::internal::CaptureStderr();
  presentation_destroy(p_);
  p_ = nullptr;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tv] report: TV 60 Hz, pictures 2, picture interval median"),
            std::string::npos)
      << err;
  const std::string rows = read_file(csv);
  EXPECT_EQ(rows.rfind("frame,interval_ms,work_ms,render_ms,budget_ms,wait_ms,held\n0,0.00,", 0), 0u)
      << rows;
  std::remove(csv.c_str());
}

// The TV CSV replaces only an earlier TV CSV (also one cut short) or an
// empty file; any other file is named and kept, and the run goes on.
TEST_F(PacingTest, TheTvCsvReplacesOnlyAnEarlierTvCsv) {
  const std::string csv = use_tv_csv();
  // The writer's own file.
  ::testing::internal::CaptureStderr();
  create();
  for (int i = 0; i < 4; ++i) {
    pace_before_frame(p_, 1.0);
    ASSERT_EQ(show(), 1);
  }
  presentation_destroy(p_);
  p_ = nullptr;
  ::testing::internal::GetCapturedStderr();
  const std::string own = read_file(csv);
  ASSERT_GE(std::count(own.begin(), own.end(), '\n'), 4) << own;
  const std::string header = "frame,interval_ms,work_ms,render_ms,budget_ms,wait_ms,held\n";
  const std::vector<ExistingText> cases = existing_texts(
      own, 3, {"frame,interval_ms,cost\n1,16.67,3\n", header + "1,16.67,2.00,1.00,4.00,3.00,0\n" /* a wait column */});
  for (const ExistingText& c : cases) {
    SCOPED_TRACE(c.bytes);
    write_file(csv, c.bytes);
    ::testing::internal::CaptureStderr();
    ASSERT_NE(create(), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p_->tv_csv.file != nullptr, c.replaced);
    const std::string refused = "SARVO_TV_CSV " + csv + ": it is not a TV timing file; the run goes on without it\n";
    EXPECT_EQ(err.find(refused) != std::string::npos, !c.replaced) << err;
    if (!c.replaced) {
      EXPECT_EQ(read_file(csv), c.bytes) << "the user's file was changed";
    }
    ::testing::internal::CaptureStderr();
    presentation_destroy(p_);
    p_ = nullptr;
    ::testing::internal::GetCapturedStderr();
    if (c.replaced) {
      EXPECT_EQ(read_file(csv), header);
    }
  }
  std::remove(csv.c_str());
}

TEST_F(PacingTest, HandOverDelaysTheFrameStart) {
  setenv("SARVO_DISPLAY_RATE", "60", 1);
  p_->tv_active = 1;
  p_->tv_last_present = SDL_GetPerformanceCounter();
  pace_before_frame(p_, 2.0);  // budget 5 ms: start about 11.7 ms after the last present
  EXPECT_EQ(p_->handover_waits, 1u);
  EXPECT_GT(p_->wait_ms_total, 5.0);
  EXPECT_LT(p_->wait_ms_total, 60.0);
  EXPECT_DOUBLE_EQ(p_->budget_ms, 5.0);
  EXPECT_GE(p_->work_start, p_->tv_last_present);
  // The menu open: no hand-over.
  tap(SDL_SCANCODE_ESCAPE);
  pace_before_frame(p_, 2.0);
  EXPECT_EQ(p_->handover_waits, 1u);
}

TEST_F(PacingTest, WatchdogTurnsTheDisplayClockOff) {
  setenv("SARVO_DISPLAY_RATE", "120", 1);
  p_->vsync_state = 1;
  const uint64_t half = ms_ticks(1000.0 / 120.0);  // half of two refreshes
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 241; ++i) {
    p_->watch_prev = i == 0 ? 0 : SDL_GetPerformanceCounter() - half;
    watch_display_clock(p_, 2, 120.0);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("display clock OFF for this session: game frames took 50% of 2 refreshes on "
                     "average (VSync not honoured); back to the timer"),
            std::string::npos)
      << err;
  EXPECT_EQ(p_->vsync_lock_allowed, 0);
  EXPECT_EQ(p_->vsync_state, 0);
  EXPECT_EQ(p_->deadline_valid, 0);
  // From now on the display clock is not used.
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(show(), 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(newest_kind(), PRESENT_KIND_CLOCKED);  // refresh cadence
  EXPECT_EQ(p_->vsync_state, 0);
}

// ---- layered pictures ----

class LayeredTest : public PacingTest {
 protected:
  void SetUp() override {
    PacingTest::SetUp();
    g_recorded.layers_available = 2;
    for (uint32_t& px : g_recorded.layer_pixels) px = 0xFF20C040u;
  }
};

TEST_F(LayeredTest, DisplayClockShowsInterpolatedPictures) {
  setenv("SARVO_DISPLAY_RATE", "120", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(present_high_refresh(p_, 320, 224), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[SARVO-PRESENT] display clock ON: VSync, 120.00 Hz = 2 pictures per game frame "
            "(game runs at 60.000 Hz)\n");
  EXPECT_EQ(g_recorded.weights, (std::vector<double>{1.0, 0.0, 0.5}));
  EXPECT_EQ(p_->pictures, 2u);
  EXPECT_EQ(p_->layered_frames, 1u);
  EXPECT_EQ(p_->clock_frames, 1u);
  EXPECT_EQ(p_->vsync_state, 1);
  EXPECT_EQ(newest_kind(), PRESENT_KIND_LAYERED);
  EXPECT_NE(p_->last_layered_frame_at, 0u);
}

TEST_F(LayeredTest, ABuildFailingAfterTheFirstPictureStillCountsTheFrame) {
  setenv("SARVO_DISPLAY_RATE", "240", 1);
  g_recorded.fail_on_call = 3;  // probe, 0, 0.25, then 0.5 fails
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(present_high_refresh(p_, 320, 224), 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(p_->pictures, 2u);
  EXPECT_EQ(p_->layered_frames, 1u);
}

TEST_F(LayeredTest, RefreshCadenceAt144Hz) {
  setenv("SARVO_DISPLAY_RATE", "144", 1);
  EXPECT_EQ(present_high_refresh(p_, 320, 224), 1);
  EXPECT_EQ(p_->vsync_state, 0);
  ASSERT_GE(g_recorded.weights.size(), 2u);
  EXPECT_EQ(g_recorded.weights[0], 1.0f);
  // Refresh instants 6.94 ms apart inside the 16.69 ms game frame: weights
  // 0, 0.416, 0.832 (an instant already passed is dropped; when all are, the
  // frame is shown once at weight 1).
  const double step = 59.92274340431231 / 144.0;
  for (size_t i = 1; i < g_recorded.weights.size(); ++i) {
    const double w = g_recorded.weights[i];
    if (w == 1.0 && p_->dropped > 0) continue;
    EXPECT_NEAR(w / step, std::round(w / step), 0.01) << w;
    EXPECT_LT(w, 1.0);
  }
  EXPECT_EQ(p_->pictures, g_recorded.weights.size() - 1);
  EXPECT_GE(p_->pictures + p_->dropped, 2u);
  EXPECT_LE(p_->pictures + p_->dropped, 3u);
  EXPECT_EQ(p_->layered_frames, 1u);
}

TEST_F(LayeredTest, WhenThereIsNoLayeredPicture) {
  struct Case {
    const char* rate;
    int screen;
    int fast_forward;
    int layers;
    uint64_t layered_before;
    uint64_t fallback_after;
  };
  const Case cases[] = {
      {"60", 0, 0, 2, 0, 0},     // monitor below 70 Hz: the plain timer presenter
      {"120", 0, 1, 2, 0, 0},    // battle fast-forward
      {"60", 1, 1, 2, 0, 0},     // TV mode with fast-forward
      {"120", 0, 0, 0, 0, 0},    // nothing to compose, none shown yet
      {"120", 0, 0, 0, 5, 1},    // ... after layered frames: a fallback frame
  };
  for (const Case& c : cases) {
    setenv("SARVO_DISPLAY_RATE", c.rate, 1);
    p_->screen = c.screen;
    p_->fast_forward = c.fast_forward;
    p_->layered_frames = c.layered_before;
    p_->fallback_frames = 0;
    g_recorded.layers_available = c.layers;
    const uint32_t before = p_->ring_count;
    EXPECT_EQ(present_high_refresh(p_, 320, 224), 0) << c.rate;
    EXPECT_EQ(p_->ring_count, before) << c.rate;
    EXPECT_EQ(p_->fallback_frames, c.fallback_after) << c.rate;
  }
}

TEST_F(LayeredTest, TvModeShowsTheWholeFrameOncePerRefresh) {
  setenv("SARVO_DISPLAY_RATE", "59.94", 1);
  p_->screen = 1;
  EXPECT_EQ(present_high_refresh(p_, 320, 224), 1);
  EXPECT_EQ(g_recorded.weights, (std::vector<double>{1.0}));
  EXPECT_EQ(p_->tv_active, 1);
  EXPECT_EQ(p_->vsync_state, 1);
  EXPECT_NE(p_->tv_last_present, 0u);
  EXPECT_EQ(p_->pictures, 1u);
}

TEST_F(LayeredTest, ShowGoesLayeredWithHighRefreshOn) {
  setenv("SARVO_DISPLAY_RATE", "120", 1);
  p_->high_refresh_active = 1;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(show(), 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(p_->layered_frames, 1u);
  // Linear filtering keeps the plain picture.
  p_->settings.linear_filter = 1;
  ASSERT_EQ(show(), 1);
  EXPECT_EQ(p_->layered_frames, 1u);
  EXPECT_EQ(p_->last_layered_frame_at, 0u);
}

TEST(SharpScale, WholeNumberScaleOfTheWindow) {
  struct Case {
    int ow, oh, k;
  };
  const Case cases[] = {
      {1280, 720, 3},   // s = 3.214
      {960, 672, 0},    // exactly 3: plain logical size
      {2560, 2016, 0},  // exactly 8
      {2880, 2016, 8},  // s = 9, limited to 8
      {640, 448, 0},    // exactly 2
      {500, 300, 0},    // below 2
      {646, 452, 0},    // 2.0179: close enough to a whole multiple
      {650, 460, 2},    // 2.031
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sharp_scale_factor(c.ow, c.oh, 320, 224), c.k) << c.ow << "x" << c.oh;
  }
  EXPECT_EQ(sharp_scale_factor(1280, 720, 0, 224), 0);
}

class ComposeTest : public PacingTest {
 protected:
  void SetUp() override {
    PacingTest::SetUp();
    back_.assign(336 * 256, 0xFFC03020u);
    front_.assign(336 * 256, 0x00000000u);
    for (int y = 10; y < 20; ++y) {
      for (int x = 10; x < 20; ++x) front_[y * 336 + x] = 0xFF10E010u;
    }
    records_[0] = LayerDraw{back_.data(), 320, 224, 336, 0, 32, 0.0f, 0.0f, {0, 0, 0, 0}};
    records_[1] = LayerDraw{front_.data(), 336, 256, 336, 1, 33, 20.0f, 0.0f, {0, 0, 0, 0}};
  }
  // The colour at picture pixel (x, y) of a 320 x 224 view scaled by 3.
  uint32_t at(const std::vector<uint32_t>& back, int ow, int x, int y) {
    return back[static_cast<size_t>(y * 3 + 1) * ow + x * 3 + 1] & 0xFFFFFF;
  }

  std::vector<uint32_t> back_, front_;
  LayerDraw records_[2];
};

TEST_F(ComposeTest, LayersAreDrawnBackToFrontAndUploadedOnce) {
  ASSERT_EQ(compose_layers(p_, records_, 2, 320, 224), 1);
  int ow = 0;
  std::vector<uint32_t> back = read_back(&ow);
  EXPECT_EQ(at(back, ow, 35, 15), 0x10E010u);  // front layer at x + 20
  EXPECT_EQ(at(back, ow, 15, 15), 0xC03020u);  // transparent there: back layer
  EXPECT_EQ(p_->layer_texture_width[1], 336);
  EXPECT_EQ(p_->layer_texture_key[1], 33u);

  // Same keys: the textures keep their images even though the memory changed.
  std::fill(back_.begin(), back_.end(), 0xFF0000FFu);
  ASSERT_EQ(compose_layers(p_, records_, 2, 320, 224), 1);
  back = read_back(&ow);
  EXPECT_EQ(at(back, ow, 100, 100), 0xC03020u);
  // A new key uploads.
  records_[0].key = 64;
  ASSERT_EQ(compose_layers(p_, records_, 2, 320, 224), 1);
  back = read_back(&ow);
  EXPECT_EQ(at(back, ow, 100, 100), 0x0000FFu);
}

TEST_F(ComposeTest, ClipRectanglesLimitALayer) {
  records_[1].x = 0;
  records_[1].clip[0] = 0;
  records_[1].clip[1] = 0;
  records_[1].clip[2] = 15;
  records_[1].clip[3] = 224;
  ASSERT_EQ(compose_layers(p_, records_, 2, 320, 224), 1);
  int ow = 0;
  const std::vector<uint32_t> back = read_back(&ow);
  EXPECT_EQ(at(back, ow, 12, 12), 0x10E010u);
  EXPECT_EQ(at(back, ow, 17, 12), 0xC03020u);  // clipped away
}

TEST_F(ComposeTest, InvalidRecordsDrawNothing) {
  SDL_SetRenderDrawColor(renderer_, 1, 2, 3, 255);
  SDL_RenderClear(renderer_);
  LayerDraw bad = records_[1];
  bad.layer_id = 22;
  LayerDraw list[2] = {records_[0], bad};
  EXPECT_EQ(compose_layers(p_, list, 2, 320, 224), 0);
  list[1] = records_[1];
  list[1].image = nullptr;
  EXPECT_EQ(compose_layers(p_, list, 2, 320, 224), 0);
  list[1] = records_[1];
  list[1].height = 0;
  EXPECT_EQ(compose_layers(p_, list, 2, 320, 224), 0);
  int ow = 0;
  EXPECT_EQ(read_back(&ow)[0] & 0xFFFFFF, 0x010203u);
  EXPECT_EQ(p_->layer_textures[0], nullptr);
}

TEST_F(ComposeTest, SharpScalingDrawsAtAWholeNumberSize) {
  SDL_SetWindowSize(window_, 1280, 720);
  SDL_PumpEvents();
  int ow = 0, oh = 0;
  SDL_GetRendererOutputSize(renderer_, &ow, &oh);
  if (ow != 1280) GTEST_SKIP() << "the renderer did not follow the window size";
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(compose_layers(p_, records_, 2, 320, 224), 1);
  ASSERT_EQ(compose_layers(p_, records_, 2, 320, 224), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[SARVO-PRESENT] smooth scaling: map drawn at 3x (960x672), stretched to 1280x720\n");
  EXPECT_EQ(p_->scale_target_width, 960);
  EXPECT_EQ(p_->scale_target_height, 672);
  // Pixel-perfect (integer scaling) turns the sharp path off.
  SDL_RenderSetIntegerScale(renderer_, SDL_TRUE);
  p_->logged_scale = 0;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(compose_layers(p_, records_, 2, 320, 224), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- frame chart and present ring ----

TEST_F(PacingTest, ChartShowsPicturesLayeredShareAndBars) {
  setenv("SARVO_DISPLAY_RATE", "60", 1);
  const uint64_t now = SDL_GetPerformanceCounter();
  // 60 presents within the last second, 48 of them layered; the newest
  // interval is 40 ms long.
  for (int i = 0; i < 59; ++i) {
    p_->present_times[i] = now - ms_ticks(40.0 + (58 - i) * 10.0);
    p_->present_kinds[i] = i < 12 ? PRESENT_KIND_TIMER : PRESENT_KIND_LAYERED;
  }
  p_->present_times[59] = now;
  p_->present_kinds[59] = PRESENT_KIND_LAYERED;
  p_->ring_index = 60;
  p_->ring_count = 60;
  SDL_RenderSetLogicalSize(renderer_, 320, 224);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 255, 255);
  SDL_RenderClear(renderer_);
  draw_frame_chart(p_);
  int ow = 0;
  const std::vector<uint32_t> back = read_back(&ow);
  auto lit = [&](int x, int y) {
    return (back[static_cast<size_t>(y * 3 + 1) * ow + x * 3 + 1] & 0xFFFFFF) == 0xFFFFFF;
  };
  // P at x 4: row 0 is 6 (two left columns).
  EXPECT_TRUE(lit(4, 4));
  EXPECT_TRUE(lit(5, 4));
  EXPECT_FALSE(lit(6, 4));
  // "60": the 6 at x 9, the 0 at x 13 (row 1: 4 and 5).
  EXPECT_TRUE(lit(9, 5));
  EXPECT_FALSE(lit(10, 5));
  EXPECT_TRUE(lit(13, 5));
  EXPECT_FALSE(lit(14, 5));
  EXPECT_TRUE(lit(15, 5));
  // S at x 23, "80" at 28 and 32, % at 36 (row 0: 5).
  EXPECT_TRUE(lit(23, 4));
  EXPECT_TRUE(lit(25, 4));
  EXPECT_FALSE(lit(24, 5));
  EXPECT_TRUE(lit(28, 5));
  EXPECT_TRUE(lit(30, 5));
  EXPECT_TRUE(lit(36, 4));
  EXPECT_FALSE(lit(37, 4));
  EXPECT_TRUE(lit(38, 4));
  // The newest interval (40 ms at 60 Hz) is a red bar of height 24 at x 103.
  auto colour = [&](int x, int y) { return back[static_cast<size_t>(y * 3 + 1) * ow + x * 3 + 1] & 0xFFFFFF; };
  EXPECT_EQ(colour(103, 11), 0xFF3C3Cu);
  EXPECT_EQ(colour(103, 34), 0xFF3C3Cu);
  EXPECT_NE(colour(103, 10), 0xFF3C3Cu);
  // The one before: 10 ms, a green bar of (24 / 34) * 10 = 7 rows.
  EXPECT_EQ(colour(102, 28), 0x50E650u);
  EXPECT_NE(colour(102, 27), 0x50E650u);
}

TEST_F(PacingTest, MissedRefreshesAndTimingLogLines) {
  FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  OutputLog timing;
  timing.file = log;
  timing.label = "SARVO_TIMING_LOG";
  presentation_set_timing_log(&timing);
  p_->vsync_state = 1;
  present_and_chart(p_, PRESENT_KIND_CLOCKED);  // the first present: stored only
  EXPECT_EQ(p_->missed_refreshes, 0u);
  struct Case {
    double since_ms;
    uint64_t missed;
  };
  // No known rate: the limit is 25 ms; 100 ms and more are pauses.
  const Case cases[] = {{20.0, 0}, {30.0, 1}, {150.0, 1}};
  for (const Case& c : cases) {
    p_->present_times[(p_->ring_index + 511) % 512] = SDL_GetPerformanceCounter() - ms_ticks(c.since_ms);
    present_and_chart(p_, PRESENT_KIND_CLOCKED);
    EXPECT_EQ(p_->missed_refreshes, c.missed) << c.since_ms;
  }
  presentation_set_timing_log(nullptr);
  std::rewind(log);
  char line[128];
  std::vector<int> flags;
  while (std::fgets(line, sizeof line, log)) {
    unsigned long long t = 0;
    double us = 0;
    int kind = 0, flag = 0;
    ASSERT_EQ(std::sscanf(line, "P %llu %lf %d %d", &t, &us, &kind, &flag), 4) << line;
    EXPECT_EQ(kind, PRESENT_KIND_CLOCKED);
    flags.push_back(flag);
  }
  std::fclose(log);
  EXPECT_EQ(flags, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(p_->ring_count, 4u);
}

TEST_F(PacingTest, RingKeepsTheLast512Presents) {
  p_->running = 0;
  for (int i = 0; i < 515; ++i) present_and_chart(p_, PRESENT_KIND_TIMER);
  EXPECT_EQ(p_->ring_count, 512u);
  EXPECT_EQ(p_->ring_index, 3u);
}

TEST_F(PacingTest, ExitReports) {
  p_->screen = 2;
  p_->clock_frames = 5;
  p_->missed_refreshes = 2;
  p_->vsync_lock_allowed = 0;
  p_->layered_frames = 3;
  p_->pictures = 9;
  p_->display_hz = 144;
  p_->interval_histogram[167] = 98;
  p_->interval_histogram[334] = 2;
  p_->tv_pictures = 100;
  ::testing::internal::CaptureStderr();
  presentation_print_reports(p_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SARVO-PRESENT] high refresh off: display 144.00 Hz, layered game frames 3, "
                     "pictures 9,"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[SARVO-PRESENT] display clock: 5 game frames, missed refreshes 2 (turned off "
                     "by the guard)\n"),
            std::string::npos);
  EXPECT_NE(err.find("[tv] report: TV 60 Hz fill, pictures 100, picture interval median 16.7 ms, "
                     "slowest 1% 33.4 ms, REPEATED PICTURES 0 of 100"),
            std::string::npos);
  EXPECT_NE(err.find(" - VSync lock turned OFF by the guard\n"), std::string::npos);
}

}  // namespace
}  // namespace presentation_test
