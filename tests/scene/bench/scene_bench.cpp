// The presentation enhancements on the moving scene: a headless frame with
// and without the line capture, and the frame end that builds the frame's
// layered field frame (every switch on).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "enhance/tests/vdp_fixture.h"
#include "tests/scene/scene.h"

namespace {

using namespace enhance_test;

// A machine that has run the scene past its set-up.
struct SceneMachine {
  Machine* m = new (std::nothrow) Machine();
  bool ok = false;
  explicit SceneMachine(bool capture) {
    ok = m && scene_create(m);
    if (!ok) return;
    reset_enhancement_state();
    set_video_enhancement_flags(1, 1, 1);
    set_steady_camera(1);
    set_soften_level(1);
    true_motion_switch = party_follow_switch = shadow_blend_switch = 1;
    if (capture) {
      frame_capture = static_cast<FrameCapture*>(std::calloc(1, sizeof(FrameCapture)));
      machine_set_line_callback(m, capture_scanline, nullptr);
    }
    for (int i = 0; i < 8; ++i) run_frame(m);
  }
  ~SceneMachine() {
    if (ok) machine_destroy(m);
    delete m;
    std::free(frame_capture);
    frame_capture = nullptr;
  }
};

void BM_SceneFrame(benchmark::State& state) {
  SceneMachine s(state.range(0) != 0);
  if (!s.ok) return state.SkipWithError("cannot create the scene machine");
  for (auto _ : state) benchmark::DoNotOptimize(run_frame(s.m));
}
BENCHMARK(BM_SceneFrame)->Arg(0)->Arg(1)->ArgName("capture")->Unit(benchmark::kMicrosecond);

void BM_SceneFrameEnd(benchmark::State& state) {
  SceneMachine s(true);
  if (!s.ok) return state.SkipWithError("cannot create the scene machine");
  uint64_t built = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run_frame(s.m);
    state.ResumeTiming();
    video_frame_end(s.m);
    state.PauseTiming();
    built += writing_set().layers_valid;
    ++frames;
    video_flip();
    state.ResumeTiming();
  }
  state.counters["layered"] = double(built) / double(frames ? frames : 1);
  state.counters["build_ms_avg"] = field_frames ? build_ms_total / double(field_frames) : 0.0;
}
BENCHMARK(BM_SceneFrameEnd)->Unit(benchmark::kMillisecond);

}  // namespace
