// The presentation enhancements' whole chain on the moving scene (two planes
// scrolling at different speeds, sprites moving across them): the program
// headless with every switch and the self-check on, a deliberate
// off-by-one scroll that the self-check reports, each environment variable
// and each settings menu item switching its enhancement (also in the middle
// of a run, with the cache reset), and bad input.
#include <SDL.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "enhance/tests/enhance_fixture.h"
#include "host/game_menu.h"
#include "host/presentation.h"
#include "host/presentation_services.h"
#include "tests/e2e/tests/run_program.h"
#include "tests/scene/scene.h"

namespace {

using namespace enhance_test;

// The program's self-check file: one row of 27 numbers per frame.
struct CheckRow {
  std::vector<double> v;
  double operator[](size_t i) const { return v.at(i); }
};
enum Column : size_t {
  FRAME = 0, WIDTH, HEIGHT, HMODE, CHANGED, FIRST_CHANGED, DIFF_ROWS, DIFF_PX, FIELD, LAYERS_OK, CUT,
  CAM_DX, CAM_DY, ZERO_DIFF, PREV_CMP, PREV_BAD, BUILD_MS, BAD_X0, BAD_Y0, BAD_X1, BAD_Y1, SHOWN_DX,
  SHOWN_DY, LAG_X, LAG_Y, GLIDE_OK, SPRITES_MOVING
};

std::vector<CheckRow> read_check_file(const std::string& path, std::string* header = nullptr) {
  const std::vector<std::string> lines = split(read_text(path), '\n');
  std::vector<CheckRow> rows;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      if (header) *header = lines[0] + "\n";
      continue;
    }
    CheckRow row;
    for (const std::string& field : split(lines[i], ',')) row.v.push_back(std::stod(field));
    rows.push_back(row);
  }
  return rows;
}

// The frames after the scene's set-up, which runs with the display off.
constexpr int kFirstShown = 8;

std::vector<std::string> program_args(const std::string& dir, int frames) {
  return {"--bios", SCENE_FIRMWARE, "--disc", SCENE_DISC, "--backup", dir + "/b.brm", "--headless",
          "--frames", std::to_string(frames)};
}

const std::vector<std::string> kEverySwitchOn = {
    "SARVO_TRUE_MOTION=1",  "SARVO_PARTY_FOLLOW=1", "SARVO_STEADY_CAMERA=1", "SARVO_SOFTEN=2",
    "SARVO_SHADOW_BLEND=1", "SARVO_DITHER_BLEND=1", "SARVO_SPRITE_GLIDE=1"};

std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string>& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// ---- in-process runs ----

// The scene running in this process with the enhancements' frame end and
// flip after every frame, as the frame loop does.
class SceneRun {
 public:
  explicit SceneRun(bool reset_state = true) {
    if (reset_state) reset_enhancement_state();
    machine_ = new (std::nothrow) Machine();
    ok_ = machine_ && scene_create(machine_);
    if (!ok_) return;
    frame_capture = static_cast<FrameCapture*>(std::calloc(1, sizeof(FrameCapture)));
    layered_output_on = 1;
    machine_set_line_callback(machine_, capture_scanline, nullptr);
  }
  ~SceneRun() {
    if (ok_) machine_destroy(machine_);
    delete machine_;
    std::free(frame_capture);
    frame_capture = nullptr;
    if (video_check_file) std::fclose(video_check_file);
    video_check_file = nullptr;
  }
  bool ok() const { return ok_; }
  Machine* machine() { return machine_; }
  // One frame; `before_end` may change what the frame end sees.
  void frame(const std::function<void()>& before_end = nullptr) {
    ASSERT_EQ(run_frame(machine_), 0u);
    if (before_end) before_end();
    video_frame_end(machine_);
    video_flip();
  }
  void frames(int count) {
    for (int i = 0; i < count; ++i) frame();
  }

 private:
  Machine* machine_ = nullptr;
  bool ok_ = false;
};

class SceneTest : public EnhanceTest {
 protected:
  void SetUp() override {
    EnhanceTest::SetUp();
    std::free(frame_capture);
    frame_capture = capture_ = nullptr;
  }
};

TEST_F(SceneTest, TheWholeChainGivesBackEveryPictureWithEverySwitchOn) {
  const std::string csv = path("check.csv"), dumps = path("dumps");
  std::filesystem::create_directory(dumps);
  const ProgramRun run = run_program(
      program_args(dir_, 330),
      with(kEverySwitchOn,
           {"SARVO_VIDEO_CHECK=" + csv, "SARVO_VIDEO_DUMP=" + dumps, "SARVO_SPRITE_LOG=" + path("sprites.txt")}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string header;
  const std::vector<CheckRow> rows = read_check_file(csv, &header);
  EXPECT_EQ(header, kVideoCheckHeader);
  ASSERT_EQ(rows.size(), 330u);
  int moving = 0, steadied = 0, moving_sprites = 0, built = 0;
  for (const CheckRow& r : rows) {
    SCOPED_TRACE(r[FRAME]);
    ASSERT_EQ(r.v.size(), 27u);
    // The fresh render of the end-of-frame state equals every captured line.
    EXPECT_EQ(r[DIFF_PX], 0);
    built += r[LAYERS_OK] == 1;
    if (r[FRAME] <= kFirstShown) continue;
    EXPECT_EQ(r[CHANGED], 0);
    // The layers give back the picture, the glide slots too, and the layers
    // moved back by the camera step give back the previous picture.
    EXPECT_EQ(r[FIELD], 1);
    EXPECT_EQ(r[LAYERS_OK], 1);
    EXPECT_EQ(r[ZERO_DIFF], 0);
    EXPECT_EQ(r[PREV_BAD], 0);
    EXPECT_EQ(r[GLIDE_OK], 1);
    moving += r[CAM_DX] != 0 || r[CAM_DY] != 0;
    steadied += r[LAG_X] != 0;
    moving_sprites += r[SPRITES_MOVING] > 0;
  }
  EXPECT_GT(moving, 200);
  EXPECT_GT(steadied, 50);
  EXPECT_GT(moving_sprites, 250);
  // The scroll jumps of frames 40 and 48 after the set-up are shown as the
  // picture's real motion of one pixel.
  int corrected = 0;
  for (const std::string& line : split(run.err, '\n')) {
    corrected += line.rfind("[SARVO-VIDEO] plane scroll jump ", 0) == 0 &&
                 line.find(" shown as 1,") != std::string::npos;
  }
  EXPECT_EQ(corrected, 2) << run.err;
  EXPECT_NE(run.err.find("[SARVO-VIDEO] layers: field frames 330, built+exact " + std::to_string(built)),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("exact=330 skipped=0"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("previous-camera check exact in "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dumps));
  // The sprite log: a frame line for every built frame.
  int frame_lines = 0;
  for (const std::string& line : split(read_text(path("sprites.txt")), '\n')) frame_lines += line.rfind("F ", 0) == 0;
  EXPECT_EQ(frame_lines, built);
  EXPECT_GT(built, 320);
}

TEST_F(SceneTest, AnOffByOneScrollIsReportedByTheSelfCheck) {
  SceneRun scene;
  ASSERT_TRUE(scene.ok());
  ASSERT_EQ(open_video_check_file(path("check.csv").c_str()), 1);
  scene.frames(60);
  // From here on the state the enhancements see has plane B's scroll one
  // pixel off what the machine drew with.
  for (int i = 0; i < 10; ++i) {
    scene.frame([] {
      Vdp& v = frame_capture->vdp;
      const uint32_t a = (uint32_t(v.regs[13]) << 10) + 2;
      const uint32_t w = (v.vram[a] << 8 | v.vram[a + 1]) + 1;
      v.vram[a] = uint8_t(w >> 8);
      v.vram[a + 1] = uint8_t(w);
    });
  }
  std::fclose(video_check_file);
  video_check_file = nullptr;
  const std::vector<CheckRow> rows = read_check_file(path("check.csv"));
  ASSERT_EQ(rows.size(), 70u);
  for (size_t i = kFirstShown; i < 60; ++i) {
    EXPECT_EQ(rows[i][DIFF_PX], 0) << i;
    EXPECT_EQ(rows[i][LAYERS_OK], 1) << i;
  }
  for (size_t i = 60; i < 70; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(rows[i][DIFF_ROWS], 100);
    EXPECT_GT(rows[i][DIFF_PX], 1000);
    EXPECT_EQ(int(rows[i][CHANGED]) & 8, 8);  // the lines' H-scroll entry differs
    EXPECT_EQ(rows[i][LAYERS_OK], 0);
    EXPECT_GT(rows[i][ZERO_DIFF], 1000);
  }
  EXPECT_EQ(finished_set().layers_valid, 0);
  EXPECT_EQ(frames_exact, 60u);
}

// What a run of the scene shows of one enhancement.
struct Observed {
  uint64_t corrections = 0, dither_px = 0, see_through_px = 0, glide_built = 0;
  int camera_moved = 0, follow_moved = 0, pictures = 0, pictures_changed = 0;
};

Observed run_scene(int frames, bool fast_forward = false) {
  Observed o;
  SceneRun scene;
  EXPECT_TRUE(scene.ok());
  if (!scene.ok()) return o;
  set_video_fast_forward(fast_forward ? 1 : 0);
  for (int i = 0; i < frames; ++i) {
    scene.frame();
    const LayeredFrameSet& s = finished_set();
    o.glide_built += s.glide_valid;
    o.camera_moved += s.camera_x.change != 0;
    o.follow_moved += s.follow_x.change != 0;
    Machine* m = scene.machine();
    if (const uint32_t* p = enhanced_picture(int(m->picture_width), int(m->picture_height))) {
      ++o.pictures;
      bool changed = false;
      for (uint32_t y = 0; y < m->picture_height && !changed; ++y)
        changed = std::memcmp(p + y * 512, m->pixels.pixels[y], m->picture_width * 4) != 0;
      o.pictures_changed += changed;
    }
  }
  o.corrections = scroll_jump_corrections;
  o.dither_px = dither_blend_pixels;
  o.see_through_px = see_through_blend_pixels;
  return o;
}

TEST_F(SceneTest, EachVariableSwitchesItsEnhancement) {
  struct Case {
    const char* variable;
    const char* on;
    const char* off;
    const char* off_message;
    bool fast_forward;
    int frames;  // the scroll jumps come at frame 47, the camera moves as one from frame 71
    std::function<uint64_t(const Observed&)> effect;
  };
  const Case cases[] = {
      {"SARVO_TRUE_MOTION", "1", "0", nullptr, false, 50, [](const Observed& o) { return o.corrections; }},
      {"SARVO_STEADY_CAMERA", "1", "0", "[SARVO-VIDEO] steady camera off (SARVO_STEADY_CAMERA=0)\n", false, 76,
       [](const Observed& o) { return uint64_t(o.camera_moved); }},
      {"SARVO_PARTY_FOLLOW", "1", "0",
       "[SARVO-VIDEO] party follow off (SARVO_PARTY_FOLLOW=0: screen-anchored party)\n", false, 76,
       [](const Observed& o) { return uint64_t(o.follow_moved); }},
      {"SARVO_SPRITE_GLIDE", "1", "0", "[SARVO-VIDEO] sprite glide off (SARVO_SPRITE_GLIDE=0)\n", false, 20,
       [](const Observed& o) { return o.glide_built; }},
      {"SARVO_DITHER_BLEND", "1", "0", "[SARVO-VIDEO] dither blending off (SARVO_DITHER_BLEND=0)\n", false, 20,
       [](const Observed& o) { return o.dither_px; }},
      {"SARVO_SHADOW_BLEND", "1", "0",
       "[SARVO-VIDEO] see-through checkers (shadows) left as they are (SARVO_SHADOW_BLEND=0)\n", false, 20,
       [](const Observed& o) { return o.see_through_px; }},
      {"SARVO_SOFTEN", "2", "0", nullptr, true, 20, [](const Observed& o) { return uint64_t(o.pictures_changed); }},
  };
  for (const Case& c : cases) {
    for (const bool on : {true, false}) {
      SCOPED_TRACE(std::string(c.variable) + (on ? "=on" : "=off"));
      for (const char* v : kVideoVariables) unsetenv(v);
      setenv(c.variable, on ? c.on : c.off, 1);
      testing::internal::CaptureStderr();
      const Observed o = run_scene(c.frames, c.fast_forward);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(c.effect(o) > 0, on);
      if (c.off_message) {
        EXPECT_EQ(err.find(c.off_message) != std::string::npos, !on) << err;
      }
    }
  }
}

// ---- the settings menu ----

class SceneMenuTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    for (const char* v : kPresentationVariables) unsetenv(v);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("scene", 0, 0, 320, 224, 0);
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    presentation_set_services(nullptr);  // the program's own enhancements
    p_ = presentation_create(window_, renderer_, path("settings.ini").c_str(), 1);
    ASSERT_NE(p_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    presentation_destroy(p_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    SceneTest::TearDown();
  }
  // Sets a game item through the menu, as a player would.
  void set_item(const char* key, int32_t value) {
    for (uint64_t i = 0; i < GameMenuItemCount; ++i) {
      if (std::strcmp(GameMenuItems[i].key, key) == 0) {
        ASSERT_TRUE(game_menu_set_value(p_->menu, &GameMenuItems[i], value)) << key;
        return;
      }
    }
    FAIL() << "no menu item " << key;
  }
  static constexpr const char* kPresentationVariables[] = {
      "SARVO_SCREEN", "SARVO_HIGH_REFRESH", "SARVO_STEADY_CAMERA", "SARVO_GENTLE_START",
      "SARVO_DITHER_BLEND", "SARVO_SPRITE_GLIDE", "SARVO_SOFTEN"};
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  Presentation* p_ = nullptr;
};

TEST_F(SceneMenuTest, EachMenuItemSwitchesItsEnhancementWhileTheGameRuns) {
  // The presentation pushed the defaults (everything on) before the first frame.
  EXPECT_EQ(field_layers_on, 1);
  EXPECT_EQ(dither_blend_switch, 1);
  EXPECT_EQ(sprite_glide_switch, 1);
  EXPECT_EQ(steady_camera_switch, 1);
  EXPECT_EQ(soften_level, 1);
  SceneRun scene(false);
  ASSERT_TRUE(scene.ok());
  party_follow_switch = shadow_blend_switch = true_motion_switch = 1;
  LayerDraw list[22];
  scene.frames(75);  // into the phase where the whole scene moves as one
  EXPECT_GT(build_blend_draw_list(list, 22, 320, 224, 0.5), 2);
  EXPECT_EQ(finished_set().glide_valid, 1);
  EXPECT_NE(finished_set().camera_x.change, 0.0);

  set_item("sarvo.sprite_glide", 0);
  EXPECT_EQ(sprite_glide_switch, 0);
  scene.frames(2);
  EXPECT_EQ(finished_set().glide_valid, 0);
  set_item("sarvo.sprite_glide", 1);
  scene.frames(2);
  EXPECT_EQ(finished_set().glide_valid, 1);

  set_item("sarvo.steady_camera", 0);
  scene.frames(2);
  EXPECT_EQ(finished_set().camera_x.change, 0.0);
  set_item("sarvo.steady_camera", 1);
  scene.frames(2);
  EXPECT_NE(finished_set().camera_x.change, 0.0);

  const uint64_t dither = dither_blend_pixels;
  set_item("sarvo.dither_blend", 0);
  scene.frames(2);
  EXPECT_EQ(dither_blend_pixels, dither);
  set_item("sarvo.dither_blend", 1);
  scene.frames(2);
  EXPECT_GT(dither_blend_pixels, dither);

  set_item("sarvo.gentle_start", 0);
  EXPECT_EQ(gentle_start, 0);
  set_item("sarvo.gentle_start", 1);
  EXPECT_EQ(gentle_start, 1);
  set_item("sarvo.soften", 3);
  EXPECT_EQ(soften_level, 3);
  set_item("sarvo.soften", 0);
  EXPECT_EQ(soften_level, 0);

  // High refresh off: no layers are built and none are offered, nor a
  // softened picture; on again: layers from the next frame.
  set_item("sarvo.high_refresh", 0);
  EXPECT_EQ(field_layers_on, 0);
  scene.frames(1);
  EXPECT_EQ(build_blend_draw_list(list, 22, 320, 224, 1.0), 0);
  EXPECT_EQ(enhanced_picture(320, 224), nullptr);
  set_item("sarvo.high_refresh", 1);
  scene.frames(1);
  EXPECT_GT(build_blend_draw_list(list, 22, 320, 224, 1.0), 2);

  // A loaded state resets the caches between frames: nothing from before is
  // offered, and the next frame is a cut that matches no sprite.
  const uint64_t cuts = camera_cuts, unmatched = sprites_unmatched;
  reset_enhancement_caches();
  EXPECT_EQ(build_blend_draw_list(list, 22, 320, 224, 1.0), 0);
  EXPECT_EQ(enhanced_picture(320, 224), nullptr);
  scene.frame();
  EXPECT_GT(build_blend_draw_list(list, 22, 320, 224, 1.0), 2);
  EXPECT_EQ(camera_cuts, cuts + 1);
  EXPECT_EQ(sprites_unmatched, unmatched + 5);  // all five sprites
}

// ---- bad input ----

// Runs the program with the file size limited to `fsize` bytes: a write
// past it fails with EFBIG, as on a full disk, when the program ignores the
// signal the limit sends (it gets it at its default).
ProgramRun run_with_file_size_limit(rlim_t fsize, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) {
  return run_program_within(RunLimits{kRunHangTime, fsize}, args, env);
}

TEST_F(SceneTest, BadInputIsReportedAndTheGameRunsOn) {
  const std::string ok_line = "Sarvo frames=60 ";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    rlim_t fsize;  // 0: no limit
    std::string message;
    std::string nothing_in;  // a folder that must stay empty
  };
  const std::string dumps = dir_ + "/dumps";
  std::filesystem::create_directory(dumps);
  const std::string csv = dir_ + "/check.csv";
  const Case cases[] = {
      {"malformed soften level", {"SARVO_SOFTEN=strong", "SARVO_VIDEO_CHECK=" + csv}, 0,
       "[SARVO-VIDEO] SARVO_SOFTEN=\"strong\" is not a level 0..3; using 3\n", ""},
      {"malformed switch", {"SARVO_SPRITE_GLIDE=off", "SARVO_VIDEO_CHECK=" + csv}, 0,
       "[SARVO-VIDEO] SARVO_SPRITE_GLIDE=\"off\" is neither 0 nor 1; taken as on", ""},
      {"control characters are not printed", {"SARVO_DITHER_BLEND=\x1b[31m", "SARVO_VIDEO_CHECK=" + csv}, 0,
       "[SARVO-VIDEO] SARVO_DITHER_BLEND=\"?[31m\" is neither 0 nor 1", ""},
      // Without true motion the layers of the scroll jumps' frames fail their
      // check, which dumps pictures.
      {"a dump folder that does not exist",
       {"SARVO_TRUE_MOTION=0", "SARVO_VIDEO_CHECK=" + csv, "SARVO_VIDEO_DUMP=" + dir_ + "/missing"}, 0,
       "[SARVO-VIDEO] cannot write the picture dump " + dir_ + "/missing/", ""},
      {"a full disk for the dumps",
       {"SARVO_TRUE_MOTION=0", "SARVO_VIDEO_CHECK=" + csv, "SARVO_VIDEO_DUMP=" + dumps}, 150000,
       "[SARVO-VIDEO] cannot write the picture dump " + dumps + "/", dumps},
      // The self-check file of 60 frames holds about 5,300 bytes, the sprite log 8,500.
      {"a full disk for the self-check file", {"SARVO_VIDEO_CHECK=" + csv}, 2000,
       "[SARVO-VIDEO] cannot write the self-check file " + csv + ": File too large; no more rows are written\n", ""},
      {"a full disk for the sprite log", {"SARVO_VIDEO_CHECK=" + csv, "SARVO_SPRITE_LOG=" + dir_ + "/sprites.txt"},
       6000, "SARVO_SPRITE_LOG " + dir_ + "/sprites.txt: File too large; the log ends here and the run goes on\n", ""},
      {"a device for the sprite log", {"SARVO_VIDEO_CHECK=" + csv, "SARVO_SPRITE_LOG=/dev/full"}, 0,
       "SARVO_SPRITE_LOG /dev/full: it is not a regular file; the run goes on without it\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = c.fsize ? run_with_file_size_limit(c.fsize, program_args(dir_, 60), c.env)
                                   : run_program(program_args(dir_, 60), c.env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(ok_line), std::string::npos) << run.out;
    const size_t at = run.err.find(c.message);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(c.message, at + 1), std::string::npos) << "reported twice\n" << run.err;
    if (!c.nothing_in.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(c.nothing_in));
    }
  }
  // The same dumps with room on the disk: the layers of the two jump frames
  // fail their check, two triples.
  const ProgramRun run =
      run_program(program_args(dir_, 60), {"SARVO_TRUE_MOTION=0", "SARVO_VIDEO_CHECK=" + csv,
                                                 "SARVO_VIDEO_DUMP=" + dumps});
  EXPECT_EQ(run.exit_code, 0);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dumps)) files += entry.is_regular_file();
  EXPECT_EQ(files, 6);
  // A self-check file that cannot be opened ends the start.
  const ProgramRun refused =
      run_program(program_args(dir_, 10), {"SARVO_VIDEO_CHECK=" + dir_ + "/missing/check.csv"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("Cannot start the Sarvo video self-check (SARVO_VIDEO_CHECK)\n"), std::string::npos);
}

}  // namespace
