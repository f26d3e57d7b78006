// Display pacing on the presentation: VSync, the display-clock watchdog, the
// TV hand-over and the plain presenter. The arithmetic lives in
// display_pacing.cpp; here it meets the counter, the renderer and the clock.
#include <SDL.h>

#include <cstdio>

#include "host/game_menu.h"
#include "host/presentation.h"

namespace {

// Decides when a finished picture goes to the display and how often it is presented. For a running
// game present_plain_picture picks one of four ways: TV mode with VSync, VSync with a whole number
// of presents per game frame, a refresh cadence timed in software, or one present when the game
// clock says so. They share the VSync state, the deadline and the cadence lock in Presentation, so
// changing VSync also clears the timing measured under the old state. pace_before_frame is a
// separate wait, used only in TV mode.
void report_vsync_failure(int on) {
  std::fprintf(stderr, "[SARVO-PRESENT] VSync %s failed: %s\n", on ? "on" : "off", SDL_GetError());
}

// Clears to opaque black and copies the shown texture again, for another
// present of the same picture.
bool redraw_shown_picture(Presentation* p) {
  if (!p->shown_texture) return false;
  // SDL does not keep the back buffer's content after a present, so the picture has to be drawn
  // again rather than just presented again.
  SDL_SetRenderDrawColor(p->renderer, 0, 0, 0, 255);
  if (SDL_RenderClear(p->renderer) != 0) return false;
  return SDL_RenderCopy(p->renderer, p->shown_texture, nullptr, nullptr) == 0;
}

}  // namespace

void set_vsync(Presentation* p, int on) {
  if (!p) return;
  on = on ? 1 : 0;
  if (SDL_RenderSetVSync(p->renderer, on) != 0) report_vsync_failure(on);
  // Recorded even when SDL refused, so callers that compare vsync_state do not try again on each
  // picture.
  p->vsync_state = on;
  p->watch_prev = 0;
  p->deadline_valid = 0;
  p->cadence_locked = 0;
}

uint64_t presentation_clock_step(Presentation* p, uint64_t now) {
  // Software timing runs with VSync off. The starting value -1 also enters here, so the first step
  // switches it off explicitly.
  if (p->vsync_state != 0) {
    if (SDL_RenderSetVSync(p->renderer, 0) != 0) report_vsync_failure(0);
    p->vsync_state = 0;
    p->watch_prev = 0;
    p->cadence_locked = 0;
    p->deadline_valid = 0;  // restart from now
  }
  return game_clock_step(p, now);
}

void watch_display_clock(Presentation* p, int refreshes, double rate) {
  if (!p) return;
  const WatchVerdict verdict = watch_display_clock_sample(
      p, SDL_GetPerformanceCounter(), p->counter_frequency, refreshes, rate, p->present_log);
  if (verdict != WATCH_CLOCK_OFF) return;
  // With the permission gone, present_plain_picture takes no display multiple and uses software
  // timing, even if the display rate would fit.
  p->vsync_lock_allowed = 0;
  if (p->vsync_state != 0) {
    if (SDL_RenderSetVSync(p->renderer, 0) != 0) report_vsync_failure(0);
    p->vsync_state = 0;
    p->watch_prev = 0;
    p->deadline_valid = 0;
    p->cadence_locked = 0;
  }
}

void present_tv_picture(Presentation* p, int kind, double rate) {
  if (!p) return;
  const uint64_t frequency = p->counter_frequency;
  const uint64_t not_before = tv_present_not_before(p, rate, frequency);
  if (not_before && SDL_GetPerformanceCounter() < not_before) {
    sleep_until_counter(not_before, frequency);
  }
  // The counter is read afresh before and after the present, because both the sleep and the
  // present take time.
  tv_before_present(p, SDL_GetPerformanceCounter(), frequency);
  present_and_chart(p, kind);
  tv_after_present(p, SDL_GetPerformanceCounter(), rate, frequency);
}

void pace_before_frame(Presentation* p, double work_ms) {
  if (!p) return;
  const uint64_t now = SDL_GetPerformanceCounter();
  const int eligible = p->tv_active && p->running && !game_menu_is_open(p->menu) &&
                       !p->fast_forward && p->tv_last_present != 0;
  // The display is asked for its rate only when a wait is possible; otherwise the target is worked
  // out with rate 0.
  const double rate = eligible ? find_display_rate(p->window) : 0.0;
  const uint64_t target = tv_handover_target(p, eligible, work_ms, rate, p->counter_frequency,
                                             p->handover_enabled, now);
  if (target == 0) return;
  sleep_until_counter(target, p->counter_frequency);
  tv_handover_waited(p, now, SDL_GetPerformanceCounter(), p->counter_frequency);
}

void present_plain_picture(Presentation* p) {
  if (!p) return;
  if (!p->running) {
    present_and_chart(p, PRESENT_KIND_TIMER);
    return;
  }
  const uint64_t now = SDL_GetPerformanceCounter();
  const int menu_open = game_menu_is_open(p->menu);
  bool timer = menu_open || p->fast_forward;
  double rate = 0.0;
  if (!timer && p->screen != 0) {
    rate = find_display_rate(p->window);
    const double tv_rate = rate > 0 ? rate : 60.0;
    if (tv_mode_update(p, p->vsync_lock_allowed, tv_rate)) {
      if (p->vsync_state != 1) set_vsync(p, 1);
      present_tv_picture(p, PRESENT_KIND_CLOCKED, tv_rate);
      watch_display_clock(p, 1, tv_rate);
      return;
    }
  }
  if (!timer) {
    // With a TV setting the rate was already looked up above, so only Monitor needs it here.
    if (p->screen == 0) rate = find_display_rate(p->window);
    // An unknown rate or one below 70 Hz gets a single timed present per game frame.
    timer = !(rate > 0) || rate < 70.0;
  }
  if (!timer) {
    const int n = p->vsync_lock_allowed ? display_clock_multiple(rate) : 0;
    if (n) {
      if (!p->clock_on_logged) {
        p->clock_on_logged = 1;
        std::fprintf(stderr,
                     "[SARVO-PRESENT] display clock ON: VSync, %.2f Hz = %d pictures per game "
                     "frame (game runs at %.3f Hz)\n",
                     rate, n, rate / n);
      }
      if (p->vsync_state != 1) set_vsync(p, 1);
      for (int i = 0; i < n; ++i) {
        // presentation_show has already drawn the first picture; later rounds must redraw it. With
        // n = 2 at 120 Hz the game runs at 60 Hz.
        if (i > 0 && !redraw_shown_picture(p)) break;
        present_and_chart(p, PRESENT_KIND_CLOCKED);
        ++p->repeated_pictures;
      }
      watch_display_clock(p, n, rate);
      return;
    }
    // Refresh cadence: VSync off, pictures at software refresh instants.
    const uint64_t base = presentation_clock_step(p, now);
    const uint64_t frequency = p->counter_frequency;
    int presented = 0;
    uint64_t t;
    if (refresh_cadence_start(p, base, rate, frequency, &t)) {
      for (;;) {
        const uint64_t next = refresh_cadence_mark(p, t);
        // A refresh instant that has passed is skipped instead of being presented late.
        if (!refresh_cadence_missed(p, t, SDL_GetPerformanceCounter())) {
          if (presented > 0 && !redraw_shown_picture(p)) return;
          sleep_until_counter(t, frequency);
          present_and_chart(p, PRESENT_KIND_CLOCKED);
          ++p->repeated_pictures;
          ++presented;
        }
        if (!p->cadence_locked || p->refresh_step == 0) break;
        t = next;
        if (!refresh_cadence_in_frame(base, t, frequency)) break;
      }
    }
    // If the cadence did not start or its instants were missed, the game frame is still presented
    // once.
    if (presented == 0) present_and_chart(p, PRESENT_KIND_CLOCKED);
    return;
  }
  // Timer: one present when the game clock says the frame is due.
  const uint64_t base = presentation_clock_step(p, now);
  delay_until_counter(base, p->counter_frequency);
  const uint64_t submit = SDL_GetPerformanceCounter();
  present_and_chart(p, PRESENT_KIND_TIMER);
  // Recording stops when the array is full; the earliest samples are kept.
  if (p->present_samples && p->present_sample_count < kPresentSampleCapacity) {
    PresentSample& s = p->present_samples[p->present_sample_count++];
    s.ready = now;
    s.deadline = base;
    s.submit = submit;
    s.complete = SDL_GetPerformanceCounter();
  }
}
