// The plain windowed presenter: one streaming texture, aspect-correct
// scaling, 60 Hz pacing from the performance counter.
#include <SDL2/SDL.h>

#include "host/frame_presenter.h"

namespace {

// Uploads each picture to a streaming texture, draws it centred in a 4:3 area of the window and
// holds it back until its frame time. show does these steps in order and returns 0 at the first
// that fails, before presenting. The presenter owns the texture but not the renderer, so it must
// be destroyed before the renderer.
class BasicPresenter final : public FramePresenter {
 public:
  BasicPresenter(SDL_Renderer* renderer, SDL_Texture* texture) : renderer_(renderer), texture_(texture) {
    frequency_ = SDL_GetPerformanceFrequency();
    next_ = SDL_GetPerformanceCounter();
  }
  ~BasicPresenter() override { SDL_DestroyTexture(texture_); }

  int handle_event(const SDL_Event&) override { return 0; }

  int show(const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t stride_bytes) override {
    if (!pixels || width == 0 || height == 0 || width > 512 || height > 240) {
      SDL_SetError("no picture to show");
      return 0;
    }
    const SDL_Rect source = {0, 0, static_cast<int>(width), static_cast<int>(height)};
    if (SDL_UpdateTexture(texture_, &source, pixels, static_cast<int>(stride_bytes)) != 0) return 0;
    int out_w = 0, out_h = 0;
    if (SDL_GetRendererOutputSize(renderer_, &out_w, &out_h) != 0) return 0;
    // 4:3 picture whatever the mode width.
    int w = out_w, h = out_w * 3 / 4;
    // A 1920x1080 output gives h = 1440, which is too tall, so h becomes 1080 and w 1440, leaving
    // bars of 240 on both sides.
    if (h > out_h) {
      h = out_h;
      w = out_h * 4 / 3;
    }
    const SDL_Rect target = {(out_w - w) / 2, (out_h - h) / 2, w, h};
    if (SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255) != 0 || SDL_RenderClear(renderer_) != 0 ||
        SDL_RenderCopy(renderer_, texture_, &source, &target) != 0)
      return 0;
    pace();
    SDL_RenderPresent(renderer_);
    return 1;
  }

 private:
  void pace() {
    const uint64_t period = frequency_ * 1001 / 60000;  // NTSC field rate
    next_ += period;
    uint64_t now = SDL_GetPerformanceCounter();
    // Up to four periods late, next_ is kept and the following pictures catch up without waiting;
    // beyond that the schedule restarts from now.
    if (now + 4 * period < next_ || now > next_ + 4 * period) next_ = now;  // resync after a stall
    while (now < next_) {
      const uint64_t ms = (next_ - now) * 1000 / frequency_;
      // Sleeps a millisecond short, as SDL_Delay may overrun, and polls the counter for the rest.
      if (ms > 1) SDL_Delay(static_cast<uint32_t>(ms - 1));
      now = SDL_GetPerformanceCounter();
    }
  }

  SDL_Renderer* renderer_;
  SDL_Texture* texture_;
  uint64_t frequency_;
  uint64_t next_;
};

}  // namespace

FramePresenter* basic_presenter_create(SDL_Window* window, SDL_Renderer* renderer) {
  if (!window || !renderer) {
    SDL_SetError("no window or renderer");
    return nullptr;
  }
  SDL_Texture* texture =
      SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 512, 240);
  if (!texture) return nullptr;
  return new BasicPresenter(renderer, texture);
}
