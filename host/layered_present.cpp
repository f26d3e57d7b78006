// Layered pictures: composing the layer images of a layered frame (with the
// sharp scaling path) and the high-refresh presenter that shows one game
// frame as several pictures with interpolated camera positions.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/layer_draw.h"
#include "host/presentation.h"
#include "host/presentation_services.h"


namespace {

// Layer textures are made at least this large, so a layer that changes size below it reuses its
// texture. A 320x224 layer gets a 336x256 texture.
constexpr int kMinLayerWidth = 336;
constexpr int kMinLayerHeight = 256;

// Indexes the per-layer arrays without a check of its own; compose_layers has already tested the
// id, the sizes and the image pointer.
bool upload_layer(Presentation* p, const LayerDraw& d) {
  const int n = d.layer_id;
  SDL_Texture*& texture = p->layer_textures[n];
  // A texture is replaced when either side is too small and kept when the layer shrinks, so the
  // drawn part can be less than the texture.
  if (!texture || p->layer_texture_width[n] < d.width || p->layer_texture_height[n] < d.height) {
    if (texture) SDL_DestroyTexture(texture);
    const int w = std::max(d.width, kMinLayerWidth);
    const int h = std::max(d.height, kMinLayerHeight);
    texture = SDL_CreateTexture(p->renderer, SDL_PIXELFORMAT_ARGB8888,
                                SDL_TEXTUREACCESS_STREAMING, w, h);
    // The new texture holds no image yet. Key 0 never matches in the test below, so the upload
    // takes place.
    p->layer_texture_key[n] = 0;
    if (!texture) {
      p->layer_texture_width[n] = p->layer_texture_height[n] = 0;
      std::fprintf(stderr, "[SARVO-PRESENT] layer texture: %s\n", SDL_GetError());
      return false;
    }
    // Blending lets lower layers show through transparent pixels, and nearest sampling keeps pixel
    // edges hard when the layer is enlarged.
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest);
    p->layer_texture_width[n] = w;
    p->layer_texture_height[n] = h;
  }
  // An equal nonzero key means the texture already holds this image. Key 0 always uploads, and a
  // key is stored only after the upload worked.
  if (p->layer_texture_key[n] == d.key && d.key != 0) return true;
  const SDL_Rect area = {0, 0, d.width, d.height};
  // The stride counts pixels but SDL wants the pitch in bytes, hence the 4 for ARGB8888.
  if (SDL_UpdateTexture(texture, &area, d.image, d.stride * 4) != 0) return false;
  p->layer_texture_key[n] = d.key;
  return true;
}

// Switches rendering to the sharp scaling target; false: draw without it.
bool begin_sharp_scaling(Presentation* p, int vw, int vh) {
  SDL_Renderer* r = p->renderer;
  if (!p->settings.sharp_scale || SDL_RenderGetIntegerScale(r) || !SDL_RenderTargetSupported(r)) {
    return false;
  }
  int ow = 0, oh = 0;
  if (SDL_GetRendererOutputSize(r, &ow, &oh) != 0) return false;
  // From 0 the caller falls back to direct drawing, where SDL's logical size does the whole
  // stretch.
  const int k = sharp_scale_factor(ow, oh, vw, vh);
  if (k == 0) return false;
  const int tw = vw * k, th = vh * k;
  if (!p->scale_target || p->scale_target_width != tw || p->scale_target_height != th) {
    if (p->scale_target) SDL_DestroyTexture(p->scale_target);
    p->scale_target =
        SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, tw, th);
    if (!p->scale_target) {
      p->scale_target_width = p->scale_target_height = 0;
      std::fprintf(stderr, "[SARVO-PRESENT] smooth scaling texture: %s\n", SDL_GetError());
      return false;
    }
    // The finished target replaces what lies under it, so its alpha must not blend. Linear
    // sampling smooths just the remaining stretch to the window, after the whole-number
    // enlargement.
    SDL_SetTextureBlendMode(p->scale_target, SDL_BLENDMODE_NONE);
    SDL_SetTextureScaleMode(p->scale_target, SDL_ScaleModeLinear);
    p->scale_target_width = tw;
    p->scale_target_height = th;
  }
  if (k != p->logged_scale || !p->scale_logged) {
    std::fprintf(stderr,
                 "[SARVO-PRESENT] smooth scaling: map drawn at %dx (%dx%d), stretched to %dx%d\n",
                 k, tw, th, ow, oh);
    p->logged_scale = k;
    p->scale_logged = 1;
  }
  // The logical size would impose its own scale and viewport, so it goes off before the target is
  // set. compose_layers sets it again, also when this function returns false.
  SDL_RenderSetLogicalSize(r, 0, 0);
  if (SDL_SetRenderTarget(r, p->scale_target) != 0) return false;
  SDL_RenderSetViewport(r, nullptr);
  // Layer coordinates stay in vw by vh units while each of their pixels covers k by k target
  // pixels.
  SDL_RenderSetScale(r, static_cast<float>(k), static_cast<float>(k));
  return true;
}

}  // namespace

// Picks the whole factor for the first scaling step, or 0 when that step gains nothing. For a
// 1920x1080 output and a 320x224 picture, s is min(6, 4.82), so k is 4. For 1280x896, s is exactly
// 4 and the result is 0.
int sharp_scale_factor(int ow, int oh, int vw, int vh) {
  if (vw <= 0 || vh <= 0 || ow <= 0 || oh <= 0) return 0;
  const double s = std::min(static_cast<double>(ow) / vw, static_cast<double>(oh) / vh);
  // The limit of 8 is applied before the conversion to int and bounds the target texture's size.
  // With s at 10.5, k is 8.
  const int k = static_cast<int>(std::min(std::floor(s), 8.0));
  if (k < 2 || !(s - k > 0.02)) return 0;
  return k;
}

// Draws the records in order, later ones over earlier ones, and leaves presenting to the caller.
// Returns 1 when the picture is complete.
int compose_layers(Presentation* p, const LayerDraw* records, int count, int vw, int vh) {
  if (!p || !records || count < 1) return 0;
  // The whole list is checked before the first upload, so a bad record leaves textures and
  // renderer state as they were.
  for (int i = 0; i < count; ++i) {
    const LayerDraw& d = records[i];
    if (d.layer_id < 0 || d.layer_id >= kLayerTextureCount || d.width <= 0 || d.height <= 0 ||
        !d.image || d.stride < d.width) {
      return 0;
    }
  }
  // Uploads come before the render target changes, so a failure here can return without restoring
  // anything.
  for (int i = 0; i < count; ++i) {
    if (!upload_layer(p, records[i])) return 0;
  }
  SDL_Renderer* r = p->renderer;
  const bool sharp = begin_sharp_scaling(p, vw, vh);
  if (!sharp) SDL_RenderSetLogicalSize(r, vw, vh);

  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  bool drawn = SDL_RenderClear(r) == 0;
  for (int i = 0; drawn && i < count; ++i) {
    const LayerDraw& d = records[i];
    // A clip without a positive width and height stands for the whole picture.
    const SDL_Rect clip = (d.clip[2] > 0 && d.clip[3] > 0)
                              ? SDL_Rect{d.clip[0], d.clip[1], d.clip[2], d.clip[3]}
                              : SDL_Rect{0, 0, vw, vh};
    SDL_RenderSetClipRect(r, &clip);
    const SDL_Rect source = {0, 0, d.width, d.height};
    // The position may be fractional, which makes interpolated camera steps visible. At factor 4,
    // x = 10.25 lands on target column 41.
    const SDL_FRect target = {d.x, d.y, static_cast<float>(d.width), static_cast<float>(d.height)};
    drawn = SDL_RenderCopyF(r, p->layer_textures[d.layer_id], &source, &target) == 0;
  }
  SDL_RenderSetClipRect(r, nullptr);
  if (!sharp) return drawn ? 1 : 0;

  // This runs even if a layer failed to draw, since otherwise later drawing would still go into
  // the scale target. The logical size returns last, so the final copy keeps the vw to vh shape
  // and the clear blackens the borders.
  SDL_SetRenderTarget(r, nullptr);
  SDL_RenderSetScale(r, 1.0f, 1.0f);
  SDL_RenderSetLogicalSize(r, vw, vh);
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  if (!drawn || SDL_RenderClear(r) != 0) return 0;
  return SDL_RenderCopy(r, p->scale_target, nullptr, nullptr) == 0 ? 1 : 0;
}

// Returns 1 once at least one layered picture was presented. A 0 means none was, and the caller
// may still show the plain picture.
int present_high_refresh(Presentation* p, int width, int height) {
  if (!p) return 0;
  const PresentationServices* services = presentation_services();
  LayerDraw list[kLayerDrawCapacity];
  // Each call refills the same list, so a list must be composed before the next build. An absent
  // service counts as no layers.
  auto build = [&](double weight) {
    return services->build_blend_draw_list
               ? services->build_blend_draw_list(list, kLayerDrawCapacity, width, height, weight)
               : 0;
  };
  // No layered frame for the first picture: the plain picture is shown.
  auto no_layered_frame = [&]() {
    if (p->layered_frames != 0) ++p->fallback_frames;
    return 0;
  };
  const uint64_t frequency = p->counter_frequency;

  double rate = find_display_rate(p->window);
  // The negated test also catches NaN. The fallback of 60 lies below the 70 Hz limit further down.
  if (!(rate > 0)) rate = 60.0;
  p->display_hz = rate;
  if (p->screen == 0) {
    p->tv_active = 0;
    p->tv_known = 1;
  } else {
    tv_mode_update(p, p->vsync_lock_allowed, rate);
  }

  if (p->tv_active) {
    if (p->fast_forward) return 0;
    const int n = build(1.0);
    if (n <= 0) return no_layered_frame();
    if (p->vsync_state != 1) set_vsync(p, 1);
    if (!compose_layers(p, list, n, width, height)) return 0;
    present_tv_picture(p, PRESENT_KIND_LAYERED, rate);
    watch_display_clock(p, 1, rate);
    ++p->pictures;
    ++p->layered_frames;
    return 1;
  }
  if (rate < 70.0 || p->fast_forward) return 0;
  // This build only tests that a layered frame exists; both paths below build again with their own
  // weights. Failing here keeps the step statistics untouched.
  if (build(1.0) <= 0) return no_layered_frame();

  const uint64_t t0 = SDL_GetPerformanceCounter();
  if (p->last_layered_frame_at != 0 && p->last_layered_frame_at < t0) {
    const double step = ticks_to_ms(t0 - p->last_layered_frame_at, frequency);
    // Gaps of 100 ms or more count as interruptions and stay out of the average and the maximum.
    if (step < 100.0) {
      ++p->step_samples;
      p->step_ms_total += step;
      p->max_step_ms = std::max(p->max_step_ms, step);
    }
  }

  // With n pictures per game frame the weights are i / n: for n = 2 they are 0 and 0.5. Zero
  // selects the software cadence below.
  const int n = p->vsync_lock_allowed ? display_clock_multiple(rate) : 0;
  if (n) {
    if (!p->clock_on_logged) {
      p->clock_on_logged = 1;
      std::fprintf(stderr,
                   "[SARVO-PRESENT] display clock ON: VSync, %.2f Hz = %d pictures per game frame "
                   "(game runs at %.3f Hz)\n",
                   rate, n, rate / n);
    }
    if (p->vsync_state != 1) set_vsync(p, 1);
    for (int i = 0; i < n; ++i) {
      const int count = build(static_cast<double>(i) / n);
      if (count <= 0 || !compose_layers(p, list, count, width, height)) {
        // Nothing was presented yet, so the frame can be declined. After a first picture, a
        // failure just ends the frame early and it still counts as layered.
        if (i == 0) return 0;
        break;
      }
      present_and_chart(p, PRESENT_KIND_LAYERED);
      ++p->pictures;
    }
    watch_display_clock(p, n, rate);
    ++p->layered_frames;
    p->last_layered_frame_at = SDL_GetPerformanceCounter();
    return 1;
  }

  // Refresh cadence: one picture per software refresh instant of this frame.
  const uint64_t base = presentation_clock_step(p, t0);
  // Length of one game frame in counter ticks. A refresh instant halfway between base and base +
  // period is built with weight 0.5.
  const double period = static_cast<double>(frequency) * static_cast<double>(kFrameMasterClocks) /
                        static_cast<double>(kMasterClock);
  int presented = 0;
  uint64_t t;
  if (refresh_cadence_start(p, base, rate, frequency, &t)) {
    for (;;) {
      const uint64_t next = refresh_cadence_mark(p, t);
      // An instant that has already passed is counted and skipped before any drawing, so a slow
      // frame can catch up with the cadence.
      if (refresh_cadence_missed(p, t, SDL_GetPerformanceCounter())) {
        ++p->dropped;
      } else {
        const int count = build(static_cast<double>(t - base) / period);
        if (count <= 0 || !compose_layers(p, list, count, width, height)) break;
        // The picture is composed before the wait, so only presenting remains at t. Drawing that
        // runs past t shows up as lateness.
        sleep_until_counter(t, frequency);
        const uint64_t now = SDL_GetPerformanceCounter();
        if (now > t) {
          const double late = ticks_to_ms(now - t, frequency);
          if (late > 1.0) ++p->late_over_1ms;
          p->max_late_ms = std::max(p->max_late_ms, late);
        }
        present_and_chart(p, PRESENT_KIND_LAYERED);
        ++p->pictures;
        ++presented;
      }
      // Without a locked cadence there is no reliable next instant, so the loop ends after one
      // try.
      if (!p->cadence_locked || p->refresh_step == 0) break;
      t = next;
      if (!refresh_cadence_in_frame(base, t, frequency)) break;
    }
  }
  // If the cadence gave no instant, or each one was missed or failed, the frame still gets one
  // picture at weight 1.0.
  if (presented == 0) {
    const int count = build(1.0);
    if (count <= 0 || !compose_layers(p, list, count, width, height)) return 0;
    present_and_chart(p, PRESENT_KIND_LAYERED);
    ++p->pictures;
  }
  ++p->layered_frames;
  p->last_layered_frame_at = SDL_GetPerformanceCounter();

  // One line about every 1200 pictures. The two maxima start afresh after it, while the counts and
  // the average cover the whole run.
  if (p->present_log && p->pictures - p->pictures_at_last_line > 1199) {
    p->pictures_at_last_line = static_cast<uint32_t>(p->pictures);
    std::fprintf(stderr,
                 "[SARVO-PRESENT] %.2f Hz: layered frames %llu, pictures %llu, dropped %llu, "
                 "late>1ms %llu (max %.2f ms), game step avg %.2f ms max %.2f ms\n",
                 rate, static_cast<unsigned long long>(p->layered_frames),
                 static_cast<unsigned long long>(p->pictures),
                 static_cast<unsigned long long>(p->dropped),
                 static_cast<unsigned long long>(p->late_over_1ms), p->max_late_ms,
                 p->step_samples ? p->step_ms_total / p->step_samples : 0.0, p->max_step_ms);
    p->max_late_ms = 0;
    p->max_step_ms = 0;
  }
  return 1;
}
