// Internal render scale from the settings file, for the start-up code that
// chooses the render driver before the presentation exists.
#include "host/game_settings.h"

// Resolves a requested internal scale (HD renderer); GENESIS_INTERNAL_SCALE overrides it.
uint32_t hd_resolve_internal_scale(uint32_t requested);

uint32_t settings_internal_scale(const char* path) {
  if (!path) return hd_resolve_internal_scale(1);
  GameSettings scratch{};
  scratch.internal_scale = 1;
  settings_load(path, &scratch);
  return hd_resolve_internal_scale(static_cast<uint32_t>(scratch.internal_scale));
}
