// The moving scene in a real window at a 120 Hz pacing setting: the
// high-refresh presenter draws two pictures per game frame from the layered
// frames, one of them in between two game frames. Screenshots are taken
// until one shows an in-between picture (plane edges off the 3-pixel grid of
// the window's whole-number scale, because the planes stand at a fraction of
// their step) and a later one a game frame's own placement (every edge on the
// grid); both are saved side by side as a PNG in the build folder for a
// person to compare. Skipped without an X display or the X tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/e2e/window_tests/window_harness.h"
#include "video/hd_gpu_png.h"

namespace {

using namespace window_harness;

// Colour edges inside the rows of a 3 x scaled picture that do not fall on
// the 3-pixel grid.
size_t off_grid_edges(const Shot& shot) {
  size_t count = 0;
  for (int y = 1; y < shot.height; y += 3) {
    const uint32_t* row = &shot.pixels[size_t(y) * size_t(shot.width)];
    for (int x = 1; x < shot.width; ++x) count += row[x] != row[x - 1] && x % 3 != 0;
  }
  return count;
}

size_t colours_seen(const Shot& shot) {
  std::vector<uint32_t> sorted(shot.pixels);
  std::sort(sorted.begin(), sorted.end());
  return size_t(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

TEST(SceneWindow, InBetweenPicturesAreShownAt120Hz) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "with the sanitizers the game runs below full speed, too slow for pictures in between";
#endif
  const std::string missing = missing_tools();
  if (!missing.empty()) GTEST_SKIP() << missing;

  TestTempDir dir("scene-window");
  ASSERT_FALSE(dir.path().empty());
  const std::string out = dir.path() + "/out.txt", err = dir.path() + "/err.txt";
  // Pictures paced by the clock (no VSync lock) at 120 Hz; the steady camera
  // off, so that a game frame's placement is whole pixels.
  Program program({"--bios", SCENE_FIRMWARE, "--disc", SCENE_DISC, "--backup", dir.path() + "/game.brm",
                   "--settings", dir.path() + "/settings.ini", "--mute"},
                  {"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0",
                   "SARVO_DISPLAY_RATE=120", "SARVO_VSYNC_LOCK=0", "SARVO_HIGH_REFRESH=1",
                   "SARVO_STEADY_CAMERA=0", "SARVO_SCREEN", "SNG_TEST_HIDDEN", "SDL_RENDER_DRIVER",
                   "GENESIS_INTERNAL_SCALE", "SARVO_GAME_THREAD"},
                  out, err);
  ASSERT_GT(program.pid(), 0) << "cannot start " << SARVO_TEST_PROGRAM;
  const std::string window = find_window(program);
  ASSERT_FALSE(window.empty()) << "no window; exit code " << program.exit_code() << "\n" << read_file(err);

  // A game frame grabbed after an in-between picture, the next one on the
  // grid, so that the two are close in time. One grab through ImageMagick
  // takes about 200 ms, and longer on a loaded machine, where the game also
  // misses some of its 120 Hz instants (no in-between picture then): the
  // grabs go on until both are seen, for up to two minutes.
  const std::string ppm = dir.path() + "/window.ppm";
  Shot shot, in_between, native;
  int grabs = 0, in_betweens = 0, on_grid = 0;
  const bool both = wait_for(std::chrono::minutes(2), [&] {
    if (!grab_window(window, ppm, &shot) || shot.width != 960 || shot.height != 672 || colours_seen(shot) < 8)
      return false;
    ++grabs;
    const size_t off_grid = off_grid_edges(shot);
    if (off_grid > 2000) in_between = shot, ++in_betweens;
    if (off_grid == 0) ++on_grid;
    if (off_grid == 0 && !in_between.pixels.empty()) native = shot;
    return !native.pixels.empty();
  });
  ASSERT_TRUE(both) << "no in-between picture and game frame found (" << grabs << " pictures grabbed, "
                    << in_betweens << " in between, " << on_grid << " on the grid)\n"
                    << read_file(err);

  // Side by side: the in-between picture on the left, the game frame right.
  std::vector<uint32_t> pair(size_t(960 * 2 + 16) * 672, 0xFF000000u);
  for (int y = 0; y < 672; ++y) {
    std::memcpy(&pair[size_t(y) * (960 * 2 + 16)], &in_between.pixels[size_t(y) * 960], 960 * 4);
    std::memcpy(&pair[size_t(y) * (960 * 2 + 16) + 960 + 16], &native.pixels[size_t(y) * 960], 960 * 4);
  }
  const std::string png = std::string(SARVO_BUILD_DIR) + "/scene_window_in_between_and_native.png";
  EXPECT_TRUE(png_write_rgb(png, pair.data(), 960 * 2 + 16, 672));
  std::printf("in-between picture (left) and a game frame (right): %s\n", png.c_str());

  EXPECT_EQ(program.stop(kPatience), 0) << read_file(err);
  const std::string report = read_file(err);
  EXPECT_NE(report.find("[SARVO-VIDEO] high refresh: field layers on\n"), std::string::npos) << report;
  const size_t at = report.find("[SARVO-PRESENT] high refresh on: display 120.00 Hz, layered game frames ");
  ASSERT_NE(at, std::string::npos) << report;
  unsigned long long layered = 0;
  EXPECT_EQ(std::sscanf(report.c_str() + at, "[SARVO-PRESENT] high refresh on: display 120.00 Hz, layered game frames %llu",
                        &layered),
            1);
  EXPECT_GT(layered, 10u) << report;
}

}  // namespace
