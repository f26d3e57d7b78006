// The settings block of the presentation: saving it, pushing it into the
// runtime, and the settings menu's host callbacks.
#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "host/file_checks.h"
#include "host/game_menu.h"
#include "host/presentation.h"
#include "host/presentation_services.h"
#include "segacd/cdd.h"
#include "sound/audio_output.h"

// Carries menu choices into the settings block of the presentation and from there into the running
// program. The menu callbacks receive the record as an untyped user pointer, check it, and write
// the block. Game items are then pushed out by apply_game_settings and saved at once, while base
// items act directly on the window, texture or sound and are not saved here. State actions only
// leave a request in the record.
int settings_save(Presentation* p) {
  if (!p) return 0;
  return settings_save_file(p->settings_path, &p->settings);
}

void apply_game_settings(Presentation* p) {
  if (!p) return;
  // The effects follow p->screen, the mode of this run, and not settings.screen, so choosing
  // another screen item changes the saved block but not the mode used here.
  const GameSettingsEffects e = game_settings_effects(&p->settings, p->screen);
  const PresentationServices* s = presentation_services();
  p->high_refresh_active = e.high_refresh_active;
  if (s->set_video_enhancement_flags) {
    // The GPU path draws its own picture, and a linear filter sends every
    // frame through the plain path: layered frames would go unused (and the
    // frames that got them would miss their softening).
    const int layers_shown = !p->uses_gpu && !p->settings.linear_filter;
    s->set_video_enhancement_flags(layers_shown ? e.field_layers : 0, e.dither_blend, e.sprite_glide);
  }
  if (s->set_calm_dash) s->set_calm_dash(e.calm_dash);
  if (s->set_encounter_rate) s->set_encounter_rate(e.encounters);
  if (s->set_world_dash) s->set_world_dash(e.world_dash);
  if (s->set_soften_level) s->set_soften_level(e.soften);
  if (s->set_steady_camera) s->set_steady_camera(e.steady_camera);
  if (s->set_gentle_start) s->set_gentle_start(e.gentle_start);
  fast_seek = apply_fast_disc_setting(p->settings.fast_disc) != 0;
  p->frame_chart_shown = e.frame_chart_shown;
  if (p->renderer) SDL_RenderSetIntegerScale(p->renderer, e.integer_scale ? SDL_TRUE : SDL_FALSE);
}

namespace {

Presentation* as_presentation(void* user) { return static_cast<Presentation*>(user); }

bool key_is(const char* key, const char* name) { return key && std::strcmp(key, name) == 0; }

int32_t clamp32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

void apply_volume(Presentation* p) {
  const GameSettings& s = p->settings;
  // The mute of the run wins over both settings. The stored volume is left alone, so with volume
  // 70, switching audio off sends 0 and switching it on again sends 70.
  audio_set_volume(p->muted || !s.audio_enabled ? 0 : s.volume);
}

// A game item's field and its clamp.
struct GameField {
  const char* key;
  // A pointer to member lets one table row serve both reading and writing; p->settings.*f->field
  // groups as p->settings.*(f->field).
  int32_t GameSettings::*field;
  int32_t min;
  int32_t max;
  // A toggle stores value != 0 and ignores min and max, so -1 becomes 1, where the clamp would
  // have made it 0.
  bool toggle;
};
// The get and set callbacks both refuse a key without a row here, so a new game item needs one.
// The limits are inclusive.
const GameField kGameFields[] = {
    {"sarvo.state_slot", &GameSettings::state_slot, 1, 9, false},
    {"sarvo.fast_disc", &GameSettings::fast_disc, 0, 2, false},
    {"sarvo.encounters", &GameSettings::encounters, 0, 3, false},
    {"sarvo.world_dash", &GameSettings::world_dash, 0, 1, true},
    {"sarvo.battle_speed", &GameSettings::battle_speed, 1, 4, false},
    {"sarvo.high_refresh", &GameSettings::high_refresh, 0, 1, true},
    {"sarvo.screen", &GameSettings::screen, 0, 2, false},
    {"sarvo.frame_chart", &GameSettings::frame_chart, 0, 1, true},
    {"sarvo.pixel_perfect", &GameSettings::pixel_perfect, 0, 1, true},
    {"sarvo.sharp_scale", &GameSettings::sharp_scale, 0, 1, true},
    {"sarvo.soften", &GameSettings::soften, 0, 3, false},
    {"sarvo.dither_blend", &GameSettings::dither_blend, 0, 1, true},
    {"sarvo.steady_camera", &GameSettings::steady_camera, 0, 1, true},
    {"sarvo.gentle_start", &GameSettings::gentle_start, 0, 1, true},
    {"sarvo.sprite_glide", &GameSettings::sprite_glide, 0, 1, true},
};

const GameField* find_game_field(const MenuItem* item) {
  if (!item || !item->key) return nullptr;
  for (const GameField& f : kGameFields) {
    if (std::strcmp(f.key, item->key) == 0) return &f;
  }
  return nullptr;
}

// Clamped at use because on_settings_replaced copies a block without range checks: a stored 0
// gives slot 1, and 12 gives slot 9.
int32_t chosen_slot(const Presentation* p) { return clamp32(p->settings.state_slot, 1, 9); }

}  // namespace

uint32_t view_mode_choices(void*) { return 7; }

// False means an unknown key or a refused value. Each field is written only after the checks and
// SDL calls that can fail, so a refusal leaves the block as it was. Volume is clamped rather than
// refused.
bool on_base_setting_set(void* user, const char* key, int32_t value) {
  Presentation* p = as_presentation(user);
  if (!p || !key) return false;
  GameSettings& s = p->settings;
  if (key_is(key, "video.internal_resolution")) {
    if (value < 1 || value > 64) return false;
    // Only the block changes; presentation_gpu_picture renders at p->internal_scale, which stays
    // as it is here.
    s.internal_scale = value;
    return true;
  }
  if (key_is(key, "display.fullscreen")) {
    const Uint32 flags = value == 1   ? SDL_WINDOW_FULLSCREEN_DESKTOP
                         : value == 2 ? SDL_WINDOW_FULLSCREEN
                                      : 0;
    if (SDL_SetWindowFullscreen(p->window, flags) != 0) return false;
    s.fullscreen = value;
    return true;
  }
  if (key_is(key, "display.window_scale")) {
    if (value < 1 || value > 8) return false;
    // Before a picture has set the texture size, 320 x 224 stands in, so scale 3 gives 960 x 672.
    // The 64-bit type keeps the products from overflowing before they are compared with INT32_MAX.
    const int64_t w = p->texture_width > 0 ? p->texture_width : 320;
    const int64_t h = p->texture_height > 0 ? p->texture_height : 224;
    if (value * w > INT32_MAX || value * h > INT32_MAX) return false;
    SDL_SetWindowSize(p->window, static_cast<int>(value * w), static_cast<int>(value * h));
    keep_window_on_screen(p->window, static_cast<int>(value * w), static_cast<int>(value * h));
    s.window_scale = value;
    return true;
  }
  if (key_is(key, "graphics.linear_filter")) {
    // Without a texture there is nothing to switch, and the choice is still stored.
    if (p->picture_texture &&
        SDL_SetTextureScaleMode(p->picture_texture,
                                value ? SDL_ScaleModeLinear : SDL_ScaleModeNearest) != 0) {
      return false;
    }
    s.linear_filter = value != 0;
    // Whether layered frames are requested depends on linear_filter, so the flags must be sent
    // again, after the field is written.
    apply_game_settings(p);
    return true;
  }
  if (key_is(key, "audio.enabled")) {
    s.audio_enabled = value != 0;
    apply_volume(p);
    return true;
  }
  if (key_is(key, "audio.volume")) {
    s.volume = clamp32(value, 0, 100);
    apply_volume(p);
    return true;
  }
  if (key_is(key, "display.view_mode")) {
    if (value < 0 || value > 2) return false;
    s.view_mode = value;
    return true;
  }
  return false;
}

bool on_game_setting_get(void* user, const MenuItem* item, int32_t* out) {
  Presentation* p = as_presentation(user);
  const GameField* f = find_game_field(item);
  if (!p || !f || !out) return false;
  *out = p->settings.*f->field;
  return true;
}

bool on_game_setting_set(void* user, const MenuItem* item, int32_t value) {
  Presentation* p = as_presentation(user);
  const GameField* f = find_game_field(item);
  if (!p || !f) return false;
  p->settings.*f->field = f->toggle ? (value != 0) : clamp32(value, f->min, f->max);
  apply_game_settings(p);
  // The result tells whether the value was taken, not whether it was saved: after a failed write
  // it stays in force and true is still returned.
  if (!settings_save(p)) say_settings_not_saved(p->settings_path);
  return true;
}

void on_settings_replaced(void* user, const GameSettings* block) {
  Presentation* p = as_presentation(user);
  if (!p || !block) return;
  // The caller may pass the record's own block, already changed in place; memcpy must not be given
  // overlapping memory, so the copy is skipped then.
  if (block != &p->settings) std::memcpy(&p->settings, block, sizeof p->settings);
  if (!settings_save(p)) {
    std::fprintf(stderr, "Cannot atomically save Sarvo settings: %s (%s)\n",
                 p->settings_path ? shown_path(p->settings_path).c_str() : "(no path)",
                 p->settings_path ? settings_save_problem() : "there is no settings file");
    // The menu put up "Saved" before this write; the change stays in force
    // for this run, but the player must not believe it is kept.
    game_menu_toast(p->menu, "Could not save settings");
  }
}

// Only the load item can be disabled. It needs a slot_exists entry in the service table and a
// nonzero answer for the chosen slot, so a table without that entry disables loading.
bool state_action_enabled(void* user, const MenuItem* item) {
  Presentation* p = as_presentation(user);
  if (!p || !item || !item->key) return true;
  if (!key_is(item->key, "system.load_state")) return true;
  const PresentationServices* s = presentation_services();
  return s->slot_exists && s->slot_exists(chosen_slot(p)) != 0;
}

bool on_state_action(void* user, const MenuItem* item) {
  Presentation* p = as_presentation(user);
  if (!p || !item || !item->key) return false;
  if (key_is(item->key, "system.save_state")) {
    // The record holds a single request, 1 for save and 2 for load, so a second action before it
    // is taken replaces the first.
    p->state_request = 1;
  } else if (key_is(item->key, "system.load_state")) {
    p->state_request = 2;
  } else {
    return false;
  }
  // The slot is fixed at the moment of the action, so changing the slot setting afterwards does
  // not redirect a waiting request.
  p->state_request_slot = chosen_slot(p);
  return true;
}
