// The presentation object: creation from the settings, the picture path of
// presentation_show, SDL events to menu input, and the small accessors.
#include "host/presentation.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "host/file_checks.h"
#include "host/game_menu.h"
#include "host/presentation_services.h"
#include "sound/audio_output.h"
#include "video/hd_capture.h"

namespace {

// Ties window, renderer, settings and menu together in one Presentation record, and carries
// pictures out and input in. presentation_show tries the layered path, else prepares a plain or
// GPU texture, draws it and leaves the timing to present_plain_picture. Events update the
// held-input state and become menu codes. When the menu closes, input_hold keeps input reported as
// the menu's until keys, buttons and stick are let go. Creation has to come first and destruction
// last, since settings, menu, textures and pending requests all hang on the record.
constexpr const char* kWindowTitle = "Sarvo: Duskwater";
// SDL stick values run from -32768 to 32767. A menu direction needs more than 20000, but the hold
// after closing ends only within 16000, so at 18000 the stick gives no direction and still holds
// input.
constexpr int kStickMenuThreshold = 20000;
constexpr int kStickHoldThreshold = 16000;

bool env_first_is(const char* name, char c) {
  const char* v = std::getenv(name);
  return v && v[0] == c;
}

// Frees only the record and its two plain allocations; textures, menu and log must be released
// before. Null pointers are fine for free, so a half-built record can be passed too.
void free_record(Presentation* p) {
  std::free(p->present_samples);
  std::free(p->settings_path);
  delete p;
}

// The environment wins over the stored setting. Unset or empty keeps the setting, and any other
// unlisted text selects Monitor.
int run_screen_mode(int setting) {
  const char* v = std::getenv("SARVO_SCREEN");
  if (!v || !v[0]) return setting;
  if (!std::strcmp(v, "tv") || !std::strcmp(v, "1")) return 1;
  if (!std::strcmp(v, "tvfill") || !std::strcmp(v, "2")) return 2;
  return 0;
}

void report_screen(const Presentation* p) {
  if (p->screen == 0) {
    std::fputs("[tv] Screen: Monitor\n", stderr);
    return;
  }
  double rate = find_display_rate(p->window);
  const bool known = rate > 0;
  if (!known) rate = 60.0;
  const char* state;
  const char* detail;
  // 59.94 Hz lies in this range and counts as a 60 Hz display, while 50 or 120 Hz is reported as
  // waiting. An unknown rate is taken as 60.
  if (!known || (rate >= 58.5 && rate <= 61.5)) {
    state = "ON (one picture per refresh, the TV is the clock";
    detail = p->handover_enabled ? ", late hand-over)"
                                 : ", late hand-over OFF by SARVO_TV_HANDOVER=0)";
  } else {
    state = "WAITING: not a 60 Hz display, monitor behaviour until it is";
    detail = "";
  }
  std::fprintf(stderr, "[tv] Screen: %s - display %.2f Hz: %s%s\n",
               p->screen == 1 ? "TV 60 Hz (whole-number size)" : "TV 60 Hz, fill", rate, state,
               detail);
}

// Clears pointers, sizes and keys along with the textures, so a second call does nothing and no
// old key can match an emptied slot.
void destroy_layer_textures(Presentation* p) {
  for (int i = 0; i < kLayerTextureCount; ++i) {
    if (p->layer_textures[i]) SDL_DestroyTexture(p->layer_textures[i]);
    p->layer_textures[i] = nullptr;
    p->layer_texture_width[i] = p->layer_texture_height[i] = 0;
    p->layer_texture_key[i] = 0;
  }
  if (p->scale_target) SDL_DestroyTexture(p->scale_target);
  p->scale_target = nullptr;
  p->scale_target_width = p->scale_target_height = 0;
}

bool ranges_overlap(const void* a, size_t a_size, const void* b, size_t b_size) {
  const auto x = reinterpret_cast<uintptr_t>(a);
  const auto y = reinterpret_cast<uintptr_t>(b);
  // Ranges that only touch do not overlap: 16 bytes at 100 end at 116, and a range starting at 116
  // passes. Integers are used because ordering pointers into unrelated blocks is not defined by
  // the language.
  return x < y + b_size && y < x + a_size;
}

// The menu-input rules shared by keys and buttons. code < 0: no menu input.
int route_menu_input(Presentation* p, int code, int pressed, int repeat) {
  // Both states are read before the menu sees the event, because that call can open or close it.
  const bool was_open = game_menu_is_open(p->menu);
  const bool hold_at_arrival = p->input_hold != 0;
  int used = 0;
  if (code >= 0) used = game_menu_input(p->menu, code, pressed, repeat);
  if (!was_open && used) return 1;
  if (was_open) {
    // The key or button that closed the menu is still down, so the hold starts here and
    // menu_holds_input ends it after the release.
    if (!game_menu_is_open(p->menu)) p->input_hold = 1;
    return 1;
  }
  if (game_menu_is_open(p->menu)) return 1;
  if (hold_at_arrival) {
    // Called for its effect of ending the hold. The event is swallowed even if it was the last
    // release, so the game gets input from the next one on.
    menu_holds_input(p);
    return 1;
  }
  return 0;
}

int handle_key(Presentation* p, const SDL_KeyboardEvent& key, bool pressed) {
  const SDL_Scancode sc = key.keysym.scancode;
  const int repeat = key.repeat ? 1 : 0;
  if (sc == SDL_SCANCODE_F3 && pressed) {
    // Auto-repeat is swallowed, so holding F3 switches the chart once.
    if (repeat) return 1;
    const int shown = p->frame_chart_shown ? 0 : 1;
    p->frame_chart_shown = shown;
    p->settings.frame_chart = shown;
    if (!settings_save(p)) say_settings_not_saved(p->settings_path);
    std::fprintf(stderr, "[SARVO-PRESENT] frame chart %s (F3)\n", shown ? "on" : "off");
    return 1;
  }
  int code = -1;
  // The held flags follow the keys whether the menu is open or not, so the hold can tell what is
  // still down after closing. Escape, F1 and Backspace have no flag and therefore cannot prolong
  // it.
  const int32_t flag = pressed ? 1 : 0;
  switch (sc) {
    case SDL_SCANCODE_UP: p->held_up = flag; code = MENU_INPUT_UP; break;
    case SDL_SCANCODE_DOWN: p->held_down = flag; code = MENU_INPUT_DOWN; break;
    case SDL_SCANCODE_LEFT: p->held_left = flag; code = MENU_INPUT_LEFT; break;
    case SDL_SCANCODE_RIGHT: p->held_right = flag; code = MENU_INPUT_RIGHT; break;
    case SDL_SCANCODE_RETURN: p->held_return = flag; code = MENU_INPUT_ACCEPT; break;
    case SDL_SCANCODE_KP_ENTER: p->held_keypad_enter = flag; code = MENU_INPUT_ACCEPT; break;
    case SDL_SCANCODE_ESCAPE:
    case SDL_SCANCODE_F1: code = MENU_INPUT_MENU; break;
    case SDL_SCANCODE_BACKSPACE: code = MENU_INPUT_BACK; break;
    case SDL_SCANCODE_Z: p->held_z = flag; break;
    case SDL_SCANCODE_X: p->held_x = flag; break;
    case SDL_SCANCODE_C: p->held_c = flag; break;
    default: break;
  }
  return route_menu_input(p, code, pressed ? 1 : 0, repeat);
}

int handle_button(Presentation* p, const SDL_ControllerButtonEvent& b, bool pressed) {
  // Each button has one bit, and shifting a 32-bit value by 32 or more is undefined.
  if (b.button < 32) {
    if (pressed) {
      p->held_buttons |= 1u << b.button;
    } else {
      p->held_buttons &= ~(1u << b.button);
    }
  }
  // B and Back depend on the menu: while it is closed, B is no menu input and Back opens the menu.
  const bool open = game_menu_is_open(p->menu);
  int code = -1;
  switch (b.button) {
    case SDL_CONTROLLER_BUTTON_A: code = MENU_INPUT_ACCEPT; break;
    case SDL_CONTROLLER_BUTTON_B: code = open ? MENU_INPUT_BACK : -1; break;
    case SDL_CONTROLLER_BUTTON_BACK: code = open ? MENU_INPUT_BACK : MENU_INPUT_MENU; break;
    case SDL_CONTROLLER_BUTTON_GUIDE: code = MENU_INPUT_MENU; break;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: code = MENU_INPUT_UP; break;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: code = MENU_INPUT_DOWN; break;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: code = MENU_INPUT_LEFT; break;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: code = MENU_INPUT_RIGHT; break;
    default: break;
  }
  return route_menu_input(p, code, pressed ? 1 : 0, 0);
}

int stick_side(int value) {
  return value < -kStickMenuThreshold ? -1 : value > kStickMenuThreshold ? 1 : 0;
}

int handle_axis(Presentation* p, const SDL_ControllerAxisEvent& a) {
  const bool horizontal = a.axis == SDL_CONTROLLER_AXIS_LEFTX;
  const bool stick = horizontal || a.axis == SDL_CONTROLLER_AXIS_LEFTY;
  // For an axis outside the left stick this still refers to stick_y, so both writes below depend
  // on the stick test.
  int16_t& stored = horizontal ? p->stick_x : p->stick_y;
  if (!game_menu_is_open(p->menu)) {
    if (stick) stored = a.value;
    return menu_holds_input(p);
  }
  if (!stick) return 1;
  const int negative = horizontal ? MENU_INPUT_LEFT : MENU_INPUT_UP;
  const int positive = horizontal ? MENU_INPUT_RIGHT : MENU_INPUT_DOWN;
  const int before = stick_side(stored);
  const int after = stick_side(a.value);
  // Only a change of side reaches the menu. Going from -25000 to 25000 releases the negative
  // direction and then presses the positive one; moving from 21000 to 30000 sends nothing.
  if (before != after) {
    if (before != 0) game_menu_input(p->menu, before < 0 ? negative : positive, 0, 0);
    if (after != 0) game_menu_input(p->menu, after < 0 ? negative : positive, 1, 0);
  }
  stored = a.value;
  return 1;
}

// The usable area of the window's display and the sizes of the window's
// frame (top, left, bottom, right); 0 when the display is not known.
int usable_area(SDL_Window* window, SDL_Rect* area, int frame[4]) {
  const int display = window ? SDL_GetWindowDisplayIndex(window) : -1;
  if (display < 0 || SDL_GetDisplayUsableBounds(display, area) != 0) return 0;
  // Some window systems cannot tell the frame sizes; the frame then counts as zero wide.
  if (SDL_GetWindowBordersSize(window, &frame[0], &frame[1], &frame[2], &frame[3]) != 0)
    frame[0] = frame[1] = frame[2] = frame[3] = 0;
  return 1;
}

}  // namespace

// Gives a whole scale from 1 to 8. An unknown display or a size of zero sets no limit and gives 8,
// and a display too small for the picture still gives 1.
int32_t window_scale_that_fits(SDL_Window* window, int width, int height) {
  constexpr int32_t kLargest = 8;
  SDL_Rect area{};
  int frame[4] = {};
  if (width <= 0 || height <= 0 || !usable_area(window, &area, frame)) return kLargest;
  // The frame is taken off before dividing. In a usable area of 1920x1040 with a 30-pixel title
  // bar, a 398x224 picture fits 4 times across and 1010 / 224 = 4 times down.
  const int32_t across = (area.w - frame[1] - frame[3]) / width, down = (area.h - frame[0] - frame[2]) / height;
  const int32_t fits = across < down ? across : down;
  return fits < 1 ? 1 : fits > kLargest ? kLargest : fits;
}

void keep_window_on_screen(SDL_Window* window, int w, int h) {
  SDL_Rect area{};
  int frame[4] = {};
  if (!usable_area(window, &area, frame)) return;
  // A fullscreen window has no position of its own to correct.
  if (SDL_GetWindowFlags(window) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) return;
  int x = 0, y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  // Within the area where the window fits, else at its top-left corner.
  auto place = [](int at, int size, int start, int length, int before, int after) {
    // The furthest start at which the window still ends inside. A 640-wide window at 1800 in a
    // 1920-wide area moves to 1280; a 2500-wide one gives -580, so the first position is used.
    const int last = start + length - size - after;
    const int first = start + before;
    return at > last ? (last > first ? last : first) : at < first ? first : at;
  };
  const int nx = place(x, w, area.x, area.w, frame[1], frame[3]), ny = place(y, h, area.y, area.h, frame[0], frame[2]);
  if (nx != x || ny != y) SDL_SetWindowPosition(window, nx, ny);
}

// Gives null on failure after freeing what it had built. Window and renderer remain the caller's:
// neither this function nor presentation_destroy destroys them.
Presentation* presentation_create(SDL_Window* window, SDL_Renderer* renderer,
                                  const char* settings_path, int muted) {
  if (!window || !renderer || !settings_path || !settings_path[0]) return nullptr;
  Presentation* p = new (std::nothrow) Presentation();
  if (!p) return nullptr;
  p->window = window;
  p->renderer = renderer;
  if (!game_clock_init(p, SDL_GetPerformanceFrequency())) {
    delete p;
    return nullptr;
  }
  p->running = 1;
  p->present_log = env_first_is("SARVO_PRESENT_LOG", '1');
  p->vsync_lock_allowed = !env_first_is("SARVO_VSYNC_LOCK", '0');
  // Neither on nor off, so whichever pacing path runs first sets VSync explicitly.
  p->vsync_state = -1;
  const char* timing = std::getenv("GENESIS_PRESENT_TIMING");
  if (timing && timing[0] && timing[0] != '0') {
    // Allocated only on request; a null pointer here is what turns sample recording off in
    // present_plain_picture.
    p->present_samples =
        static_cast<PresentSample*>(std::calloc(kPresentSampleCapacity, sizeof(PresentSample)));
    if (!p->present_samples) {
      delete p;
      return nullptr;
    }
  }
  p->settings_path = strdup(settings_path);
  if (!p->settings_path) {
    free_record(p);
    return nullptr;
  }
  p->texture_width = 320;
  p->texture_height = 224;
  // The settings must be loaded before this point is passed: screen mode, internal scale, window
  // size, filter and volume below are all taken from them.
  settings_startup(p->settings_path, &p->settings);
  p->muted = muted != 0;
  p->screen = run_screen_mode(p->settings.screen);
  p->handover_enabled = !env_first_is("SARVO_TV_HANDOVER", '0');
  const char* csv = std::getenv("SARVO_TV_CSV");
  if (p->screen != 0 && csv && csv[0]) {
    static const char* const rows[] = {kTvCsvRow};
    static const TextLines text = {kTvCsvHeader, rows, 1};
    static const FileKind kind = {0, nullptr, 0, "a TV timing file", nullptr, &text};
    if (output_log_open(&p->tv_csv, csv, "SARVO_TV_CSV", kind))
      output_log_write(&p->tv_csv, kTvCsvHeader, std::strlen(kTvCsvHeader));
  }
  p->internal_scale = static_cast<int32_t>(
      presentation_resolve_internal_scale(static_cast<uint32_t>(p->settings.internal_scale)));
  // The variable's mere presence selects the GPU path, even when the resolved scale is 1.
  p->uses_gpu = p->internal_scale >= 2 || std::getenv("GENESIS_INTERNAL_SCALE") != nullptr;
  hd_capture_enable(p->uses_gpu);
  apply_game_settings(p);

  // Each run starts in a window, whatever the stored setting says.
  p->settings.fullscreen = 0;
  SDL_SetWindowTitle(window, kWindowTitle);
  if (SDL_SetWindowFullscreen(window, 0) != 0) {
    output_log_close(&p->tv_csv);
    free_record(p);
    return nullptr;
  }
  // The window is never made larger than its display: a stored scale above
  // what fits is used as the largest that fits (and kept in the settings for
  // a larger display), and the menu offers no more.
  const int base_width = p->settings.view_mode != 0 ? 398 : p->texture_width;
  const int32_t fitting_scale = window_scale_that_fits(window, base_width, 224);
  const int scale = p->settings.window_scale < fitting_scale ? p->settings.window_scale : fitting_scale;
  SDL_SetWindowSize(window, base_width * scale, 224 * scale);
  keep_window_on_screen(window, base_width * scale, 224 * scale);
  // SDL reads this hint when a texture is created, so it applies to textures made from here on.
  // The TV modes do not take the linear filter from it.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY,
              p->settings.linear_filter && p->screen == 0 ? "1" : "0");
  report_screen(p);
  audio_set_volume(p->muted || !p->settings.audio_enabled ? 0 : p->settings.volume);

  GameMenuConfig config{};
  // The menu's configuration points into the record and its callbacks receive p, so the record may
  // be freed only after game_menu_destroy.
  config.settings = &p->settings;
  config.user = p;
  config.on_base_setting_set = on_base_setting_set;
  config.on_game_setting_get = on_game_setting_get;
  config.on_game_setting_set = on_game_setting_set;
  config.state_action_enabled = state_action_enabled;
  config.on_state_action = on_state_action;
  config.view_mode_choices = view_mode_choices;
  config.on_settings_replaced = on_settings_replaced;
  config.game_items = GameMenuItems;
  config.game_item_count = GameMenuItemCount;
  config.max_window_scale = fitting_scale;
  p->menu = game_menu_create(&config);
  if (!p->menu) {
    output_log_close(&p->tv_csv);
    free_record(p);
    return nullptr;
  }
  return p;
}

void presentation_destroy(Presentation* p) {
  if (!p) return;
  // Reports come first, while the data they may draw on is still there; the record itself goes
  // last because the steps between read it.
  presentation_print_reports(p);
  output_log_close(&p->tv_csv);
  destroy_layer_textures(p);
  game_menu_destroy(p->menu);
  presentation_gpu_release(p);
  if (p->picture_texture) SDL_DestroyTexture(p->picture_texture);
  std::free(p->copy_buffer);
  free_record(p);
}

int presentation_show(Presentation* p, const uint32_t* pixels, int width, int height, int stride) {
  if (!p || !pixels) return SDL_SetError("no picture"), 0;
  // 536870911 * 4 = 2147483644 is the largest row size in whole pixels that fits an int, which
  // width * 4 relies on below. The stride must cover a full row, so negative strides are refused.
  if (width < 1 || width > 536870911 || height <= 0 || stride < 0 ||
      static_cast<int64_t>(stride) < static_cast<int64_t>(width) * 4) {
    SDL_SetError("picture of %dx%d with stride %d refused", width, height, stride);
    return 0;
  }
  const bool menu_open = game_menu_is_open(p->menu);
  // Only the TV modes hide the cursor, and it comes back while the menu is open. SDL is called
  // only when the state changes.
  if (p->screen != 0 && p->cursor_hidden != (menu_open ? 0 : 1)) {
    SDL_ShowCursor(menu_open ? 1 : 0);
    p->cursor_hidden = menu_open ? 0 : 1;
  }
  if ((p->screen != 0 || p->high_refresh_active) && p->running && !menu_open && !p->uses_gpu &&
      !p->settings.linear_filter) {
    // A result of 0 is no error here: the same picture goes on through the plain path below.
    if (present_high_refresh(p, width, height)) return 1;
  }
  p->last_layered_frame_at = 0;

  const uint32_t* picture = pixels;
  int picture_stride = stride;
  // A copy is needed when the menu will be drawn into the picture, and when the stride is not a
  // whole number of 4-byte pixels.
  if (menu_open || stride % 4 != 0) {
    const uint64_t needed = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (needed > SIZE_MAX / 4) return SDL_SetError("picture too large"), 0;
    // The capacity counts pixels, not bytes, and only grows. If realloc fails, the old buffer
    // stays valid and owned by the record.
    if (p->copy_capacity < needed) {
      void* grown = std::realloc(p->copy_buffer, needed * 4);
      if (!grown) return SDL_OutOfMemory(), 0;
      p->copy_buffer = static_cast<uint32_t*>(grown);
      p->copy_capacity = needed;
    }
    // The last row counts without its padding, as the caller need not provide it: 320x224 with
    // stride 1500 spans 1500 * 223 + 1280 = 335780 bytes.
    const size_t source_size =
        static_cast<size_t>(stride) * static_cast<size_t>(height - 1) + static_cast<size_t>(width) * 4;
    if (ranges_overlap(p->copy_buffer, needed * 4, pixels, source_size)) {
      return SDL_SetError("picture overlaps the copy buffer"), 0;
    }
    const auto* source = reinterpret_cast<const uint8_t*>(pixels);
    for (int y = 0; y < height; ++y) {
      std::memcpy(p->copy_buffer + static_cast<size_t>(y) * width,
                  source + static_cast<size_t>(y) * stride, static_cast<size_t>(width) * 4);
    }
    picture = p->copy_buffer;
    picture_stride = width * 4;
  }
  if (menu_open) {
    // An open menu has forced the copy above, so the cast lets the menu write into the copy buffer
    // and not into the caller's pixels.
    game_menu_draw(p->menu, const_cast<uint32_t*>(picture), width, height, picture_stride);
  }

  const SDL_ScaleMode scale_mode = p->settings.linear_filter ? SDL_ScaleModeLinear : SDL_ScaleModeNearest;
  // The null test matters on the first picture, because the record starts with 320x224 as its size
  // before a texture exists.
  if (!p->picture_texture || p->texture_width != width || p->texture_height != height) {
    if (p->picture_texture) SDL_DestroyTexture(p->picture_texture);
    p->picture_texture = SDL_CreateTexture(p->renderer, SDL_PIXELFORMAT_ARGB8888,
                                           SDL_TEXTUREACCESS_STREAMING, width, height);
    if (!p->picture_texture) return 0;
    SDL_SetTextureBlendMode(p->picture_texture, SDL_BLENDMODE_NONE);
    SDL_SetTextureScaleMode(p->picture_texture, scale_mode);
    p->texture_width = width;
    p->texture_height = height;
  }
  SDL_Texture* shown = nullptr;
  // The menu exists only in the copied pixels, so while it is open the GPU picture is passed over.
  // If none is available, the plain upload takes its place.
  if (p->uses_gpu && p->native_picture && !menu_open) {
    shown = presentation_gpu_picture(p, width, height);
    if (shown) SDL_SetTextureScaleMode(shown, scale_mode);
  }
  if (!shown) {
    if (SDL_UpdateTexture(p->picture_texture, nullptr, picture, picture_stride) != 0) return 0;
    shown = p->picture_texture;
  }
  // SDL scales this logical size to the window and keeps its proportions, leaving bars where they
  // differ.
  SDL_RenderSetLogicalSize(p->renderer, width, height);
  SDL_SetRenderDrawColor(p->renderer, 0, 0, 0, 255);
  if (SDL_RenderClear(p->renderer) != 0) return 0;
  if (SDL_RenderCopy(p->renderer, shown, nullptr, nullptr) != 0) return 0;
  // Remembered only after a successful copy, because the pacing may draw this texture again for
  // further presents of the same picture.
  p->shown_texture = shown;
  p->texture_width = width;
  p->texture_height = height;
  present_plain_picture(p);
  return 1;
}

int presentation_handle_event(Presentation* p, const SDL_Event* event) {
  if (!p || !event) return 0;
  if (event->type == SDL_RENDER_TARGETS_RESET || event->type == SDL_RENDER_DEVICE_RESET) {
    presentation_gpu_release(p);
    destroy_layer_textures(p);
  }
  switch (event->type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return handle_key(p, event->key, event->type == SDL_KEYDOWN);
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      return handle_button(p, event->cbutton, event->type == SDL_CONTROLLERBUTTONDOWN);
    case SDL_CONTROLLERAXISMOTION:
      return handle_axis(p, event->caxis);
    case SDL_CONTROLLERDEVICEREMOVED:
      // A removed controller sends no more releases; state left behind would keep the hold from
      // ending.
      p->held_buttons = 0;
      p->stick_x = p->stick_y = 0;
      return menu_holds_input(p);
    case SDL_WINDOWEVENT:
      if (event->window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        return game_menu_is_open(p->menu) ? 1 : menu_holds_input(p);
      }
      break;
    default:
      break;
  }
  return game_menu_is_open(p->menu) ? 1 : 0;
}

// More than a query: once the menu is closed and nothing is held any longer, this call ends the
// hold. Without a hold it gives 0 even while keys are down.
int menu_holds_input(Presentation* p) {
  if (!p) return 0;
  if (game_menu_is_open(p->menu)) return 1;
  if (!p->input_hold) return 0;
  const bool keys = p->held_up || p->held_down || p->held_left || p->held_right || p->held_z ||
                    p->held_x || p->held_c || p->held_return || p->held_keypad_enter;
  const bool stick = p->stick_x < -kStickHoldThreshold || p->stick_x > kStickHoldThreshold ||
                     p->stick_y < -kStickHoldThreshold || p->stick_y > kStickHoldThreshold;
  if (keys || p->held_buttons != 0 || stick) return 1;
  p->input_hold = 0;
  return 0;
}

int take_state_request(Presentation* p, int* slot) {
  if (!p) return 0;
  if (p->title_restore_at != 0 &&
      static_cast<int32_t>(SDL_GetTicks() - p->title_restore_at) >= 0) {
    SDL_SetWindowTitle(p->window, kWindowTitle);
    p->title_restore_at = 0;
  }
  const int request = p->state_request;
  if (request != 0 && slot) *slot = p->state_request_slot;
  // A request is handed out once. The slot is written only when there is a request, and slot may
  // be null.
  p->state_request = 0;
  return request;
}

void show_status_message(Presentation* p, const char* text, int close_menu) {
  if (!p || !text) return;
  char title[192];
  std::snprintf(title, sizeof title, "%s - %s", kWindowTitle, text);
  SDL_SetWindowTitle(p->window, title);
  uint32_t at = SDL_GetTicks() + 4000u;
  // 0 means that no restore is pending, so a time that wraps to exactly 0 is moved to 1.
  p->title_restore_at = at == 0 ? 1 : at;
  game_menu_toast(p->menu, text);
  if (close_menu && game_menu_is_open(p->menu)) {
    game_menu_close(p->menu);
    p->input_hold = 1;
  }
}

void presentation_set_native_picture(Presentation* p, int flag) {
  if (p) p->native_picture = flag != 0;
}

void presentation_set_running(Presentation* p, int flag) {
  if (!p) return;
  p->running = flag != 0;
  // Dropping the deadline on a pause makes the game clock start afresh afterwards instead of
  // working from an old due time.
  if (!p->running) p->deadline_valid = 0;
}

void presentation_set_fast_forward(Presentation* p, int flag) {
  if (p) p->fast_forward = flag != 0;
}

// 0 stands for no valid deadline, so callers must not take it as a counter value.
uint64_t next_present_deadline(const Presentation* p) {
  return p && p->deadline_valid ? p->next_deadline : 0;
}

// Keeps a stored value within 1 to 4 whatever the settings hold: 0 gives 1 and 9 gives 4.
int battle_speed_factor(const Presentation* p) {
  if (!p) return 1;
  const int v = p->settings.battle_speed;
  return v < 1 ? 1 : v > 4 ? 4 : v;
}

int presentation_uses_gpu(const Presentation* p) { return p ? p->uses_gpu : 0; }

int presentation_menu_open(const Presentation* p) {
  return p && game_menu_is_open(p->menu) ? 1 : 0;
}

int presentation_view_width(const Presentation*) { return 320; }
