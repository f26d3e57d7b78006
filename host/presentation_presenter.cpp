// The presentation behind the frame loop's presenter interface.
#include <SDL.h>

#include "host/frame_presenter.h"
#include "host/presentation.h"

namespace {

// Adapts the frame loop's presenter interface to the free functions that work on one Presentation
// record. The factory creates the record first and wraps it, and from then on the wrapper owns it:
// deleting the wrapper destroys the record. Calls pass straight through, except that show checks
// its sizes before narrowing them.
class PresentationPresenter final : public FramePresenter {
 public:
  explicit PresentationPresenter(Presentation* p) : p_(p) {}
  ~PresentationPresenter() override { presentation_destroy(p_); }

  int handle_event(const SDL_Event& event) override { return presentation_handle_event(p_, &event); }
  int show(const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t stride_bytes) override {
    // presentation_show takes int, so an unsigned 0x80000000 would turn negative in the casts
    // below; such a size is refused with 0 instead.
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || stride_bytes > 0x7FFFFFFFu) {
      SDL_SetError("picture of %ux%u refused", width, height);
      return 0;
    }
    return presentation_show(p_, pixels, static_cast<int>(width), static_cast<int>(height),
                             static_cast<int>(stride_bytes));
  }
  void set_native_picture(int flag) override { presentation_set_native_picture(p_, flag); }
  void set_fast_forward(int on) override { presentation_set_fast_forward(p_, on); }
  void set_running(int running) override { presentation_set_running(p_, running); }
  int menu_open() override { return presentation_menu_open(p_); }
  // The leading :: is needed: inside the class the bare name finds this member, which takes no
  // argument.
  int menu_holds_input() override { return ::menu_holds_input(p_); }
  int take_state_request(int* slot) override { return ::take_state_request(p_, slot); }
  void show_status_message(const char* text, int close_menu) override {
    ::show_status_message(p_, text, close_menu);
  }
  int battle_speed_factor() override { return ::battle_speed_factor(p_); }
  uint64_t next_present_deadline() override { return ::next_present_deadline(p_); }
  void pace_before_frame(double work_ms) override { ::pace_before_frame(p_, work_ms); }
  int uses_gpu() override { return presentation_uses_gpu(p_); }

 private:
  Presentation* p_;
};

}  // namespace

FramePresenter* presentation_presenter_create(SDL_Window* window, SDL_Renderer* renderer,
                                              const char* settings_path, int muted) {
  Presentation* p = presentation_create(window, renderer, settings_path, muted);
  // A null record is never wrapped, so p_ is valid for the wrapper's whole life.
  if (!p) {
    SDL_SetError("the presentation could not be created");
    return nullptr;
  }
  return new PresentationPresenter(p);
}
