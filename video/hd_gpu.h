// HD GPU renderer: composes a captured frame (hd_capture.h) on the graphics
// card at a whole-number internal scale, through the OpenGL 3.0 context of
// SDL's "opengl" renderer, into an SDL target texture. Whenever anything is
// missing or fails the result is null and the caller shows the native
// picture; a failure while drawing switches the renderer off until it is
// created again.
//
// compose_captured_line is the same composition on the CPU: the reference
// that the GPU picture is checked against.
//
// Main thread only, with the SDL renderer's context; the job is held through
// hd_job_acquire for the whole call.
#pragma once

#include <cstdint>

#include "video/hd_capture.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
struct HdGpuRenderer;

// One timed frame, written to the GENESIS_HD_TIMINGS file.
struct HdTiming {
  uint64_t frame;  // job sequence
  uint64_t gpu_upload_ns;
  uint64_t gpu_draw_ns;
  uint64_t upload_bytes;
  uint64_t cpu_prepare_ticks;
  uint32_t scale;
  uint32_t width;   // target size
  uint32_t height;
};

// requested when it is 1..64, else 1; GENESIS_INTERNAL_SCALE replaces it when
// it is a plain decimal number in 1..64.
uint32_t hd_resolve_internal_scale(uint32_t requested);

// SDL_CreateRenderer, preferring the OpenGL driver when a scale above 1 is
// wanted (or GENESIS_INTERNAL_SCALE is set) and SDL_RENDER_DRIVER does not
// choose a driver.
SDL_Renderer* hd_create_renderer(SDL_Window* window, uint32_t flags, uint32_t scale);

// The GPU renderer on an "opengl" SDL renderer that supports target textures;
// texture is any texture of that renderer (it selects the GL context). Null
// when OpenGL 3.0, the entry points or the shaders are not available.
HdGpuRenderer* hd_gpu_create(SDL_Renderer* renderer, SDL_Texture* texture);

// Draws the job at scale 1..64 and returns the texture holding the picture,
// or null (show the native picture). The texture stays owned by gpu.
SDL_Texture* hd_gpu_render_frame(HdGpuRenderer* gpu, const HdFrameJob* job, uint32_t scale);

// Frees everything, writes the timings file and prints the report.
void hd_gpu_destroy(HdGpuRenderer* gpu);

// Reads the target texture back as ARGB8888 rows pitch bytes apart; 1 on success.
int hd_gpu_read_target(HdGpuRenderer* gpu, uint32_t* pixels, uint32_t pitch);

// The CPU composition of the whole job at native size: ARGB, row after row
// stride pixels apart. 1 on success, 0 when the job is missing, not valid or
// malformed, or the stride is below its width. A job of 0 lines writes nothing.
int compose_captured_line(const HdFrameJob* job, uint32_t* pixels, uint32_t stride);

// 1 when every line record and span of the job lies within the job's
// capacities (what the GPU renderer checks before drawing).
int hd_job_records_valid(const HdFrameJob* job);
