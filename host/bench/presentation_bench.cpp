// Benchmarks of the presentation's per-picture work on SDL's software
// renderer (dummy video driver): a picture with the menu open (copy, menu
// drawing, upload, draw, present) and a layered picture whose layer images
// are already uploaded (drawn, not presented).
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/layer_draw.h"
#include "host/presentation.h"
#include "host/presentation_services.h"

namespace {

struct Window {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  Presentation* p = nullptr;
  std::string path;

  bool open() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    window = SDL_CreateWindow("bench", 0, 0, 320, 224, 0);
    renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
           "/sarvo_presentation_bench.ini";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f) {
      std::fputs("hr_v=2\nhigh_refresh=0\n", f);
      std::fclose(f);
    }
    p = renderer ? presentation_create(window, renderer, path.c_str(), 1) : nullptr;
    if (p) presentation_set_running(p, 0);  // present at once, no pacing
    return p != nullptr;
  }
  ~Window() {
    presentation_destroy(p);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    std::remove(path.c_str());
  }
};

void BM_ShowWithMenuOpen(benchmark::State& state) {
  Window w;
  if (!w.open()) {
    state.SkipWithError("no window");
    return;
  }
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
  presentation_handle_event(w.p, &e);
  std::vector<uint32_t> picture(512 * 224, 0xFF4080C0u);
  for (auto _ : state) {
    benchmark::DoNotOptimize(presentation_show(w.p, picture.data(), 320, 224, 2048));
  }
}
BENCHMARK(BM_ShowWithMenuOpen)->Unit(benchmark::kMicrosecond);

void BM_ComposeCachedLayers(benchmark::State& state) {
  Window w;
  if (!w.open()) {
    state.SkipWithError("no window");
    return;
  }
  std::vector<uint32_t> image(352 * 256, 0x80FF8040u);
  LayerDraw records[6];
  for (int i = 0; i < 6; ++i) {
    records[i] = LayerDraw{image.data(), 352, 256, 352, i, 32u + i, -16.0f + i, -16.0f, {0, 0, 0, 0}};
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(compose_layers(w.p, records, 6, 320, 224));
    SDL_RenderFlush(w.renderer);  // draw now, as the present that follows would
  }
}
BENCHMARK(BM_ComposeCachedLayers)->Unit(benchmark::kMicrosecond);

}  // namespace
