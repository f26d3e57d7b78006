// The field frame builder: acceptance, steps and cuts, the camera values,
// the plane history ring, the zero-diff and previous-camera checks, the
// bookkeeping with its check row and the sprite log.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "enhance/tests/enhance_fixture.h"
#include "tests/support/existing_texts.h"

namespace {

using namespace enhance_test;

constexpr const char* kRefused = ",0,0,0,0,0,0,0,0,0,-1,-1,-1,-1,0,0,0,0,0,0";

class FieldFrameTest : public EnhanceTest {
 protected:
  void SetUp() override {
    EnhanceTest::SetUp();
    set_video_enhancement_flags(1, 0, 1);
    set_steady_camera(1);
    set_soften_level(0);
    true_motion_switch = party_follow_switch = shadow_blend_switch = 1;
  }
  // A followed sequence: the textured scene with plane A scrolled by
  // (ah, av) and plane B by (bh, bv).
  std::string frame(int ah, int av, int bh, int bv, uint64_t number = 1) {
    Vdp v;
    textured_vdp(v);
    set_scroll(v, ah, av, bh, bv);
    return build(v, number);
  }
};

TEST_F(FieldFrameTest, AcceptsOnly256Or320By224WithFullScreenScrollAndNoSpecialModes) {
  struct Case {
    const char* name;
    void (*change)(Vdp&);
    bool accepted;
  };
  const Case cases[] = {
      {"320 x 224", [](Vdp&) {}, true},
      {"256 x 224", [](Vdp& v) { v.regs[12] = 0; }, true},
      {"240 lines", [](Vdp& v) { v.regs[1] |= 0x08; }, false},
      {"line scroll", [](Vdp& v) { v.regs[11] = 0x03; }, false},
      {"cell scroll", [](Vdp& v) { v.regs[11] = 0x02; }, false},
      {"2-cell vertical scroll", [](Vdp& v) { v.regs[11] = 0x04; }, false},
      {"shadow/highlight", [](Vdp& v) { v.regs[12] |= 0x08; }, false},
      {"interlace bit 1", [](Vdp& v) { v.regs[12] |= 0x02; }, false},
      {"interlace bit 2", [](Vdp& v) { v.regs[12] |= 0x04; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_enhancement_state();
    Vdp v;
    textured_vdp(v);
    c.change(v);
    const std::string suffix = build(v);
    if (c.accepted) {
      EXPECT_EQ(suffix.rfind(",1,1,1,", 0), 0u) << suffix;
      EXPECT_EQ(field_frames, 1u);
      EXPECT_EQ(writing_set().layers_valid, 1);
      EXPECT_EQ(writing_set().view_width, capture_->width);
      EXPECT_EQ(writing_set().view_height, 224);
    } else {
      EXPECT_EQ(suffix, kRefused);
      EXPECT_EQ(field_frames, 0u);
      EXPECT_EQ(writing_set().layers_valid, 0);
    }
  }
}

TEST_F(FieldFrameTest, StepsFollowTheScrollChangesAndLargeOnesCut) {
  struct Case {
    int before[4], after[4];  // A h, A v, B h, B v
    int cut;
    int b_step[2], a_step[2];
  };
  const Case cases[] = {
      {{0, 0, 1020, 0}, {0, 0, 4, 0}, 0, {-8, 0}, {0, 0}},    // wraps: 8 to the left
      {{0, 0, 0, 0}, {-3, 2, -1, 0}, 0, {1, 0}, {3, 2}},
      {{0, 0, 0, 0}, {16, -16, 16, 16}, 0, {-16, 16}, {-16, -16}},  // 16 still follows
      {{0, 0, 0, 0}, {17, 0, 0, 0}, 1, {0, 0}, {0, 0}},
      {{0, 0, 0, 0}, {0, 0, 0, -17}, 1, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    reset_enhancement_state();
    true_motion_switch = 0;  // the steps exactly as the scroll values give them
    frame(c.before[0], c.before[1], c.before[2], c.before[3]);
    const std::vector<std::string> col = columns(frame(c.after[0], c.after[1], c.after[2], c.after[3]));
    EXPECT_EQ(std::stoi(col[2]), c.cut);
    EXPECT_EQ(std::stoi(col[3]), c.b_step[0]);
    EXPECT_EQ(std::stoi(col[4]), c.b_step[1]);
    const LayeredFrameSet& s = writing_set();
    EXPECT_EQ(s.plane_b_step.x, c.b_step[0]);
    EXPECT_EQ(s.plane_b_step.y, c.b_step[1]);
    EXPECT_EQ(s.plane_a_step.x, c.a_step[0]);
    EXPECT_EQ(s.plane_a_step.y, c.a_step[1]);
    EXPECT_EQ(camera_position.plane_b_x, c.b_step[0]);
    EXPECT_EQ(camera_position.plane_a_y, c.a_step[1]);
  }
}

TEST_F(FieldFrameTest, CutsAfterAnotherWidthARefusedFrameOrTheFirstFrame) {
  EXPECT_EQ(columns(frame(0, 0, 0, 0))[2], "1");  // first frame
  EXPECT_EQ(columns(frame(-1, 0, -1, 0))[2], "0");
  Vdp v;
  textured_vdp(v, false);
  EXPECT_EQ(columns(build(v))[2], "1");  // 256 wide after 320
  v.regs[1] |= 0x08;
  EXPECT_EQ(build(v), kRefused);
  textured_vdp(v, false);
  EXPECT_EQ(columns(build(v))[2], "1");  // after a refused frame
  EXPECT_EQ(camera_cuts, 3u);
  // A display turned off abandons the build at its first row: build_ms 0,
  // and the next frame is a cut.
  v.regs[1] &= ~0x40;
  const std::vector<std::string> col = columns(build(v));
  EXPECT_EQ(col[1], "0");
  EXPECT_EQ(col[8], "0.000");
  v.regs[1] |= 0x40;
  EXPECT_EQ(columns(build(v))[2], "1");
  EXPECT_EQ(layer_check_failed, 1u);
}

TEST_F(FieldFrameTest, TheCameraIsSteadiedOnlyWhenBothPlanesMoveAlike) {
  frame(0, 0, 0, 0);
  frame(-2, 0, -1, 0);  // plane A (2, 0), plane B (1, 0)
  LayeredFrameSet& s = writing_set();
  EXPECT_EQ(s.camera_x.change, 0.0);
  frame(-4, 0, -2, 0);
  frame(-6, 0, -3, 0);
  EXPECT_EQ(camera_smoothers[0].history_count, 0);
  frame(-8, 0, -5, 0);  // both (2, 0)
  EXPECT_EQ(camera_smoothers[0].history_count, 1);
  EXPECT_DOUBLE_EQ(s.camera_x.change, 0.5);  // 2 less the first move of 1.5
  EXPECT_DOUBLE_EQ(s.follow_x.change, 0.5);
  // Party follow off: the follow values stay 0.
  party_follow_switch = 0;
  frame(-10, 0, -7, 0);
  EXPECT_NE(s.camera_x.change, 0.0);
  EXPECT_EQ(s.follow_x.base, 0.0);
  EXPECT_EQ(s.follow_x.change, 0.0);
  const std::vector<std::string> col = columns(frame(-12, 0, -9, 0));
  // shown_dx is the step less the trail's change; lag_x the trail.
  EXPECT_NEAR(std::stod(col[13]), 2 - s.camera_x.change, 0.006);
  EXPECT_NEAR(std::stod(col[15]), camera_smoothers[0].trail, 0.006);
  // Steady camera off: nothing smoothed.
  set_steady_camera(0);
  frame(-14, 0, -11, 0);
  EXPECT_EQ(s.camera_x.change, 0.0);
  EXPECT_EQ(camera_smoothers[0].trail, 0.0);
}

TEST_F(FieldFrameTest, AnEmptySteadyCameraVariableCountsAsOn) {
  setenv("SARVO_STEADY_CAMERA", "", 1);
  steady_camera_switch = -1;
  testing::internal::CaptureStderr();
  frame(0, 0, 0, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[SARVO-VIDEO] steady camera on\n"),
            std::string::npos);
  EXPECT_EQ(steady_camera_switch, 1);
}

TEST_F(FieldFrameTest, OnlyMovingFramesAreCapturedAgainAtThePreviousScroll) {
  frame(0, 0, 0, 0);
  std::memset(&rescroll_vdp, 0xA5, sizeof rescroll_vdp);
  frame(0, 0, 0, 0);  // all steps 0
  EXPECT_EQ(rescroll_vdp.regs[0], 0xA5);
  frame(-1, 0, 0, 0);
  EXPECT_EQ(rescroll_vdp.regs[1], 0x44);
  EXPECT_EQ(rescroll_vdp.vram[0xFC01], 0);  // plane A's previous H-scroll, 0
}

TEST_F(FieldFrameTest, TheHistoryRingWrapsAndACutEmptiesIt) {
  for (int i = 0; i < 10; ++i) frame(-i, 0, -i, 0);
  EXPECT_EQ(plane_history_index, 9);
  EXPECT_EQ(plane_history[9].plane_a_x, 9);
  frame(-10, 0, -10, 0);
  EXPECT_EQ(plane_history_index, 0);
  EXPECT_EQ(plane_history[0].plane_b_x, 10);
  frame(-40, 0, -40, 0);  // a jump of 30: cut
  EXPECT_EQ(plane_history_index, 0);
  EXPECT_EQ(plane_history[0].plane_b_x, 0);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(plane_history[i].used, 0) << i;
}

// ---- checks ----

TEST_F(FieldFrameTest, TheZeroDiffCheckKeepsOnlyLayersThatGiveBackThePicture) {
  struct Case {
    const char* name;
    uint32_t mask;           // xor into the captured pixel (5, 7)
    int vram_mid_frame;      // VRAM written while the lines were drawn
    int layers_ok;
    PixelBox box;
  };
  const Case cases[] = {
      {"exact", 0, 0, 1, {9999, 9999, -1, -1}},
      {"only the top byte differs", 0xFF000000u, 0, 1, {9999, 9999, -1, -1}},
      {"one pixel differs", 0x00000100u, 0, 0, {5, 7, 5, 7}},
      {"one pixel differs, VRAM written mid-frame: still never shown", 0x00000100u, 1, 0, {5, 7, 5, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t serial = build_serial;
    Vdp v;
    textured_vdp(v);
    capture_state(*capture_, v);
    capture_->lines[7][5] ^= c.mask;
    vram_written_mid_frame = c.vram_mid_frame;
    char suffix[256];
    build_field_frame(*capture_, suffix, 9);
    const std::vector<std::string> col = columns(suffix);
    EXPECT_EQ(writing_set().layers_valid, c.layers_ok);
    EXPECT_EQ(std::stoi(col[1]), c.layers_ok);
    EXPECT_EQ(writing_set().serial, serial + 1);
    EXPECT_EQ(zero_diff_box.x0, c.box.x0);
    EXPECT_EQ(zero_diff_box.y0, c.box.y0);
    EXPECT_EQ(zero_diff_box.x1, c.box.x1);
    EXPECT_EQ(zero_diff_box.y1, c.box.y1);
    EXPECT_EQ(col[5], c.layers_ok ? "0" : "1");
    // The row's box: -1 four times when built, else the zero-diff box.
    EXPECT_EQ(col[9], c.layers_ok ? "-1" : "5");
    EXPECT_EQ(col[12], c.layers_ok ? "-1" : "7");
    EXPECT_EQ(previous_field.valid, c.layers_ok);
  }
  EXPECT_EQ(vram_midframe_accepted, 0u);
}

TEST_F(FieldFrameTest, FailedChecksDumpAtMostEightTriplesWhenAskedTo) {
  ASSERT_EQ(open_video_check_file(path("check.csv").c_str()), 1);
  const std::string dumps = path("dumps");
  std::filesystem::create_directory(dumps);
  Vdp v;
  textured_vdp(v);
  setenv("SARVO_VIDEO_DUMP", "", 1);
  capture_state(*capture_, v);
  capture_->lines[0][0] ^= 1;
  char suffix[256];
  build_field_frame(*capture_, suffix, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dumps));
  setenv("SARVO_VIDEO_DUMP", dumps.c_str(), 1);
  for (uint64_t frame = 2; frame <= 10; ++frame) {
    capture_state(*capture_, v);
    capture_->lines[100][200] ^= 0x10;
    build_field_frame(*capture_, suffix, frame);
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 24);
  EXPECT_TRUE(std::filesystem::exists(dumps + "/zero-2-a-real.ppm"));
  EXPECT_TRUE(std::filesystem::exists(dumps + "/zero-9-c-diff.ppm"));
  EXPECT_FALSE(std::filesystem::exists(dumps + "/zero-10-a-real.ppm"));
  // The difference picture: magenta at the pixel, the real picture dimmed
  // elsewhere.
  const std::string diff = read_text(dumps + "/zero-9-c-diff.ppm");
  const std::string header = "P6\n320 224\n255\n";
  ASSERT_EQ(diff.size(), header.size() + 320 * 224 * 3);
  const size_t at = header.size() + (100 * 320 + 200) * 3;
  EXPECT_EQ(diff.substr(at, 3), std::string("\xFF\x00\xFF", 3));
  const uint32_t real = capture_->lines[0][0];
  EXPECT_EQ(uint8_t(diff[header.size()]), uint8_t((real >> 16) >> 2 & 0x3F));
}

// A dump's name is never cut, however long its folder's path: a path the
// program cannot hold is refused. A dump replaces only an earlier picture,
// never through a link; the first refusal says why and ends the dumps.
TEST_F(FieldFrameTest, DumpPathsAreNeverCutAndOnlyPicturesAreReplaced) {
  ASSERT_EQ(open_video_check_file(path("check.csv").c_str()), 1);
  Vdp v;
  textured_vdp(v);
  char suffix[256];
  const auto failing_frame = [&](uint64_t frame) {
    capture_state(*capture_, v);
    capture_->lines[100][200] ^= 0x10;
    build_field_frame(*capture_, suffix, frame);
  };
  std::string deep = path("dumps");
  while (deep.size() < 1300) deep += "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  setenv("SARVO_VIDEO_DUMP", deep.c_str(), 1);
  failing_frame(2);
  EXPECT_TRUE(std::filesystem::exists(deep + "/zero-2-a-real.ppm"));
  EXPECT_TRUE(std::filesystem::exists(deep + "/zero-2-c-diff.ppm"));

  std::string too_deep = deep;
  while (too_deep.size() < 4090) too_deep += "/" + std::string(200, 'e').substr(0, 4090 - too_deep.size());
  std::filesystem::create_directories(too_deep);
  setenv("SARVO_VIDEO_DUMP", too_deep.c_str(), 1);
  testing::internal::CaptureStderr();
  failing_frame(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SARVO-VIDEO] cannot write the picture dump " + too_deep +
                "/zero-3-a-real.ppm: the path is longer than 4095 characters; no more dumps\n");
  EXPECT_TRUE(std::filesystem::is_empty(too_deep));

  ASSERT_EQ(open_video_check_file(path("check.csv").c_str()), 1);  // dumps again
  const std::string mine = path("mine.txt");
  std::ofstream(mine) << "my notes";
  const std::string dumps = path("flat");
  std::filesystem::create_directory(dumps);
  std::filesystem::create_symlink(mine, dumps + "/zero-4-b-ours.ppm");
  setenv("SARVO_VIDEO_DUMP", dumps.c_str(), 1);
  testing::internal::CaptureStderr();
  failing_frame(4);
  failing_frame(5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SARVO-VIDEO] cannot write the picture dump " + dumps +
                                                        "/zero-4-b-ours.ppm: it is a symbolic link; no more dumps\n");
  EXPECT_EQ(read_text(mine), "my notes");
  // The group's first picture was taken away again; nothing after it was made.
  EXPECT_FALSE(std::filesystem::exists(dumps + "/zero-4-a-real.ppm"));
  EXPECT_FALSE(std::filesystem::exists(dumps + "/zero-5-a-real.ppm"));
}

TEST_F(FieldFrameTest, ThePreviousCameraCheckPredictsThePreviousPictureFromPlaneB) {
  ASSERT_EQ(open_video_check_file(path("check.csv").c_str()), 1);
  frame(0, 0, 0, 0);
  // Without the self-check file nothing is compared.
  std::fclose(video_check_file);
  video_check_file = nullptr;
  std::vector<std::string> col = columns(frame(-2, 0, -2, 0));
  EXPECT_EQ(col[6], "0");
  EXPECT_EQ(previous_camera_box.x0, -1);
  ASSERT_EQ(open_video_check_file(path("check.csv").c_str()), 1);
  static uint8_t shown_before[240][320];
  std::memcpy(shown_before, previous_field.visible_layer, sizeof shown_before);
  col = columns(frame(-4, 1, -4, 1));
  EXPECT_NE(col[6], "0");
  EXPECT_EQ(col[7], "0");
  EXPECT_EQ(col[9], "-1");
  EXPECT_EQ(camera_moving_frames, 2u);
  EXPECT_EQ(prev_check_exact_frames, 2u);
  // Where the previous frame showed plane A, the prediction stays grey.
  int grey = 0;
  for (int x = 0; x < 320; ++x) {
    if (shown_before[100][x] == 0) continue;
    EXPECT_EQ(previous_camera_picture[100][x], 0xFF404040u) << x;
    ++grey;
  }
  EXPECT_GT(grey, 0);
}

TEST_F(FieldFrameTest, PredictionErrorsAreCountedButAStillCameraDumpsNothing) {
  ASSERT_EQ(open_video_check_file(path("check.csv").c_str()), 1);
  const std::string dumps = path("dumps");
  std::filesystem::create_directory(dumps);
  setenv("SARVO_VIDEO_DUMP", dumps.c_str(), 1);
  frame(0, 0, 0, 0);
  for (int y = 0; y < 224; ++y)
    for (int x = 0; x < 320; ++x) previous_field.real_picture[y][x] ^= 0x000100;
  std::vector<std::string> col = columns(frame(0, 0, 0, 0));
  EXPECT_NE(col[7], "0");
  EXPECT_EQ(col[9], "4");  // the box's left edge: columns 0..3 are a pillar of plane A
  EXPECT_TRUE(std::filesystem::is_empty(dumps));
  col = columns(frame(-1, 0, -1, 0));
  EXPECT_EQ(col[7], "0");
  // A moving camera with errors writes the quadruple.
  previous_field.real_picture[50][60] ^= 0x010000;
  previous_field.visible_layer[50][60] = 0;
  col = columns(frame(-2, 0, -2, 0, 42));
  EXPECT_EQ(col[7], "1");
  EXPECT_EQ(col[9], "60");
  EXPECT_EQ(col[10], "50");
  for (const char* name : {"/prev-42-a-previous-real.ppm", "/prev-42-b-ours.ppm", "/prev-42-c-diff.ppm",
                           "/prev-42-d-latest-real.ppm"})
    EXPECT_TRUE(std::filesystem::exists(dumps + name)) << name;
}

// ---- bookkeeping ----

TEST_F(FieldFrameTest, TheSpriteLogHoldsBuiltFramesAndTheirVisibleSprites) {
  setenv("SARVO_SPRITE_LOG", path("sprites.txt").c_str(), 1);
  Vdp v;
  textured_vdp(v);
  v.regs[1] &= ~0x40;  // abandoned: the log opens all the same
  testing::internal::CaptureStderr();
  build(v, 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[SARVO-VIDEO] sprite log -> "), std::string::npos);
  v.regs[1] |= 0x40;
  const int positions[][2] = {{-32, 0}, {-31, 223}, {320, 10}, {319, 224}, {100, -31}};
  for (int i = 0; i < 5; ++i)
    put_sprite(v, i, positions[i][0], positions[i][1], 1, 1, i == 4 ? 0 : i + 1, 0x2000 | 9);
  build(v, 2);
  std::fflush(sprite_log.file);
  const std::vector<std::string> lines = split(read_text(path("sprites.txt")), '\n');
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "F 2 0 0 0.000 0.000 0.000 0.000 1 1");
  EXPECT_EQ(lines[1], "S 1 -31 223 8 8 9 0 0 0");
  EXPECT_EQ(lines[2], "S 4 100 -31 8 8 9 0 0 0");
}

// The sprite log replaces only an earlier sprite log (also one cut short)
// or an empty file; any other file is named and kept, and the frames are
// built all the same.
TEST_F(FieldFrameTest, TheSpriteLogReplacesOnlyAnEarlierSpriteLog) {
  const std::string log = path("sprites.txt");
  setenv("SARVO_SPRITE_LOG", log.c_str(), 1);
  Vdp v;
  textured_vdp(v);
  put_sprite(v, 0, -20, 40, 2, 2, 1, 0x2000 | 9);
  put_sprite(v, 1, 150, -8, 1, 1, 0, 0x2000 | 0x7FF);
  testing::internal::CaptureStderr();
  build(v, 1);
  set_scroll(v, 3, -2, 3, -2);
  build(v, 2);
  testing::internal::GetCapturedStderr();
  close_files();
  const std::string own = read_text(log);
  ASSERT_EQ(split(own, '\n').size(), 6u) << own;
  const std::vector<ExistingText> cases = existing_texts(own, 5, {"F is for Friday\n", "S 1 2\n"});
  for (const ExistingText& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::ofstream(log, std::ios::binary) << c.bytes;
    testing::internal::CaptureStderr();
    build(v, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sprite_log.file != nullptr, c.replaced);
    EXPECT_EQ(writing_set().layers_valid, 1);
    if (c.replaced) {
      EXPECT_EQ(err, "[SARVO-VIDEO] sprite log -> " + log + "\n");
      std::fflush(sprite_log.file);
      EXPECT_EQ(read_text(log).rfind("F 3 ", 0), 0u);
    } else {
      EXPECT_EQ(err, "SARVO_SPRITE_LOG " + log + ": it is not a sprite log; the run goes on without it\n");
      EXPECT_EQ(read_text(log), c.bytes) << "the user's file was changed";
    }
    close_files();
  }
}

TEST_F(FieldFrameTest, SpritesMovingCountsTheSlotsThatLeaveTheCamera) {
  Vdp v;
  textured_vdp(v);
  put_sprite(v, 0, 50, 50, 2, 2, 1, 0x2000 | 9);
  put_sprite(v, 1, 150, 50, 2, 2, 0, 0x2000 | 9);
  build(v, 1);
  set_scroll(v, -2, 0, -2, 0);  // camera (2, 0)
  put_sprite(v, 0, 48, 50, 2, 2, 1, 0x2000 | 9);  // moves with the camera
  put_sprite(v, 1, 150, 53, 2, 2, 0, 0x2000 | 9);  // its own way
  const std::vector<std::string> col = columns(build(v, 2));
  EXPECT_EQ(col[17], "1");  // glide_ok
  EXPECT_EQ(col[18], "1");  // sprites_moving
  EXPECT_EQ(camera_moving_frames, 1u);
  EXPECT_EQ(camera_cuts, 1u);
  EXPECT_EQ(layered_frames, 2u);
}

}  // namespace
