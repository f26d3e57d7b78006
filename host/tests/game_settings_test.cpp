/*
 * Checks how a settings file becomes the block of values the program runs with, and how that block
 * gets back into the file. The file tests put a text at a path in a temporary folder, load it or
 * run the whole start-up, and compare fields or bytes. settings_startup sets the defaults, loads,
 * migrates an older file and applies the environment overrides last, so an override changes the
 * run and reaches the file only with a later save. A save first looks at what is at the path and
 * refuses to replace text that does not read as settings. The last tests cover the switches
 * derived from the block.
 */
#include "host/game_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// The exact bytes a save of the default values gives, line order included. Here hr_v is 2 although
// the default block has 0, so a test that compares a save with this text either runs the migration
// first or sets the field itself.
const char* const kDefaultFile =
    "fullscreen=0\nwindow_scale=3\nlinear_filter=0\naudio_enabled=1\nvolume=100\nview_mode=0\n"
    "internal_scale=1\nhigh_refresh=1\ndither_blend=1\nsprite_glide=1\ncalm_dash=0\nencounters=0\n"
    "battle_speed=1\nstate_slot=1\npixel_perfect=0\nsoften=1\nsteady_camera=1\nframe_chart=0\n"
    "hr_v=2\ngentle_start=1\nfast_disc=2\nscreen=0\nworld_dash=1\nsharp_scale=1\n";

// The fixture clears these around each test, since a variable set in the shell that runs the tests
// would change the start-up results. A new override variable has to be added here as well.
const char* const kOverrideVariables[] = {
    "SARVO_HIGH_REFRESH", "SARVO_STEADY_CAMERA", "SARVO_FRAME_CHART", "SARVO_GENTLE_START",
    "SARVO_FAST_DISC",    "SARVO_DITHER_BLEND",  "SARVO_SPRITE_GLIDE", "SARVO_CALM_DASH",
    "SARVO_BATTLE_SPEED", "SARVO_ENCOUNTERS",    "SARVO_SOFTEN",       "SARVO_PIXEL_PERFECT",
    "SARVO_SHARP_SCALE"};

// Each test gets a temporary folder of its own. path_ names a file in it that does not exist until
// put() or a save creates it.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kOverrideVariables) unsetenv(v);
    // A failed assertion here keeps the test body from running, so nothing is written to a path
    // built from an empty folder name.
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("sarvo-settings.ini");
  }
  void TearDown() override {
    for (const char* v : kOverrideVariables) unsetenv(v);
  }
  // Binary mode keeps CR, NUL and line ends as given. The temporary stream closes at the end of
  // the statement, so the text is in the file before the caller loads it.
  void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string slurp() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists() const { return access(path_.c_str(), F_OK) == 0; }
  GameSettings defaults() const {
    GameSettings s;
    settings_set_defaults(&s);
    return s;
  }
  // Loads over the defaults with neither migration nor overrides, so a field that still has its
  // default afterwards shows that its line was not used.
  GameSettings load(const std::string& text) {
    put(text);
    GameSettings s = defaults();
    settings_load(path_.c_str(), &s);
    return s;
  }
  TestTempDir dir_{"settings"};
  std::string path_;
};

// The lookup result is used without a check, so the key must be one that settings_find_key knows.
int32_t field(const GameSettings& s, const char* key) { return s.*settings_find_key(key)->field; }

TEST_F(SettingsFile, DefaultBlockWritesTheExactTwentyFourLines) {
  GameSettings s = defaults();
  // The 0 marks a block that has not been migrated. A missing file or a file without an hr_v line
  // keeps it, which is how the start-up knows that it has to migrate.
  EXPECT_EQ(s.hr_v, 0);
  s.hr_v = 2;
  ASSERT_EQ(settings_save_file(path_.c_str(), &s), 1);
  EXPECT_EQ(slurp(), kDefaultFile);
}

TEST_F(SettingsFile, FirstRunWithoutAFileMigratesAndWritesIt) {
  // The block is passed in uninitialised on purpose of the check: the start-up has to fill in
  // every field itself.
  GameSettings s;
  ::testing::internal::CaptureStderr();
  settings_startup(path_.c_str(), &s);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.high_refresh, 1);
  EXPECT_EQ(s.hr_v, 2);
  EXPECT_EQ(slurp(), kDefaultFile);
  EXPECT_EQ(err,
            "[SARVO-PRESENT] settings: High refresh rate turned on (240 Hz now works); F1 -> "
            "Video to change it\n");
}

TEST_F(SettingsFile, MigrationFailureIsReportedButTheRunGoesOn) {
  GameSettings s;
  const std::string nowhere = dir_.file("missing/sarvo-settings.ini");
  ::testing::internal::CaptureStderr();
  settings_startup(nowhere.c_str(), &s);
  std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the very start, so this checks that the output begins
  // with the failure line followed by the notice, and leaves the rest of the notice open.
  EXPECT_EQ(err.rfind("Could not save Sarvo settings to " + nowhere +
                          ": No such file or directory\n[SARVO-PRESENT] settings: High refresh",
                      0),
            0u)
      << err;
  EXPECT_EQ(s.hr_v, 2);
}

TEST_F(SettingsFile, EveryKeyIsClampedIntoItsRange) {
  struct Case {
    const char* key;
    int32_t min, max, low_input, low_result;
  };
  const Case cases[] = {
      {"fullscreen", 0, 2, -1, 0},     {"window_scale", 1, 8, 0, 1},   {"linear_filter", 0, 1, -5, 0},
      {"audio_enabled", 0, 1, -1, 0},  {"volume", 0, 100, -1, 0},      {"view_mode", 0, 2, -3, 0},
      {"internal_scale", 1, 64, -2, 1}, {"high_refresh", 0, 1, -1, 0}, {"dither_blend", 0, 1, -1, 0},
      {"sprite_glide", 0, 1, -1, 0},   {"calm_dash", 0, 1, -1, 0},     {"encounters", 0, 3, -1, 0},
      {"battle_speed", 1, 4, -3, 1},   {"state_slot", 1, 9, 0, 1},     {"pixel_perfect", 0, 1, -1, 0},
      {"soften", 0, 3, -1, 0},         {"steady_camera", 0, 1, -1, 0}, {"frame_chart", 0, 1, -1, 0},
      {"hr_v", 0, 1000, -1, 0},        {"gentle_start", 0, 1, -1, 0},  {"fast_disc", 0, 2, -1, 0},
      {"screen", 0, 2, -1, 0},         {"world_dash", 0, 1, -1, 0},    {"sharp_scale", 0, 1, -1, 0},
  };
  // A setting added to the program without a row in this table fails here.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(kSettingsCount));
  for (const Case& c : cases) {
    const SettingInfo* info = settings_find_key(c.key);
    ASSERT_NE(info, nullptr) << c.key;
    EXPECT_EQ(info->min, c.min) << c.key;
    EXPECT_EQ(info->max, c.max) << c.key;
    // At most six values from the lower end are tried, so that wide ranges such as hr_v with its
    // 1001 values do not each write a long series of files.
    for (int32_t v = c.min; v <= std::min(c.max, c.min + 5); ++v) {
      EXPECT_EQ(field(load(std::string(c.key) + "=" + std::to_string(v) + "\n"), c.key), v) << c.key;
    }
    EXPECT_EQ(field(load(std::string(c.key) + "=" + std::to_string(c.low_input) + "\n"), c.key), c.low_result) << c.key;
    // The two ends of the 32-bit range are still valid numbers and are clamped. One step beyond
    // them the line is ignored instead, as the line rules below show.
    EXPECT_EQ(field(load(std::string(c.key) + "=2147483647\n"), c.key), c.max) << c.key;
    EXPECT_EQ(field(load(std::string(c.key) + "=-2147483648\n"), c.key), c.min) << c.key;
  }
  GameSettings s = load("volume=250\nwindow_scale=0\nstate_slot=12\nbattle_speed=-3\n");
  EXPECT_EQ(s.volume, 100);
  EXPECT_EQ(s.window_scale, 1);
  EXPECT_EQ(s.state_slot, 9);
  EXPECT_EQ(s.battle_speed, 1);
}

TEST_F(SettingsFile, LineRules) {
  struct Case {
    const char* text;
    int32_t volume;  // 100 = the line was ignored
  };
  // No row writes 100 itself, so a result of 100 can only be the default left in place by an
  // ignored line.
  const Case cases[] = {
      {"volume=50\n", 50},
      {"volume=50", 50},                 // last line without LF
      {"volume= \t50\n", 50},            // blanks after '='
      {"volume=+50\n", 50},
      {"volume=50 \t\r\n", 50},          // blank, tab, CR after the number
      {"volume =50\n", 100},             // key ends in a blank
      {"Volume=50\n", 100},              // case-sensitive
      {"volume=50x\n", 100},             // trailing text
      {"volume=\n", 100},                // no digits
      {"volume=-\n", 100},
      {"volume=2147483648\n", 100},      // beyond 32 bits
      {"volume=-2147483649\n", 100},
      {"volume=99999999999999999999\n", 100},
      {"volume=1=2\n", 100},             // value text "1=2"
      {"volume=10\nvolume=20\n", 20},    // the last used line wins
      {"volume=10\nvolume=bad\n", 10},
      {"junk\nvolume=30\n", 30},         // a line without '=' is skipped
      {"\n\nvolume=30\n", 30},
      {"volume=30\njunk", 30},           // last line without '=' ends the walk
      {"unknown=5\nvolume=40\n", 40},
      {"volume=60\r\n", 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.text).volume, c.volume) << c.text;
  }
  // A NUL byte ends the walk.
  std::string with_nul = std::string("volume=70\n") + '\0' + "window_scale=5\n";
  GameSettings s = load(with_nul);
  EXPECT_EQ(s.volume, 70);
  // The line after the NUL asks for 5 but is not reached, so the default of 3 stays.
  EXPECT_EQ(s.window_scale, 3);
}

TEST_F(SettingsFile, WholeFileRefusals) {
  std::string line = "volume=5\n";
  // The volume line is 9 bytes long, so the filler takes 4096 - 9 = 4087 bytes and the two
  // together are exactly at the limit. The filler is a single line without '=', which the loader
  // skips.
  std::string big(4096 - line.size(), '#');
  big.back() = '\n';
  EXPECT_EQ(load(big + line).volume, 5);                  // exactly 4,096 bytes: read
  EXPECT_EQ(load(big + line + " ").volume, 100);          // 4,097 bytes: ignored
  EXPECT_EQ(load("").volume, 100);                        // empty
  GameSettings s = defaults();
  settings_load(dir_.file("absent.ini").c_str(), &s);      // missing
  EXPECT_EQ(s.volume, 100);
  settings_load(dir_.path().c_str(), &s);                 // a folder
  EXPECT_EQ(s.volume, 100);
  // There is nothing to compare after a null path; the call only has to return.
  settings_load(nullptr, &s);
}

// What the start-up keeps a copy of before the file is replaced: anything
// the writer would not write back.
TEST(SettingsText, ProblemsAreNamed) {
  struct Case {
    std::string text;
    const char* problem;  // empty: a clean settings text
  };
  // This check is stricter than the loader: an unknown key or a bad number is merely skipped when
  // loading, but counts as a problem here because the next save would drop that line.
  const Case cases[] = {
      {kDefaultFile, ""},
      {"", ""},
      {"volume=40\n\n  \r\nhr_v=2", ""},      // blank lines and no final LF
      {"volume=250\nwindow_scale=0\n", ""},    // out of range values are clamped, not refused
      {"volume=40\r\n", ""},
      {"volume=40\nvolume is loud\n", "line 2 is not a setting"},
      {"# my settings\nvolume=40\n", "line 1 is not a setting"},
      {"volume=4x\n", "line 1 is not a setting"},
      {"unknown=5\n", "line 1 is not a setting"},
      {"volume=40\n" + std::string(1, '\0') + "x", "it holds binary data"},
      {std::string(4096, '\n'), ""},
      {std::string(4097, '\n'), "it is larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    // The buffer starts with a text so that the rows without a problem show that the reason is
    // emptied and not just left alone.
    char reason[64] = "unchanged";
    // The size is passed separately because one of the texts contains a NUL, where a plain C
    // string would end.
    const int problem = settings_text_problem(c.text.data(), c.text.size(), reason, sizeof(reason));
    EXPECT_EQ(problem, c.problem[0] ? 1 : 0) << c.text;
    EXPECT_STREQ(reason, c.problem) << c.text;
  }
}

TEST_F(SettingsFile, MigrationByVersion) {
  struct Case {
    const char* text;
    int32_t soften, high_refresh;
    bool written;
  };
  // Below version 2 a soften of 2 becomes 3, while a 1 stays. Only version 0, or a file without
  // the hr_v line, also turns high refresh on and gets written. At version 1 the new soften value
  // holds in memory and the file keeps its 2.
  const Case cases[] = {
      {"hr_v=1\nsoften=2\nhigh_refresh=0\n", 3, 0, false},
      {"hr_v=0\nsoften=2\nhigh_refresh=0\n", 3, 1, true},
      {"soften=2\nhigh_refresh=0\n", 3, 1, true},           // no hr_v line
      {"hr_v=2\nsoften=2\nhigh_refresh=0\n", 2, 0, false},
      {"hr_v=7\nsoften=2\nhigh_refresh=0\n", 2, 0, false},
      {"hr_v=1\nsoften=1\n", 1, 1, false},
  };
  for (const Case& c : cases) {
    put(c.text);
    GameSettings s;
    ::testing::internal::CaptureStderr();
    settings_startup(path_.c_str(), &s);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.soften, c.soften) << c.text;
    EXPECT_EQ(s.high_refresh, c.high_refresh) << c.text;
    EXPECT_GE(s.hr_v, 2) << c.text;
    // A written file has all 24 lines and cannot equal these short texts, so any difference means
    // that a write took place.
    EXPECT_EQ(slurp() != c.text, c.written) << c.text;
  }
}

TEST_F(SettingsFile, EnvironmentOverrides) {
  struct Case {
    const char* variable;
    const char* value;
    const char* key;
    int32_t expected;
  };
  // A switch goes off in the rows whose value starts with 0, "0ff" included, and on for other
  // text, so even "no" turns the chart on. The level variables are read as numbers and clamped: 9
  // for the fast disc gives 2, and -4 gives 0.
  const Case cases[] = {
      {"SARVO_HIGH_REFRESH", "0", "high_refresh", 0},
      {"SARVO_HIGH_REFRESH", "0ff", "high_refresh", 0},
      {"SARVO_STEADY_CAMERA", "0", "steady_camera", 0},
      {"SARVO_FRAME_CHART", "no", "frame_chart", 1},
      {"SARVO_GENTLE_START", "0", "gentle_start", 0},
      {"SARVO_FAST_DISC", "1", "fast_disc", 1},
      {"SARVO_FAST_DISC", "9", "fast_disc", 2},
      {"SARVO_FAST_DISC", "-4", "fast_disc", 0},
      {"SARVO_DITHER_BLEND", "0", "dither_blend", 0},
      {"SARVO_SPRITE_GLIDE", "0", "sprite_glide", 0},
      {"SARVO_CALM_DASH", "yes", "calm_dash", 1},
      {"SARVO_BATTLE_SPEED", "3", "battle_speed", 3},
      {"SARVO_BATTLE_SPEED", "x", "battle_speed", 1},
      {"SARVO_BATTLE_SPEED", "12", "battle_speed", 4},
      {"SARVO_ENCOUNTERS", "2", "encounters", 2},
      {"SARVO_ENCOUNTERS", "7", "encounters", 3},
      {"SARVO_SOFTEN", "2", "soften", 2},  // after the migration: stays 2
      {"SARVO_PIXEL_PERFECT", "1", "pixel_perfect", 1},
      {"SARVO_SHARP_SCALE", "0", "sharp_scale", 0},
      {"SARVO_SOFTEN", "", "soften", 3},   // empty: no override
  };
  for (const Case& c : cases) {
    // Written afresh for each row, because the migration replaces the file and turns its soften
    // value from 2 into 3.
    put("hr_v=0\nsoften=2\n");
    setenv(c.variable, c.value, 1);
    GameSettings s;
    ::testing::internal::CaptureStderr();
    settings_startup(path_.c_str(), &s);
    ::testing::internal::GetCapturedStderr();
    // TearDown runs only after the last row, so each row removes its own variable before the next
    // one starts.
    unsetenv(c.variable);
    EXPECT_EQ(field(s, c.key), c.expected) << c.variable << "=" << c.value;
    // Overrides change the run, not the file the migration wrote.
    EXPECT_EQ(slurp().find("soften=3\n") != std::string::npos, true);
  }
}

TEST_F(SettingsFile, OverrideReachesTheFileAtTheNextSave) {
  put(kDefaultFile);
  setenv("SARVO_HIGH_REFRESH", "0", 1);
  GameSettings s;
  settings_startup(path_.c_str(), &s);
  EXPECT_EQ(slurp(), kDefaultFile);
  s.volume = 55;  // a later menu change saves the block
  ASSERT_EQ(settings_save_file(path_.c_str(), &s), 1);
  std::string text = slurp();
  // The block does not record where a value came from, so a save writes an overridden value just
  // like a chosen one.
  EXPECT_NE(text.find("high_refresh=0\n"), std::string::npos);
  EXPECT_NE(text.find("volume=55\n"), std::string::npos);
}

TEST_F(SettingsFile, RoundTripKeepsEveryValue) {
  GameSettings s = defaults();
  int i = 0;
  for (const SettingInfo& info : kSettingsFileOrder) {
    // The counter moves on with each field and wraps within that field's range, so neighbouring
    // fields mostly differ and a mix-up between them shows. The second one, window scale, gets 1 +
    // 1 % 8 = 2.
    s.*info.field = info.min + (i++ % (info.max - info.min + 1));
  }
  ASSERT_EQ(settings_save_file(path_.c_str(), &s), 1);
  GameSettings back = defaults();
  settings_load(path_.c_str(), &back);
  for (const SettingInfo& info : kSettingsFileOrder) EXPECT_EQ(back.*info.field, s.*info.field) << info.key;
}

TEST_F(SettingsFile, OverlongTextWritesNothing) {
  GameSettings s = defaults();
  // INT32_MIN takes 11 characters. With '=' and the line feed that is 13 for each of the 24 lines,
  // or 312, and the keys add 249, which makes 561 characters and is more than the 512 of the
  // buffer.
  for (const SettingInfo& info : kSettingsFileOrder) s.*info.field = INT32_MIN;
  char text[512];
  EXPECT_EQ(settings_format(&s, text, sizeof text), -1);
  EXPECT_EQ(settings_save_file(path_.c_str(), &s), 0);
  // The text is formatted before the path is touched, so a text that does not fit leaves no file
  // behind, not even an empty one.
  EXPECT_FALSE(exists());
  EXPECT_EQ(settings_save_file(nullptr, &s), 0);
}

// What is at the settings file's path is checked at every save as at the
// start: a file that does not read as settings, put there or at the end of
// its link, is never written over (and no copy is made); a settings file, a
// link to one and a link to nothing are written.
TEST_F(SettingsFile, ASaveReplacesOnlyASettingsFile) {
  const std::string notes = "These are my notes.\n", settings = "volume=40\n\nhr_v=2\n";
  const auto at = [&](const char* name) { return dir_.file(name); };
  const struct {
    const char* name;
    std::string text;    // what the path holds ("" nothing); "-> NAME": a link to NAME
    std::string other;   // what the link's NAME holds ("" nothing)
    const char* reason;  // "" when the save is written
  } cases[] = {
      {"nothing yet", "", "", ""},
      {"a settings file with a blank line", settings, "", ""},
      {"an empty file", "(empty)", "", ""},
      {"the user's notes", notes, "", "it does not read as settings (line 1 is not a setting)"},
      {"a large file", std::string(5000, 's'), "", "it does not read as settings (it is larger than 4096 bytes)"},
      {"a link to the user's notes", "-> notes.txt", notes,
       "it is a symbolic link to notes.txt, which does not read as settings (line 1 is not a setting)"},
      {"a link to a settings file", "-> dots.ini", settings, ""},
      {"a link to nothing", "-> dots.ini", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so the names used in it are removed first. Removing a link leaves
    // its target in place, which is why the targets are listed too.
    for (const char* name : {"sarvo-settings.ini", "notes.txt", "dots.ini", "sarvo-settings.ini.bak"})
      std::remove(at(name).c_str());
    const bool link = c.text.rfind("-> ", 0) == 0;
    const std::string target = link ? at(c.text.substr(3).c_str()) : path_;
    if (link) {
      // The link holds a bare name, which is resolved from the link's own folder and so leads to
      // the target path built above.
      ASSERT_EQ(symlink(c.text.substr(3).c_str(), path_.c_str()), 0);
      if (!c.other.empty()) std::ofstream(target, std::ios::binary) << c.other;
    } else if (!c.text.empty()) {
      // "(empty)" stands for a file of zero bytes, since an empty text in the table already means
      // that there is no file.
      put(c.text == "(empty)" ? "" : c.text);
    }
    const std::string before = exists() ? slurp() : "(none)";
    GameSettings s = defaults();
    s.hr_v = 2;
    EXPECT_EQ(settings_save_file(path_.c_str(), &s), c.reason[0] ? 0 : 1);
    EXPECT_STREQ(settings_save_problem(), c.reason);
    std::ifstream in(target, std::ios::binary);
    const std::string now(std::istreambuf_iterator<char>(in), {});
    // The bytes are read from the target and not from the link's path. A written save must
    // therefore have gone through the link to the file at its end, creating it if the link led
    // nowhere, and a refused one must have left the old bytes.
    EXPECT_EQ(now, c.reason[0] ? (link ? c.other : before) : std::string(kDefaultFile));
    EXPECT_NE(access(at("sarvo-settings.ini.bak").c_str(), F_OK), 0);
  }
}

// The start keeps a copy of a file that does not read as settings: that
// file, as it was then, is replaced by the next save; a file that does not
// read as settings put there afterwards is not.
TEST_F(SettingsFile, TheFileKeptAsACopyAtTheStartIsReplacedOnce) {
  put("These are my notes.\n");
  // Tells the save that a copy of the bytes now at the path exists, which allows it to replace
  // them although they do not read as settings.
  settings_copy_kept(path_.c_str());
  GameSettings s = defaults();
  s.hr_v = 2;
  ASSERT_EQ(settings_save_file(path_.c_str(), &s), 1);
  EXPECT_EQ(slurp(), kDefaultFile);
  put("Other notes.\n");
  // The permission covered the first notes only, so this later text is refused and stays as it is.
  EXPECT_EQ(settings_save_file(path_.c_str(), &s), 0);
  EXPECT_EQ(slurp(), "Other notes.\n");
  settings_copy_kept(path_.c_str());
  // The permission belongs to the bytes that were there at the time of the call, so changing them
  // afterwards makes it void even at the same path.
  put("Notes changed since the copy.\n");  // the same file, other bytes
  EXPECT_EQ(settings_save_file(path_.c_str(), &s), 0);
  settings_copy_kept(nullptr);
}

TEST(GameSettingsEffects, FollowTheBlockAndTheRunScreen) {
  GameSettings s;
  settings_set_defaults(&s);
  s.high_refresh = 0;
  s.pixel_perfect = 1;
  struct Case {
    int screen, field_layers, integer_scale;
  };
  // The screen comes in as an argument and the block's own screen stays at its default, so the
  // results have to follow the argument. Screens 1 and 2 use the field layers, and screen 2 drops
  // whole-number scaling even with pixel_perfect set.
  for (const Case& c : {Case{0, 0, 1}, Case{1, 1, 1}, Case{2, 1, 0}}) {
    GameSettingsEffects e = game_settings_effects(&s, c.screen);
    EXPECT_EQ(e.field_layers, c.field_layers) << c.screen;
    EXPECT_EQ(e.integer_scale, c.integer_scale) << c.screen;
  }
  s.pixel_perfect = 0;
  EXPECT_EQ(game_settings_effects(&s, 0).integer_scale, 0);
  // Level 0 turns both switches off, level 1 turns on the fast seek alone, and level 2 adds the
  // fast reads.
  for (int level = 0; level <= 2; ++level) {
    s.fast_disc = level;
    GameSettingsEffects e = game_settings_effects(&s, 0);
    EXPECT_EQ(e.fast_seek, level > 0);
    EXPECT_EQ(e.fast_reads_on_frozen_screen, level > 1);
  }
}

TEST(GameSettingsEffects, FastDiscLineIsPrintedOnChangeOnly) {
  // No level is -1, so the first step counts as a change and prints its line whatever level an
  // earlier test left in this global.
  fast_disc_logged_level = -1;
  struct Step {
    int level;
    const char* output;
  };
  const Step steps[] = {
      {2, "[SARVO-CD] fast disc loading: fast seek + 3x reads on frozen loading screens\n"},
      {2, ""},
      {1, "[SARVO-CD] fast disc loading: fast seek\n"},
      {1, ""},
      {0, "[SARVO-CD] fast disc loading: off (original drive)\n"},
  };
  for (const Step& step : steps) {
    ::testing::internal::CaptureStderr();
    // The result is the fast-seek switch, while the permission for fast reads goes into a global
    // that the frame loop consults. Ending the steps with level 0 leaves that global off.
    int seek = apply_fast_disc_setting(step.level);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), step.output) << step.level;
    EXPECT_EQ(seek, step.level > 0);
    EXPECT_EQ(fast_reads_on_frozen_screen, step.level > 1);
  }
}

}  // namespace
