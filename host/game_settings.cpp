// Settings file "sarvo-settings.ini", migration and environment overrides.
#include "host/game_settings.h"

#include "enhance/video_enhance.h"
#include "host/atomic_file.h"
#include "host/file_checks.h"

#include <SDL.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// Holds the settings block's path from file to effect: defaults, reading, migration, environment
// overrides, saving, and the flags derived for the rest of the program. One table of keys, fields
// and ranges drives the defaults, the reader and the writer. The reader skips lines it cannot use,
// while a stricter check built on the same line parser decides whether an existing file may be
// replaced by a save. The identity of one kept file is remembered under a mutex and exempts that
// file from the check. At start the steps must run in the order settings_startup gives them.
bool fast_reads_on_frozen_screen = false;
// Starts outside the file's range of 0 to 2, so the first level applied from there is logged, even
// 0.
int32_t fast_disc_logged_level = -1;

// Each row gives key, field, lowest, highest and default value, and the rows are written to the
// file in this order. The default of 0 for hr_v matters: a file without that line, or no file,
// counts as version 0 and is migrated. kSettingsCount must equal the number of rows, as a spare
// row would have a null key that the lookup passes to strcmp.
const SettingInfo kSettingsFileOrder[kSettingsCount] = {
    {"fullscreen", &GameSettings::fullscreen, 0, 2, 0},
    {"window_scale", &GameSettings::window_scale, 1, 8, 3},
    {"linear_filter", &GameSettings::linear_filter, 0, 1, 0},
    {"audio_enabled", &GameSettings::audio_enabled, 0, 1, 1},
    {"volume", &GameSettings::volume, 0, 100, 100},
    {"view_mode", &GameSettings::view_mode, 0, 2, 0},
    {"internal_scale", &GameSettings::internal_scale, 1, 64, 1},
    {"high_refresh", &GameSettings::high_refresh, 0, 1, 1},
    {"dither_blend", &GameSettings::dither_blend, 0, 1, 1},
    {"sprite_glide", &GameSettings::sprite_glide, 0, 1, 1},
    {"calm_dash", &GameSettings::calm_dash, 0, 1, 0},
    {"encounters", &GameSettings::encounters, 0, 3, 0},
    {"battle_speed", &GameSettings::battle_speed, 1, 4, 1},
    {"state_slot", &GameSettings::state_slot, 1, 9, 1},
    {"pixel_perfect", &GameSettings::pixel_perfect, 0, 1, 0},
    {"soften", &GameSettings::soften, 0, 3, 1},
    {"steady_camera", &GameSettings::steady_camera, 0, 1, 1},
    {"frame_chart", &GameSettings::frame_chart, 0, 1, 0},
    {"hr_v", &GameSettings::hr_v, 0, 1000, 0},
    {"gentle_start", &GameSettings::gentle_start, 0, 1, 1},
    {"fast_disc", &GameSettings::fast_disc, 0, 2, 2},
    {"screen", &GameSettings::screen, 0, 2, 0},
    {"world_dash", &GameSettings::world_dash, 0, 1, 1},
    {"sharp_scale", &GameSettings::sharp_scale, 0, 1, 1},
};

// The match is exact, so "Volume" or "volume " with a space before the equals sign finds nothing.
const SettingInfo* settings_find_key(const char* key) {
  if (!key) return nullptr;
  for (const SettingInfo& info : kSettingsFileOrder) {
    if (std::strcmp(info.key, key) == 0) return &info;
  }
  return nullptr;
}

// Takes 64 bits and compares before narrowing, so a large value cannot wrap into the range. For
// volume, 250 becomes 100 and -5 becomes 0.
int32_t settings_clamp(const SettingInfo& info, int64_t value) {
  if (value < info.min) return info.min;
  if (value > info.max) return info.max;
  return static_cast<int32_t>(value);
}

// Reaches just the fields that have a row in the table.
void settings_set_defaults(GameSettings* settings) {
  if (!settings) return;
  for (const SettingInfo& info : kSettingsFileOrder) settings->*info.field = info.default_value;
}

namespace {

// Nothing but spaces, tabs and carriage returns up to the end.
bool blank_line(const char* line) {
  // An empty line counts as blank, and accepting the carriage return lets files with CRLF line
  // ends pass.
  for (const char* p = line; *p; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r') return false;
  }
  return true;
}

// Parses one line (NUL-terminated, LF removed; the '=' is cut in place):
// the setting it names and its value, or null for a line that is not used.
const SettingInfo* parse_line(char* line, int32_t* value_out) {
  // Cuts at the first equals sign; a second one ends up in the value and makes the line unusable.
  char* equals = std::strchr(line, '=');
  if (!equals) return nullptr;
  *equals = '\0';
  const SettingInfo* info = settings_find_key(line);
  if (!info) return nullptr;
  const char* text = equals + 1;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would spoil a
  // good line.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // end == text means that no digits were found, as in "volume=".
  if (end == text || errno == ERANGE) return nullptr;
  // Needed where long has 64 bits. A number beyond 32 bits drops the line, while one that is
  // merely out of the setting's range is clamped: 3000000000 is ignored, volume=250 gives 100.
  if (value < INT32_MIN || value > INT32_MAX) return nullptr;
  // Only blanks may follow the number: "volume=50 " is used, "volume=50%" is not.
  if (!blank_line(end)) return nullptr;
  *value_out = settings_clamp(*info, value);
  return info;
}

// Walks the lines of a settings text as the reader does; visit(line, number)
// gets each line (NUL-terminated, LF removed) and returns false to stop.
template <typename Visit>
void walk_lines(const char* text, size_t size, Visit visit) {
  // Work on a NUL-terminated copy: lines are cut in place.
  char* copy = static_cast<char*>(std::malloc(size + 1));
  if (!copy) return;
  std::memcpy(copy, text, size);
  copy[size] = '\0';
  char* p = copy;
  char* end = copy + size;
  // Line numbers start at 1. An empty line is still visited, but a line feed at the very end of
  // the text does not produce one more line.
  for (uint32_t number = 1; p < end && *p; ++number) {
    char* newline = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    // Cannot run past the copy, which ends with its own NUL.
    size_t nul = std::strlen(p);
    // A NUL ends the text even when more lines follow. In "a=1", NUL, "b=2", line feed, the line
    // feed is at 7 and the NUL at 3, so "a=1" is the last line.
    bool last = !newline || static_cast<size_t>(newline - p) > nul;
    if (!last) *newline = '\0';
    if (!visit(p, number)) break;
    if (last) break;
    p = newline + 1;
  }
  std::free(copy);
}

}  // namespace

// Fields without a usable line keep their value, so the caller sets defaults first. When a key
// appears twice, the later line wins.
void settings_parse_text(const char* text, size_t size, GameSettings* settings) {
  if (!text || !settings) return;
  walk_lines(text, size, [&](char* line, uint32_t) {
    int32_t value = 0;
    if (const SettingInfo* info = parse_line(line, &value)) settings->*info->field = value;
    return true;
  });
}

// Returns 1 with a reason or 0 with an empty one. It is stricter than the reader: an unknown key
// or a remark in the file is a problem here, where the reader would pass over it.
int settings_text_problem(const char* text, size_t size, char* reason, size_t reason_size) {
  // Returns 1 so that each test can report and return in one statement; the reason buffer may be
  // absent.
  auto say = [&](const char* what) {
    if (reason && reason_size) std::snprintf(reason, reason_size, "%s", what);
    return 1;
  };
  if (reason && reason_size) reason[0] = '\0';
  if (!text) return 0;
  // Exactly 4096 bytes are still accepted.
  if (size > kSettingsFileMaxBytes) return say("it is larger than 4096 bytes");
  // Has to be tested apart, since the line walk stops at the first NUL and would not see what
  // follows it.
  if (std::memchr(text, '\0', size)) return say("it holds binary data");
  uint32_t bad_line = 0;
  walk_lines(text, size, [&](char* line, uint32_t number) {
    int32_t value = 0;
    // True continues to the next line; the first line that is neither blank nor a setting ends the
    // walk.
    if (blank_line(line) || parse_line(line, &value)) return true;
    bad_line = number;
    return false;
  });
  // Zero can mean "none" because line numbers start at 1.
  if (bad_line == 0) return 0;
  char what[64];
  std::snprintf(what, sizeof(what), "line %u is not a setting", bad_line);
  return say(what);
}

int examine_settings_file(const char* path, char* problem, size_t problem_size) {
  set_reason(problem, problem_size, "");
  // One byte more than the limit, so that a file that is too large can be told from one that just
  // fits. A size of 5000 is passed on as 4097, still above 4096.
  uint8_t text[kSettingsFileMaxBytes + 1];
  uint64_t size = 0;
  // The kind is returned as it came, and the text is checked for kind 1 alone. An empty problem
  // therefore says nothing by itself; callers must look at the kind as well.
  const int kind = examine_file(path, text, sizeof(text), &size);
  if (kind == 1)
    settings_text_problem(reinterpret_cast<const char*>(text), size < sizeof(text) ? size : sizeof(text), problem,
                          problem_size);
  return kind;
}

namespace {

// The file the start kept a copy of, as it was then.
std::mutex kept_mutex;
// Guarded by kept_mutex together with kept_file, which has meaning only while this is true.
bool kept_known = false;
struct stat kept_file;

// Device and inode tell that it is the same file; size and modification time, down to the
// nanosecond, tell that it has not been edited since. stat follows links, so a link to the kept
// file matches too.
bool is_kept_file(const char* path) {
  struct stat st;
  std::lock_guard<std::mutex> lock(kept_mutex);
  return kept_known && stat(path, &st) == 0 && st.st_dev == kept_file.st_dev && st.st_ino == kept_file.st_ino &&
         st.st_size == kept_file.st_size && st.st_mtim.tv_sec == kept_file.st_mtim.tv_sec &&
         st.st_mtim.tv_nsec == kept_file.st_mtim.tv_nsec;
}

// Why the file at path (links followed) is no settings file a save may
// replace, in reason: it does not read as settings, or it cannot be read.
// Empty when it is one (or the file the start kept a copy of), when nothing
// is there, and for what is no regular file (the writer refuses it).
void describe_settings_target(const char* path, char* reason, size_t reason_size) {
  char problem[64];
  const int kind = examine_settings_file(path, problem, sizeof(problem));
  std::string text;
  if (kind < 0)
    text = said_through_link(path, std::string("it cannot be read (") + std::strerror(errno) + ")");
  else if (kind == 1 && problem[0] && !is_kept_file(path))
    text = said_through_link(path, std::string("it does not read as settings (") + problem + ")");
  // An empty text clears the reason, which the caller reads as permission to go on.
  set_reason(reason, reason_size, text.c_str());
}

}  // namespace

void settings_copy_kept(const char* path) {
  struct stat st;
  std::lock_guard<std::mutex> lock(kept_mutex);
  // A null path, or one that cannot be examined, forgets the kept file, and later saves then check
  // the contents in full.
  kept_known = path && stat(path, &st) == 0;
  if (kept_known) kept_file = st;
}

// Any failure returns silently and leaves the settings as they were, so without a readable file
// the defaults stay in force.
void settings_load(const char* path, GameSettings* settings) {
  if (!path || !settings) return;
  // Opened without waiting: a FIFO or a device at the path is not read.
  FILE* stream = open_regular_stream(path);
  // SDL_TRUE hands the stream over, so SDL_RWclose closes it as well. It needs its own fclose only
  // when the wrapper could not be made.
  SDL_RWops* file = stream ? SDL_RWFromFP(stream, SDL_TRUE) : nullptr;
  if (!file) {
    if (stream) std::fclose(stream);
    return;
  }
  Sint64 size = SDL_RWsize(file);
  // Also catches the negative size SDL reports on an error.
  if (size < 1 || size > static_cast<Sint64>(kSettingsFileMaxBytes)) {
    SDL_RWclose(file);
    return;
  }
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!text) {
    SDL_RWclose(file);
    return;
  }
  size_t read = SDL_RWread(file, text, 1, static_cast<size_t>(size));
  int closed = SDL_RWclose(file);
  // A short read drops the whole text, so a half-read file is not applied in part.
  if (closed != 0 || read < static_cast<size_t>(size)) {
    std::free(text);
    return;
  }
  text[size] = '\0';
  settings_parse_text(text, static_cast<size_t>(size), settings);
  std::free(text);
}

// Returns the length without the terminator, or -1. The text is built in a local buffer first, so
// out is left untouched on failure.
int settings_format(const GameSettings* settings, char* out, size_t out_size) {
  if (!settings || !out || out_size == 0) return -1;
  char text[512];
  size_t length = 0;
  for (const SettingInfo& info : kSettingsFileOrder) {
    int n = std::snprintf(text + length, sizeof text - length, "%s=%d\n", info.key,
                          static_cast<int>(settings->*info.field));
    // snprintf returns the length it wanted to write; a value that reaches the space left means
    // the line was cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text - length) return -1;
    length += static_cast<size_t>(n);
  }
  // The terminator needs a byte too: a text of 300 characters does not fit a buffer of 300.
  if (length >= out_size) return -1;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return static_cast<int>(length);
}

namespace {
// Why the last settings_save_file of this thread failed.
thread_local char save_problem[kFileReasonBytes];
}  // namespace

// Returns 1 once the file is written, or 0 with the cause in save_problem, which is emptied first
// so that an old reason cannot be taken for a new one.
int settings_save_file(const char* path, const GameSettings* settings) {
  set_reason(save_problem, sizeof(save_problem), "");
  if (!path || !path[0]) {
    set_reason(save_problem, sizeof(save_problem), "no settings file");
    return 0;
  }
  char text[512];
  int length = settings_format(settings, text, sizeof text);
  if (length < 0) {
    set_reason(save_problem, sizeof(save_problem), "the settings do not fit the file");
    return 0;
  }
  // The writer's own checks (what it may replace at all) come first; then
  // the file must be a settings file, checked as at the start: a file put in
  // its place during play (or at the end of its link) is never written over.
  if (!resolve_replace_target(path, nullptr, save_problem, sizeof(save_problem)).empty())
    describe_settings_target(path, save_problem, sizeof(save_problem));
  // A reason left by either check ends the save before anything is written.
  if (save_problem[0]) return 0;
  if (write_file_atomic_checked(path, text, static_cast<uint64_t>(length), nullptr, save_problem,
                                sizeof(save_problem))) {
    settings_copy_kept(nullptr);  // replaced: the kept file is gone from the path
    return 1;
  }
  // Fills in a reason when the writer gave none, and falls back to EIO so that the message does
  // not report success for errno 0.
  if (!save_problem[0]) set_reason(save_problem, sizeof(save_problem), std::strerror(errno ? errno : EIO));
  return 0;
}

// The buffer belongs to the calling thread, so ask on the thread that saved and before its next
// save; it is empty after a success.
const char* settings_save_problem() { return save_problem; }

// Must run on the thread whose save failed, because save_problem is kept per thread.
void say_settings_not_saved(const char* path) {
  std::fprintf(stderr, "Could not save Sarvo settings to %s: %s\n", shown_path(path).c_str(),
               path && path[0] ? save_problem : "there is no settings file");
}

// Brings a block of version 0 or 1 up to date; later versions are left alone.
void settings_migrate(const char* path, GameSettings* settings) {
  if (!settings) return;
  int32_t version = settings->hr_v;
  if (version >= 2) return;
  // Applies to versions 0 and 1: a stored 2 becomes 3, other levels stay.
  if (settings->soften == 2) settings->soften = 3;
  // Set before the save below, so that the written file carries the new version.
  settings->hr_v = kSettingsFormatVersion;
  // Version 1 is changed in memory only. Until some later save the file still holds the old
  // values, and the next start repeats the step with the same result.
  if (version == 1) return;
  settings->high_refresh = 1;
  // A failed save is reported and play goes on with the migrated values. As a missing file counts
  // as version 0, a first start also creates the file here.
  if (!settings_save_file(path, settings)) say_settings_not_saved(path);
  std::fputs(
      "[SARVO-PRESENT] settings: High refresh rate turned on (240 Hz now works); F1 -> Video to "
      "change it\n",
      stderr);
}

void settings_apply_overrides(GameSettings* settings) {
  if (!settings) return;
  struct Override {
    const char* variable;
    const char* key;
    // True for on/off settings, judged by the first character; false for those that take a number.
    bool flag;
  };
  static const Override overrides[] = {
      {"SARVO_HIGH_REFRESH", "high_refresh", true},  {"SARVO_STEADY_CAMERA", "steady_camera", true},
      {"SARVO_FRAME_CHART", "frame_chart", true},    {"SARVO_GENTLE_START", "gentle_start", true},
      {"SARVO_FAST_DISC", "fast_disc", false},       {"SARVO_DITHER_BLEND", "dither_blend", true},
      {"SARVO_SPRITE_GLIDE", "sprite_glide", true},  {"SARVO_CALM_DASH", "calm_dash", true},
      {"SARVO_BATTLE_SPEED", "battle_speed", false}, {"SARVO_ENCOUNTERS", "encounters", false},
      {"SARVO_SOFTEN", "soften", false},             {"SARVO_PIXEL_PERFECT", "pixel_perfect", true},
      {"SARVO_SHARP_SCALE", "sharp_scale", true},
  };
  for (const Override& o : overrides) {
    const char* value = std::getenv(o.variable);
    // A variable set to an empty text counts as not set.
    if (!value || !value[0]) continue;
    // Used without a null test, so each key in the table above must also be in kSettingsFileOrder.
    const SettingInfo* info = settings_find_key(o.key);
    if (info->field == &GameSettings::soften) {
      // The one rule every reader of SARVO_SOFTEN uses.
      settings->soften = soften_env_level();
    } else if (o.flag) {
      // Looks at the first character alone: "0" and "01" switch off, anything else switches on,
      // even "no".
      settings->*info->field = value[0] == '0' ? 0 : 1;
    } else {
      // Text without digits reads as 0 and is then clamped, so SARVO_BATTLE_SPEED=abc gives 1, and
      // SARVO_FAST_DISC=9 gives 2.
      settings->*info->field = settings_clamp(*info, std::strtol(value, nullptr, 10));
    }
  }
}

// The order matters. Defaults come first because the reader sets only what the file names, and
// migration needs the version read from the file. Overrides come last so that the save made by the
// migration does not write environment values into the file.
void settings_startup(const char* path, GameSettings* settings) {
  if (!settings) return;
  settings_set_defaults(settings);
  settings_load(path, settings);
  settings_migrate(path, settings);
  settings_apply_overrides(settings);
}

// Works from its arguments alone and changes nothing; a null block gives all zeros. The screen
// mode comes from run_screen and not from s->screen, so a new choice in the menu does not alter
// these flags by itself.
GameSettingsEffects game_settings_effects(const GameSettings* s, int run_screen) {
  GameSettingsEffects e{};
  if (!s) return e;
  e.high_refresh_active = s->high_refresh;
  // Needed by high refresh and also by both TV modes, even when high refresh is off.
  e.field_layers = (s->high_refresh || run_screen != 0) ? 1 : 0;
  e.dither_blend = s->dither_blend;
  e.sprite_glide = s->sprite_glide;
  e.calm_dash = s->calm_dash;
  e.encounters = s->encounters;
  e.world_dash = s->world_dash;
  e.soften = s->soften;
  e.steady_camera = s->steady_camera;
  e.gentle_start = s->gentle_start;
  // The levels build on each other: 1 gives fast seek, 2 gives fast seek and fast reads.
  e.fast_seek = s->fast_disc > 0;
  e.fast_reads_on_frozen_screen = s->fast_disc > 1;
  e.frame_chart_shown = s->frame_chart;
  // Mode 1 forces whole-number size and mode 2 turns it off; pixel_perfect counts only in mode 0.
  e.integer_scale = run_screen == 1 ? 1 : run_screen == 2 ? 0 : (s->pixel_perfect != 0);
  return e;
}

// Returns 1 when seeks are to be fast, that is from level 1 up. The fast-read choice goes out
// through the global flag instead.
int apply_fast_disc_setting(int32_t fast_disc) {
  fast_reads_on_frozen_screen = fast_disc > 1;
  // The flag above is set on each call, but the message appears only when the level differs from
  // the last one logged.
  if (fast_disc != fast_disc_logged_level) {
    fast_disc_logged_level = fast_disc;
    // The drive's fast-read multiplier is 3.
    const char* text = fast_disc <= 0   ? "off (original drive)"
                       : fast_disc == 1 ? "fast seek"
                                        : "fast seek + 3x reads on frozen loading screens";
    std::fprintf(stderr, "[SARVO-CD] fast disc loading: %s\n", text);
  }
  return fast_disc > 0;
}
