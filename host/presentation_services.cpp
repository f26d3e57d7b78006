// The table of enhancement and game-service calls of the presentation, and
// its HD GPU path.
#include "host/presentation_services.h"

#include <SDL.h>

#include "host/presentation.h"

#include "enhance/video_enhance.h"
#include "services/game_services.h"
#include "video/hd_capture.h"
#include "video/hd_gpu.h"

namespace {

// Keeps the pointer to the service table in force, which presentation_set_services swaps, and
// turns captured HD frames into textures. The GPU renderer is created at the first picture and
// lives in the Presentation record until presentation_gpu_release, after which the next picture
// creates it anew.
const PresentationServices kProgramServices = {
    build_blend_draw_list, set_video_enhancement_flags, set_soften_level, set_steady_camera,
    set_gentle_start,      set_calm_dash,               set_encounter_rate, set_world_dash,
    slot_exists,
};

const PresentationServices* g_services = &kProgramServices;

}  // namespace

const PresentationServices* presentation_services() { return g_services; }

const PresentationServices* presentation_set_services(const PresentationServices* services) {
  const PresentationServices* previous = g_services;
  g_services = services ? services : &kProgramServices;
  return previous;
}

uint32_t presentation_resolve_internal_scale(uint32_t requested) {
  return hd_resolve_internal_scale(requested);
}

SDL_Texture* presentation_gpu_picture(Presentation* p, int width, int height) {
  // The flag records the attempt, not its success: after a null result creation is not tried again
  // on each frame, only after a release.
  if (!p->gpu_created) {
    p->gpu = hd_gpu_create(p->renderer, p->picture_texture);
    p->gpu_created = 1;
  }
  const HdFrameJob* job = hd_job_acquire();
  if (!job) return nullptr;
  SDL_Texture* texture = nullptr;
  if (p->gpu && static_cast<int>(job->width) == width && static_cast<int>(job->lines) == height) {
    texture = hd_gpu_render_frame(p->gpu, job, static_cast<uint32_t>(p->internal_scale));
  }
  // Reached on a size mismatch too, so an acquired job is given back on every path.
  hd_job_release(job);
  return texture;
}

void presentation_gpu_release(Presentation* p) {
  if (p->gpu) hd_gpu_destroy(p->gpu);
  p->gpu = nullptr;
  p->gpu_created = 0;
}
