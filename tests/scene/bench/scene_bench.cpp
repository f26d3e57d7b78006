// The presentation enhancements on the moving scene: a headless frame with
// and without the line capture, and the frame end that builds the frame's
// layered field frame (every switch on).
#include <benchmark/benchmark.h>

#include <chrono>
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
    for (int i = 0; i < 8; ++i) run_frame(m);  // the set-up, display off
  }
  ~SceneMachine() {
    if (ok) machine_destroy(m);
    delete m;
    std::free(frame_capture);
    frame_capture = nullptr;
  }
};

constexpr int kFrames = 300;  // through all four motion phases of the scene

using BenchClock = std::chrono::steady_clock;

double seconds_since(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// 300 headless frames, without and with the line capture (no frame end).
void BM_SceneFrames(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    SceneMachine s(state.range(0) != 0);
    if (!s.ok) return state.SkipWithError("cannot create the scene machine");
    const BenchClock::time_point start = BenchClock::now();
    for (int i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(run_frame(s.m));
    const double t = seconds_since(start);
    state.SetIterationTime(t);
    total += t;
  }
  state.counters["frame_us"] = total * 1e6 / double(kFrames * state.iterations());
}
BENCHMARK(BM_SceneFrames)->Arg(0)->Arg(1)->ArgName("capture")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The frame ends of 300 frames (every one builds its layered field frame).
void BM_SceneFrameEnds(benchmark::State& state) {
  double total = 0, longest = 0;
  int longest_frame = 0;
  uint64_t built = 0;
  for (auto _ : state) {
    SceneMachine s(true);
    if (!s.ok) return state.SkipWithError("cannot create the scene machine");
    double t = 0;
    for (int i = 0; i < kFrames; ++i) {
      run_frame(s.m);
      const BenchClock::time_point start = BenchClock::now();
      video_frame_end(s.m);
      const double one = seconds_since(start);
      t += one;
      if (one > longest) {
        longest = one;
        longest_frame = i;
      }
      built += writing_set().layers_valid;
      video_flip();
    }
    state.SetIterationTime(t);
    total += t;
  }
  state.counters["frame_end_ms"] = total * 1e3 / double(kFrames * state.iterations());
  state.counters["frame_end_max_ms"] = longest * 1e3;
  state.counters["longest_frame"] = longest_frame;
  state.counters["built"] = double(built);
  state.counters["build_ms_avg"] = field_frames ? build_ms_total / double(field_frames) : 0.0;
}
BENCHMARK(BM_SceneFrameEnds)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
