// In-game settings menu overlay.
#include "host/settings_menu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Colour theme of the "genesis" platform.
constexpr uint32_t kPanel = 0x111725;
// At 238 of 255 the panel covers about 93 percent, so the dimmed picture still shows faintly
// through it.
constexpr int kPanelAlpha = 238;
constexpr uint32_t kSelectionBar = 0x1F2C43;
constexpr uint32_t kSeparator = 0x25344B;
constexpr uint32_t kAccent = 0x16A1E6;
constexpr uint32_t kText = 0x7E8AA3;
constexpr uint32_t kSelectedText = 0xE9ECF5;

// Counted in drawn frames, not time: settings_menu_render takes one off per call while the menu is
// open, so 60 renders a second give 1.5 seconds.
constexpr int kToastRenders = 90;

// The position is the stored value, because the fullscreen item has min 0 and no choice_values.
// Reordering these changes what each value means.
const char* const kFullscreenNames[] = {"Windowed", "Borderless", "Exclusive"};
const char* const kDefaultViewModeNames[] = {"Native", "16:9 fixed", "Adaptive"};

// Groups match by text, not by pointer, so a host item whose group reads "Audio" joins the base
// items there. Null equals only null.
bool same_text(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

void set_toast(SettingsMenu* menu, const char* text, int ticks) {
  std::snprintf(menu->toast, sizeof menu->toast, "%s", text);
  menu->toast_ticks = ticks;
}

uint64_t group_item_count(const SettingsMenu* menu, uint64_t group) {
  if (group >= menu->group_count) return 0;
  uint64_t n = 0;
  for (uint64_t i = 0; i < menu->item_count; ++i) {
    if (same_text(menu->items[i].group, menu->groups[group])) ++n;
  }
  return n;
}

// The items of a group need not be adjacent. With groups Display, Audio, Display, index 1 of
// Display is items[2]. Past the last match the result is null.
MenuItem* group_item(const SettingsMenu* menu, uint64_t group, uint64_t index) {
  if (group >= menu->group_count) return nullptr;
  uint64_t n = 0;
  for (uint64_t i = 0; i < menu->item_count; ++i) {
    if (!same_text(menu->items[i].group, menu->groups[group])) continue;
    if (n++ == index) return &menu->items[i];
  }
  return nullptr;
}

// Counts only the bytes that overlay_draw_text draws; it skips those from 128 up without moving
// the pen, so both must use the same test or right alignment drifts.
uint64_t text_columns(const char* text) {
  uint64_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 128) ++n;
  }
  return n;
}

// group_index is kept, so the next opening starts on the same group. Callers check `open` first,
// which gives the host one closing notice per opening.
void close_menu(SettingsMenu* menu) {
  menu->open = 0;
  menu->in_group = 0;
  if (menu->notify_open) menu->notify_open(menu->user, 0);
}

uint64_t choice_count(const MenuItem* item) {
  if (item->choice_count) return item->choice_count;
  // Computed in 64 bits so that extreme limits cannot overflow. 0 to 2 gives 3 choices; max below
  // min gives 0.
  int64_t n = int64_t{item->max} - item->min + 1;
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Name of the value of a choice item; null when cur names no choice.
const char* choice_name(const MenuItem* item, int32_t cur) {
  uint64_t n = choice_count(item);
  if (item->choice_values) {
    // Here the position in the list picks the name, not the value: with values {0, 2}, cur 2
    // yields choice_names[1].
    for (uint64_t i = 0; i < n; ++i) {
      if (item->choice_values[i] == cur) return item->choice_names[i];
    }
    return nullptr;
  }
  int64_t index = int64_t{cur} - item->min;
  if (index < 0 || static_cast<uint64_t>(index) >= n) return nullptr;
  return item->choice_names[index];
}

// Size of the line arrays in settings_menu_render. The wrapper can report more lines than it
// stored, so the counts are capped to this before use.
constexpr uint64_t kWrapCapacity = 64;

// Draws text wrapped into lines `pitch` rows apart, the first at y; each
// line at x, or right-aligned to right_limit when align_right is set.
void draw_wrapped(uint32_t* pixels, int width, int height, int stride, int x, int y, int pitch, int scale,
                  uint32_t rgb, const char* text, const MenuTextLine* lines, uint64_t count, int right_limit,
                  bool align_right) {
  char line[512];
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t n = std::min<uint64_t>(lines[i].length, sizeof line - 1);
    std::memcpy(line, text + lines[i].start, n);
    line[n] = '\0';
    // A character takes 6 * scale pixels, 5 dots and a gap. Four characters at scale 2 with limit
    // 200 start at 152.
    const int left = align_right ? right_limit - 6 * scale * static_cast<int>(text_columns(line)) : x;
    overlay_draw_text(pixels, width, height, stride, left, y + pitch * static_cast<int>(i), scale, rgb, line,
                      right_limit);
  }
}

}  // namespace

const char kMenuFooterHint[] = "UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT  BACKSPACE BACK";

// Greedy: each pass takes the longest run that fits, backs up to a blank if a word would be split,
// and trims the end. With 5 columns "ab cd ef" gives {0, 5} and {6, 2}.
uint64_t settings_menu_wrap_text(const char* text, uint64_t columns, MenuTextLine* lines, uint64_t capacity) {
  if (!text) text = "";
  // With 0 columns a pass could take no drawn character and the loop would never advance.
  if (columns < 1) columns = 1;
  const uint64_t size = std::strlen(text);
  uint64_t count = 0, at = 0;
  auto drawn = [&](uint64_t i) { return static_cast<unsigned char>(text[i]) < 128; };
  // The test comes last so that an empty text still yields one line; the layout in
  // settings_menu_render subtracts 1 from the count.
  do {
    // The longest run from `at` that holds at most `columns` drawn characters.
    uint64_t end = at, used = 0;
    while (end < size && (used < columns || !drawn(end))) used += drawn(end++) ? 1 : 0;
    uint64_t cut = end;
    if (end < size) {
      // Break at the blank that ends the run or the last blank inside it.
      uint64_t blank = end;
      while (blank > at && text[blank] != ' ') --blank;
      // A blank at the very start of the run is no break, as it would give an empty line. With no
      // other blank the word is split: 4 columns turn "abcdefg" into "abcd" and "efg".
      if (blank > at) cut = blank;
    }
    // Blanks count as columns, so trailing ones would push right-aligned text to the left.
    uint64_t length = cut - at;
    while (length > 0 && text[at + length - 1] == ' ') --length;
    if (count < capacity) lines[count] = MenuTextLine{at, length};
    ++count;
    at = cut;
    while (at < size && text[at] == ' ') ++at;
  } while (at < size);
  return count;
}

// On failure the caller still owns items. The title and user pointers are copied as they are, so
// what they point to must outlive the menu.
SettingsMenu* settings_menu_create(const MenuDescriptor* d, MenuItem* items, uint64_t item_count) {
  if (!d || !items || item_count == 0) return nullptr;
  // Zeroed memory is the starting state: closed, first group, no toast, and null view mode arrays
  // that settings_menu_destroy can pass to free.
  SettingsMenu* menu = static_cast<SettingsMenu*>(std::calloc(1, sizeof(SettingsMenu)));
  if (!menu) return nullptr;
  // Each item adds at most one group, so item_count slots are enough.
  menu->groups = static_cast<const char**>(std::calloc(item_count, sizeof(const char*)));
  if (!menu->groups) {
    std::free(menu);
    return nullptr;
  }
  // Groups are listed in the order in which they first appear among the items.
  for (uint64_t i = 0; i < item_count; ++i) {
    bool known = false;
    for (uint64_t g = 0; g < menu->group_count && !known; ++g) {
      known = same_text(menu->groups[g], items[i].group);
    }
    if (!known) menu->groups[menu->group_count++] = items[i].group;
  }
  menu->title = d->title;
  menu->user = d->user;
  menu->get_value = d->get_value;
  menu->set_value = d->set_value;
  menu->activate = d->activate;
  menu->item_enabled = d->item_enabled;
  menu->notify_changed = d->notify_changed;
  menu->notify_open = d->notify_open;
  menu->platform = d->platform;
  menu->items = items;
  menu->item_count = item_count;
  return menu;
}

SettingsMenu* settings_menu_build_items(const MenuDescriptor* d) {
  if (!d) return nullptr;
  const uint64_t caps = d->capabilities;
  // This count sizes the array filled below. A new base item needs its bit in this list as well as
  // its own block, or the writes run past the end.
  uint64_t base_count = 0;
  for (uint64_t bit : {MENU_CAP_FULLSCREEN, MENU_CAP_WINDOW_SCALE, MENU_CAP_VIEW_MODE,
                       MENU_CAP_LINEAR_FILTER, MENU_CAP_AUDIO_ENABLED, MENU_CAP_AUDIO_VOLUME,
                       MENU_CAP_RESUME}) {
    if (caps & bit) ++base_count;
  }
  uint64_t host_count = d->host_items ? d->host_item_count : 0;
  uint64_t total = base_count + host_count;
  if (total == 0) return nullptr;
  MenuItem* items = static_cast<MenuItem*>(std::calloc(total, sizeof(MenuItem)));
  // The view mode item points into these two arrays, so they must live as long as the menu. Three
  // slots cover the three modes.
  const char** view_names = static_cast<const char**>(std::calloc(3, sizeof(const char*)));
  int32_t* view_values = static_cast<int32_t*>(std::calloc(3, sizeof(int32_t)));
  if (!items || !view_names || !view_values) {
    std::free(items);
    std::free(view_names);
    std::free(view_values);
    return nullptr;
  }
  const char* const* names = d->view_mode_names ? d->view_mode_names : kDefaultViewModeNames;
  uint64_t view_count = 0;
  // Native is offered whatever view_modes holds; bit 0 is not consulted.
  view_names[view_count] = names[0];
  view_values[view_count++] = 0;
  // Values keep their mode number when a mode is left out: view_modes 4 gives the values {0, 2},
  // so a step from Native goes straight to Adaptive.
  if (d->view_modes & 2u) {
    view_names[view_count] = names[1];
    view_values[view_count++] = 1;
  }
  if (d->view_modes & 4u) {
    view_names[view_count] = names[2];
    view_values[view_count++] = 2;
  }
  int32_t max_scale = d->max_window_scale > 0 ? d->max_window_scale : 8;

  uint64_t n = 0;
  // The order of these blocks is the order on screen, for the groups as well as for the items
  // within them.
  if (caps & MENU_CAP_FULLSCREEN) {
    items[n++] = {"display.fullscreen", "Display", "Fullscreen",
                  "Choose windowed or fullscreen output.", MENU_CHOICE, 0, 2, 1,
                  kFullscreenNames, 3, nullptr};
  }
  if (caps & MENU_CAP_WINDOW_SCALE) {
    items[n++] = {"display.window_scale", "Display", "Window scale",
                  "Resize the window in native-size steps.", MENU_RANGE, 1, max_scale, 1,
                  nullptr, 0, nullptr};
  }
  if (caps & MENU_CAP_VIEW_MODE) {
    items[n++] = {"display.view_mode", "Display", "View mode",
                  "Native, fixed widescreen, or live window aspect.", MENU_CHOICE, 0, 2, 1,
                  view_names, view_count, view_values};
  }
  if (caps & MENU_CAP_LINEAR_FILTER) {
    items[n++] = {"graphics.linear_filter", "Graphics", "Linear filter",
                  "Smooth the final game image.", MENU_TOGGLE, 0, 1, 1, nullptr, 0, nullptr};
  }
  if (caps & MENU_CAP_AUDIO_ENABLED) {
    items[n++] = {"audio.enabled", "Audio", "Audio", "Enable or mute game audio output.",
                  MENU_TOGGLE, 0, 1, 1, nullptr, 0, nullptr};
  }
  if (caps & MENU_CAP_AUDIO_VOLUME) {
    items[n++] = {"audio.volume", "Audio", "Volume", "Set the in-game mixer volume.", MENU_RANGE,
                  0, 100, 5, nullptr, 0, nullptr};
  }
  if (caps & MENU_CAP_RESUME) {
    items[n++] = {"system.resume", "System", "Resume game",
                  "Close settings and return to the game.", MENU_ACTION, 0, 0, 0, nullptr, 0,
                  nullptr};
  }
  // A shallow copy: the host's texts and choice arrays must stay valid while the menu exists.
  for (uint64_t i = 0; i < host_count; ++i) items[n++] = d->host_items[i];

  SettingsMenu* menu = settings_menu_create(d, items, n);
  if (!menu) {
    std::free(items);
    std::free(view_names);
    std::free(view_values);
    return nullptr;
  }
  // Kept only so that settings_menu_destroy can free them; drawing reaches them through the item.
  menu->view_mode_choice_names = view_names;
  menu->view_mode_choice_values = view_values;
  return menu;
}

void settings_menu_destroy(SettingsMenu* menu) {
  if (!menu) return;
  // An open menu still sends its closing notice, and does so before anything is freed.
  if (menu->open && menu->notify_open) menu->notify_open(menu->user, 0);
  std::free(menu->groups);
  std::free(menu->items);
  std::free(menu->view_mode_choice_names);
  std::free(menu->view_mode_choice_values);
  std::free(menu);
}

bool settings_menu_is_open(const SettingsMenu* menu) { return menu && menu->open; }

void settings_menu_close(SettingsMenu* menu) {
  if (menu && menu->open) close_menu(menu);
}

// Reads the current value from the host, computes the next one and writes it back; the menu stores
// no values itself. Accept on a value item acts like a step to the right.
void settings_menu_adjust(SettingsMenu* menu, int direction, int accept, int repeat) {
  if (!menu || !menu->in_group) return;
  MenuItem* item = group_item(menu, menu->group_index, menu->item_index);
  if (!item) return;
  // Checked before the kind, so a disabled action cannot be started either.
  if (menu->item_enabled && !menu->item_enabled(menu->user, item)) return;
  if (item->kind == MENU_ACTION) {
    // Only a fresh accept press runs an action: LEFT and RIGHT pass accept 0, and a held key
    // arrives as a repeat.
    if (accept && !repeat && menu->activate && menu->activate(menu->user, item)) {
      set_toast(menu, "Done", kToastRenders);
    }
    return;
  }
  if (!menu->set_value || !menu->get_value) return;
  int32_t cur = 0;
  if (!menu->get_value(menu->user, item, &cur)) return;
  int64_t next = cur;
  if (item->kind == MENU_TOGGLE) {
    // A held key would otherwise flip the value back and forth.
    if (repeat) return;
    next = cur == 0 ? 1 : 0;
  } else if (item->kind == MENU_CHOICE) {
    int64_t n = static_cast<int64_t>(choice_count(item));
    if (n < 1) return;
    if (item->choice_values) {
      // A current value that is not in the list counts as position 0, so a step right goes to the
      // second choice.
      int64_t p = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (item->choice_values[i] == cur) {
          p = i;
          break;
        }
      }
      // The remainder of a negative number is negative in C++, hence the added n: from position 0
      // of 3, a step of -1 gives -1, then 2, the last choice.
      next = item->choice_values[((p + direction) % n + n) % n];
    } else {
      int64_t offset = ((int64_t{cur} - item->min + direction) % n + n) % n;
      next = item->min + offset;
    }
  } else if (item->kind == MENU_RANGE) {
    int64_t step = item->step < 1 ? 1 : item->step;
    // Ranges stop at their ends instead of wrapping: volume 98 plus a step of 5 becomes 100.
    next = std::clamp<int64_t>(int64_t{cur} + direction * step, item->min, item->max);
  } else {
    return;
  }
  // At the end of a range, or with a single choice, the host is not called and no toast appears.
  if (next == cur) return;
  if (menu->set_value(menu->user, item, static_cast<int32_t>(next))) {
    set_toast(menu, "Saved", kToastRenders);
    if (menu->notify_changed) menu->notify_changed(menu->user);
  }
}

// Returns 1 when the menu has taken the input. While open it takes everything, releases and
// unknown codes included; while closed, only a fresh press of MENU.
int settings_menu_handle_input(SettingsMenu* menu, int code, int pressed, int repeat) {
  if (!menu) return 0;
  if (!menu->open) {
    if (code != MENU_INPUT_MENU || !pressed || repeat) return 0;
    menu->item_index = 0;
    menu->open = 1;
    menu->in_group = 0;
    if (menu->notify_open) menu->notify_open(menu->user, 1);
    return 1;
  }
  if (!pressed || code < 0 || code > MENU_INPUT_ACCEPT) return 1;
  switch (code) {
    case MENU_INPUT_MENU:
      // Ignoring repeats keeps the press that opened the menu from closing it again while held.
      if (!repeat) close_menu(menu);
      break;
    case MENU_INPUT_BACK:
      if (repeat) break;
      if (menu->in_group) {
        menu->in_group = 0;
        menu->item_index = 0;
      } else {
        close_menu(menu);
      }
      break;
    case MENU_INPUT_UP:
    case MENU_INPUT_DOWN: {
      // One piece of code moves through both lists; the pointer selects which index changes. Both
      // lists wrap at their ends.
      uint64_t* index = menu->in_group ? &menu->item_index : &menu->group_index;
      uint64_t n = menu->in_group ? group_item_count(menu, menu->group_index) : menu->group_count;
      if (n == 0) {
        *index = 0;
      } else if (code == MENU_INPUT_UP) {
        *index = *index == 0 || *index >= n ? n - 1 : *index - 1;
      } else {
        *index = *index + 1 >= n ? 0 : *index + 1;
      }
      break;
    }
    case MENU_INPUT_ACCEPT:
      if (menu->in_group) {
        settings_menu_adjust(menu, +1, 1, repeat);
      } else if (!repeat) {
        menu->item_index = 0;
        menu->in_group = 1;
      }
      break;
    case MENU_INPUT_LEFT:
    case MENU_INPUT_RIGHT:
      if (menu->in_group) settings_menu_adjust(menu, code == MENU_INPUT_LEFT ? -1 : +1, 0, repeat);
      break;
  }
  return 1;
}

// Clips the rectangle to the buffer, then fills or blends it. stride is in bytes, so rows are
// stepped through a byte pointer. Written pixels get alpha 255.
void overlay_fill_rect(uint32_t* pixels, int width, int height, int stride, int x, int y, int w,
                       int h, uint32_t rgb, int alpha) {
  if (!pixels || width <= 0 || height <= 0 || w <= 0 || h <= 0) return;
  // The edges are 64-bit so that x + w and y + h cannot overflow before clipping.
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min<int64_t>(int64_t{x} + w, width), y1 = std::min<int64_t>(int64_t{y} + h, height);
  if (x0 >= x1 || y0 >= y1) return;
  alpha = std::clamp(alpha, 0, 255);
  if (alpha == 255) {
    const uint32_t value = 0xFF000000u | (rgb & 0xFFFFFFu);
    for (int64_t row = y0; row < y1; ++row) {
      uint32_t* line = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels) + row * stride);
      std::fill(line + x0, line + x1, value);
    }
    return;
  }
  // (alpha * new + (255 - alpha) * old) / 255 per channel. Red and blue are
  // blended together in 16-bit lanes; every sum stays within 255 * 255,
  // where (v + 1 + (v >> 8)) >> 8 equals v / 255.
  const uint32_t a = static_cast<uint32_t>(alpha), keep = 255 - a;
  const uint32_t new_rb = a * (rgb & 0x00FF00FFu), new_g = a * ((rgb >> 8) & 0xFF);
  for (int64_t row = y0; row < y1; ++row) {
    uint32_t* line = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels) + row * stride);
    for (int64_t col = x0; col < x1; ++col) {
      const uint32_t old = line[col];
      // Each lane reaches at most 65025, below 65536, so blue never carries into red.
      const uint32_t rb = new_rb + keep * (old & 0x00FF00FFu);
      const uint32_t g = new_g + keep * ((old >> 8) & 0xFF);
      const uint32_t rb255 = ((rb + 0x00010001u + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
      // Black at alpha 130 over green 255: g is 125 * 255 = 31875, and (31875 + 1 + 124) >> 8 =
      // 125.
      const uint32_t g255 = (g + 1 + (g >> 8)) >> 8;
      line[col] = 0xFF000000u | rb255 | (g255 << 8);
    }
  }
}

void overlay_draw_text(uint32_t* pixels, int width, int height, int stride, int x, int y, int scale,
                       uint32_t rgb, const char* text, int right_limit) {
  if (!pixels || !text) return;
  int64_t pen = x;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p >= 128) continue;
    // Only whole glyphs are drawn, and the gap after the last may cross the limit. At scale 1 from
    // x 0, a limit of 10 admits one character, since the second would end at 11.
    if (right_limit < pen + 5 * int64_t{scale}) break;
    uint64_t bits = overlay_glyph(*p);
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 5; ++c) {
        // The lowest five bits are the top row, with its leftmost dot in the highest of them: row
        // 0, column 0 is bit 4, and row 6, column 0 is bit 34.
        if (!((bits >> (5 * r + 4 - c)) & 1)) continue;
        overlay_fill_rect(pixels, width, height, stride, static_cast<int>(pen + c * scale),
                          y + r * scale, scale, scale, rgb, 255);
      }
    }
    pen += 6 * int64_t{scale};
  }
}

void settings_menu_render(SettingsMenu* menu, uint32_t* pixels, int width, int height, int stride) {
  if (!menu || !menu->open || !pixels || width <= 0 || height <= 0) return;
  // stride counts bytes and a pixel takes 4, so a smaller stride would make the rows overlap.
  if (int64_t{stride} < int64_t{width} * 4) return;
  // Whole-number scale based on 224 rows: 448 gives 2, 672 gives 3, and anything lower than 224
  // gives 1.
  const int f = height >= 224 ? height / 224 : 1;
  auto fill = [&](int x, int y, int w, int h, uint32_t rgb, int alpha) {
    overlay_fill_rect(pixels, width, height, stride, x, y, w, h, rgb, alpha);
  };
  auto text = [&](int x, int y, uint32_t rgb, const char* s, int limit) {
    overlay_draw_text(pixels, width, height, stride, x, y, f, rgb, s, limit);
  };

  fill(0, 0, width, height, 0x000000, 130);
  const int pw = std::min(244 * f, width - 12 * f);
  const int px = (width - pw) / 2;
  const int right = px + pw - 8 * f;
  fill(px, 6 * f, pw, height - 12 * f, kPanel, kPanelAlpha);
  fill(px, 6 * f, pw, f, kAccent, 255);
  fill(px, height - 7 * f, pw, f, kAccent, 255);
  fill(px, 6 * f, f, height - 12 * f, kAccent, 255);
  fill(px + pw - f, 6 * f, f, height - 12 * f, kAccent, 255);
  text(px + 8 * f, 14 * f, kAccent, menu->title ? menu->title : "", right);
  fill(px + 8 * f, 30 * f, pw - 16 * f, f, kSeparator, 255);

  // The footer text and the toast are wrapped to the panel; the list gives
  // up rows to the lines they need.
  const int pitch = 9 * f;
  // The last character needs only its 5 dots, not the gap. At width 320 and f 1 the text runs from
  // 46 to 274: (228 - 5) / 6 + 1 = 38 columns.
  const uint64_t columns = std::max<int64_t>(1, (right - (px + 8 * f) - 5 * f) / (6 * f) + 1);
  const char* footer = kMenuFooterHint;
  if (menu->in_group) {
    const MenuItem* item = group_item(menu, menu->group_index, menu->item_index);
    if (item && item->help && item->help[0]) footer = item->help;
  }
  MenuTextLine footer_lines[kWrapCapacity], toast_lines[kWrapCapacity];
  const uint64_t footer_count =
      std::min(settings_menu_wrap_text(footer, columns, footer_lines, kWrapCapacity), kWrapCapacity);
  // Without a toast one line stays reserved, so a toast of one line does not move the footer or
  // the list.
  const uint64_t toast_count =
      menu->toast_ticks > 0
          ? std::min(settings_menu_wrap_text(menu->toast, columns, toast_lines, kWrapCapacity), kWrapCapacity)
          : 1;
  // Laid out upward from the bottom edge, so extra lines push the separator up. At height 224, one
  // toast line and two footer lines give toast_y 206, footer_y 184, separator_y 177 and 9 visible
  // rows.
  const int toast_y = height - 18 * f - pitch * static_cast<int>(toast_count - 1);
  const int footer_y = toast_y - 13 * f - pitch * static_cast<int>(footer_count - 1);
  const int separator_y = footer_y - 7 * f;

  const int64_t visible = std::max<int64_t>(1, (separator_y - 34 * f) / (15 * f));
  const uint64_t count = menu->in_group ? group_item_count(menu, menu->group_index) : menu->group_count;
  const uint64_t selected = menu->in_group ? menu->item_index : menu->group_index;
  // Scrolls just far enough to keep the selection on the last row: with 9 visible rows, entry 11
  // makes the list start at 3.
  const uint64_t first = selected < static_cast<uint64_t>(visible) ? 0 : selected - visible + 1;
  for (int64_t k = 0; k < visible && first + k < count; ++k) {
    const uint64_t entry = first + k;
    const int y = 38 * f + 15 * f * static_cast<int>(k);
    const bool is_selected = entry == selected;
    if (is_selected) fill(px + 4 * f, 35 * f + 15 * f * static_cast<int>(k), pw - 8 * f, 15 * f, kSelectionBar, 255);
    if (!menu->in_group) {
      text(px + 8 * f, y, is_selected ? kSelectedText : kText, menu->groups[entry], right - 12 * f);
      text(right - 5 * f, y, is_selected ? kAccent : kText, ">", right);
      continue;
    }
    const MenuItem* item = group_item(menu, menu->group_index, entry);
    char number[16];
    // Stays "?" when the host cannot supply the value.
    const char* value = "?";
    if (item->kind == MENU_ACTION) {
      value = ">";
    } else {
      int32_t cur = 0;
      if (menu->get_value && menu->get_value(menu->user, item, &cur)) {
        if (item->kind == MENU_TOGGLE) {
          value = cur ? "On" : "Off";
        } else if (item->kind == MENU_CHOICE && item->choice_names) {
          const char* name = choice_name(item, cur);
          value = name ? name : "?";
        } else {
          std::snprintf(number, sizeof number, "%d", static_cast<int>(cur));
          value = number;
        }
      }
    }
    // A disabled item can still be selected; it gets the bar but keeps the plain text colours.
    const bool enabled = !menu->item_enabled || menu->item_enabled(menu->user, item);
    const bool highlight = is_selected && enabled;
    const int value_x = right - 6 * f * static_cast<int>(text_columns(value));
    text(px + 8 * f, y, highlight ? kSelectedText : kText, item->label ? item->label : "", value_x - 8 * f);
    text(value_x, y, highlight ? kAccent : kText, value, right);
  }

  fill(px + 8 * f, separator_y, pw - 16 * f, f, kSeparator, 255);
  draw_wrapped(pixels, width, height, stride, px + 8 * f, footer_y, pitch, f, kText, footer, footer_lines,
               footer_count, right, false);

  if (menu->toast_ticks > 0) {
    draw_wrapped(pixels, width, height, stride, px + 8 * f, toast_y, pitch, f, kAccent, menu->toast, toast_lines,
                 toast_count, right, true);
    // Reached only while the menu is open, so a toast pauses when it closes and resumes on the
    // next opening.
    --menu->toast_ticks;
  }
}
