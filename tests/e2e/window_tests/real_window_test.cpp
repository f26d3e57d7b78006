// The program in a real window: the test build runs windowed on an X display
// (CTest starts it under xvfb-run) for a few seconds; keys typed into its
// window through the X server open the settings menu and turn the volume
// down; a screenshot of the window is saved for a person to look at and must
// show the console program's colour bars with the menu over them, and the new
// volume must reach the settings file. Skipped without an X display or
// without the X tools it drives the window with (xdotool, ImageMagick's
// import).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/window_tests/window_harness.h"
#include "video/hd_gpu_png.h"

extern char** environ;

namespace {

using namespace window_harness;

constexpr uint32_t kMenuAccent = 0x16A1E6;  // the menu's title and border colour

// What the picture shows: pixels of each of the console program's four bars
// (red, green, blue, white; the open menu dims them to half) and of the
// menu's accent colour.
struct Content {
  size_t bars[4] = {};
  size_t accent = 0;
};

Content content_of(const Shot& shot) {
  Content c;
  for (uint32_t px : shot.pixels) {
    const int r = px >> 16 & 0xFF, g = px >> 8 & 0xFF, b = px & 0xFF;
    const auto alone = [](int lit, int other1, int other2) { return lit > 96 && other1 < 40 && other2 < 40; };
    if (alone(r, g, b)) ++c.bars[0];
    if (alone(g, r, b)) ++c.bars[1];
    if (alone(b, r, g)) ++c.bars[2];
    if (r > 96 && std::abs(r - g) < 8 && std::abs(g - b) < 8) ++c.bars[3];
    if ((px & 0xFFFFFF) == kMenuAccent) ++c.accent;
  }
  return c;
}

bool shows_bars(const Shot& shot) {
  const Content c = content_of(shot);
  const size_t quarter = shot.pixels.size() / 4;
  for (size_t n : c.bars)
    if (n < quarter / 4) return false;
  return true;
}

// The OpenGL version of the X display is 3 or above (what the HD path needs).
bool display_has_opengl3() {
  const ToolRun info = run_tool({"glxinfo", "-B"});
  const std::string key = "OpenGL version string: ";
  const size_t at = info.out.find(key);
  int major = 0;
  return info.exit_code == 0 && at != std::string::npos &&
         std::sscanf(info.out.c_str() + at + key.size(), "%d", &major) == 1 && major >= 3;
}

// The test program on the X display with the settings file given, its
// output in the folder.
std::unique_ptr<Program> start_windowed(const std::string& folder, const std::string& settings) {
  return std::make_unique<Program>(
      std::vector<std::string>{"--bios", E2E_FIRMWARE, "--disc", E2E_DISC, "--backup", folder + "/game.brm",
                               "--settings", settings},
      std::vector<std::string>{"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0",
                               "SDL_RENDER_DRIVER", "SNG_TEST_HIDDEN", "SARVO_SCREEN", "SARVO_DISPLAY_RATE",
                               "SARVO_GAME_THREAD", "GENESIS_INTERNAL_SCALE"},
      folder + "/out.txt", folder + "/err.txt");
}

// One windowed run: a first start with no settings file (native picture, game
// frames on the worker thread), and a start whose settings file asks for
// internal scale 2 (the start-up makes a renderer the HD path can draw with,
// the game runs on the main thread and the GPU draws the picture).
struct WindowRun {
  const char* name;
  const char* settings_before;  // null: no file
  bool hd;
};

class RealWindow : public ::testing::TestWithParam<WindowRun> {};

TEST_P(RealWindow, MenuOpensOverTheGameAndAChangedSettingReachesTheFile) {
  const WindowRun& c = GetParam();
  const std::string missing = missing_tools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  if (c.hd && !display_has_opengl3()) GTEST_SKIP() << "no OpenGL 3 on this display (glxinfo)";

  TestTempDir dir("window");
  ASSERT_FALSE(dir.path().empty());
  const std::string settings = dir.path() + "/settings.ini";
  if (c.settings_before) std::ofstream(settings, std::ios::binary) << c.settings_before;
  const std::string out = dir.path() + "/out.txt", err = dir.path() + "/err.txt";
  const std::unique_ptr<Program> started = start_windowed(dir.path(), settings);
  Program& program = *started;
  ASSERT_GT(program.pid(), 0) << "cannot start " << SARVO_TEST_PROGRAM;

  const std::string window = find_window(program);
  ASSERT_FALSE(window.empty()) << "no window; exit code " << program.exit_code() << "\n" << read_file(err);
  // The start writes the settings file (first run, or a file of an older format).
  EXPECT_TRUE(wait_for(kPatience,
                       [&] { return read_file(settings).find("volume=100\n") != std::string::npos; }))
      << read_file(settings);

  // The game runs: its bars fill the window.
  const std::string ppm = dir.path() + "/window.ppm";
  Shot shot;
  ASSERT_TRUE(wait_for(kPatience, [&] { return grab_window(window, ppm, &shot) && shows_bars(shot); }))
      << "the window never showed the test pattern\n"
      << read_file(err);
  EXPECT_EQ(content_of(shot).accent, 0u) << "menu shown before it was opened";
  // Long enough for more than 30 frames even on a loaded machine with
  // software OpenGL and sanitizers.
  sleep_ms(3000);

  // Typed into the focused window: open the menu, two groups down to Audio,
  // into it, down to Volume, one step left.
  ASSERT_EQ(run_tool({"xdotool", "windowfocus", window}).exit_code, 0);
  ASSERT_EQ(run_tool({"xdotool", "key", "--delay", "150", "Escape", "Down", "Down", "Return", "Down", "Left"})
                .exit_code,
            0);
  EXPECT_TRUE(wait_for(kPatience,
                       [&] { return read_file(settings).find("volume=95\n") != std::string::npos; }))
      << read_file(settings) << read_file(err);

  // The menu over the picture, as the window shows it once it has drawn it
  // (a moment later, or longer on a loaded machine).
  wait_for(kPatience, [&] { return grab_window(window, ppm, &shot) && content_of(shot).accent > 2000; });
  const std::string png = std::string(SARVO_BUILD_DIR) + "/e2e_real_window" + (c.hd ? "_hd" : "") + ".png";
  EXPECT_TRUE(png_write_rgb(png, shot.pixels.data(), uint32_t(shot.width), uint32_t(shot.height)));
  std::printf("window screenshot: %s (%dx%d)\n", png.c_str(), shot.width, shot.height);
  EXPECT_EQ(shot.width, 960);
  EXPECT_EQ(shot.height, 672);
  const Content menu = content_of(shot);
  EXPECT_GT(menu.accent, 2000u) << "no menu in the window";
  for (int bar = 0; bar < 4; ++bar) EXPECT_GT(menu.bars[bar], 2000u) << "bar " << bar << " hidden";

  // A quit request ends the run normally; the file keeps the new volume.
  const int exit_code = program.stop(kPatience);
  const std::string stdout_text = read_file(out), stderr_text = read_file(err);
  EXPECT_EQ(exit_code, 0) << stderr_text;
  unsigned long long frames = 0;
  const size_t at = stdout_text.find("Sarvo frames=");
  ASSERT_NE(at, std::string::npos) << stdout_text;
  ASSERT_EQ(std::sscanf(stdout_text.c_str() + at, "Sarvo frames=%llu", &frames), 1);
  EXPECT_GT(frames, 30u) << "the game hardly ran before the menu opened";
  const std::string file = read_file(settings);
  EXPECT_NE(file.find("volume=95\n"), std::string::npos) << file;
  EXPECT_NE(file.find(c.hd ? "internal_scale=2\n" : "internal_scale=1\n"), std::string::npos) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 24) << file;

  // Where the frames ran and who drew the picture.
  EXPECT_EQ(stderr_text.find("[SARVO-PRESENT] game frames run on a worker thread\n") != std::string::npos, !c.hd)
      << stderr_text;
  EXPECT_EQ(stdout_text.find("[HD_GPU] backend=opengl ") != std::string::npos, c.hd) << stdout_text;
  EXPECT_EQ(stdout_text.find("[HD_GPU] target requested=640x448 ") != std::string::npos, c.hd) << stdout_text;
}

INSTANTIATE_TEST_SUITE_P(Runs, RealWindow,
                         ::testing::Values(WindowRun{"FirstStart", nullptr, false},
                                           WindowRun{"InternalScale2", "internal_scale=2\n", true}),
                         [](const ::testing::TestParamInfo<WindowRun>& info) { return info.param.name; });

// The menu at the smallest window and at the largest one the screen takes
// (xvfb-run's screen is 1280 x 1024): its help texts wrap inside the panel
// instead of being cut at its right edge, and a stored window scale of 8
// gives the largest window that fits, on the screen, while the settings
// file keeps its 8. Screenshots of both go to the build folder.
struct SizeRun {
  const char* name;
  const char* settings_before;
  int width, height;  // the window the program must make
};

class WindowSize : public ::testing::TestWithParam<SizeRun> {};

constexpr uint32_t kMenuText = 0x7E8AA3;
constexpr uint32_t kMenuSeparator = 0x25344B;

TEST_P(WindowSize, MenuTextsFitThePanel) {
  const SizeRun& c = GetParam();
  const std::string missing = missing_tools();
  if (!missing.empty()) GTEST_SKIP() << missing;

  TestTempDir dir("window-size");
  ASSERT_FALSE(dir.path().empty());
  const std::string settings = dir.path() + "/settings.ini", err = dir.path() + "/err.txt";
  std::ofstream(settings, std::ios::binary) << c.settings_before;
  const std::unique_ptr<Program> program = start_windowed(dir.path(), settings);
  ASSERT_GT(program->pid(), 0) << "cannot start " << SARVO_TEST_PROGRAM;
  const std::string window = find_window(*program);
  ASSERT_FALSE(window.empty()) << "no window; exit code " << program->exit_code() << "\n" << read_file(err);

  const std::string ppm = dir.path() + "/window.ppm";
  Shot shot;
  ASSERT_TRUE(wait_for(kPatience, [&] { return grab_window(window, ppm, &shot) && shows_bars(shot); }))
      << "the window never showed the test pattern\n"
      << read_file(err);
  EXPECT_EQ(shot.width, c.width);
  EXPECT_EQ(shot.height, c.height);
  // The whole window is on the screen.
  const ToolRun geometry = run_tool({"xdotool", "getwindowgeometry", "--shell", window});
  int x = -1, y = -1;
  for (size_t p = 0, e; (e = geometry.out.find('\n', p)) != std::string::npos; p = e + 1) {
    std::sscanf(geometry.out.c_str() + p, "X=%d", &x);
    std::sscanf(geometry.out.c_str() + p, "Y=%d", &y);
  }
  EXPECT_TRUE(x >= 0 && y >= 0 && x + c.width <= 1280 && y + c.height <= 1024)
      << geometry.out << " for " << c.width << "x" << c.height;

  // Into "Loading" (the sixth group), whose one item has the longest help.
  ASSERT_EQ(run_tool({"xdotool", "windowfocus", window}).exit_code, 0);
  ASSERT_EQ(run_tool({"xdotool", "key", "--delay", "150", "Escape", "Down", "Down", "Down", "Down", "Down", "Return"})
                .exit_code,
            0);
  const int k = c.width / 320;  // window pixels per picture pixel
  // Rows of the panel (x 38..282 of the picture) below the lowest separator
  // that hold menu text, counted as lines of text; and menu text right of
  // the panel's text limit.
  int lines = 0, beyond = 0;
  const auto read_footer = [&] {
    int separator = -1;
    for (int row = 0; row < shot.height; ++row)
      if ((shot.pixels[size_t(row) * shot.width + size_t(48 * k)] & 0xFFFFFF) == kMenuSeparator) separator = row;
    lines = beyond = 0;
    bool in_line = false;
    for (int row = separator + 1; separator >= 0 && row < shot.height - 7 * k; ++row) {
      bool text = false;
      for (int col = 38 * k; col < 282 * k; ++col) {
        if ((shot.pixels[size_t(row) * shot.width + size_t(col)] & 0xFFFFFF) != kMenuText) continue;
        text = true;
        if (col >= 274 * k) ++beyond;
      }
      if (text && !in_line) ++lines;
      in_line = text;
    }
  };
  EXPECT_TRUE(wait_for(kPatience, [&] {
    if (!grab_window(window, ppm, &shot)) return false;
    read_footer();
    return lines >= 6;
  })) << "the help text was not wrapped: "
      << lines << " lines\n"
      << read_file(err);
  EXPECT_EQ(beyond, 0);
  EXPECT_GT(content_of(shot).accent, 200u * k * k) << "no menu in the window";
  const std::string png = std::string(SARVO_BUILD_DIR) + "/e2e_menu_window_" + c.name + ".png";
  EXPECT_TRUE(png_write_rgb(png, shot.pixels.data(), uint32_t(shot.width), uint32_t(shot.height)));
  std::printf("window screenshot: %s (%dx%d, %d help lines)\n", png.c_str(), shot.width, shot.height, lines);

  EXPECT_EQ(program->stop(kPatience), 0) << read_file(err);
  EXPECT_EQ(read_file(settings), c.settings_before) << "nothing was changed in the menu";
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowSize,
                         ::testing::Values(SizeRun{"Smallest", "window_scale=1\nhr_v=2\n", 320, 224},
                                           SizeRun{"Largest", "window_scale=8\nhr_v=2\n", 1280, 896}),
                         [](const ::testing::TestParamInfo<SizeRun>& info) { return info.param.name; });

}  // namespace
