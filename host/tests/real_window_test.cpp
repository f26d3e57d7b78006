// A real window: a synthetic frame source shown for a few seconds through the
// presentation, the settings menu opened and a setting changed by injected
// key events, and a screenshot of the window saved for a person to look at.
// Runs where an X display can be had (CTest starts it under xvfb-run) and is
// skipped otherwise.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/game_menu.h"
#include "host/presentation.h"
#include "video/hd_gpu_png.h"

namespace {

// A moving test picture: colour bars, a gradient and a bouncing square.
void synthetic_frame(std::vector<uint32_t>& rows, int frame) {
  static const uint32_t kBars[8] = {0xFFFFFFFF, 0xFFFFFF00, 0xFF00FFFF, 0xFF00FF00,
                                    0xFFFF00FF, 0xFFFF0000, 0xFF0000FF, 0xFF000000};
  for (int y = 0; y < 224; ++y) {
    for (int x = 0; x < 320; ++x) {
      uint32_t v;
      if (y < 112) {
        v = kBars[((x + frame) / 40) % 8];
      } else {
        const uint32_t g = static_cast<uint32_t>((x * 255) / 319);
        v = 0xFF000000u | g << 16 | ((y * 2) & 0xFF) << 8 | (255 - g);
      }
      rows[static_cast<size_t>(y) * 512 + x] = v;
    }
  }
  const int sx = 20 + (frame * 3) % 260, sy = 140;
  for (int y = sy; y < sy + 30; ++y) {
    for (int x = sx; x < sx + 30; ++x) rows[static_cast<size_t>(y) * 512 + x] = 0xFFFF8000u;
  }
}

void push_key(SDL_Window* window, SDL_Scancode code, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = SDL_GetWindowID(window);
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = code;
  e.key.keysym.sym = SDL_GetKeyFromScancode(code);
  SDL_PushEvent(&e);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RealWindow, MenuOpensAndAChangedSettingReachesTheFile) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !display[0]) GTEST_SKIP() << "no X display";
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  unsetenv("SARVO_SCREEN");
  unsetenv("SARVO_DISPLAY_RATE");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("Sarvo: Duskwater", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, 640, 448, SDL_WINDOW_SHOWN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(renderer, nullptr) << SDL_GetError();

  const std::string dir = SARVO_BUILD_DIR;
  const std::string settings = dir + "/host_real_window_settings.ini";
  std::remove(settings.c_str());
  Presentation* p = presentation_create(window, renderer, settings.c_str(), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(read_file(settings).find("volume=100\n"), std::string::npos);

  // Frame at which each key goes down (and up on the next frame): open the
  // menu, two groups down to Audio, enter it, down to Volume, one step left.
  const std::pair<int, SDL_Scancode> script[] = {
      {30, SDL_SCANCODE_ESCAPE}, {40, SDL_SCANCODE_DOWN}, {45, SDL_SCANCODE_DOWN},
      {55, SDL_SCANCODE_RETURN}, {65, SDL_SCANCODE_DOWN}, {75, SDL_SCANCODE_LEFT},
  };
  std::vector<uint32_t> rows(512 * 224);
  std::vector<uint32_t> shot;
  int shot_w = 0, shot_h = 0;
  const uint32_t start = SDL_GetTicks();
  int frame = 0;
  for (; frame < 400 && SDL_GetTicks() - start < 3000; ++frame) {
    for (const auto& step : script) {
      if (frame == step.first) push_key(window, step.second, true);
      if (frame == step.first + 1) push_key(window, step.second, false);
    }
    SDL_Event event;
    while (SDL_PollEvent(&event)) presentation_handle_event(p, &event);
    presentation_set_running(p, !presentation_menu_open(p));
    pace_before_frame(p, 0.0);
    synthetic_frame(rows, frame);
    presentation_set_native_picture(p, 1);
    ASSERT_EQ(presentation_show(p, rows.data(), 320, 224, 2048), 1) << SDL_GetError();
    if (frame == 100) {
      // The window as it is on the screen now.
      SDL_RenderSetLogicalSize(renderer, 0, 0);
      SDL_GetRendererOutputSize(renderer, &shot_w, &shot_h);
      shot.resize(static_cast<size_t>(shot_w) * shot_h);
      ASSERT_EQ(SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, shot.data(),
                                     shot_w * 4),
                0)
          << SDL_GetError();
    }
  }
  EXPECT_GT(frame, 100) << "the window showed too few frames";
  EXPECT_TRUE(presentation_menu_open(p));
  EXPECT_EQ(p->settings.volume, 95);
  EXPECT_NE(read_file(settings).find("volume=95\n"), std::string::npos);

  ASSERT_FALSE(shot.empty());
  const std::string png = dir + "/host_real_window.png";
  EXPECT_TRUE(png_write_rgb(png, shot.data(), uint32_t(shot_w), uint32_t(shot_h)));
  std::printf("window screenshot: %s (%dx%d)\n", png.c_str(), shot_w, shot_h);
  // Not blank: many colours, and the menu's accent colour (title and border).
  std::set<uint32_t> colours;
  size_t accent = 0;
  for (uint32_t px : shot) {
    colours.insert(px & 0xFFFFFF);
    if ((px & 0xFFFFFF) == 0x16A1E6u) ++accent;
  }
  EXPECT_GT(colours.size(), 20u);
  EXPECT_GT(accent, 500u);

  presentation_destroy(p);
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();  // also ends the D-Bus connection of the X11 video driver
}

}  // namespace
