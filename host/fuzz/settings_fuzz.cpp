// Fuzz target: the settings file reader, and the check of what the start-up
// keeps a copy of, on arbitrary file contents.
#include "host/game_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
  // A clean text holds no NUL byte and is not larger than the reader takes;
  // the reason is always a terminated text within its buffer.
  char reason[64];
  std::memset(reason, 'x', sizeof reason);
  const int problem = settings_text_problem(reinterpret_cast<const char*>(data), size, reason, sizeof reason);
  if (!std::memchr(reason, 0, sizeof reason)) std::abort();
  if (!problem && (size > kSettingsFileMaxBytes || std::memchr(data, 0, size))) std::abort();
  if (problem && reason[0] == 0) std::abort();
  return 0;
}
