// Speed of the game-like load headless: frames per second, times real time
// (60 Hz NTSC frames), instructions per frame of each CPU and host time per
// emulated instruction, with the machine alone and with the sound pipeline
// connected and ended every frame as a headless run does (SDL's dummy
// audio driver).
//
//   game_load_bench [--frames N] [--warmup N] [--repeat N]
//                   [--machine-only | --sound-only] [--step-by-step]
//
// The timed frames follow the warm-up (the programs' start, the first
// sector batch); with --repeat the fastest of N runs counts (on a loaded
// machine). --step-by-step switches the scheduler's shortcuts off. The last
// line, "frames=N", counts every frame run (for scripts/frame-cost.sh).
#include <SDL2/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/sound_link.h"
#include "runtime/machine.h"
#include "tests/game_load/game_load.h"

namespace {

Machine machine;

constexpr double kFramesPerSecond = 53693175.0 / 896040.0;

struct Figures {
  uint64_t frames = 0;
  double seconds = 0;
  uint64_t main = 0, sub = 0, z80 = 0;  // instructions in the timed frames
  bool ok = false;
};

struct Totals {
  uint64_t main, sub, z80;
};

Totals totals(const Machine& m) {
  return {m.cd_machine.main_context.instructions, m.cd_machine.sub_context.instructions, m.z80.instructions};
}

// The frames of a headless run: the machine's frame, then (with a
// pipeline) the sound's frame end.
__attribute__((noinline)) bool run_frames(AudioPipeline* pipeline, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (run_frame(&machine) != RUN_OK) return false;
    if (pipeline && host_audio_end_frame(pipeline, machine.frame_counter * FRAME_MASTER_CLOCKS,
                                         uint32_t(machine.frame_counter), 0) != 0)
      return false;
  }
  return true;
}

Figures measure(bool sound, uint64_t warmup, uint64_t frames) {
  Figures f;
  if (!game_load::create(&machine)) {
    std::fprintf(stderr, "cannot create the machine (programs in %s)\n", GAME_LOAD_DIR);
    return f;
  }
  AudioPipeline* pipeline = sound ? host_audio_create(1) : nullptr;
  if (sound && !pipeline) {
    std::fprintf(stderr, "no sound pipeline: %s\n", SDL_GetError());
    machine_destroy(&machine);
    return f;
  }
  if (pipeline) host_audio_connect(pipeline, &machine);
  machine_arm_code_lease(&machine, 1);
  if (run_frames(pipeline, warmup)) {
    const Totals before = totals(machine);
    const auto start = std::chrono::steady_clock::now();
    f.ok = run_frames(pipeline, frames);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Totals after = totals(machine);
    f.frames = frames;
    f.main = after.main - before.main;
    f.sub = after.sub - before.sub;
    f.z80 = after.z80 - before.z80;
  }
  if (!f.ok)
    std::fprintf(stderr, "the machine stopped at frame %llu: %s\n",
                 static_cast<unsigned long long>(machine.frame_counter), run_result_name(machine.run_result));
  host_audio_destroy(pipeline);
  machine_destroy(&machine);
  return f;
}

void print(const char* what, const Figures& f) {
  if (!f.ok) {
    std::printf("%-22s failed\n", what);
    return;
  }
  const double fps = double(f.frames) / f.seconds;
  const double n = double(f.frames);
  const uint64_t all = f.main + f.sub + f.z80;
  std::printf("%-22s %9.1f %8.2f %10.0f %10.0f %10.0f %8.1f\n", what, fps, fps / kFramesPerSecond, double(f.main) / n,
              double(f.sub) / n, double(f.z80) / n, all ? f.seconds * 1e9 / double(all) : 0.0);
}

bool number(const char* text, uint64_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (!text[0] || *end) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t frames = 1800, warmup = 60, repeat = 1;
  bool machine_only = true, with_sound = true, step_by_step = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc && number(argv[i + 1], &frames)) {
      ++i;
    } else if (a == "--warmup" && i + 1 < argc && number(argv[i + 1], &warmup)) {
      ++i;
    } else if (a == "--repeat" && i + 1 < argc && number(argv[i + 1], &repeat) && repeat > 0) {
      ++i;
    } else if (a == "--machine-only") {
      with_sound = false;
    } else if (a == "--sound-only") {
      machine_only = false;
    } else if (a == "--step-by-step") {
      step_by_step = true;
    } else {
      std::fprintf(stderr,
                   "usage: game_load_bench [--frames N] [--warmup N] [--repeat N] [--machine-only | --sound-only] "
                   "[--step-by-step]\n");
      return 2;
    }
  }
  set_deferred_catch_up(!step_by_step);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (with_sound && SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0) {
    std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
    return 1;
  }
  std::printf("game-like load: %llu frames after %llu of warm-up%s\n", static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(warmup), step_by_step ? ", step by step" : "");
  std::printf("%-22s %9s %8s %10s %10s %10s %8s\n", "", "frames/s", "x real", "main/frame", "sub/frame", "Z80/frame",
              "ns/instr");
  bool ok = true;
  uint64_t runs = 0;
  for (const bool sound : {false, true}) {
    if (!(sound ? with_sound : machine_only)) continue;
    Figures best;
    for (uint64_t r = 0; r < repeat && ok; ++r) {
      const Figures f = measure(sound, warmup, frames);
      ok = f.ok;
      if (r == 0 || f.seconds < best.seconds) best = f;
      ++runs;
    }
    print(sound ? "machine and sound" : "machine", best);
  }
  if (with_sound) SDL_Quit();
  std::printf("frames=%llu\n", static_cast<unsigned long long>((warmup + frames) * runs));
  return ok ? 0 : 1;
}
