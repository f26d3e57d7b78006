// The windowed presentation: puts the console's picture on the screen, paces
// it to the display, composes layered high-refresh pictures, draws the frame
// chart, owns the settings block and the settings menu, and turns SDL events
// into menu input. A headless run has none.
//
// Everything here runs on the main thread. Operations that take the record do
// nothing (or return 0, or their neutral value) when it is null.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/display_pacing.h"
#include "host/game_settings.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;
struct GameMenu;
struct HdGpuRenderer;
struct LayerDraw;

// One present's timing, in counter values (GENESIS_PRESENT_TIMING).
struct PresentSample {
  uint64_t ready;     // when pacing began
  uint64_t deadline;  // the instant waited for, 0 when none
  uint64_t submit;    // just before the present
  uint64_t complete;  // just after it
};

constexpr int kLayerTextureCount = 22;
constexpr uint32_t kPresentRingSize = 512;
constexpr uint32_t kPresentSampleCapacity = 4096;
constexpr int kLayerDrawCapacity = 22;

// Present kinds recorded in the ring.
enum PresentKind : int { PRESENT_KIND_LAYERED = 1, PRESENT_KIND_CLOCKED = 2, PRESENT_KIND_TIMER = 3 };

// The game clock, refresh cadence, TV mode, TV hand-over and display-clock
// watchdog fields come from the pacing records, so the pacing arithmetic runs
// on the presentation directly.
struct Presentation : GameClock, RefreshCadence, TvMode, TvHandover, DisplayWatchdog {
  SDL_Window* window;      // lent
  SDL_Renderer* renderer;  // lent
  SDL_Texture* picture_texture;
  HdGpuRenderer* gpu;
  int32_t internal_scale;
  int32_t uses_gpu;
  int32_t gpu_created;
  int32_t native_picture;
  GameMenu* menu;
  GameSettings settings;
  char* settings_path;
  uint32_t* copy_buffer;
  uint64_t copy_capacity;
  uint32_t held_buttons;
  int32_t held_up, held_down, held_left, held_right, held_z, held_x, held_c, held_return,
      held_keypad_enter;
  int16_t stick_x, stick_y;
  int32_t texture_width, texture_height;
  int32_t muted;
  int32_t input_hold;
  int32_t running;
  PresentSample* present_samples;
  uint32_t present_sample_count;
  int32_t high_refresh_active;
  int32_t fast_forward;
  int32_t present_log;
  int32_t state_request;
  int32_t state_request_slot;
  uint32_t title_restore_at;
  SDL_Texture* layer_textures[kLayerTextureCount];
  int32_t layer_texture_width[kLayerTextureCount];
  int32_t layer_texture_height[kLayerTextureCount];
  uint64_t layer_texture_key[kLayerTextureCount];
  SDL_Texture* scale_target;
  int32_t scale_target_width, scale_target_height;
  int32_t logged_scale, scale_logged;
  uint64_t last_layered_frame_at;
  // Layered statistics.
  uint64_t pictures, layered_frames, dropped, late_over_1ms, fallback_frames, repeated_pictures;
  double max_late_ms, max_step_ms, step_ms_total, display_hz;
  uint32_t step_samples, pictures_at_last_line;
  int32_t frame_chart_shown;
  // Present ring.
  uint32_t ring_index, ring_count;
  uint64_t present_times[kPresentRingSize];
  uint8_t present_kinds[kPresentRingSize];
  int32_t vsync_lock_allowed;
  int32_t vsync_state;  // -1 not set yet, 0 off, 1 on
  int32_t clock_on_logged;
  int32_t screen;  // run screen mode: 0 Monitor, 1 TV 60 Hz, 2 TV 60 Hz fill
  int32_t handover_enabled;
  int32_t cursor_hidden;
  // The texture that holds the picture on the screen (picture or GPU texture),
  // for repeated presents of one picture.
  SDL_Texture* shown_texture;
};

// ---- presentation object ----
Presentation* presentation_create(SDL_Window* window, SDL_Renderer* renderer,
                                  const char* settings_path, int muted);
void presentation_destroy(Presentation* p);
// pixels: 32-bit ARGB rows, stride bytes apart. 1 shown, 0 failed (reason in SDL_GetError()).
int presentation_show(Presentation* p, const uint32_t* pixels, int width, int height, int stride);
int presentation_handle_event(Presentation* p, const SDL_Event* event);
int take_state_request(Presentation* p, int* slot);
void show_status_message(Presentation* p, const char* text, int close_menu);
void presentation_set_native_picture(Presentation* p, int flag);
void presentation_set_running(Presentation* p, int flag);
void presentation_set_fast_forward(Presentation* p, int flag);
uint64_t next_present_deadline(const Presentation* p);
int battle_speed_factor(const Presentation* p);
int presentation_uses_gpu(const Presentation* p);
int presentation_menu_open(const Presentation* p);
int presentation_view_width(const Presentation* p);
int menu_holds_input(Presentation* p);

// ---- window size ----
// The largest window scale (1..8) at which a window of scale x width by
// scale x height fits the usable area of the window's display; 8 when the
// display is not known.
int32_t window_scale_that_fits(SDL_Window* window, int width, int height);
// Moves a window of w x h that reaches over an edge of its display's usable
// area back inside (to its top-left corner when it is larger); nothing in
// fullscreen.
void keep_window_on_screen(SDL_Window* window, int w, int h);

// ---- display pacing ----
void set_vsync(Presentation* p, int on);
void watch_display_clock(Presentation* p, int refreshes, double rate);
void pace_before_frame(Presentation* p, double work_ms);
void present_tv_picture(Presentation* p, int kind, double rate);
// The plain presenter: the picture is in the back buffer; paces and presents it.
void present_plain_picture(Presentation* p);
// The game clock step: turns VSync off when it was on, then advances the clock.
uint64_t presentation_clock_step(Presentation* p, uint64_t now);

// ---- layer composition and the layered presenter ----
int compose_layers(Presentation* p, const LayerDraw* records, int count, int view_width,
                   int view_height);
// Whole-number scale k of the sharp scaling path for an output of ow x oh and
// a view of vw x vh; 0 when the picture is drawn without it.
int sharp_scale_factor(int ow, int oh, int vw, int vh);
int present_high_refresh(Presentation* p, int width, int height);

// ---- frame chart and present statistics ----
void present_and_chart(Presentation* p, int kind);
void draw_frame_chart(Presentation* p);
// The exit reports (printed by presentation_destroy).
void presentation_print_reports(Presentation* p);
// Timing log for the P lines (opened by the diagnostics; null when off).
void presentation_set_timing_log(OutputLog* log);

// The presentation behind the frame loop's FramePresenter interface; null
// with the reason in SDL_GetError().
class FramePresenter;
FramePresenter* presentation_presenter_create(SDL_Window* window, SDL_Renderer* renderer,
                                              const char* settings_path, int muted);

// ---- settings binding ----
int settings_save(Presentation* p);
void apply_game_settings(Presentation* p);
