/*
 * Runs the settings menu against a fake host and checks three things: the menu's own state, what
 * the host recorded, and the pixels drawn. The Menu fixture builds a menu from a descriptor whose
 * user pointer leads back to its Host; a key press goes into settings_menu_handle_input, which
 * reads and writes values through the host_* callbacks. The drawing tests paint into a Picture of
 * flat grey and compare exact colours, recomputed with blend() where the menu is translucent.
 * Pending toasts carry over from one press to the next, so tests that check toast_ticks again
 * clear it first.
 */
#include "host/settings_menu.h"

#include "tests/support/temp_dir.h"
#include "video/hd_gpu_png.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A host that keeps values by key and records what the menu does.
struct Host {
  // A key that is absent here makes host_get fail, which is how a test makes an item unreadable.
  std::map<std::string, int32_t> values;
  std::set<std::string> refused;   // set_value returns false
  std::set<std::string> disabled;  // item_enabled returns false
  std::vector<std::string> activated;
  std::vector<int> open_events;
  int changed = 0;
  // Counts calls of set_value, refused ones included, so a test can tell "asked and refused" from
  // "not asked".
  int sets = 0;
  bool activate_result = true;
};

// On an unknown key it returns false and leaves *out as it was.
bool host_get(void* user, const MenuItem* item, int32_t* out) {
  Host* h = static_cast<Host*>(user);
  auto it = h->values.find(item->key);
  if (it == h->values.end()) return false;
  *out = it->second;
  return true;
}
// The call is counted before the refusal is looked up; a refused key keeps its old value.
bool host_set(void* user, const MenuItem* item, int32_t value) {
  Host* h = static_cast<Host*>(user);
  ++h->sets;
  if (h->refused.count(item->key)) return false;
  h->values[item->key] = value;
  return true;
}
// The key is recorded before the result is returned, so an action that reports failure still
// appears in the list.
bool host_activate(void* user, const MenuItem* item) {
  Host* h = static_cast<Host*>(user);
  h->activated.push_back(item->key);
  return h->activate_result;
}
bool host_enabled(void* user, const MenuItem* item) {
  return !static_cast<Host*>(user)->disabled.count(item->key);
}
void host_changed(void* user) { ++static_cast<Host*>(user)->changed; }
void host_open(void* user, int open) { static_cast<Host*>(user)->open_events.push_back(open); }

const char* const kSoftenNames[] = {"Off", "Light", "Medium", "Strong"};
const char* const kPickNames[] = {"Ten", "Twenty", "Thirty"};
// The values differ from the choice indices 0 to 2, so a menu that mixed up index and value would
// fail: "Twenty" is stored as 20, not 1.
const int32_t kPickValues[] = {10, 20, 30};

// The three choices cover three forms: names without values, where the index is the value (1 is
// "Light"); names with values, where min and max are both 0; and neither, where the numbers from 1
// to 4 are the choices.
const MenuItem kHostItems[] = {
    {"game.soften", "Look", "Soften", "Soften busy floors.", MENU_CHOICE, 0, 3, 1, kSoftenNames, 4, nullptr},
    {"game.pick", "Look", "Pick", nullptr, MENU_CHOICE, 0, 0, 1, kPickNames, 3, kPickValues},
    {"game.count", "Look", "Count", "", MENU_CHOICE, 1, 4, 1, nullptr, 0, nullptr},
    {"game.save", "Save states", "Save State", "Save now.", MENU_ACTION, 0, 0, 0, nullptr, 0, nullptr},
    {"game.load", "Save states", "Load State", "Load now.", MENU_ACTION, 0, 0, 0, nullptr, 0, nullptr},
};

// Fields not set here stay zero; among them is max_window_scale, for which the tests expect the
// default of 8. The descriptor holds the host's address, so the host must outlive a menu built
// from it.
MenuDescriptor descriptor(Host* host, uint64_t caps, const MenuItem* items, uint64_t count) {
  MenuDescriptor d{};
  d.title = "Sarvo: Duskwater";
  d.user = host;
  d.get_value = host_get;
  d.set_value = host_set;
  d.activate = host_activate;
  d.item_enabled = host_enabled;
  d.notify_changed = host_changed;
  d.notify_open = host_open;
  d.platform = "genesis";
  d.capabilities = caps;
  d.view_modes = 7;
  d.host_items = items;
  d.host_item_count = count;
  return d;
}

class Menu : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives each choice, toggle and range a readable start value. The actions have none.
    host.values = {{"display.fullscreen", 0}, {"display.window_scale", 3}, {"display.view_mode", 0},
                   {"graphics.linear_filter", 0}, {"audio.enabled", 1}, {"audio.volume", 100},
                   {"game.soften", 1}, {"game.pick", 20}, {"game.count", 1}};
    // 0x1C27 is 0x1C23 plus 0x0004. The capability test shows that the first gives six base items
    // and the second the view mode, so seven come before the host items.
    MenuDescriptor d = descriptor(&host, 0x1C27, kHostItems, std::size(kHostItems));
    menu = settings_menu_build_items(&d);
    ASSERT_NE(menu, nullptr);
  }
  // Runs while host is still alive, which matters because destroying an open menu calls
  // notify_open.
  void TearDown() override { settings_menu_destroy(menu); }
  // Sends a press, never a release. The result is 1 when the menu consumed the input.
  int press(int code, int repeat = 0) { return settings_menu_handle_input(menu, code, 1, repeat); }
  // Opens the menu and enters the group with this name, selecting the item with this label.
  const MenuItem* select(const std::string& group, const std::string& label) {
    // Starts from whatever state the last call left. Only navigation keys are sent, and the one
    // accept falls on the group list, so selecting changes no value and runs no action.
    if (!menu->open) press(MENU_INPUT_MENU);
    if (menu->in_group) press(MENU_INPUT_BACK);
    // The list wraps, so group_count presses are enough from any index: from "Look" (4) to "Audio"
    // (2) it goes 5, 0, 1, 2.
    for (uint64_t g = 0; g < menu->group_count && group != menu->groups[menu->group_index]; ++g) {
      press(MENU_INPUT_DOWN);
    }
    press(MENU_INPUT_ACCEPT);
    // Entering a group starts at its first item. Ten tries are more than the three items of the
    // longest group here, and an unknown label ends in null.
    for (int i = 0; i < 10; ++i) {
      const MenuItem* item = current();
      if (item && label == item->label) return item;
      press(MENU_INPUT_DOWN);
    }
    return nullptr;
  }
  // item_index counts within the group while items is one flat array, so only items of the current
  // group are counted: item 1 of "Look" is items[8], "game.pick".
  const MenuItem* current() const {
    uint64_t n = 0;
    for (uint64_t i = 0; i < menu->item_count; ++i) {
      if (std::string(menu->items[i].group) != menu->groups[menu->group_index]) continue;
      if (n++ == menu->item_index) return &menu->items[i];
    }
    return nullptr;
  }
  Host host;
  SettingsMenu* menu = nullptr;
};

TEST_F(Menu, BuildsBaseItemsThenHostItemsInGroups) {
  // The order is part of the test: base items first, then the host's in descriptor order. The
  // checks on items[1] and items[5] below rely on it.
  const char* const keys[] = {"display.fullscreen", "display.window_scale", "display.view_mode",
                              "graphics.linear_filter", "audio.enabled", "audio.volume",
                              "system.resume", "game.soften", "game.pick", "game.count",
                              "game.save", "game.load"};
  ASSERT_EQ(menu->item_count, std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_STREQ(menu->items[i].key, keys[i]);
  const char* const groups[] = {"Display", "Graphics", "Audio", "System", "Look", "Save states"};
  ASSERT_EQ(menu->group_count, std::size(groups));
  for (size_t i = 0; i < std::size(groups); ++i) EXPECT_STREQ(menu->groups[i], groups[i]);
  EXPECT_EQ(menu->items[1].max, 8);  // max_window_scale 0 gives 8
  EXPECT_EQ(menu->items[5].step, 5);
  EXPECT_FALSE(menu->open);
}

TEST(MenuBuild, CapabilitiesAndViewModes) {
  Host host;
  struct Case {
    uint64_t caps;
    uint32_t view_modes;
    uint64_t items;
    std::vector<std::string> view_names;
  };
  // Each row changes the capabilities or the view modes. From the rows with 0x0004, bit 1 of
  // view_modes adds "16:9 fixed" and bit 2 adds "Adaptive".
  const Case cases[] = {
      {0x1C23, 7, 6, {}},
      {0x0004, 1, 1, {"Native"}},
      {0x0004, 3, 1, {"Native", "16:9 fixed"}},
      {0x0004, 5, 1, {"Native", "Adaptive"}},
      {0x0004, 7, 1, {"Native", "16:9 fixed", "Adaptive"}},
      {0xFFFF0000, 7, 0, {}},  // unknown bits only: no items
  };
  for (const Case& c : cases) {
    // Without host items the count is that of the base items alone.
    MenuDescriptor d = descriptor(&host, c.caps, nullptr, 0);
    d.view_modes = c.view_modes;
    d.max_window_scale = 5;
    SettingsMenu* menu = settings_menu_build_items(&d);
    // A descriptor that yields no item gives null instead of an empty menu, so nothing is left to
    // destroy.
    if (c.items == 0) {
      EXPECT_EQ(menu, nullptr);
      continue;
    }
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->item_count, c.items);
    for (uint64_t i = 0; i < menu->item_count; ++i) {
      const MenuItem& item = menu->items[i];
      // A limit that is not zero is taken as it is, here 5 in place of the default.
      if (std::string(item.key) == "display.window_scale") {
        EXPECT_EQ(item.max, 5);
      }
      if (std::string(item.key) != "display.view_mode") continue;
      ASSERT_EQ(item.choice_count, c.view_names.size());
      for (size_t k = 0; k < c.view_names.size(); ++k) {
        EXPECT_EQ(item.choice_names[k], c.view_names[k]);
        // A mode keeps its value when another is left out: view_modes 5 gives the values 0 and 2,
        // not 0 and 1.
        EXPECT_EQ(item.choice_values[k], c.view_names[k] == "Native" ? 0 : c.view_names[k] == "Adaptive" ? 2 : 1);
      }
    }
    settings_menu_destroy(menu);
  }
}

TEST_F(Menu, ClosedMenuOnlyOpensOnAFreshMenuPress) {
  struct Case {
    int code, pressed, repeat, result, open;
  };
  // All rows act on the same menu, so the one that opens it has to be last. A result of 0 means
  // the closed menu leaves the input to its caller.
  const Case cases[] = {
      {MENU_INPUT_UP, 1, 0, 0, 0},     {MENU_INPUT_ACCEPT, 1, 0, 0, 0}, {MENU_INPUT_BACK, 1, 0, 0, 0},
      {MENU_INPUT_MENU, 0, 0, 0, 0},   {MENU_INPUT_MENU, 1, 1, 0, 0},   {9, 1, 0, 0, 0},
      {MENU_INPUT_MENU, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings_menu_handle_input(menu, c.code, c.pressed, c.repeat), c.result) << c.code;
    EXPECT_EQ(menu->open, c.open) << c.code;
  }
  // Had a release or a repeat opened the menu for a moment, a further event would stand here.
  EXPECT_EQ(host.open_events, std::vector<int>{1});
}

TEST_F(Menu, NavigationTable) {
  // Each step: input, then the expected group index, in-group flag, item index and open flag.
  struct Step {
    int code, repeat;
    uint64_t group;
    int in_group;
    uint64_t item;
    int open;
  };
  // Each step starts where the one before it ended, so a row put in or taken out shifts the
  // expectations after it. With six groups, up from 0 gives 5; with three items in "Display", up
  // from 0 gives 2.
  const Step steps[] = {
      {MENU_INPUT_MENU, 0, 0, 0, 0, 1},
      {MENU_INPUT_UP, 0, 5, 0, 0, 1},      // wraps to the last group
      {MENU_INPUT_DOWN, 0, 0, 0, 0, 1},    // wraps to the first
      {MENU_INPUT_DOWN, 1, 1, 0, 0, 1},    // repeats move too
      {MENU_INPUT_ACCEPT, 1, 1, 0, 0, 1},  // a repeated accept does not enter
      {MENU_INPUT_LEFT, 0, 1, 0, 0, 1},    // left/right on the group list: nothing
      {MENU_INPUT_UP, 0, 0, 0, 0, 1},
      {MENU_INPUT_ACCEPT, 0, 0, 1, 0, 1},  // enter "Display"
      {MENU_INPUT_UP, 0, 0, 1, 2, 1},      // up from the first item: the last
      {MENU_INPUT_DOWN, 0, 0, 1, 0, 1},
      {MENU_INPUT_DOWN, 0, 0, 1, 1, 1},
      {MENU_INPUT_BACK, 1, 0, 1, 1, 1},    // a repeated back does nothing
      {MENU_INPUT_BACK, 0, 0, 0, 0, 1},    // leave the group
      {MENU_INPUT_BACK, 0, 0, 0, 0, 0},    // close
      {MENU_INPUT_MENU, 0, 0, 0, 0, 1},    // group index survives closing
      {MENU_INPUT_ACCEPT, 0, 0, 1, 0, 1},
      {MENU_INPUT_MENU, 1, 0, 1, 0, 1},    // a repeated menu key does nothing
      {MENU_INPUT_MENU, 0, 0, 0, 0, 0},    // menu closes from inside a group
  };
  int index = 0;
  for (const Step& s : steps) {
    // The result is 1 for each step, including those without effect and the press that closes the
    // menu.
    EXPECT_EQ(press(s.code, s.repeat), 1) << "step " << index;
    EXPECT_EQ(menu->group_index, s.group) << "step " << index;
    EXPECT_EQ(menu->in_group, s.in_group) << "step " << index;
    EXPECT_EQ(menu->item_index, s.item) << "step " << index;
    EXPECT_EQ(menu->open, s.open) << "step " << index;
    ++index;
  }
  // Closing with back from the group list and closing with the menu key inside a group report the
  // same event.
  EXPECT_EQ(host.open_events, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(Menu, OpenMenuConsumesReleasesAndUnknownCodes) {
  press(MENU_INPUT_MENU);
  // The closed menu returns 0 for such input; the open one takes it, so that the caller doesn't
  // act on it as well. Had the release moved the selection, the index would have wrapped to 5.
  EXPECT_EQ(settings_menu_handle_input(menu, MENU_INPUT_UP, 0, 0), 1);
  EXPECT_EQ(settings_menu_handle_input(menu, 42, 1, 0), 1);
  EXPECT_EQ(menu->group_index, 0u);
}

TEST_F(Menu, ValueChangeTable) {
  struct Case {
    const char* group;
    const char* label;
    const char* key;
    int32_t start;
    int code, repeat;
    int32_t expected;
    // Whether notify_changed runs once and the "Saved" toast starts at 90 ticks.
    bool saved;
  };
  // Ranges stop at their ends and choices wrap. Volume 3 less the step of 5 is held at 0 and
  // saved, while 100 plus 5 is held at 100, equals the old value and is not saved. A repeat moves
  // ranges and choices but not the toggle. The unknown value 25 acts like index 0: right goes to
  // index 1 (20), left wraps to index 2 (30).
  const Case cases[] = {
      {"Graphics", "Linear filter", "graphics.linear_filter", 0, MENU_INPUT_ACCEPT, 0, 1, true},
      {"Graphics", "Linear filter", "graphics.linear_filter", 1, MENU_INPUT_LEFT, 0, 0, true},
      {"Graphics", "Linear filter", "graphics.linear_filter", 0, MENU_INPUT_RIGHT, 0, 1, true},
      {"Graphics", "Linear filter", "graphics.linear_filter", 0, MENU_INPUT_RIGHT, 1, 0, false},
      {"Audio", "Volume", "audio.volume", 100, MENU_INPUT_RIGHT, 0, 100, false},
      {"Audio", "Volume", "audio.volume", 3, MENU_INPUT_LEFT, 0, 0, true},
      {"Audio", "Volume", "audio.volume", 50, MENU_INPUT_RIGHT, 1, 55, true},  // ranges repeat
      {"Audio", "Volume", "audio.volume", 50, MENU_INPUT_ACCEPT, 0, 55, true},
      {"Display", "Window scale", "display.window_scale", 8, MENU_INPUT_RIGHT, 0, 8, false},
      {"Display", "Window scale", "display.window_scale", 1, MENU_INPUT_LEFT, 0, 1, false},
      {"Display", "Fullscreen", "display.fullscreen", 2, MENU_INPUT_RIGHT, 0, 0, true},  // wraps
      {"Display", "Fullscreen", "display.fullscreen", 0, MENU_INPUT_LEFT, 1, 2, true},
      {"Look", "Soften", "game.soften", 3, MENU_INPUT_ACCEPT, 0, 0, true},
      {"Look", "Pick", "game.pick", 30, MENU_INPUT_RIGHT, 0, 10, true},
      {"Look", "Pick", "game.pick", 10, MENU_INPUT_LEFT, 0, 30, true},
      {"Look", "Pick", "game.pick", 25, MENU_INPUT_RIGHT, 0, 20, true},  // unknown: second choice
      {"Look", "Pick", "game.pick", 25, MENU_INPUT_LEFT, 0, 30, true},   // unknown: last choice
      {"Look", "Count", "game.count", 4, MENU_INPUT_RIGHT, 0, 1, true},  // unnamed choices wrap
  };
  for (const Case& c : cases) {
    // The start value can go in before select(), because selecting writes nothing.
    host.values[c.key] = c.start;
    ASSERT_NE(select(c.group, c.label), nullptr) << c.label;
    // Nothing is rendered in this loop, so the toast of the row before would still stand at 90.
    menu->toast_ticks = 0;
    // The host's counter runs on over all rows, so only the difference belongs to this press.
    int changed = host.changed;
    press(c.code, c.repeat);
    EXPECT_EQ(host.values[c.key], c.expected) << c.label << " from " << c.start;
    EXPECT_EQ(host.changed - changed, c.saved ? 1 : 0) << c.label << " from " << c.start;
    EXPECT_EQ(menu->toast_ticks, c.saved ? 90 : 0) << c.label;
    if (c.saved) {
      EXPECT_STREQ(menu->toast, "Saved");
    }
  }
}

TEST_F(Menu, RefusedDisabledAndUnreadableItemsChangeNothing) {
  host.refused.insert("audio.volume");
  ASSERT_NE(select("Audio", "Volume"), nullptr);
  // The menu would ask for 45 here. The host refuses, so there must be neither a change notice nor
  // a toast.
  host.values["audio.volume"] = 50;
  press(MENU_INPUT_LEFT);
  EXPECT_EQ(host.values["audio.volume"], 50);
  EXPECT_EQ(host.changed, 0);
  EXPECT_EQ(menu->toast_ticks, 0);

  host.disabled.insert("graphics.linear_filter");
  ASSERT_NE(select("Graphics", "Linear filter"), nullptr);
  // Taken after the refused attempt, which was counted too. From here on set_value must not be
  // called at all.
  int sets = host.sets;
  // A disabled item can still be selected; it is the accept that has no effect.
  press(MENU_INPUT_ACCEPT);
  EXPECT_EQ(host.sets, sets);

  host.values.erase("game.soften");  // get_value fails
  ASSERT_NE(select("Look", "Soften"), nullptr);
  // Without a current value there is nothing to step from, so the menu must not write a guess.
  press(MENU_INPUT_RIGHT);
  EXPECT_EQ(host.sets, sets);
}

TEST_F(Menu, ActionsRunOnAFreshAcceptOnly) {
  ASSERT_NE(select("Save states", "Save State"), nullptr);
  // Left and right change values, and an action has none. The repeated accept must not run it
  // either, or holding the key would save again and again.
  press(MENU_INPUT_RIGHT);
  press(MENU_INPUT_ACCEPT, 1);
  EXPECT_TRUE(host.activated.empty());
  press(MENU_INPUT_ACCEPT);
  EXPECT_EQ(host.activated, std::vector<std::string>{"game.save"});
  EXPECT_STREQ(menu->toast, "Done");
  EXPECT_EQ(menu->toast_ticks, 90);
  // Running an action is not a settings change, so the host is not told to store anything.
  EXPECT_EQ(host.changed, 0);

  host.disabled.insert("game.load");
  // Moves from "Save State" to the disabled "Load State"; the up below goes back again.
  press(MENU_INPUT_DOWN);
  press(MENU_INPUT_ACCEPT);
  EXPECT_EQ(host.activated.size(), 1u);

  host.activate_result = false;
  // The "Done" toast from the first run is still at 90 and would hide whether the failed action
  // sets one.
  menu->toast_ticks = 0;
  press(MENU_INPUT_UP);
  press(MENU_INPUT_ACCEPT);
  // The failed action did reach the host; only the toast is left out.
  EXPECT_EQ(host.activated.size(), 2u);
  EXPECT_EQ(menu->toast_ticks, 0);
}

TEST_F(Menu, CloseAndDestroyNotifyOnlyWhenOpen) {
  // Closing a closed menu sends no event, so the host sees opens and closes strictly in turn.
  settings_menu_close(menu);
  EXPECT_TRUE(host.open_events.empty());
  press(MENU_INPUT_MENU);
  press(MENU_INPUT_ACCEPT);
  settings_menu_close(menu);
  EXPECT_FALSE(settings_menu_is_open(menu));
  EXPECT_EQ(menu->in_group, 0);
  press(MENU_INPUT_MENU);
  // The menu is open here, so destroying it must send the last 0 of the expected list.
  settings_menu_destroy(menu);
  // Keeps TearDown from destroying the same menu a second time.
  menu = nullptr;
  EXPECT_EQ(host.open_events, (std::vector<int>{1, 0, 1, 0}));
}

// ---------------------------------------------------------------------------
// Drawing

constexpr uint32_t kBackground = 0xFF808080u;

// Each channel is (alpha * new + (255 - alpha) * old) / 255, rounded down, and the result is
// opaque. Red 0xFF over 0x80 at alpha 100 gives (25500 + 19840) / 255 = 177. The tests compare
// exactly, so the rounding matters.
uint32_t blend(uint32_t rgb, int alpha, uint32_t old) {
  auto ch = [&](int s) { return ((alpha * ((rgb >> s) & 0xFF) + (255 - alpha) * ((old >> s) & 0xFF)) / 255) << s; };
  return 0xFF000000u | ch(16) | ch(8) | ch(0);
}

// A canvas whose rows have no padding, so its stride in bytes is width * 4. at() does not check
// its range; callers stay inside the picture.
struct Picture {
  int width, height;
  std::vector<uint32_t> pixels;
  Picture(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h, kBackground) {}
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

TEST(OverlayFont, GivenGlyphsAndFallbacks) {
  // Packs a 5 by 7 picture as overlay_glyph does: five bits a row, the top row lowest, and the
  // left column as the highest bit of its row. The row ".###." on top is 01110, or 14, and the
  // last row's left pixel is bit 34.
  auto bits = [](const char* rows) {
    uint64_t v = 0;
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if (rows[r * 5 + c] == '#') v |= uint64_t{1} << (5 * r + 4 - c);
    return v;
  };
  // Close to '?' but not the same: its hook turns inward one row earlier, so the two can be told
  // apart.
  const uint64_t fallback = bits(".###." "#...#" "...#." "..#.." "..#.." "....." "..#..");
  EXPECT_EQ(overlay_glyph(' '), 0u);
  EXPECT_EQ(overlay_glyph('A'), bits(".###." "#...#" "#...#" "#####" "#...#" "#...#" "#...#"));
  EXPECT_EQ(overlay_glyph('0'), bits(".###." "#...#" "#..##" "#.#.#" "##..#" "#...#" ".###."));
  EXPECT_EQ(overlay_glyph('?'), bits(".###." "#...#" "....#" "...#." "..#.." "....." "..#.."));
  // Printable characters without a glyph of their own, and three control codes. None of them may
  // come out blank.
  for (int c : std::initializer_list<int>{'"', '$', '&', '*', ';', '@', '\\', '^', '`', '{', '|', '}', '~', 127, 1, 31}) {
    EXPECT_EQ(overlay_glyph(static_cast<unsigned char>(c)), fallback) << c;
  }
  for (unsigned char c = 'a'; c <= 'z'; ++c) EXPECT_EQ(overlay_glyph(c), overlay_glyph(c - 32));
  // Every other printable glyph is its own, distinct from the fallback and from each other.
  std::set<uint64_t> seen;
  // Codes 33 to 95 are the printable ones below the lower case, which repeats the capitals. The
  // blank is left out because its glyph is 0.
  for (unsigned char c = 33; c <= 95; ++c) {
    if (overlay_glyph(c) == fallback && c != '?') continue;
    EXPECT_NE(overlay_glyph(c), 0u) << c;
    EXPECT_TRUE(seen.insert(overlay_glyph(c)).second) << c;
    // Seven rows of five bits use bits 0 to 34.
    EXPECT_LT(overlay_glyph(c), uint64_t{1} << 35);
  }
}

TEST_F(Menu, EveryTextOfTheMenuHasItsOwnGlyphs) {
  // '~' has no glyph of its own, so it stands for whatever the font draws for an unknown
  // character.
  const uint64_t fallback = overlay_glyph('~');
  // Texts that belong to no item. The digits stand for the numbers drawn as values.
  std::vector<std::string> texts = {menu->title, kMenuFooterHint,
                                    "Saved", "Done", "On", "Off", "0123456789"};
  for (uint64_t i = 0; i < menu->item_count; ++i) {
    const MenuItem& item = menu->items[i];
    if (std::string(item.key).rfind("game.", 0) == 0) continue;  // this test's own items
    texts.push_back(item.group);
    texts.push_back(item.label);
    if (item.help) texts.push_back(item.help);
    // An item without names skips the loop, even when it has choices.
    for (uint64_t k = 0; item.choice_names && k < item.choice_count; ++k) texts.push_back(item.choice_names[k]);
  }
  for (const std::string& text : texts) {
    for (unsigned char c : text) {
      EXPECT_NE(overlay_glyph(c), fallback) << "'" << c << "' in \"" << text << "\"";
    }
  }
}

TEST(OverlayText, AdvanceSkipAndRightLimit) {
  struct Case {
    const char* text;
    int limit;
    int lit_columns_end;  // first column after the last lit pixel expected (exclusive bound)
  };
  // Text drawn at x = 10, scale 1, on row 0.
  const Case cases[] = {
      {"A", 100, 15},
      {"~A", 100, 21},         // fallback glyph advances 6
      {"\x80\xFF" "A", 100, 15},  // bytes of 128 and above: not drawn, no advance
      {"AAAA", 21, 21},        // the third A would end beyond the limit
  };
  for (const Case& c : cases) {
    Picture p(64, 8);
    overlay_draw_text(p.pixels.data(), 64, 8, 64 * 4, 10, 0, 1, 0xFF0000, c.text, c.limit);
    int last = -1;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 64; ++x)
        if (p.at(x, y) == 0xFFFF0000u) last = std::max(last, x);
    // A glyph is five columns wide and advances six: from x = 10 the first 'A' covers 10 to 14 and
    // the second 16 to 20. A limit of 21 just admits the second; the third would need 22 to 26.
    EXPECT_LT(last, c.lit_columns_end) << c.text;
    // Guards against text that is cut too early or not drawn at all, where last would stay at -1.
    EXPECT_GE(last, c.lit_columns_end - 2) << c.text;
  }
  // Scale 2 fills 2x2 squares: the top-left pixel of 'A' is dark, the next is lit.
  Picture p(64, 20);
  overlay_draw_text(p.pixels.data(), 64, 20, 64 * 4, 0, 0, 2, 0x00FF00, "A", 100);
  EXPECT_EQ(p.at(0, 0), kBackground);
  EXPECT_EQ(p.at(2, 0), 0xFF00FF00u);
  EXPECT_EQ(p.at(3, 1), 0xFF00FF00u);
}

TEST(OverlayFill, BlendsAndClips) {
  Picture p(8, 8);
  // Clipping has to shorten the rectangle, not move it: 4 by 4 from -2 leaves only columns and
  // rows 0 and 1, so (2, 2) keeps the background.
  overlay_fill_rect(p.pixels.data(), 8, 8, 32, -2, -2, 4, 4, 0x112233, 255);
  EXPECT_EQ(p.at(0, 0), 0xFF112233u);
  EXPECT_EQ(p.at(1, 1), 0xFF112233u);
  EXPECT_EQ(p.at(2, 2), kBackground);
  overlay_fill_rect(p.pixels.data(), 8, 8, 32, 6, 6, 100, 100, 0xFF0000, 100);
  EXPECT_EQ(p.at(7, 7), blend(0xFF0000, 100, kBackground));
  EXPECT_EQ(p.at(5, 7), kBackground);
  overlay_fill_rect(p.pixels.data(), 8, 8, 32, 9, 0, 2, 2, 0xFF0000, 255);  // outside: nothing
  // With no buffer there is nothing to compare; the check is that the call returns.
  overlay_fill_rect(nullptr, 8, 8, 32, 0, 0, 2, 2, 0xFF0000, 255);
}

TEST(OverlayFill, BlendMatchesTheIntegerFormulaEverywhere) {
  // The ends and the values around the middle, where a shortcut for the division by 255 would be
  // off by one.
  const uint32_t levels[] = {0, 1, 2, 63, 127, 128, 129, 200, 253, 254, 255};
  for (int alpha = 0; alpha <= 255; ++alpha) {
    for (uint32_t n : levels) {
      for (uint32_t o : levels) {
        // Green runs against red and blue, and the old colour has blue running against the others,
        // so swapped channels show up.
        const uint32_t rgb = (n << 16) | ((255 - n) << 8) | n;
        const uint32_t old = 0xFF000000u | (o << 16) | (o << 8) | (255 - o);
        uint32_t pixel = old;
        overlay_fill_rect(&pixel, 1, 1, 4, 0, 0, 1, 1, rgb, alpha);
        // Stops at the first mismatch instead of reporting thousands of them.
        ASSERT_EQ(pixel, blend(rgb, alpha, old)) << alpha << " " << n << " " << o;
      }
    }
  }
}

TEST_F(Menu, PanelGeometryAndVisibleRows) {
  // Many one-item groups so that the list scrolls.
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("Group " + std::to_string(i));
  std::vector<MenuItem> items;
  // The pointers are taken only after names is complete, since a growing vector moves its strings
  // and would leave them dangling. The keys may repeat; the group name is what makes 30 groups.
  for (const std::string& n : names) items.push_back({"k", n.c_str(), "Item", nullptr, MENU_ACTION, 0, 0, 0, nullptr, 0, nullptr});
  MenuDescriptor d = descriptor(&host, 0, items.data(), items.size());
  SettingsMenu* scroll = settings_menu_build_items(&d);
  ASSERT_NE(scroll, nullptr);
  settings_menu_handle_input(scroll, MENU_INPUT_MENU, 1, 0);
  // Set directly instead of by 20 presses; the renderer has to scroll from the index alone.
  scroll->group_index = 20;
  struct Case {
    // f is the scale, px and pw are the panel's left edge and width, and visible is the number of
    // list rows. The panel is centred: 38 + 244 + 38 = 320, and 12 + 296 + 12 = 320 at scale 2.
    int width, height, f, px, pw, visible;
  };
  // The group list's footer hint takes two lines at scale 1 (one list row)
  // and four at scale 2 (two rows).
  for (const Case& c : {Case{320, 224, 1, 38, 244, 9}, Case{320, 240, 1, 38, 244, 10},
                        Case{320, 448, 2, 12, 296, 8}}) {
    Picture p(c.width, c.height);
    settings_menu_render(scroll, p.pixels.data(), c.width, c.height, c.width * 4);
    // The whole picture is darkened first and the panel is blended over that. Since each blend
    // rounds down, the colours must be computed in the same order: red goes from 128 to 62 and
    // then to 20.
    const uint32_t dim = blend(0x000000, 130, kBackground);
    const uint32_t panel = blend(0x111725, 238, dim);
    // One pixel to each side of both vertical borders fixes the panel's position and width
    // exactly.
    EXPECT_EQ(p.at(c.px - 1, c.height / 2), dim) << c.height;
    EXPECT_EQ(p.at(c.px, c.height / 2), 0xFF16A1E6u) << c.height;           // border
    EXPECT_EQ(p.at(c.px + c.pw - 1, c.height / 2), 0xFF16A1E6u) << c.height;
    EXPECT_EQ(p.at(c.px + c.pw, c.height / 2), dim) << c.height;
    EXPECT_EQ(p.at(c.px + 2 * c.f, c.height / 2), panel) << c.height;
    EXPECT_EQ(p.at(c.px + 10 * c.f, 30 * c.f), 0xFF25344Bu) << c.height;   // separator
    // The selected group (20) is the last visible entry: its bar is on row v - 1.
    const int bar_y = 35 * c.f + 15 * c.f * (c.visible - 1);
    // At height 224 the bar's top is 35 + 15 * 8 = 155, at scale 2 it is 70 + 30 * 7 = 280. The
    // pixels one above it and one row height below it are panel again, so the bar is no taller
    // than its row.
    EXPECT_EQ(p.at(c.px + 5 * c.f, bar_y), 0xFF1F2C43u) << c.height;
    EXPECT_EQ(p.at(c.px + 5 * c.f, bar_y + 15 * c.f), panel) << c.height;
    EXPECT_EQ(p.at(c.px + 5 * c.f, bar_y - 1), panel) << c.height;
  }
  settings_menu_destroy(scroll);
}

// Finds whether any pixel of a colour lies inside a rectangle.
bool has_colour(const Picture& p, int x0, int y0, int x1, int y1, uint32_t colour) {
  // The right and bottom bounds are exclusive, and a rectangle may reach beyond the picture
  // because it is clipped here.
  for (int y = std::max(0, y0); y < std::min(p.height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(p.width, x1); ++x)
      if (p.at(x, y) == colour) return true;
  return false;
}

TEST_F(Menu, ItemColoursValuesFooterAndToast) {
  host.disabled.insert("game.load");
  ASSERT_NE(select("Look", "Soften"), nullptr);
  press(MENU_INPUT_RIGHT);  // Light -> Medium, toast "Saved"
  Picture p(320, 224);
  settings_menu_render(menu, p.pixels.data(), 320, 224, 320 * 4);
  // Text ends 8 pixels inside the panel, at column 274. A value is right-aligned to it: "Medium"
  // takes 6 * 6 = 36 columns and starts at 238.
  const int right = 38 + 244 - 8;
  // Row 0 (selected "Soften", value "Medium"): label in selected text, value in accent.
  EXPECT_TRUE(has_colour(p, 46, 38, 46 + 36, 45, 0xFFE9ECF5u));
  EXPECT_TRUE(has_colour(p, right - 6 * 6, 38, right, 45, 0xFF16A1E6u));
  // Row 1 ("Pick" = "Twenty"): text colour for both.
  EXPECT_TRUE(has_colour(p, 46, 53, 46 + 24, 60, 0xFF7E8AA3u));
  // The light colour belongs to the selected row alone.
  EXPECT_FALSE(has_colour(p, 46, 53, right, 60, 0xFFE9ECF5u));
  // Footer: the item's help text; the toast above it, right-aligned, in the accent.
  EXPECT_TRUE(has_colour(p, 46, 224 - 31, 46 + 60, 224 - 24, 0xFF7E8AA3u));
  // The toast's text starts at row 206 and the help's at 193. "Saved" takes 5 * 6 = 30 columns, so
  // it starts at 244.
  EXPECT_TRUE(has_colour(p, right - 30, 224 - 18, right, 224 - 11, 0xFF16A1E6u));
  // One render took one tick off the 90, so a toast's life is counted in drawn frames.
  EXPECT_EQ(menu->toast_ticks, 89);
  // Title "SARVO: DUSKWATER": top row of 'S' (.####) at y = 14.
  EXPECT_EQ(p.at(46, 14), blend(0x111725, 238, blend(0x000000, 130, kBackground)));
  EXPECT_EQ(p.at(47, 14), 0xFF16A1E6u);

  // A selected disabled action is drawn in the text colour on the bar.
  ASSERT_NE(select("Save states", "Load State"), nullptr);
  // A fresh picture, so that no colour from the first render can satisfy a check.
  Picture q(320, 224);
  settings_menu_render(menu, q.pixels.data(), 320, 224, 320 * 4);
  EXPECT_TRUE(has_colour(q, 46, 53, 46 + 60, 60, 0xFF7E8AA3u));
  EXPECT_FALSE(has_colour(q, 46, 53, right, 60, 0xFFE9ECF5u));
  EXPECT_FALSE(has_colour(q, right - 6, 53, right, 60, 0xFF16A1E6u));
  // Row 1 of the list has its bar from 35 + 15 = 50 on; being disabled changes the text colour,
  // not the bar.
  EXPECT_EQ(q.at(38 + 5, 50), 0xFF1F2C43u);

  TestTempDir dir("menu");
  EXPECT_TRUE(png_write_rgb(dir.file("menu.png"), p.pixels.data(), 320, 224));
}

TEST(MenuText, WrapsAtBlanksAndInsideLongWords) {
  struct Case {
    const char* text;
    uint64_t columns;
    std::vector<std::string> lines;
  };
  // An empty text still gives one empty line. In the last case the first line has 33 columns, and
  // two blanks with "ENTER" would make 40, more than 38.
  const Case cases[] = {
      {"", 10, {""}},
      {"fits", 10, {"fits"}},
      {"exactly ten", 11, {"exactly ten"}},
      {"one two three", 7, {"one two", "three"}},
      {"one  two", 4, {"one", "two"}},              // the blanks at a break go
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},    // a word longer than a line is cut
      {"ab \xC3\xA9" "cd", 5, {"ab \xC3\xA9" "cd"}},  // bytes of 128 and above take no column
      {"UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT  BACKSPACE BACK", 38,
       {"UP/DOWN SELECT  LEFT/RIGHT CHANGE", "ENTER ACCEPT  BACKSPACE BACK"}},
  };
  for (const Case& c : cases) {
    MenuTextLine lines[8];
    const uint64_t n = settings_menu_wrap_text(c.text, c.columns, lines, 8);
    std::vector<std::string> got;
    // A line is a start and a length in bytes within the original text, so it may be longer than
    // the column count: the case with two high bytes has 7 bytes in 5 columns.
    for (uint64_t i = 0; i < n; ++i) got.emplace_back(c.text + lines[i].start, lines[i].length);
    EXPECT_EQ(got, c.lines) << c.text;
  }
  // The count is the whole text's even when fewer lines are filled.
  MenuTextLine one[1];
  // A caller must therefore limit its own loop to the size of its array; here only one[0] may be
  // read.
  EXPECT_EQ(settings_menu_wrap_text("a b c", 1, one, 1), 3u);
}

// Whether text is drawn at (x, y) in a colour, glyph pixel for glyph pixel.
bool draws_text(const Picture& p, int x, int y, const std::string& text, uint32_t colour) {
  // Tests only the lit pixels of each glyph, at scale 1, and moves on six columns for each byte.
  // It suits plain ASCII text that lies wholly inside the picture.
  for (size_t k = 0; k < text.size(); ++k) {
    const uint64_t bits = overlay_glyph(static_cast<unsigned char>(text[k]));
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if ((bits >> (5 * r + 4 - c) & 1) && p.at(x + 6 * static_cast<int>(k) + c, y + r) != colour) return false;
  }
  return true;
}

TEST_F(Menu, LongHelpAndToastAreWrappedInsideThePanel) {
  const std::string help =
      "Shorter waits when the game loads from the disc (going into battle, doors, menus). On loading screens "
      "data arrives faster; while you play it stays at drive speed so walking stays smooth. THE-LAST-WORD";
  // All three items share one group, and only the first has help, which is the one selected on
  // entering.
  const MenuItem items[] = {
      {"game.a", "Long", "First", help.c_str(), MENU_ACTION, 0, 0, 0, nullptr, 0, nullptr},
      {"game.b", "Long", "Second", nullptr, MENU_ACTION, 0, 0, 0, nullptr, 0, nullptr},
      {"game.c", "Long", "Third", nullptr, MENU_ACTION, 0, 0, 0, nullptr, 0, nullptr},
  };
  MenuDescriptor d = descriptor(&host, 0, items, std::size(items));
  SettingsMenu* m = settings_menu_build_items(&d);
  ASSERT_NE(m, nullptr);
  settings_menu_handle_input(m, MENU_INPUT_MENU, 1, 0);
  settings_menu_handle_input(m, MENU_INPUT_ACCEPT, 1, 0);
  const std::string toast = "Slot 4 saved: the state of the game now";  // 39 columns: two lines
  // Put straight into the menu, because the presses in these tests give only short toasts. The
  // ticks must be above zero for it to be drawn.
  std::snprintf(m->toast, sizeof m->toast, "%s", toast.c_str());
  m->toast_ticks = 5;
  Picture p(320, 224);
  settings_menu_render(m, p.pixels.data(), 320, 224, 320 * 4);
  TestTempDir dir("menu");
  EXPECT_TRUE(png_write_rgb(dir.file("long-help.png"), p.pixels.data(), 320, 224));

  // The text area runs from 46 to 274: 228 pixels, or 38 characters of six columns. That is the
  // width passed to the wrapping below.
  const int left = 38 + 8, right = 38 + 244 - 8;
  MenuTextLine help_lines[16], toast_lines[4];
  // The line breaks come from the wrapping function itself, which has its own test; this one
  // checks where the lines are drawn.
  const uint64_t n = settings_menu_wrap_text(help.c_str(), 38, help_lines, 16);
  ASSERT_EQ(settings_menu_wrap_text(toast.c_str(), 38, toast_lines, 4), 2u);
  ASSERT_GE(n, 5u);
  // Toast lines end at the right limit, the lowest on row 224 - 18; the help
  // lines stand above them, 9 rows apart, the last one 13 rows above the
  // toast's first line.
  const int toast_y = 224 - 18 - 9;
  // The two toast lines stand on rows 197 and 206, each right-aligned by its own length.
  for (uint64_t i = 0; i < 2; ++i) {
    const std::string line(toast.c_str() + toast_lines[i].start, toast_lines[i].length);
    EXPECT_TRUE(draws_text(p, right - 6 * static_cast<int>(line.size()), toast_y + 9 * static_cast<int>(i), line,
                           0xFF16A1E6u))
        << line;
  }
  // The help wraps to six lines, so its first row is 197 - 13 - 9 * 5 = 139. That puts the
  // separator at 132 and leaves (132 - 34) / 15 = 6 list rows.
  const int first_y = toast_y - 13 - 9 * static_cast<int>(n - 1);
  for (uint64_t i = 0; i < n; ++i) {
    const std::string line(help.c_str() + help_lines[i].start, help_lines[i].length);
    // The last glyph needs no gap after it, hence the minus one: 38 characters take 227 pixels.
    EXPECT_LE(6 * static_cast<int>(line.size()) - 1, right - left) << line;
    EXPECT_TRUE(draws_text(p, left, first_y + 9 * static_cast<int>(i), line, 0xFF7E8AA3u)) << line;
  }
  // The last word must stand whole in the last line, so the help was not cut short.
  EXPECT_NE(help.find("THE-LAST-WORD", help_lines[n - 1].start), std::string::npos);
  // The separator above the help, and the list keeps the rows left above it.
  const int separator_y = first_y - 7;
  EXPECT_EQ(p.at(left + 2, separator_y), 0xFF25344Bu);
  EXPECT_EQ((separator_y - 34) / 15, 6);
  EXPECT_TRUE(has_colour(p, left, 38 + 2 * 15, left + 30, 45 + 2 * 15, 0xFF7E8AA3u));  // "Third"
  // Nothing of a text lies right of the limit.
  EXPECT_FALSE(has_colour(p, right, 30, 38 + 244, 224 - 7, 0xFF7E8AA3u));
  settings_menu_destroy(m);
}

TEST_F(Menu, RenderRefusesBadBuffersAndDrawsNothingWhenClosed) {
  Picture p(320, 224);
  settings_menu_render(menu, p.pixels.data(), 320, 224, 320 * 4);  // closed
  press(MENU_INPUT_MENU);
  settings_menu_render(menu, p.pixels.data(), 320, 224, 320 * 4 - 4);  // stride too small
  // Width and stride are both zero, so the stride fits and only the empty size can cause the
  // refusal.
  settings_menu_render(menu, p.pixels.data(), 0, 224, 0);
  settings_menu_render(menu, nullptr, 320, 224, 320 * 4);
  // One pass checks all four calls, since none of them may have touched a pixel.
  for (uint32_t v : p.pixels) ASSERT_EQ(v, kBackground);
  // An unaligned stride wider than the picture leaves the padding alone.
  std::vector<uint32_t> padded(330 * 224, kBackground);
  settings_menu_render(menu, padded.data(), 320, 224, 330 * 4);
  // Columns 320 to 329 of each row are padding; index 325 lies there in row 0, while index 0 must
  // have been darkened.
  EXPECT_EQ(padded[325], kBackground);
  EXPECT_NE(padded[0], kBackground);
}

}  // namespace
