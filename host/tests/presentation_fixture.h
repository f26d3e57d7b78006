// A presentation on SDL's dummy video driver with the software renderer, and
// recording stand-ins for the enhancement and game-service calls.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/layer_draw.h"
#include "host/presentation.h"
#include "host/presentation_services.h"

namespace presentation_test {

// What the presentation asked of the enhancements and services.
struct Recorded {
  // Minus one means the call never came, which a test can tell apart from a recorded 0.
  int enhancement_flags[3] = {-1, -1, -1};
  int soften = -1, steady = -1, gentle = -1, calm = -1, encounters = -1, world_dash = -1;
  int existing_slot = 0;  // slot_exists answers 1 for this slot only
  // One weight is added per build call, so the size doubles as the number of calls so far, which
  // fail_on_call is compared with.
  std::vector<double> weights;  // build_blend_draw_list calls
  int layers_available = 0;    // records per list; 0: no layered frame
  int fail_on_call = -1;       // that build call (counting from 0) gives 0
  // Every record of every list points here, so this array must outlive the use of the records.
  uint32_t layer_pixels[256 * 336] = {};
};
inline Recorded g_recorded;

// The weight is recorded before the result is decided, so a call that gives 0 still counts. With
// layers_available = 2, fail_on_call = 1 and enough capacity, three calls give 2, 0, 2.
inline int fake_build(LayerDraw* records, int capacity, int width, int height, double weight) {
  const int call = static_cast<int>(g_recorded.weights.size());
  g_recorded.weights.push_back(weight);
  if (g_recorded.layers_available <= 0 || call == g_recorded.fail_on_call) return 0;
  const int n = std::min(g_recorded.layers_available, capacity);
  for (int i = 0; i < n; ++i) {
    // The sixth value is 224, 225, 226 and so on: different for each record of a list, but the
    // same again in the next list.
    records[i] = LayerDraw{g_recorded.layer_pixels, width, height, 336, i, 7u * 32 + i, 0.0f,
                           0.0f, {0, 0, 0, 0}};
  }
  return n;
}
inline void fake_flags(int a, int b, int c) {
  g_recorded.enhancement_flags[0] = a;
  g_recorded.enhancement_flags[1] = b;
  g_recorded.enhancement_flags[2] = c;
}
inline void fake_soften(int v) { g_recorded.soften = v; }
inline void fake_steady(int v) { g_recorded.steady = v; }
inline void fake_gentle(int v) { g_recorded.gentle = v; }
inline void fake_calm(int v) { g_recorded.calm = v; }
inline void fake_encounters(int v) { g_recorded.encounters = v; }
inline void fake_world_dash(int v) { g_recorded.world_dash = v; }
inline int fake_slot_exists(int slot) { return slot == g_recorded.existing_slot; }

// Filled by position, so the order must follow the struct. Six of these functions have the same
// signature, so swapping two of them would still compile and record into the wrong field.
inline const PresentationServices kFakeServices = {
    fake_build,   fake_flags,      fake_soften,     fake_steady,      fake_gentle,
    fake_calm,    fake_encounters, fake_world_dash, fake_slot_exists,
};

// Unset before and after each test, so the caller's environment cannot change a result and a
// test's own setenv does not reach the next test.
inline const char* const kPresentationVariables[] = {
    "SARVO_SCREEN",       "SARVO_DISPLAY_RATE", "SARVO_VSYNC_LOCK",   "SARVO_TV_HANDOVER",
    "SARVO_TV_CSV",       "SARVO_PRESENT_LOG",  "GENESIS_PRESENT_TIMING", "GENESIS_INTERNAL_SCALE",
    "SARVO_HIGH_REFRESH", "SARVO_STEADY_CAMERA", "SARVO_FRAME_CHART", "SARVO_GENTLE_START",
    "SARVO_FAST_DISC",    "SARVO_DITHER_BLEND", "SARVO_SPRITE_GLIDE", "SARVO_CALM_DASH",
    "SARVO_BATTLE_SPEED", "SARVO_ENCOUNTERS",   "SARVO_SOFTEN",       "SARVO_PIXEL_PERFECT",
    "SARVO_SHARP_SCALE",
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream closes at the end of the statement, so the text is written out before a test
// goes on to create a presentation from it.
inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class PresentationTest : public ::testing::Test {
 protected:
  // The driver variables must be set before SDL starts video, because SDL picks its driver then.
  // The recorder and services must be ready before a test calls create, which already passes
  // settings on to them.
  void SetUp() override {
    for (const char* v : kPresentationVariables) unsetenv(v);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    // A failure here ends SetUp and skips the test body, but TearDown still runs, hence its null
    // checks.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("test", 0, 0, 320, 224, 0);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    g_recorded = Recorded{};
    fast_disc_logged_level = -1;  // each test starts as a new run
    presentation_set_services(&kFakeServices);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Each test gets a settings file of its own, so tests running in parallel do not share one.
    // Parameterised test names contain slashes, which would read as directories.
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    settings_path_ = ::testing::TempDir() + "sarvo_present_" + name + ".ini";
    // A file left by an interrupted run would keep the next one from being a first run.
    std::remove(settings_path_.c_str());
  }

  // The presentation goes first, while the renderer and window it was given still exist; the rest
  // follows in the reverse order of SetUp.
  void TearDown() override {
    presentation_destroy(p_);
    presentation_set_services(nullptr);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    std::remove(settings_path_.c_str());
    for (const char* v : kPresentationVariables) unsetenv(v);
  }

  Presentation* create(int muted = 0) {
    p_ = presentation_create(window_, renderer_, settings_path_.c_str(), muted);
    return p_;
  }

  // Sends a key event through the presentation; returns whether it was consumed.
  int key(SDL_Scancode code, bool down, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = code;
    e.key.repeat = repeat ? 1 : 0;
    return presentation_handle_event(p_, &e);
  }
  // Gives the answer to the press only; the release can be answered differently, as with F3.
  int tap(SDL_Scancode code) {
    const int consumed = key(code, true);
    key(code, false);
    return consumed;
  }
  int button(SDL_GameControllerButton b, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.button = static_cast<Uint8>(b);
    return presentation_handle_event(p_, &e);
  }
  int axis(SDL_GameControllerAxis a, int16_t value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.axis = static_cast<Uint8>(a);
    e.caxis.value = value;
    return presentation_handle_event(p_, &e);
  }

  // The back buffer as ARGB rows of the output width.
  std::vector<uint32_t> read_back(int* w = nullptr, int* h = nullptr) {
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(renderer_, &ow, &oh);
    std::vector<uint32_t> pixels(static_cast<size_t>(ow) * oh);
    // A read without a rectangle covers only the viewport, which a logical size can shrink to the
    // letterboxed picture. Switching it off makes the read match ow x oh, and it stays off
    // afterwards.
    SDL_RenderSetLogicalSize(renderer_, 0, 0);
    SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels.data(), ow * 4);
    if (w) *w = ow;
    if (h) *h = oh;
    return pixels;
  }

  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  // A test that destroys this itself must set it to null, or TearDown would destroy it again.
  Presentation* p_ = nullptr;
  std::string settings_path_;
};

}  // namespace presentation_test
