// What the frame loop needs of a windowed presentation. A headless run has
// none and never touches a display. The window and renderer are created by
// the start-up and lent to the presenter.
#pragma once

#include <cstdint>

struct SDL_Window;
struct SDL_Renderer;
union SDL_Event;

class FramePresenter {
 public:
  virtual ~FramePresenter() = default;
  // 1 when the event was consumed (menu input and the like).
  virtual int handle_event(const SDL_Event& event) = 0;
  // Puts a picture (ARGB rows of stride bytes) on the screen; 0 on failure
  // with the reason in SDL_GetError().
  virtual int show(const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t stride_bytes) = 0;
  virtual void set_native_picture(int /*is_machine_buffer*/) {}
  virtual void set_fast_forward(int /*on*/) {}
  virtual void set_running(int /*running*/) {}
  virtual int menu_open() { return 0; }
  virtual int menu_holds_input() { return 0; }
  // 0 none, 1 save, 2 load (slot written).
  virtual int take_state_request(int* /*slot*/) { return 0; }
  virtual void show_status_message(const char* /*text*/, int /*close_menu*/) {}
  virtual int battle_speed_factor() { return 1; }
  // Performance-counter time of the next present, 0 = none.
  virtual uint64_t next_present_deadline() { return 0; }
  virtual void pace_before_frame(double /*expected_job_ms*/) {}
  virtual int uses_gpu() { return 0; }
};
