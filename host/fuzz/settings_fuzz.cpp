// Fuzz target: the settings file reader on arbitrary file contents.
#include "host/game_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GameSettings settings;
  settings_set_defaults(&settings);
  settings_parse_text(reinterpret_cast<const char*>(data), size, &settings);
  for (const SettingInfo& info : kSettingsFileOrder) {
    const int32_t value = settings.*info.field;
    if (value < info.min || value > info.max) std::abort();
  }
  char text[512];
  if (settings_format(&settings, text, sizeof text) < 0) std::abort();
  return 0;
}
