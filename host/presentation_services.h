// The presentation enhancements and game services that the presentation
// drives, reached through one table so that the presentation links on its own
// and tests can watch what it asks for. presentation_services() starts with
// the program's own enhancement and game-service functions where this build
// has them, and with no-op entries otherwise.
#pragma once

#include <cstdint>

struct LayerDraw;
struct SDL_Texture;
struct Presentation;

struct PresentationServices {
  // Presentation enhancements.
  int (*build_blend_draw_list)(LayerDraw* records, int capacity, int width, int height,
                               double weight);
  void (*set_video_enhancement_flags)(int field_layers, int dither_blend, int sprite_glide);
  void (*set_soften_level)(int level);
  void (*set_steady_camera)(int on);
  void (*set_gentle_start)(int on);
  // Game services.
  void (*set_calm_dash)(int on);
  void (*set_encounter_rate)(int rate);
  void (*set_world_dash)(int on);
  int (*slot_exists)(int slot);
};

// The table in force; never null, entries may be null (the call is skipped,
// results count as 0).
const PresentationServices* presentation_services();
// Replaces the table (null restores the program's own); returns the previous one.
const PresentationServices* presentation_set_services(const PresentationServices* services);

// The presentation's HD GPU path, wired to the HD renderer where the build
// has it: resolve the internal scale, and turn the latest captured frame of
// width x height into a texture (null: show the native picture).
uint32_t presentation_resolve_internal_scale(uint32_t requested);
SDL_Texture* presentation_gpu_picture(Presentation* p, int width, int height);
void presentation_gpu_release(Presentation* p);
