// The 24 user settings, their file "sarvo-settings.ini", migration and the
// SARVO_ environment overrides.
#pragma once

#include <cstddef>
#include <cstdint>

struct GameSettings {
  int32_t fullscreen;       // 0 windowed, 1 borderless, 2 exclusive
  int32_t window_scale;     // 1..8
  int32_t linear_filter;
  int32_t audio_enabled;
  int32_t volume;           // 0..100
  int32_t view_mode;        // 0 Native, 1 16:9 fixed, 2 Adaptive
  int32_t internal_scale;   // 1..64
  int32_t high_refresh;
  int32_t dither_blend;
  int32_t sprite_glide;
  int32_t calm_dash;
  int32_t encounters;       // 0 Normal .. 3 Eighth
  int32_t battle_speed;     // 1..4
  int32_t state_slot;       // 1..9
  int32_t pixel_perfect;
  int32_t soften;           // 0 Off .. 3 Strong
  int32_t steady_camera;
  int32_t frame_chart;
  int32_t gentle_start;
  int32_t fast_disc;        // 0 off, 1 fast seek, 2 fast seek + fast reads
  int32_t world_dash;
  int32_t screen;           // 0 Monitor, 1 TV 60 Hz, 2 TV 60 Hz fill
  int32_t sharp_scale;
  int32_t hr_v;             // settings format version
};

constexpr int kSettingsCount = 24;
constexpr int32_t kSettingsFormatVersion = 2;
constexpr size_t kSettingsFileMaxBytes = 4096;  // larger files are not read

// One setting as the file and the readers see it.
struct SettingInfo {
  const char* key;
  int32_t GameSettings::*field;
  int32_t min;
  int32_t max;
  int32_t default_value;
};

// The 24 settings in file order.
extern const SettingInfo kSettingsFileOrder[kSettingsCount];
// Looks a file key up; null for an unknown key.
const SettingInfo* settings_find_key(const char* key);
// value clamped into the setting's range.
int32_t settings_clamp(const SettingInfo& info, int64_t value);

void settings_set_defaults(GameSettings* settings);  // hr_v 0
// Applies every valid line of a settings text (size bytes, need not be
// NUL-terminated) to the block; bad lines are skipped.
void settings_parse_text(const char* text, size_t size, GameSettings* settings);
// 1 when a settings text holds anything that settings_save would not write
// back (it is larger than the reader takes, holds binary data, or has a line
// that is not a setting), with the reason in words; 0 for a clean text.
// Blank lines are clean.
int settings_text_problem(const char* text, size_t size, char* reason, size_t reason_size);
// What is at path (links followed), as examine_file tells it; for a regular
// file (1) that does not read as settings (settings_text_problem of its
// first kSettingsFileMaxBytes + 1 bytes), problem holds why, else it is
// empty.
int examine_settings_file(const char* path, char* problem, size_t problem_size);
// The start kept a copy of the file at path (links followed), which does not
// read as settings: the saves of this run may replace that file as it is
// now all the same. Any other file that does not read as settings is never
// replaced.
void settings_copy_kept(const char* path);
// Reads the file; any failure leaves the block as it was.
void settings_load(const char* path, GameSettings* settings);
// The 24 lines in file order; the length, or -1 when 512 bytes or more would be needed.
int settings_format(const GameSettings* settings, char* out, size_t out_size);
// Writes the block atomically; 1 written, 0 failed (nothing printed). What
// is at path is checked at every save as at the start: a link is followed
// only to a file that reads as settings (or the file the start kept a copy
// of), or to nothing; whatever else is there stays as it is.
int settings_save_file(const char* path, const GameSettings* settings);
// Why the last settings_save_file of this thread failed ("" after a success).
const char* settings_save_problem();
// "Could not save Sarvo settings to PATH: REASON" on stderr after a failed
// settings_save_file of this thread.
void say_settings_not_saved(const char* path);
// One-time migration by hr_v; writes the file when hr_v was 0.
void settings_migrate(const char* path, GameSettings* settings);
// The SARVO_ overrides, in their fixed order.
void settings_apply_overrides(GameSettings* settings);
// Defaults, file, migration, overrides: the start-up sequence of a windowed run.
void settings_startup(const char* path, GameSettings* settings);

// What the block drives in the rest of the program, for the run's screen mode.
// Applying them, in this order: high_refresh_active;
// set_video_enhancement_flags(field_layers, dither_blend, sprite_glide);
// set_calm_dash, set_encounter_rate, set_world_dash; set_soften_level,
// set_steady_camera, set_gentle_start; fast_seek = apply_fast_disc_setting();
// frame_chart_shown; SDL_RenderSetIntegerScale(renderer, integer_scale).
struct GameSettingsEffects {
  int high_refresh_active;
  int field_layers;    // set_video_enhancement_flags arguments
  int dither_blend;
  int sprite_glide;
  int calm_dash;       // set_calm_dash
  int encounters;      // set_encounter_rate
  int world_dash;      // set_world_dash
  int soften;          // set_soften_level
  int steady_camera;   // set_steady_camera
  int gentle_start;    // set_gentle_start
  int fast_seek;
  int fast_reads_on_frozen_screen;
  int frame_chart_shown;
  int integer_scale;   // SDL_RenderSetIntegerScale
};
GameSettingsEffects game_settings_effects(const GameSettings* settings, int run_screen);

// Process-wide switches written when settings are applied.
extern bool fast_reads_on_frozen_screen;
extern int32_t fast_disc_logged_level;  // -1 until the first report
// Sets fast_reads_on_frozen_screen and reports a changed fast-disc level on
// stderr. Returns the fast-seek flag for the drive.
int apply_fast_disc_setting(int32_t fast_disc);
// Internal scale 1..64 from the settings file, resolved by the HD renderer's
// hd_resolve_internal_scale (so GENESIS_INTERNAL_SCALE still overrides it).
uint32_t settings_internal_scale(const char* path);
