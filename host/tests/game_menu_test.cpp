// The game's settings menu: its items and groups, the binding of every item
// to the settings block, the state actions and the saving of each change.
#include "presentation_fixture.h"

#include <sys/stat.h>

#include "host/game_menu.h"

namespace presentation_test {
namespace {

// The helpers reach the menu through p_, so a test has to get past create() before it uses any of
// them.
class GameMenuTest : public PresentationTest {
 protected:
  SettingsMenu* menu() { return p_->menu->menu; }

  // Opens the menu with the item of that label selected.
  void select(const char* group, const char* label) {
    SettingsMenu* m = menu();
    // The menu key is sent only while the menu is closed, so that a test can select one item after
    // another.
    if (!m->open) settings_menu_handle_input(m, MENU_INPUT_MENU, 1, 0);
    for (uint64_t g = 0; g < m->group_count; ++g) {
      if (std::strcmp(m->groups[g], group) != 0) continue;
      m->group_index = g;
      m->in_group = 1;
      // k counts the items of this group alone, because item_index is a position within the group
      // and not in the whole item array. "Load State" gets 2, for example: it comes after "State
      // slot" and "Save State", whatever items the other groups hold.
      uint64_t k = 0;
      for (uint64_t i = 0; i < m->item_count; ++i) {
        if (std::strcmp(m->items[i].group, group) != 0) continue;
        if (std::strcmp(m->items[i].label, label) == 0) {
          m->item_index = k;
          return;
        }
        ++k;
      }
    }
    // FAIL returns from this helper only. The calling test goes on with whatever was selected
    // before, so further failures after this message may just follow from it.
    FAIL() << group << " / " << label;
  }
  // Finds an item by its key and gives null when no item has it.
  const MenuItem* item(const char* key) {
    for (uint64_t i = 0; i < menu()->item_count; ++i) {
      if (std::strcmp(menu()->items[i].key, key) == 0) return &menu()->items[i];
    }
    return nullptr;
  }
  // Asks the menu's getter and not the settings block, so it returns what the menu shows, which
  // can differ from what is stored. The start value -999 lies outside the settings' ranges and
  // stands out in a failure message if the getter wrote nothing.
  int32_t value(const char* key) {
    int32_t v = -999;
    EXPECT_TRUE(game_menu_get_value(p_->menu, item(key), &v)) << key;
    return v;
  }
  // A repeat other than 0 marks a key that is held down, which the action items do not answer.
  void press(int code, int repeat = 0) { settings_menu_handle_input(menu(), code, 1, repeat); }
};

TEST_F(GameMenuTest, TwentyFiveItemsInNineGroups) {
  ASSERT_NE(create(), nullptr);
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Display", {"Fullscreen", "Window scale", "View mode"}},
      {"Graphics", {"Linear filter"}},
      {"Audio", {"Audio", "Volume"}},
      {"System", {"Resume game"}},
      {"Save states", {"State slot", "Save State", "Load State"}},
      {"Loading", {"Fast disc loading"}},
      {"Gameplay", {"Random battles", "World map dash", "Battle speed"}},
      {"Video",
       {"High refresh rate", "Screen", "Frame chart (F3)", "Pixel-perfect size", "Smooth scaling",
        "Internal resolution (restart)"}},
      {"Easy on the Eyes",
       {"Soften busy floors", "Smooth fine patterns", "Steady camera", "Gentle start",
        "Smooth character motion"}},
  };
  // The sum of the lists above: 3 + 1 + 2 + 1 + 3 + 1 + 3 + 6 + 5. It is checked apart from them
  // because the loop looks only at items whose group is expected; an item under some other group
  // name would show up here alone.
  ASSERT_EQ(menu()->item_count, 25u);
  // This has to stop the test on a mismatch, since the loop below indexes the menu's groups up to
  // the expected size.
  ASSERT_EQ(menu()->group_count, expected.size());
  for (size_t g = 0; g < expected.size(); ++g) {
    EXPECT_EQ(menu()->groups[g], expected[g].first);
    std::vector<std::string> labels;
    for (uint64_t i = 0; i < menu()->item_count; ++i) {
      // Labels are collected in item order, so the comparison below covers the order within the
      // group as well as the names.
      if (expected[g].first == menu()->items[i].group) labels.push_back(menu()->items[i].label);
    }
    EXPECT_EQ(labels, expected[g].second) << expected[g].first;
  }
  EXPECT_STREQ(menu()->title, "Sarvo: Duskwater");
  // The fast reads are three times the drive's speed.
  const char* help = item("sarvo.fast_disc")->help;
  EXPECT_NE(std::strstr(help, "data also arrives 3 times faster"), nullptr);
  EXPECT_EQ(std::strstr(help, "4 times"), nullptr);
}

TEST_F(GameMenuTest, ValuesFollowTheSettingsBlock) {
  write_file(settings_path_,
             "state_slot=4\nfast_disc=1\nencounters=2\nbattle_speed=3\nscreen=2\nsoften=0\n"
             "volume=35\nwindow_scale=5\ninternal_scale=3\nhr_v=2\n");
  ASSERT_NE(create(), nullptr);
  struct Case {
    const char* key;
    int32_t value;
  };
  // Fullscreen and world dash are not in the file written above, so their rows check that the
  // defaults come through.
  const Case cases[] = {
      {"sarvo.state_slot", 4},    {"sarvo.fast_disc", 1},        {"sarvo.encounters", 2},
      {"sarvo.battle_speed", 3},  {"sarvo.screen", 2},           {"sarvo.soften", 0},
      {"audio.volume", 35},       {"display.window_scale", 5},   {"display.fullscreen", 0},
      {"sarvo.world_dash", 1},    {"video.internal_resolution", 0},  // 3 is no choice: Native
  };
  for (const Case& c : cases) {
    // A stored window scale above what the display takes shows as the scale
    // the window has; the block keeps it for a larger display.
    const int32_t shown = std::string(c.key) == "display.window_scale"
                              ? std::min(c.value, window_scale_that_fits(window_, 320, 224))
                              : c.value;
    EXPECT_EQ(value(c.key), shown) << c.key;
  }
  EXPECT_EQ(p_->settings.window_scale, 5);
  // The getter reports the position in the list of choices and not the factor: 16 comes after
  // Native, 2x, 4x and 8x and so gives 4. The stored 3 in the table above is not in that list and
  // shows as position 0.
  p_->settings.internal_scale = 16;
  EXPECT_EQ(value("video.internal_resolution"), 4);
}

TEST_F(GameMenuTest, InternalResolutionIsStoredForTheNextStart) {
  ASSERT_NE(create(), nullptr);
  // The scale in use for this run is held apart from the stored setting. Four presses take the
  // setting from 1 to 16, while this value has to stay as it was until the next start.
  const int32_t run_scale = p_->internal_scale;
  select("Video", "Internal resolution (restart)");
  for (int i = 0; i < 4; ++i) press(MENU_INPUT_RIGHT);  // Native -> 2x -> 4x -> 8x -> 16x
  EXPECT_EQ(p_->settings.internal_scale, 16);
  EXPECT_EQ(p_->internal_scale, run_scale);
  EXPECT_NE(read_file(settings_path_).find("internal_scale=16\n"), std::string::npos);
  EXPECT_STREQ(menu()->toast, "Saved");
}

TEST_F(GameMenuTest, RangesStopAndChoicesWrap) {
  ASSERT_NE(create(), nullptr);
  struct Case {
    const char* group;
    const char* label;
    // The member pointer lets a single loop set and check a different field of the block in each
    // row.
    int32_t GameSettings::*field;
    int32_t start;
    int code;
    int32_t after;
  };
  // Window scale and volume are ranges and stop at their ends; the other items are choices and
  // wrap round. Volume moves in steps of 5, so one step down from 3 would give -2 and stops at 0.
  // Battle speed goes from 1 back to 4 and the slot from 9 on to 1, because neither has a 0.
  const Case cases[] = {
      {"Display", "Window scale", &GameSettings::window_scale, 8, MENU_INPUT_RIGHT, 8},
      {"Display", "Window scale", &GameSettings::window_scale, 1, MENU_INPUT_LEFT, 1},
      {"Display", "Window scale", &GameSettings::window_scale, 2, MENU_INPUT_LEFT, 1},
      {"Display", "Fullscreen", &GameSettings::fullscreen, 2, MENU_INPUT_RIGHT, 0},
      {"Audio", "Volume", &GameSettings::volume, 100, MENU_INPUT_RIGHT, 100},
      {"Audio", "Volume", &GameSettings::volume, 3, MENU_INPUT_LEFT, 0},
      {"Gameplay", "Random battles", &GameSettings::encounters, 3, MENU_INPUT_RIGHT, 0},
      {"Gameplay", "Battle speed", &GameSettings::battle_speed, 1, MENU_INPUT_LEFT, 4},
      {"Save states", "State slot", &GameSettings::state_slot, 9, MENU_INPUT_RIGHT, 1},
      {"Easy on the Eyes", "Steady camera", &GameSettings::steady_camera, 1, MENU_INPUT_ACCEPT, 0},
  };
  for (const Case& c : cases) {
    // The start value goes directly into the block, past the menu, so that no row depends on what
    // the row before it left behind.
    p_->settings.*c.field = c.start;
    select(c.group, c.label);
    press(c.code);
    EXPECT_EQ(p_->settings.*c.field, c.after) << c.label << " from " << c.start;
  }
  // A stepped window scale resizes the window from the picture size.
  p_->settings.window_scale = 2;
  select("Display", "Window scale");
  press(MENU_INPUT_RIGHT);
  int w = 0, h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  // Scale 3 of the 320 x 224 picture: 3 * 320 = 960 and 3 * 224 = 672. The test display has to
  // have room for that size.
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 672);
}

// A window scale the display cannot hold: the window gets the largest that
// fits, the menu offers no more, and the file keeps the stored scale until
// the user picks another one.
TEST_F(GameMenuTest, WindowScaleIsLimitedToTheDisplay) {
  SDL_Rect area{};
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &area), 0) << SDL_GetError();
  const int32_t fits = window_scale_that_fits(window_, 320, 224);
  ASSERT_GE(fits, 1);
  // The stored scale of 8 must be too large for the display, or there would be nothing to limit. A
  // display that takes it needs a usable area of at least 2560 x 1792.
  ASSERT_LT(fits, 8) << "the test display takes every scale";
  // Both quotients are cut to whole numbers and the smaller one decides: an area of 1280 x 720
  // would give min(4, 3) = 3.
  EXPECT_EQ(fits, std::min(area.w / 320, area.h / 224));
  // With hr_v=2 there is no migration to write at the start. The later comparisons of the file
  // with this text depend on that.
  const std::string stored = "window_scale=8\nhr_v=2\n";
  write_file(settings_path_, stored);
  ASSERT_NE(create(), nullptr);
  int w = 0, h = 0, x = 0, y = 0;
  SDL_GetWindowSize(window_, &w, &h);
  SDL_GetWindowPosition(window_, &x, &y);
  EXPECT_EQ(w, 320 * fits);
  EXPECT_EQ(h, 224 * fits);
  // The position is checked along with the size, since a window small enough for the area could
  // still hang over one of its edges.
  EXPECT_TRUE(x >= area.x && y >= area.y && x + w <= area.x + area.w && y + h <= area.y + area.h)
      << x << "," << y << " " << w << "x" << h;
  EXPECT_EQ(item("display.window_scale")->max, fits);
  EXPECT_EQ(value("display.window_scale"), fits);
  EXPECT_EQ(p_->settings.window_scale, 8);
  EXPECT_EQ(read_file(settings_path_), stored);

  select("Display", "Window scale");
  // A press that cannot move the value must not store the limited scale either; otherwise the 8
  // kept for a larger display would be lost without the user having picked anything.
  press(MENU_INPUT_RIGHT);  // already the largest offered
  EXPECT_EQ(p_->settings.window_scale, 8);
  EXPECT_EQ(read_file(settings_path_), stored);
  press(MENU_INPUT_LEFT);
  // The step counts from the scale shown and not from the stored one: where 3 fits, the result is
  // 2 and not 7.
  EXPECT_EQ(p_->settings.window_scale, fits - 1);
  EXPECT_NE(read_file(settings_path_).find("window_scale=" + std::to_string(fits - 1) + "\n"), std::string::npos);
}

TEST_F(GameMenuTest, GameSettingsAreClampedAppliedAndSaved) {
  ASSERT_NE(create(), nullptr);
  struct Case {
    const char* key;
    int32_t value;
    int32_t GameSettings::*field;
    int32_t stored;
  };
  const Case cases[] = {
      {"sarvo.state_slot", 0, &GameSettings::state_slot, 1},
      {"sarvo.state_slot", 12, &GameSettings::state_slot, 9},
      {"sarvo.battle_speed", -1, &GameSettings::battle_speed, 1},
      {"sarvo.encounters", 9, &GameSettings::encounters, 3},
      {"sarvo.soften", -2, &GameSettings::soften, 0},
      {"sarvo.screen", 5, &GameSettings::screen, 2},
      {"sarvo.world_dash", 5, &GameSettings::world_dash, 1},
      {"sarvo.sprite_glide", 0, &GameSettings::sprite_glide, 0},
  };
  for (const Case& c : cases) {
    // An item with nothing but its key is enough, because the setter finds the setting by key.
    // Calling it directly also allows values that the menu itself would not offer, such as slot
    // 12.
    MenuItem probe{};
    probe.key = c.key;
    EXPECT_TRUE(on_game_setting_set(p_, &probe, c.value)) << c.key;
    EXPECT_EQ(p_->settings.*c.field, c.stored) << c.key;
  }
  // What reaches the game is the clamped value: encounters was set to 9 and arrives as 3, world
  // dash was set to 5 and arrives as 1.
  EXPECT_EQ(g_recorded.encounters, 3);
  EXPECT_EQ(g_recorded.world_dash, 1);
  EXPECT_EQ(g_recorded.enhancement_flags[2], 0);
  // The default is 1, so a 0 in the file shows that the setter saved the change itself, with no
  // menu press involved.
  EXPECT_NE(read_file(settings_path_).find("sprite_glide=0\n"), std::string::npos);
  MenuItem unknown{};
  unknown.key = "sarvo.nothing";
  EXPECT_FALSE(on_game_setting_set(p_, &unknown, 1));
  int32_t out = 0;
  EXPECT_FALSE(on_game_setting_get(p_, &unknown, &out));
}

TEST_F(GameMenuTest, FastDiscChangesReportOnce) {
  ASSERT_NE(create(), nullptr);
  select("Loading", "Fast disc loading");
  ::testing::internal::CaptureStderr();
  // The capture begins only after the creation and the selection, so that nothing they print can
  // get into the exact comparison.
  press(MENU_INPUT_LEFT);  // 2 -> 1
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[SARVO-CD] fast disc loading: fast seek\n");
  ::testing::internal::CaptureStderr();
  MenuItem probe{};
  probe.key = "sarvo.fast_disc";
  // Level 1 is already in force at this point. The setter still accepts it, but the line is
  // printed only when the level changes.
  on_game_setting_set(p_, &probe, 1);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
}

TEST_F(GameMenuTest, StateActionsUseTheChosenSlot) {
  write_file(settings_path_, "state_slot=4\nhr_v=2\n");
  ASSERT_NE(create(), nullptr);
  // Slots run from 1 to 9, so 0 matches none of them and the chosen slot 4 counts as empty.
  g_recorded.existing_slot = 0;  // no slot file 4
  select("Save states", "Load State");
  EXPECT_FALSE(game_menu_item_enabled(p_->menu, item("system.load_state")));
  // Accepting the disabled item must leave no request behind, which the next check shows.
  press(MENU_INPUT_ACCEPT);
  int slot = 0;
  // The return value is 0 when nothing is waiting, 1 for a save and 2 for a load. Taking a request
  // also clears it.
  EXPECT_EQ(take_state_request(p_, &slot), 0);

  select("Save states", "Save State");
  press(MENU_INPUT_ACCEPT);
  EXPECT_STREQ(menu()->toast, "Done");
  EXPECT_EQ(take_state_request(p_, &slot), 1);
  EXPECT_EQ(slot, 4);
  EXPECT_EQ(take_state_request(p_, &slot), 0);  // taken once

  g_recorded.existing_slot = 4;
  select("Save states", "Load State");
  press(MENU_INPUT_ACCEPT, 1);  // a repeat never runs an action
  EXPECT_EQ(take_state_request(p_, &slot), 0);
  press(MENU_INPUT_ACCEPT);
  EXPECT_EQ(take_state_request(p_, &slot), 2);
  EXPECT_EQ(slot, 4);
}

TEST_F(GameMenuTest, ResumeClosesTheMenu) {
  ASSERT_NE(create(), nullptr);
  select("System", "Resume game");
  // A held accept key must not run the item it rests on; it takes a fresh press to close the menu.
  press(MENU_INPUT_ACCEPT, 1);
  EXPECT_TRUE(game_menu_is_open(p_->menu));
  press(MENU_INPUT_ACCEPT);
  EXPECT_FALSE(game_menu_is_open(p_->menu));
}

// Each write of the settings file is seen through the failure messages of an
// unwritable settings path.
TEST_F(GameMenuTest, GameItemsWriteTwiceBaseItemsOnce) {
  // The folder does not exist, so each attempt to write fails with a message of its own and the
  // messages can be counted. The path has to be changed before create() is called.
  settings_path_ = ::testing::TempDir() + "no_such_folder/sarvo-settings.ini";
  ::testing::internal::CaptureStderr();
  ASSERT_NE(create(), nullptr);
  ::testing::internal::GetCapturedStderr();
  select("Gameplay", "Random battles");
  ::testing::internal::CaptureStderr();
  press(MENU_INPUT_RIGHT);
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string reason = "No such file or directory";
  // A game item is saved first by its own setter and then again by the save that follows a menu
  // change, which gives two messages in this order. The volume below is a base item and gives the
  // second message alone.
  EXPECT_EQ(err, "Could not save Sarvo settings to " + settings_path_ + ": " + reason + "\n" +
                     "Cannot atomically save Sarvo settings: " + settings_path_ + " (" + reason + ")\n");
  EXPECT_EQ(p_->settings.encounters, 1);
  EXPECT_STREQ(menu()->toast, "Could not save settings");

  select("Audio", "Volume");
  ::testing::internal::CaptureStderr();
  press(MENU_INPUT_LEFT);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Cannot atomically save Sarvo settings: " + settings_path_ + " (" + reason + ")\n");
  EXPECT_EQ(p_->settings.volume, 95);
}

// A settings file that cannot be replaced: each change stays in force for the
// run, the file keeps what it held and the menu does not claim it was saved;
// once the file can be written again, the next change is.
TEST_F(GameMenuTest, AChangeThatCannotBeWrittenHoldsForTheRunOnly) {
  // A save writes all the settings, so any write would turn these four lines into the full list
  // and show up in the comparison, even if no value had changed.
  const std::string stored = "encounters=0\nvolume=100\ninternal_scale=1\nhr_v=2\n";
  write_file(settings_path_, stored);
  // The mode alone would not stop root from opening the file, nor a rename from replacing it,
  // since a rename depends on the folder's permissions. The refusal therefore rests on the save
  // looking at the file's mode.
  ASSERT_EQ(chmod(settings_path_.c_str(), 0444), 0);  // refused even to root
  ::testing::internal::CaptureStderr();
  ASSERT_NE(create(), nullptr);
  struct Case {
    const char* group;
    const char* label;
    const char* key;
    int code;
    int32_t GameSettings::*field;
    int32_t changed;  // the field after the press
  };
  const Case cases[] = {
      {"Gameplay", "Random battles", "sarvo.encounters", MENU_INPUT_RIGHT, &GameSettings::encounters, 1},
      {"Audio", "Volume", "audio.volume", MENU_INPUT_LEFT, &GameSettings::volume, 95},
      {"Video", "Internal resolution (restart)", "video.internal_resolution", MENU_INPUT_RIGHT,
       &GameSettings::internal_scale, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    select(c.group, c.label);
    const int32_t before = value(c.key);
    press(c.code);
    EXPECT_EQ(p_->settings.*c.field, c.changed);
    // The shown value is checked next to the stored one because the two can count differently: the
    // internal resolution goes from 1 to 2 in the block but from position 0 to position 1 in the
    // menu.
    EXPECT_NE(value(c.key), before);
    EXPECT_STREQ(menu()->toast, "Could not save settings");
    EXPECT_EQ(read_file(settings_path_), stored);
  }
  EXPECT_EQ(g_recorded.encounters, 1);  // applied although not saved
  ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(chmod(settings_path_.c_str(), 0644), 0);
  select("Audio", "Volume");
  press(MENU_INPUT_LEFT);
  EXPECT_STREQ(menu()->toast, "Saved");
  const std::string written = read_file(settings_path_);
  EXPECT_NE(written.find("volume=90\n"), std::string::npos) << written;
  // A save writes the whole block, so the encounters value whose own save was refused earlier gets
  // into the file along with the volume.
  EXPECT_NE(written.find("encounters=1\n"), std::string::npos) << written;
}

TEST_F(GameMenuTest, CreationNeedsSettingsAndTheBaseCallback) {
  GameSettings settings{};
  GameMenuConfig config{};
  // The requirements are added one at a time: no config, an empty one, then one with settings but
  // no base callback. Each has to be refused with null.
  EXPECT_EQ(game_menu_create(nullptr), nullptr);
  EXPECT_EQ(game_menu_create(&config), nullptr);
  config.settings = &settings;
  EXPECT_EQ(game_menu_create(&config), nullptr);
  config.on_base_setting_set = on_base_setting_set;
  // Without the game callbacks only the internal resolution joins the base items.
  GameMenu* m = game_menu_create(&config);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->item_count, 1u);
  EXPECT_EQ(m->view_mode_bits, 1u);
  // Six base items and the internal resolution make seven.
  EXPECT_EQ(m->menu->item_count, 7u);  // no view-mode item without view modes
  game_menu_destroy(m);
  // The calls below accept a null menu, so a caller whose creation failed needs no check of its
  // own before using them.
  game_menu_destroy(nullptr);
  EXPECT_FALSE(game_menu_is_open(nullptr));
  EXPECT_EQ(game_menu_input(nullptr, 0, 1, 0), 0);
}

}  // namespace
}  // namespace presentation_test
