// HD path cost per frame: the reference scene rendered with and without the
// scene capture, and capture plus composition on the graphics card at scale 3
// (run under a display, e.g. xvfb-run, for the GPU case).
#include <SDL2/SDL.h>
#include <SDL2/SDL_opengl.h>
#include <benchmark/benchmark.h>

#include "video/hd_gpu.h"
#include "video/tests/hd_scenes.h"

using namespace vdp_test;

namespace {

void run_frames(benchmark::State& state, bool capture) {
  HdScene scene = reference_hd_scene();
  hd_capture_enable(capture ? 1 : 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(render_scene(scene));
    if (capture) {
      const HdFrameJob* job = hd_job_acquire();
      if (!job) {
        state.SkipWithError("no frame captured");
        break;
      }
      hd_job_release(job);
    }
  }
  hd_capture_enable(0);
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The renderer alone, as a baseline.
void BM_HdNativeFrame(benchmark::State& state) { run_frames(state, false); }
BENCHMARK(BM_HdNativeFrame)->Unit(benchmark::kMicrosecond);

// Rendering with the capture of spans, pattern rows and palettes.
void BM_HdCaptureFrame(benchmark::State& state) { run_frames(state, true); }
BENCHMARK(BM_HdCaptureFrame)->Unit(benchmark::kMicrosecond);

// Capture, upload and composition at scale 3, waiting for the GPU to finish.
void BM_HdCaptureAndGpuFrameScale3(benchmark::State& state) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("no display");
    return;
  }
  SDL_Window* window = SDL_CreateWindow("hd", 0, 0, 320, 224, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  SDL_Renderer* renderer = window ? hd_create_renderer(window, SDL_RENDERER_TARGETTEXTURE, 3) : nullptr;
  SDL_Texture* picture =
      renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 320, 224)
               : nullptr;
  HdGpuRenderer* gpu = picture ? hd_gpu_create(renderer, picture) : nullptr;
  auto finish = reinterpret_cast<void(APIENTRY*)()>(SDL_GL_GetProcAddress("glFinish"));
  if (!gpu || !finish) {
    state.SkipWithError("no OpenGL renderer");
  } else {
    HdScene scene = reference_hd_scene();
    hd_capture_enable(1);
    for (auto _ : state) {
      render_scene(scene);
      const HdFrameJob* job = hd_job_acquire();
      SDL_Texture* t = job ? hd_gpu_render_frame(gpu, job, 3) : nullptr;
      hd_job_release(job);
      if (!t) {
        state.SkipWithError("GPU frame failed");
        break;
      }
      finish();
    }
    hd_capture_enable(0);
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
  if (gpu) hd_gpu_destroy(gpu);
  if (picture) SDL_DestroyTexture(picture);
  if (renderer) SDL_DestroyRenderer(renderer);
  if (window) SDL_DestroyWindow(window);
  SDL_Quit();
}
BENCHMARK(BM_HdCaptureAndGpuFrameScale3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
