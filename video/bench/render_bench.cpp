// Renderer throughput: a busy 320-pixel line with two scrolled planes and
// 20 sprites, and the whole reference scene.
#include <benchmark/benchmark.h>

#include "video/tests/reference_scene.h"

using namespace vdp_test;

namespace {

// Both planes full of opaque, fine-scrolled tiles of mixed priority, per-line
// scroll, and 20 16 x 16 sprites on every line (10 with priority).
struct BusyScene : Scene {
  BusyScene() {
    reg(11, 0x03);
    for (int i = 0; i < 64 * 32; ++i) {
      poke16(kPlaneA + i * 2, entry(i % 3 ? kColumnTile : solid_tile(1 + i % 15), i & 3, i % 5 == 0, i & 1));
      poke16(kPlaneB + i * 2, entry(i % 2 ? kRowTile : solid_tile(1 + i % 13), (i >> 2) & 3, i % 7 == 0));
    }
    for (int l = 0; l < 240; ++l) {
      poke16(kHScroll + l * 4, uint16_t(l * 3 + 5));
      poke16(kHScroll + l * 4 + 2, uint16_t(-l));
    }
    for (int s = 0; s < 20; ++s)
      sprite(s, s * 15, -4 + (s % 4), 2, 4, s == 19 ? 0 : s + 1, entry(kColumnTile, s & 3, s & 1, s & 2));
  }
};

void BM_RenderBusyLine(benchmark::State& state) {
  BusyScene scene;
  uint8_t out[320];
  int line = 0;
  for (auto _ : state) {
    // Lines 0-23: every one carries all 20 sprites.
    benchmark::DoNotOptimize(vdp_render_line(scene.vdp, line, out));
    line = (line + 1) % 24;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lines_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBusyLine);

void BM_RenderBusyLineShadowHighlight(benchmark::State& state) {
  BusyScene scene;
  scene.reg(12, VDP_R12_H40 | VDP_R12_SHADOW_HIGHLIGHT);
  uint8_t out[320];
  int line = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vdp_render_line(scene.vdp, line, out));
    line = (line + 1) % 24;
  }
  state.counters["lines_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBusyLineShadowHighlight);

// 224 busy lines, each with its 20 sprites, to ARGB: the per-frame cost.
void BM_RenderBusyFrameArgb(benchmark::State& state) {
  BusyScene scene;
  for (int s = 0; s < 20; ++s) scene.vdp->vram[kSprites + s * 8 + 2] = 0x07;  // 2 x 4 cells
  static uint32_t pixels[224][512];
  uint8_t out[320];
  uint32_t palette[256];
  for (auto _ : state) {
    for (int l = 0; l < 224; ++l) {
      // Move the sprites with the line so every line has all 20.
      for (int s = 0; s < 20; ++s) scene.poke16(kSprites + s * 8, uint16_t(l + 128 - (s % 4)));
      int n = vdp_render_line(scene.vdp, l, out);
      vdp_build_row_palette(scene.vdp, palette);
      for (int x = 0; x < n; ++x) pixels[l][x] = palette[out[x]];
    }
    benchmark::DoNotOptimize(pixels);
  }
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBusyFrameArgb)->Unit(benchmark::kMicrosecond);

void BM_RenderReferenceFrame(benchmark::State& state) {
  ReferenceScene scene;
  for (auto _ : state) benchmark::DoNotOptimize(scene.frame());
}
BENCHMARK(BM_RenderReferenceFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
