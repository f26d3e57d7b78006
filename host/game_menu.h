// The game's binding of the settings menu: the game's items, each connected
// to a field of GameSettings or to an action of the presentation, and the
// thin operations by which the presentation opens, feeds, draws and closes it.
#pragma once

#include <cstdint>

#include "host/game_settings.h"
#include "host/settings_menu.h"

typedef bool (*GameBaseSettingSetFn)(void* user, const char* key, int32_t value);
typedef bool (*GameSettingGetFn)(void* user, const MenuItem* item, int32_t* out);
typedef bool (*GameSettingSetFn)(void* user, const MenuItem* item, int32_t value);
typedef bool (*GameStateActionEnabledFn)(void* user, const MenuItem* item);
typedef bool (*GameStateActionFn)(void* user, const MenuItem* item);
typedef uint32_t (*GameViewModeChoicesFn)(void* user);
typedef void (*GameSettingsReplacedFn)(void* user, const GameSettings* block);
typedef void (*GameOpenChangedFn)(void* user, int open);

struct GameMenuConfig {
  GameSettings* settings;  // required
  void* user;
  GameBaseSettingSetFn on_base_setting_set;  // required
  GameSettingGetFn on_game_setting_get;
  GameSettingSetFn on_game_setting_set;
  GameStateActionEnabledFn state_action_enabled;
  GameStateActionFn on_state_action;
  GameViewModeChoicesFn view_mode_choices;
  GameSettingsReplacedFn on_settings_replaced;
  GameOpenChangedFn on_open_changed;
  const MenuItem* game_items;
  uint64_t game_item_count;
  int32_t max_window_scale;
};

struct GameMenu {
  SettingsMenu* menu;
  GameSettings* settings;
  void* user;
  GameBaseSettingSetFn on_base_setting_set;
  GameSettingGetFn on_game_setting_get;
  GameSettingSetFn on_game_setting_set;
  GameStateActionEnabledFn state_action_enabled;
  GameStateActionFn on_state_action;
  GameViewModeChoicesFn view_mode_choices;
  GameSettingsReplacedFn on_settings_replaced;
  GameOpenChangedFn on_open_changed;
  MenuItem* items;  // owned: game items, then "video.internal_resolution"
  uint64_t item_count;
  uint32_t view_mode_bits;
};

// The game's 17 items, in menu order.
extern const MenuItem GameMenuItems[];
extern const uint64_t GameMenuItemCount;
// "video.internal_resolution", appended by game_menu_create.
extern const MenuItem GameMenuInternalResolutionItem;

GameMenu* game_menu_create(const GameMenuConfig* config);
void game_menu_destroy(GameMenu* menu);
bool game_menu_is_open(const GameMenu* menu);
int game_menu_input(GameMenu* menu, int code, int pressed, int repeat);
void game_menu_draw(GameMenu* menu, uint32_t* pixels, int width, int height, int stride);
void game_menu_toast(GameMenu* menu, const char* text);
void game_menu_close(GameMenu* menu);

// Component callbacks (user = the GameMenu).
bool game_menu_get_value(void* menu, const MenuItem* item, int32_t* out);
bool game_menu_set_value(void* menu, const MenuItem* item, int32_t value);
bool game_menu_activate(void* menu, const MenuItem* item);
bool game_menu_item_enabled(void* menu, const MenuItem* item);
void game_menu_notify_changed(void* menu);
void game_menu_notify_open(void* menu, int open);

// Host callbacks of the presentation (user = the Presentation).
uint32_t view_mode_choices(void* user);
bool on_base_setting_set(void* user, const char* key, int32_t value);
bool on_game_setting_get(void* user, const MenuItem* item, int32_t* out);
bool on_game_setting_set(void* user, const MenuItem* item, int32_t value);
void on_settings_replaced(void* user, const GameSettings* block);
bool state_action_enabled(void* user, const MenuItem* item);
bool on_state_action(void* user, const MenuItem* item);
