// Headless frames per second of the end-to-end console program: the frame
// loop's work for one frame (the machine's frame, then the sound pipeline's
// frame end with FM, PSG and mixing), without a display or audio device.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/startup.h"
#include "runtime/machine.h"
#include "host/sound_link.h"

namespace {

Machine machine;

std::vector<uint8_t> load_firmware() {
  std::vector<uint8_t> bytes(131072);
  FILE* f = std::fopen(E2E_FIRMWARE, "rb");
  if (!f || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
  if (f) std::fclose(f);
  return bytes;
}

// Runs frames of the program; with_sound wires the pipeline as the sound
// sink and ends its frame after every machine frame.
void run_frames(benchmark::State& state, bool with_sound) {
  const std::vector<uint8_t> firmware = load_firmware();
  if (firmware.empty() || !machine_create(&machine, firmware.data(), firmware.size(), image_registry())) {
    state.SkipWithError("cannot create the machine");
    return;
  }
  // As a headless run: the dummy audio driver, the pipeline with its output.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0) {
    state.SkipWithError("SDL");
    return;
  }
  AudioPipeline* pipeline = with_sound ? host_audio_create(1) : nullptr;
  if (pipeline) host_audio_connect(pipeline, &machine);
  machine_arm_code_lease(&machine, 1);
  for (auto _ : state) {
    if (run_frame(&machine) != 0) {
      state.SkipWithError("the machine stopped");
      break;
    }
    if (pipeline &&
        host_audio_end_frame(pipeline, machine.frame_counter * FRAME_MASTER_CLOCKS,
                                 static_cast<uint32_t>(machine.frame_counter), 0) != 0) {
      state.SkipWithError("the sound stopped");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
  host_audio_destroy(pipeline);
  machine_destroy(&machine);
  SDL_Quit();
}

void BM_HeadlessFrameWithSound(benchmark::State& state) { run_frames(state, true); }
void BM_HeadlessFrameMachineOnly(benchmark::State& state) { run_frames(state, false); }

BENCHMARK(BM_HeadlessFrameWithSound)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_HeadlessFrameMachineOnly)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
