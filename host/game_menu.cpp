// The game's settings menu items and their binding to the settings block.
#include "host/game_menu.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Builds the settings menu out of the game's items plus one item for the internal resolution, and
// answers the menu component when it reads, changes, activates or greys out an item. The component
// hands each callback the GameMenu, which passes its own user pointer on to the host's callbacks.
// Items held in the menu's array go to the host's game callbacks, while a small table ties the
// base items to fields of GameSettings. A base value is range-checked, offered to the host and
// stored once the host accepts it. The item array must outlive the component's menu, so it is
// freed after it.
const char* const kSlotNames[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
// The drive's fast reads are three times the normal speed.
const char* const kFastDiscNames[] = {"Off", "Fast seek", "Fast seek + read"};
const char* const kEncounterNames[] = {"Normal", "Half", "Quarter", "Eighth"};
const char* const kBattleSpeedNames[] = {"Normal", "2x", "3x", "4x"};
const char* const kScreenNames[] = {"Monitor", "TV 60 Hz", "TV 60 Hz, fill"};
const char* const kSoftenNames[] = {"Off", "Light", "Medium", "Strong"};
const char* const kResolutionNames[] = {"Native", "2x", "4x", "8x", "16x", "32x", "64x"};
// Runs parallel to kResolutionNames: the menu value is the index, the stored setting is the entry,
// so choice 3 ("8x") stores 8. The getter's loop bound of 7 and the setter's limit of 6 are
// written out by hand and must change along with both tables.
const int32_t kResolutionScales[] = {1, 2, 4, 8, 16, 32, 64};

// The value range is 0 to 1 and there are no value names.
constexpr MenuItem toggle(const char* key, const char* group, const char* label,
                          const char* help) {
  return MenuItem{key, group, label, help, MENU_TOGGLE, 0, 1, 1, nullptr, 0, nullptr};
}
// An action holds no value, hence the empty range of 0 to 0; choosing it ends up in
// game_menu_activate.
constexpr MenuItem action(const char* key, const char* group, const char* label,
                          const char* help) {
  return MenuItem{key, group, label, help, MENU_ACTION, 0, 0, 1, nullptr, 0, nullptr};
}
// N comes from the name array itself, so the number of names and the range cannot drift apart.
template <size_t N>
constexpr MenuItem choice(const char* key, const char* group, const char* label, const char* help,
                          int32_t min, const char* const (&names)[N]) {
  // The highest value is min + N - 1: nine slot names from 1 give 1 to 9, three disc names from 0
  // give 0 to 2.
  return MenuItem{key, group, label, help, MENU_CHOICE, min, min + static_cast<int32_t>(N) - 1,
                  1, names, N, nullptr};
}

// A null item or an item without a key matches nothing; the key argument itself must not be null.
bool same_key(const MenuItem* item, const char* key) {
  return item && item->key && std::strcmp(item->key, key) == 0;
}

// Valid because game_menu_create stores the GameMenu as the descriptor's user pointer.
GameMenu* as_menu(void* user) { return static_cast<GameMenu*>(user); }

// Tells whether an item belongs to m->items, by address or by key, so that a copy of an item is
// recognised too. The address test comes before the skip below, so the array's own resolution
// entry also counts as owned. Callers that treat the resolution differently must therefore test
// its key before calling this.
bool is_own_item(const GameMenu* m, const MenuItem* item) {
  if (!item) return false;
  for (uint64_t i = 0; i < m->item_count; ++i) {
    const MenuItem* own = &m->items[i];
    if (own == item) return true;
    if (same_key(own, "video.internal_resolution")) continue;  // handled on its own
    if (item->key && own->key && std::strcmp(own->key, item->key) == 0) return true;
  }
  return false;
}

// Base items and their fields.
struct BaseField {
  const char* key;
  int32_t GameSettings::*field;
};
// Maps each base key to its field, so the getter needs no branch per setting. The setter does have
// a range test per key, and its last branch takes whatever is left as display.view_mode; a new row
// here needs its own branch there.
const BaseField kBaseFields[] = {
    {"display.fullscreen", &GameSettings::fullscreen},
    {"display.window_scale", &GameSettings::window_scale},
    {"graphics.linear_filter", &GameSettings::linear_filter},
    {"audio.enabled", &GameSettings::audio_enabled},
    {"audio.volume", &GameSettings::volume},
    {"display.view_mode", &GameSettings::view_mode},
};

// The result points into the static table, or is null for a key that is not a base setting.
const BaseField* find_base(const MenuItem* item) {
  for (const BaseField& b : kBaseFields) {
    if (same_key(item, b.key)) return &b;
  }
  return nullptr;
}

}  // namespace

// Plain data: the host's get and set callbacks decide where a value lives and what it does, using
// the key. State slot and battle speed start at 1 and the other choices at 0, which gives the same
// ranges as the rows of kSettingsFileOrder, for example 1 to 4 for battle speed.
const MenuItem GameMenuItems[] = {
    choice("sarvo.state_slot", "Save states", "State slot",
           "Which of the 9 save-state slots Save State and Load State use. States work only with "
           "this version of the game; your in-game saves are never changed by them.",
           1, kSlotNames),
    action("system.save_state", "Save states", "Save State",
           "Save the game exactly as it is now into the chosen slot (replaces what was there)."),
    action("system.load_state", "Save states", "Load State",
           "Continue from the state in the chosen slot. Your in-game saves stay as they are now."),
    choice("sarvo.fast_disc", "Loading", "Fast disc loading",
           "Shorter waits when the game loads from the disc (going into battle, doors, menus). "
           "Fast seek: the drive finds data instantly. Fast seek + read: on loading screens "
           "(picture standing still) data also arrives 3 times faster; while you play it stays "
           "at drive speed so walking stays smooth. Off = the original Sega CD drive speed.",
           0, kFastDiscNames),
    choice("sarvo.encounters", "Gameplay", "Random battles",
           "How often random battles happen in dungeons: Normal, Half, Quarter or Eighth as "
           "often. Works by slowing the game's own step counter, so every battle is still a "
           "normal battle. Takes effect from your next steps.",
           0, kEncounterNames),
    toggle("sarvo.world_dash", "Gameplay", "World map dash",
           "Hold B (Cross on a PlayStation pad, X on the keyboard) on the world map to walk at "
           "town speed, twice as fast. Only on the world map; towns and dungeons are unchanged."),
    choice("sarvo.battle_speed", "Gameplay", "Battle speed",
           "Battles run faster: 2x, 3x or 4x game speed (as fast as your computer allows), the "
           "sound sped up too (higher pitch). Only during battles; walking, towns and cutscenes "
           "stay normal.",
           1, kBattleSpeedNames),
    toggle("sarvo.high_refresh", "Video", "High refresh rate",
           "Towns, dungeons, the world map and battles move smoothly at your display's refresh "
           "rate (e.g. 240 Hz), with the display as the clock. Movies and menus keep the original "
           "pictures."),
    choice("sarvo.screen", "Video", "Screen",
           "Monitor: high refresh rate (e.g. 240 Hz). TV 60 Hz: for a 60 Hz TV such as a plasma "
           "- exactly one picture per refresh, the TV paces the game, sharp whole-number size. TV "
           "60 Hz, fill: the same, filling the screen. Takes effect the next time you start the "
           "game.",
           0, kScreenNames),
    toggle("sarvo.frame_chart", "Video", "Frame chart (F3)",
           "A small box in the top-left corner: P = pictures per second, S = how many of them "
           "were smoothed, and one bar per picture (green smooth, orange repeated, red a missed "
           "refresh). F3 switches it too."),
    toggle("sarvo.pixel_perfect", "Video", "Pixel-perfect size",
           "Every game pixel gets the same whole number of screen pixels (black borders where the "
           "screen is not a multiple). Fine patterns no longer crawl while the map moves; the "
           "picture can be smaller."),
    toggle("sarvo.sharp_scale", "Video", "Smooth scaling",
           "Map screens are drawn at a whole-number size and then smoothly stretched to fill the "
           "screen, so fine lines (bricks, roof tiles, floors) keep the same thickness while the "
           "map moves instead of rippling - a bit like a CRT. Edges are slightly softer. Off = "
           "sharp pixels of uneven size. Not used with Pixel-perfect size; high refresh rate "
           "only."),
    choice("sarvo.soften", "Easy on the Eyes", "Soften busy floors",
           "Tiny high-contrast dots on floors (cobblestones, caves, sand) are softened a little "
           "so they don't flash when you start walking, the way a CRT blended them. Light 35%, "
           "Medium 50%, Strong 60%. Floors and backgrounds only; characters stay sharp.",
           0, kSoftenNames),
    toggle("sarvo.dither_blend", "Easy on the Eyes", "Smooth fine patterns",
           "Fine checker patterns (fences, shading) are shown as their average colour so they "
           "don't flash while scrolling."),
    toggle("sarvo.steady_camera", "Easy on the Eyes", "Steady camera",
           "The original game stops the camera for a frame now and then while you walk (when it "
           "loads more map). The picture glides through those stops at an even speed instead of "
           "stuttering. High refresh rate only."),
    toggle("sarvo.gentle_start", "Easy on the Eyes", "Gentle start",
           "When you start walking, the screen speeds up over a sixth of a second instead of "
           "jumping to full speed, so your eyes can lock on before busy floors start to slide. "
           "Needs Steady camera."),
    toggle("sarvo.sprite_glide", "Easy on the Eyes", "Smooth character motion",
           "People and objects glide with the map between pictures instead of hopping (high "
           "refresh rate only)."),
};
// The header declares the array without a size, so other files need this count to pass it on.
const uint64_t GameMenuItemCount = sizeof GameMenuItems / sizeof GameMenuItems[0];

// Its value is an index from 0 to 6, not a scale; the getter and setter translate between the two.
const MenuItem GameMenuInternalResolutionItem =
    choice("video.internal_resolution", "Video", "Internal resolution (restart)",
           "Applies next launch. Unsupported hardware keeps native presentation.", 0,
           kResolutionNames);

// Returns null when a required part of the config is missing or when an allocation or the menu
// build fails, with everything made so far released. The settings block is borrowed, not copied,
// and must outlive the menu.
GameMenu* game_menu_create(const GameMenuConfig* config) {
  if (!config || !config->settings || !config->on_base_setting_set) return nullptr;
  GameMenu* m = new (std::nothrow) GameMenu{};
  if (!m) return nullptr;
  m->settings = config->settings;
  m->user = config->user;
  m->on_base_setting_set = config->on_base_setting_set;
  m->on_game_setting_get = config->on_game_setting_get;
  m->on_game_setting_set = config->on_game_setting_set;
  m->state_action_enabled = config->state_action_enabled;
  m->on_state_action = config->on_state_action;
  m->view_mode_choices = config->view_mode_choices;
  m->on_settings_replaced = config->on_settings_replaced;
  m->on_open_changed = config->on_open_changed;
  // Called during creation, so the host's user object must already be able to answer. Bit n of the
  // result stands for view mode n.
  const uint32_t choices = m->view_mode_choices ? m->view_mode_choices(m->user) : 0;
  // Mode 0 stays selectable whatever the host answers: choices of 4 become 5, which lets the
  // setter accept modes 0 and 2.
  m->view_mode_bits = choices | 1u;

  // The extra place is for the resolution item, which is there even with no game items.
  m->items = new (std::nothrow) MenuItem[config->game_item_count + 1];
  if (!m->items) {
    delete m;
    return nullptr;
  }
  uint64_t count = 0;
  // Game items are taken in only when both value callbacks exist, since their values can be
  // neither read nor stored without them. Otherwise the array holds just the resolution item.
  if (config->game_item_count > 0 && config->game_items && m->on_game_setting_get &&
      m->on_game_setting_set) {
    // Copies the item structs but not their texts, so the key, label, help and name strings must
    // stay valid as long as the menu.
    for (; count < config->game_item_count; ++count) m->items[count] = config->game_items[count];
  }
  m->items[count++] = GameMenuInternalResolutionItem;
  m->item_count = count;

  MenuDescriptor d{};
  d.title = "Sarvo: Duskwater";
  // The GameMenu, not config->user: the callbacks below cast this pointer back with as_menu.
  d.user = m;
  d.get_value = game_menu_get_value;
  d.set_value = game_menu_set_value;
  d.activate = game_menu_activate;
  d.item_enabled = game_menu_item_enabled;
  d.notify_changed = game_menu_notify_changed;
  d.notify_open = game_menu_notify_open;
  d.platform = "genesis";
  d.capabilities = 0x1C23;
  // Bits 1 and 2 are the modes other than 0. With neither there is nothing to choose, so the
  // capability stays off; choices of 2 give view_modes 3, modes 0 and 1.
  if (choices & 6u) {
    d.capabilities |= MENU_CAP_VIEW_MODE;
    d.view_modes = (choices & 6u) | 1u;
  }
  // The fallback of 8 equals the upper limit of window_scale in the settings file table.
  d.max_window_scale = config->max_window_scale > 0 ? config->max_window_scale : 8;
  d.host_items = m->items;
  d.host_item_count = m->item_count;
  m->menu = settings_menu_build_items(&d);
  // There is no component menu to destroy yet, so only the item array and the struct are released.
  if (!m->menu) {
    delete[] m->items;
    delete m;
    return nullptr;
  }
  return m;
}

void game_menu_destroy(GameMenu* m) {
  if (!m) return;
  // Goes first, because the menu was built with a pointer to the item array that is deleted next.
  settings_menu_destroy(m->menu);
  delete[] m->items;
  delete m;
}

bool game_menu_is_open(const GameMenu* m) { return m && settings_menu_is_open(m->menu); }

int game_menu_input(GameMenu* m, int code, int pressed, int repeat) {
  // Without a menu the result is 0; otherwise the component's answer is handed back unchanged.
  return m ? settings_menu_handle_input(m->menu, code, pressed, repeat) : 0;
}

void game_menu_draw(GameMenu* m, uint32_t* pixels, int width, int height, int stride) {
  if (m && pixels) settings_menu_render(m->menu, pixels, width, height, stride);
}

void game_menu_toast(GameMenu* m, const char* text) {
  if (!m || !m->menu || !text) return;
  // strncpy adds no terminator when it cuts a long text, so the next line sets the last byte. A
  // new text overwrites the one before it.
  std::strncpy(m->menu->toast, text, sizeof m->menu->toast - 1);
  m->menu->toast[sizeof m->menu->toast - 1] = '\0';
  m->menu->toast_ticks = 600;
}

void game_menu_close(GameMenu* m) {
  if (m) settings_menu_close(m->menu);
}

// Returns false when no value can be given: a missing pointer, an unknown item or a host that
// declines. The resolution is tested first because is_own_item would also claim it and send it to
// the host.
bool game_menu_get_value(void* user, const MenuItem* item, int32_t* out) {
  GameMenu* m = as_menu(user);
  if (!m || !item || !out) return false;
  if (same_key(item, "video.internal_resolution")) {
    *out = 0;
    // Finds the index of the stored scale: 16 gives 4. A scale of 1, or one that is not in the
    // table such as 3, keeps index 0, "Native".
    for (int i = 1; i < 7; ++i) {
      if (m->settings->internal_scale == kResolutionScales[i]) *out = i;
    }
    return true;
  }
  if (is_own_item(m, item)) {
    return m->on_game_setting_get && m->on_game_setting_get(m->user, item, out);
  }
  if (const BaseField* base = find_base(item)) {
    *out = m->settings->*base->field;
    // A stored window scale above what this display offers shows as the
    // scale the window has.
    if (same_key(item, "display.window_scale") && *out > item->max) *out = item->max;
    return true;
  }
  return false;
}

// Returns false on refusal and then leaves the settings block as it was. For base items and the
// resolution the host is asked first and the field written second, so the block does not hold a
// value the host turned down.
bool game_menu_set_value(void* user, const MenuItem* item, int32_t value) {
  GameMenu* m = as_menu(user);
  if (!m || !item) return false;
  if (same_key(item, "video.internal_resolution")) {
    // Must come before the table lookup, which has just seven entries.
    if (value < 0 || value > 6) return false;
    const int32_t scale = kResolutionScales[value];
    // The host gets the scale, not the index: choice 4 is passed on and stored as 16.
    if (!m->on_base_setting_set(m->user, item->key, scale)) return false;
    m->settings->internal_scale = scale;
    return true;
  }
  if (is_own_item(m, item)) {
    // No field is written here for a game item; storing the value is up to the host's callback.
    return m->on_game_setting_set && m->on_game_setting_set(m->user, item, value);
  }
  const BaseField* base = find_base(item);
  if (!base) return false;
  bool ok;
  if (same_key(item, "display.fullscreen")) {
    ok = value >= 0 && value <= 2;
  } else if (same_key(item, "display.window_scale")) {
    // The upper limit comes from the item, since it depends on the window scale the menu was built
    // with.
    ok = value >= 1 && value <= item->max;
  } else if (same_key(item, "graphics.linear_filter") || same_key(item, "audio.enabled")) {
    ok = value == 0 || value == 1;
  } else if (same_key(item, "audio.volume")) {
    ok = value >= 0 && value <= 100;
  } else {  // display.view_mode
    // The range test comes first and keeps the shift between 0 and 2. Mode 2 then needs bit value
    // 4 in view_mode_bits.
    ok = value >= 0 && value <= 2 && (m->view_mode_bits & (1u << value)) != 0;
  }
  // The host is called only for a value that passed its range test.
  if (!ok || !m->on_base_setting_set(m->user, item->key, value)) return false;
  m->settings->*base->field = value;
  return true;
}

// Items of the array go to the host's state action; resume is handled here and needs no host
// callback.
bool game_menu_activate(void* user, const MenuItem* item) {
  GameMenu* m = as_menu(user);
  if (!m || !item) return false;
  if (is_own_item(m, item)) return m->on_state_action && m->on_state_action(m->user, item);
  if (same_key(item, "system.resume")) {
    settings_menu_close(m->menu);
    return true;
  }
  return false;
}

// Answers true whenever there is nobody to ask, so a host without the callback gets a menu with
// its items enabled.
bool game_menu_item_enabled(void* user, const MenuItem* item) {
  GameMenu* m = as_menu(user);
  if (!m || !item) return true;
  // Tested before is_own_item, so the host is not asked about the resolution item.
  if (same_key(item, "video.internal_resolution")) return true;
  if (is_own_item(m, item)) {
    return !m->state_action_enabled || m->state_action_enabled(m->user, item);
  }
  return true;
}

void game_menu_notify_changed(void* user) {
  GameMenu* m = as_menu(user);
  // The host receives the live block, not a copy, and no word of which field changed.
  if (m && m->on_settings_replaced) m->on_settings_replaced(m->user, m->settings);
}

void game_menu_notify_open(void* user, int open) {
  GameMenu* m = as_menu(user);
  if (m && m->on_open_changed) m->on_open_changed(m->user, open);
}
