// The field frame build of a constructed worst case: both planes' content
// replaced by new random checker tiles while the planes jump by (12, 12)
// and (16, 16) pixels (the true-motion search then tries all 289
// displacements of both planes with hardly any early stop), 80 sprites of
// 32 x 32 pixels gliding in eight slots, and dither and see-through checkers
// over the whole screen. Every switch is on, the soften level 3.
#include <benchmark/benchmark.h>

#include "enhance/tests/vdp_fixture.h"

namespace {

using namespace enhance_test;

struct WorstCase {
  Vdp first, second;
  FrameCapture* capture_first = new FrameCapture();
  FrameCapture* capture_second = new FrameCapture();
  WorstCase() {
    busy_vdp(first, 1, 0);
    busy_vdp(second, 2, 1);
    set_scroll(first, 0, 0, 0, 0);
    set_scroll(second, -12, 12, -16, 16);
    capture_state(*capture_first, first);
    capture_state(*capture_second, second);
  }
};

void switches_on() {
  reset_enhancement_state();
  set_video_enhancement_flags(1, 1, 1);
  set_steady_camera(1);
  set_soften_level(3);
  true_motion_switch = party_follow_switch = shadow_blend_switch = 1;
}

void BM_WorstCaseFieldFrame(benchmark::State& state) {
  static WorstCase w;
  char suffix[256];
  uint64_t corrections = 0, layered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    switches_on();
    frame_capture = w.capture_first;
    build_field_frame(*w.capture_first, suffix, 1);
    frame_capture = w.capture_second;
    state.ResumeTiming();
    build_field_frame(*w.capture_second, suffix, 2);
    corrections += scroll_jump_corrections;
    layered += writing_set().layers_valid;
  }
  frame_capture = nullptr;
  state.counters["built"] = benchmark::Counter(double(layered), benchmark::Counter::kAvgIterations);
  state.counters["dither_px"] = double(dither_blend_pixels);
  state.counters["glide_ok"] = writing_set().glide_valid;
}
BENCHMARK(BM_WorstCaseFieldFrame)->Unit(benchmark::kMillisecond);

}  // namespace
