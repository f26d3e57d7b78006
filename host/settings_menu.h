// In-game settings menu overlay: items in groups, keyboard/pad navigation and
// drawing with a 5x7 bitmap font into a 32-bit ARGB buffer. Values live in
// the host and are read and written through callbacks.
#pragma once

#include <cstdint>

enum MenuItemKind : int32_t { MENU_TOGGLE = 0, MENU_RANGE = 1, MENU_CHOICE = 2, MENU_ACTION = 3 };

// Input codes of settings_menu_handle_input.
enum MenuInput : int { MENU_INPUT_MENU = 0, MENU_INPUT_BACK, MENU_INPUT_UP, MENU_INPUT_DOWN,
                       MENU_INPUT_LEFT, MENU_INPUT_RIGHT, MENU_INPUT_ACCEPT };

struct MenuItem {
  const char* key;
  const char* group;
  const char* label;
  const char* help;  // may be null
  int32_t kind;
  int32_t min;
  int32_t max;
  int32_t step;
  const char* const* choice_names;  // null: unnamed choices
  uint64_t choice_count;            // 0: max - min + 1
  const int32_t* choice_values;     // null: choice i has the value min + i
};

typedef bool (*MenuGetValueFn)(void* user, const MenuItem* item, int32_t* out);
typedef bool (*MenuSetValueFn)(void* user, const MenuItem* item, int32_t value);
typedef bool (*MenuActivateFn)(void* user, const MenuItem* item);
typedef bool (*MenuItemEnabledFn)(void* user, const MenuItem* item);
typedef void (*MenuNotifyChangedFn)(void* user);
typedef void (*MenuNotifyOpenFn)(void* user, int open);

// Capability bits selecting the base items.
constexpr uint64_t MENU_CAP_FULLSCREEN = 1u << 0;
constexpr uint64_t MENU_CAP_WINDOW_SCALE = 1u << 1;
constexpr uint64_t MENU_CAP_VIEW_MODE = 1u << 2;
constexpr uint64_t MENU_CAP_LINEAR_FILTER = 1u << 5;
constexpr uint64_t MENU_CAP_AUDIO_ENABLED = 1u << 10;
constexpr uint64_t MENU_CAP_AUDIO_VOLUME = 1u << 11;
constexpr uint64_t MENU_CAP_RESUME = 1u << 12;

struct MenuDescriptor {
  const char* title;
  void* user;
  MenuGetValueFn get_value;
  MenuSetValueFn set_value;
  MenuActivateFn activate;
  MenuItemEnabledFn item_enabled;     // optional
  MenuNotifyChangedFn notify_changed; // optional
  MenuNotifyOpenFn notify_open;       // optional
  const char* platform;
  uint64_t capabilities;
  uint32_t view_modes;                // bit 1 16:9 fixed, bit 2 Adaptive
  const char* const* view_mode_names; // 3 names or null
  int32_t max_window_scale;           // 0 or below: 8
  const MenuItem* host_items;
  uint64_t host_item_count;
};

struct SettingsMenu {
  const char* title;
  void* user;
  MenuGetValueFn get_value;
  MenuSetValueFn set_value;
  MenuActivateFn activate;
  MenuItemEnabledFn item_enabled;
  MenuNotifyChangedFn notify_changed;
  MenuNotifyOpenFn notify_open;
  const char* platform;
  MenuItem* items;  // owned: base items then host items
  uint64_t item_count;
  const char** groups;  // owned list; the texts belong to the items
  uint64_t group_count;
  uint64_t group_index;
  uint64_t item_index;  // within the selected group
  int32_t open;
  int32_t in_group;
  int32_t toast_ticks;
  char toast[48];
  const char** view_mode_choice_names;  // owned
  int32_t* view_mode_choice_values;     // owned
};

SettingsMenu* settings_menu_build_items(const MenuDescriptor* descriptor);
// Takes ownership of items (allocated with malloc) on success; null without items.
SettingsMenu* settings_menu_create(const MenuDescriptor* descriptor, MenuItem* items,
                                   uint64_t item_count);
void settings_menu_destroy(SettingsMenu* menu);
bool settings_menu_is_open(const SettingsMenu* menu);
void settings_menu_close(SettingsMenu* menu);
int settings_menu_handle_input(SettingsMenu* menu, int code, int pressed, int repeat);
void settings_menu_adjust(SettingsMenu* menu, int direction, int accept, int repeat);
void settings_menu_render(SettingsMenu* menu, uint32_t* pixels, int width, int height, int stride);

// One line of a wrapped text: `length` bytes from `start`.
struct MenuTextLine {
  uint64_t start;
  uint64_t length;
};
// The default footer (on the group list, and for items without help).
extern const char kMenuFooterHint[];
// Breaks text into lines of at most `columns` drawn characters (bytes of 128
// and above are not drawn), at blanks where it can (the blanks at a break
// are dropped) and inside a word longer than a line. Fills at most
// `capacity` lines and returns how many the text needs (1 for an empty
// text).
uint64_t settings_menu_wrap_text(const char* text, uint64_t columns, MenuTextLine* lines, uint64_t capacity);

void overlay_fill_rect(uint32_t* pixels, int width, int height, int stride, int x, int y, int w,
                       int h, uint32_t rgb, int alpha);
void overlay_draw_text(uint32_t* pixels, int width, int height, int stride, int x, int y, int scale,
                       uint32_t rgb, const char* text, int right_limit);
// The 35-bit glyph of a character as drawn (fallback and case folding applied).
uint64_t overlay_glyph(unsigned char c);
