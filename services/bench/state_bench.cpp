// Save-state costs on the running two-CPU workload: capture, restore, and
// what a slot save costs the main thread's frames (the save call itself, and
// the frames that run while the writer thread writes the file).
//
// Goals: capture plus restore under 5 ms; no frame of the main thread longer
// by more than 1 ms because of a slot save.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/sound_link.h"
#include "runtime/machine.h"
#include "services/save_state.h"
#include "services/state_slots.h"
#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"
#include "tests/machine/workload.h"
#include "tests/support/temp_dir.h"

namespace {

Machine machine;

struct Running {
  AudioPipeline* pipeline = nullptr;
  TestTempDir folder{"state-bench"};
  explicit Running(benchmark::State& state) {
    if (!workload_create(&machine)) state.SkipWithError("no workload");
    pipeline = create_audio_pipeline(0);
    // A capture (into nothing) makes the frame tap run, as a sound device
    // does: the pipeline's CD audio intervals close as in a real run.
    wav_capture_discard();
    host_audio_connect(pipeline, &machine);
    set_state_audio_pipeline(pipeline);
    machine_arm_code_lease(&machine, 1);
    set_states_folder(folder.file("game.brm").c_str());
    frames(60);
  }
  ~Running() {
    wait_slot_write();
    char text[160];
    poll_slot_message(text, sizeof(text));
    set_state_audio_pipeline(nullptr);
    wav_capture_stop();
    destroy_audio_pipeline(pipeline);
    machine_destroy(&machine);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      run_frame(&machine);
      audio_pipeline_end_frame(pipeline, machine.frame_counter * FRAME_MASTER_CLOCKS,
                               uint32_t(machine.frame_counter), 0);
    }
  }
};

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_Capture(benchmark::State& state) {
  Running r(state);
  for (auto _ : state) {
    uint8_t* image = nullptr;
    uint64_t size = 0;
    if (capture_state(&machine, &image, &size) != STATE_OK) state.SkipWithError("capture failed");
    std::free(image);
  }
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& state) {
  Running r(state);
  uint8_t* image = nullptr;
  uint64_t size = 0;
  capture_state(&machine, &image, &size);
  for (auto _ : state)
    if (restore_state(&machine, image, size) != STATE_OK) state.SkipWithError("restore failed");
  std::free(image);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

void BM_CaptureAndRestore(benchmark::State& state) {
  Running r(state);
  for (auto _ : state) {
    uint8_t* image = nullptr;
    uint64_t size = 0;
    if (capture_state(&machine, &image, &size) != STATE_OK || restore_state(&machine, image, size) != STATE_OK)
      state.SkipWithError("round trip failed");
    std::free(image);
  }
}
BENCHMARK(BM_CaptureAndRestore)->Unit(benchmark::kMillisecond);

// The save call on the main thread (the capture and the hand-over), with no
// earlier write to wait for.
void BM_SaveSlotCall(benchmark::State& state) {
  Running r(state);
  for (auto _ : state) {
    wait_slot_write();
    r.frames(1);
    const auto start = std::chrono::steady_clock::now();
    if (save_slot(&machine, 1) != 1) state.SkipWithError("save failed");
    state.SetIterationTime(ms_since(start) / 1000.0);
  }
}
BENCHMARK(BM_SaveSlotCall)->UseManualTime()->Unit(benchmark::kMillisecond);

// Frames as the host runs them, one save every 30 frames: how much longer the
// frames are while a write runs (and the frame of the save, counting the save
// call) than the frames without one.
void BM_FramesAroundSlotSaves(benchmark::State& state) {
  Running r(state);
  std::vector<double> quiet, writing, saving;
  for (auto _ : state) {
    for (int f = 0; f < 30; ++f) {
      const auto start = std::chrono::steady_clock::now();
      char text[160];
      poll_slot_message(text, sizeof(text));
      const bool save = f == 0;
      if (save && save_slot(&machine, 2) != 1) state.SkipWithError("save failed");
      const bool pending = slot_writer.writer != nullptr && SDL_AtomicGet(&slot_writer.done) == 0;
      r.frames(1);
      const double ms = ms_since(start);
      (save ? saving : pending ? writing : quiet).push_back(ms);
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto worst = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  state.counters["quiet_median_ms"] = median(quiet);
  state.counters["quiet_worst_ms"] = worst(quiet);
  state.counters["writing_median_ms"] = median(writing);
  state.counters["writing_worst_ms"] = worst(writing);
  state.counters["save_frame_median_ms"] = median(saving);
  state.counters["save_frame_worst_ms"] = worst(saving);
  state.counters["writing_frames"] = double(writing.size());
}
BENCHMARK(BM_FramesAroundSlotSaves)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
