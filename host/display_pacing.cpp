// Display pacing arithmetic.
#include "host/display_pacing.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Turns a performance-counter reading and a display rate into decisions about when to start a game
// frame and when to show a picture. game_clock_step yields the instant a frame is due; the cadence
// functions place refresh instants inside that frame, and choose_present_path picks the presenter.
// On a TV, tv_handover_target may delay a frame's start, tv_handover_waited closes that delay, and
// tv_before_present and tv_after_present measure the result that feeds the next budget. State
// lives in structs the caller owns and nothing here locks. A zero frequency converts to 0 ms.
double ticks_to_ms(uint64_t ticks, uint64_t frequency) {
  return frequency ? static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency) : 0.0;
}

// ---------------------------------------------------------------------------
// Game clock

int game_clock_init(GameClock* clock, uint64_t frequency) {
  // Splitting the frequency into whole and part keeps the products small while the division stays
  // exact. At 10,000,000 Hz the period is 166,881 whole ticks, and the remaining 0.545 tick or so
  // is kept as a numerator over kMasterClock.
  if (!clock) return 0;
  *clock = GameClock{};
  clock->counter_frequency = frequency;
  clock->period_denominator = static_cast<uint32_t>(kMasterClock);
  const uint64_t whole = frequency / kMasterClock;
  const uint64_t part = frequency % kMasterClock;
  clock->period_ticks = whole * kFrameMasterClocks + (part * kFrameMasterClocks) / kMasterClock;
  clock->period_remainder = static_cast<uint32_t>((part * kFrameMasterClocks) % kMasterClock);
  return frequency != 0 && clock->period_ticks != 0;
}

// Deadlines are chained from the previous deadline, not from now, so a frame that starts slightly
// late does not shift those after it. Only the first call, or a delay of more than one period,
// re-anchors the clock at now and drops the saved remainder.
uint64_t game_clock_step(GameClock* clock, uint64_t now) {
  uint64_t base;
  const bool late = now > clock->next_deadline && now - clock->next_deadline > clock->period_ticks;
  if (!clock->deadline_valid || late) {
    clock->remainder_accumulator = 0;
    clock->deadline_valid = 1;
    base = now;
  } else {
    base = clock->next_deadline;
  }
  clock->next_deadline = base + clock->period_ticks;
  clock->remainder_accumulator += clock->period_remainder;
  // Both the remainder and the accumulator start below the denominator, so their sum holds at most
  // one extra tick and a single subtraction is enough.
  if (clock->remainder_accumulator >= clock->period_denominator) {
    clock->remainder_accumulator -= clock->period_denominator;
    clock->next_deadline += 1;
  }
  return base;
}

// ---------------------------------------------------------------------------
// Refresh cadence

namespace {

double game_period_ticks(uint64_t frequency) {
  return static_cast<double>(frequency) * static_cast<double>(kFrameMasterClocks) /
         static_cast<double>(kMasterClock);
}

// Adds one refresh and carries the fractional ticks. At 10 MHz and 144 Hz the step is 69,444 with
// a fraction of 0.444, so every second or third refresh gets one tick more.
uint64_t cadence_advance(RefreshCadence* c, uint64_t t) {
  t += c->refresh_step;
  c->refresh_fraction_sum += c->refresh_fraction;
  if (c->refresh_fraction_sum >= 1.0) {
    t += 1;
    c->refresh_fraction_sum -= 1.0;
  }
  return t;
}

}  // namespace

int refresh_cadence_in_frame(uint64_t base, uint64_t t, uint64_t frequency) {
  return t >= base && static_cast<double>(t - base) < game_period_ticks(frequency);
}

int refresh_cadence_start(RefreshCadence* c, uint64_t base, double rate, uint64_t frequency,
                          uint64_t* first) {
  // Written as !(rate > 0) so that NaN is rejected too. A rate above the counter frequency would
  // give a step of less than one tick.
  if (frequency == 0 || !(rate > 0) || rate > static_cast<double>(frequency)) {
    c->cadence_locked = 0;
    c->refresh_step = 0;
    return 0;
  }
  const double exact = static_cast<double>(frequency) / rate;
  const uint64_t step = static_cast<uint64_t>(std::floor(exact));
  const double fraction = exact - static_cast<double>(step);
  // With an unchanged rate the refresh grid runs on across frames instead of restarting at each
  // base. At 10 MHz and 144 Hz, a frame at 0 shows pictures at 0, 69,444 and 138,888; the next,
  // due near 166,881, starts at 208,333 and shows two.
  if (c->cadence_locked && rate == c->cadence_rate && frequency == c->cadence_frequency) {
    uint64_t t = c->next_refresh;
    // After a gap of more than a quarter of a second the grid is anchored anew at base rather than
    // stepped forward refresh by refresh.
    const bool too_far_behind = t < base && base - t > frequency / 4;
    if (!too_far_behind) {
      while (t < base) t = cadence_advance(c, t);
      c->next_refresh = t;
      if (!refresh_cadence_in_frame(base, t, frequency)) return 0;
      *first = t;
      return 1;
    }
  }
  c->cadence_sum_valid = 0;
  c->refresh_fraction_sum = 0;
  c->next_refresh = 0;
  c->refresh_step = step;
  c->refresh_fraction = fraction;
  if (step == 0) {
    c->cadence_locked = 0;
    return 0;
  }
  c->cadence_frequency = frequency;
  c->cadence_sum_valid = 1;
  c->cadence_locked = 1;
  c->cadence_rate = rate;
  *first = base;
  return 1;
}

// Must follow each successful start: after a restart next_refresh is still 0, and only this call
// stores the instant from which the next frame continues.
uint64_t refresh_cadence_mark(RefreshCadence* c, uint64_t t) {
  if (!c->cadence_sum_valid) {
    c->refresh_fraction_sum = 0;
    c->cadence_sum_valid = 1;
  }
  c->next_refresh = cadence_advance(c, t);
  return c->next_refresh;
}

int refresh_cadence_missed(const RefreshCadence* c, uint64_t t, uint64_t now) {
  return now > t && now - t > c->refresh_step;
}

int refresh_cadence_walk(RefreshCadence* c, uint64_t base, double rate, uint64_t frequency,
                         uint64_t now, uint64_t* instants, int capacity) {
  uint64_t t;
  if (!refresh_cadence_start(c, base, rate, frequency, &t)) return 0;
  int count = 0;
  for (;;) {
    // Advanced before the missed test, so skipped instants, and those beyond capacity, still move
    // the grid on.
    const uint64_t next = refresh_cadence_mark(c, t);
    if (!refresh_cadence_missed(c, t, now) && count < capacity) instants[count++] = t;
    if (!c->cadence_locked || c->refresh_step == 0) break;
    t = next;
    if (!refresh_cadence_in_frame(base, t, frequency)) break;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Presenter choice and TV mode

int display_clock_multiple(double rate) {
  if (!(rate > 0)) return 0;
  // Rounds to the nearest multiple, then checks the error per picture. 120 Hz gives n = 2 and 60
  // Hz each, 0.13 % off, so 2 is returned; 144 Hz also rounds to 2, but 72 Hz is 20 % off and
  // gives 0. Rates below about half the game rate round to 0 and must leave before the division.
  const int n = static_cast<int>(rate / kGameRate + 0.5);
  if (n == 0) return 0;
  return std::fabs(rate / n - kGameRate) / kGameRate <= 0.01 ? n : 0;
}

PresentPath choose_present_path(const PresentInputs* in, int* repeats) {
  if (repeats) *repeats = 1;
  if (!in || !in->running) return PRESENT_UNPACED;
  if (in->menu_open || in->fast_forward) return PRESENT_TIMER;
  if (in->screen != 0 && in->tv_active) return PRESENT_TV;
  // Below 70 Hz a plain picture uses the timer even when the rate matches the game, so the display
  // clock is in effect chosen only from a multiple of two upwards.
  if (!(in->rate > 0) || in->rate < 70.0) return PRESENT_TIMER;
  const int n = in->vsync_lock_allowed ? display_clock_multiple(in->rate) : 0;
  if (n) {
    if (repeats) *repeats = n;
    return PRESENT_DISPLAY_CLOCK;
  }
  return PRESENT_CADENCE;
}

int tv_mode_update(TvMode* mode, int vsync_lock_allowed, double rate) {
  if (!mode) return 0;
  // An unknown rate counts as 60 Hz, so TV mode then depends on the VSync lock alone.
  if (!(rate > 0)) rate = 60.0;
  const int want = vsync_lock_allowed && rate >= 58.5 && rate <= 61.5;
  if (want != mode->tv_active) {
    if (mode->tv_known) {
      std::fprintf(stderr, "[tv] %s (display %.2f Hz)\n",
                   want ? "TV mode ON" : "TV mode paused: not a 60 Hz display or VSync lock off",
                   rate);
    }
    mode->tv_active = want;
  }
  mode->tv_known = 1;
  return mode->tv_active;
}

// ---------------------------------------------------------------------------
// TV hand-over

namespace {

double refresh_period_ms(double rate) { return rate > 0 ? 1000.0 / rate : kDefaultRefreshMs; }

}  // namespace

uint64_t tv_present_not_before(const TvHandover* tv, double rate, uint64_t frequency) {
  if (!tv || tv->tv_last_present == 0) return 0;
  // At 60 Hz this is 15 ms after the last present.
  const double gap = refresh_period_ms(rate) * 0.9 * static_cast<double>(frequency) / 1000.0;
  return tv->tv_last_present + static_cast<uint64_t>(gap);
}

void tv_before_present(TvHandover* tv, uint64_t now, uint64_t frequency) {
  tv->render_ms = (tv->work_start != 0 && tv->work_start < now)
                      ? ticks_to_ms(now - tv->work_start, frequency)
                      : 0.0;
}

int tv_after_present(TvHandover* tv, uint64_t t, double rate, uint64_t frequency) {
  int held = 0;
  double interval = 0.0;
  if (tv->tv_last_present != 0) {
    interval = ticks_to_ms(t - tv->tv_last_present, frequency);
    // Gaps of 100 ms or more are kept out of the histogram, the counts and the slack. Bins are 0.1
    // ms wide, so 16.67 ms lands in bin 167.
    if (interval < 100.0) {
      const int bin = static_cast<int>(interval * 10.0 + 0.5);
      ++tv->interval_histogram[std::min(bin, 1000)];
      ++tv->tv_pictures;
      // At 60 Hz a picture that stayed up for more than 25 ms was repeated. Each such miss adds 2
      // ms of slack, up to 8, which makes later frames start earlier.
      if (interval > 1.5 * refresh_period_ms(rate)) {
        ++tv->tv_repeated;
        tv->slack_ms = std::min(tv->slack_ms + 2.0, 8.0);
        held = 1;
      }
    }
  }
  // The ring index points at the next slot to fill, so adding 119 modulo 120 reaches the newest
  // sample.
  output_log_printf(&tv->tv_csv, kTvCsvRow, static_cast<unsigned long long>(tv->tv_pictures), interval,
                    tv->work_ring[(tv->work_ring_index + 119) % 120], tv->render_ms, tv->budget_ms, held);
  tv->tv_last_present = t;
  return held;
}

uint64_t tv_handover_target(TvHandover* tv, int eligible, double work_ms, double rate,
                            uint64_t frequency, int handover_enabled, uint64_t now) {
  if (!eligible) {
    tv->work_start = now;
    return 0;
  }
  const double period = refresh_period_ms(rate);
  // render_ms comes from the previous present, so the larger of the two measurements stands for
  // the frame's cost.
  const double sample = std::max(work_ms, tv->render_ms);
  tv->work_ring[tv->work_ring_index] = sample;
  tv->work_ring_index = (tv->work_ring_index + 1) % 120;
  tv->work_ms_total += sample;
  tv->work_ms_max = std::max(tv->work_ms_max, sample);
  // Taking the maximum lets one slow frame hold the budget up for the next 120 samples.
  const double largest = *std::max_element(tv->work_ring, tv->work_ring + 120);
  tv->slack_ms = std::max(tv->slack_ms - 0.02, 0.0);
  // With 4 ms as the largest sample and no slack the budget is 7 ms, so at 60 Hz the frame starts
  // about 9.67 ms after the last present. Slack decays by 0.02 ms a frame, so one 2 ms penalty
  // lasts 100 frames.
  tv->budget_ms = largest + 3.0 + tv->slack_ms;
  if (handover_enabled && tv->budget_ms < period - 0.5) {
    const uint64_t target =
        tv->tv_last_present +
        static_cast<uint64_t>((period - tv->budget_ms) * static_cast<double>(frequency) / 1000.0);
    // A target already passed, or 50 ms or more away, is not waited for. When a target is returned
    // work_start is left alone, so tv_handover_waited must be called after the sleep.
    if (now < target && target - now < frequency / 20) return target;
  }
  tv->work_start = now;
  return 0;
}

void tv_handover_waited(TvHandover* tv, uint64_t from, uint64_t now, uint64_t frequency) {
  ++tv->handover_waits;
  tv->wait_ms_total += now > from ? ticks_to_ms(now - from, frequency) : 0.0;
  // Work is timed from here, so the sleep does not count into render_ms.
  tv->work_start = now;
}

// ---------------------------------------------------------------------------
// Watchdog

WatchVerdict watch_display_clock_sample(DisplayWatchdog* w, uint64_t t, uint64_t frequency,
                                        int refreshes, double rate, int present_log) {
  ++w->clock_frames;
  if (w->watch_prev != 0 && t > w->watch_prev && rate > 0) {
    const double c = ticks_to_ms(t - w->watch_prev, frequency);
    const double e = refreshes * 1000.0 / rate;
    // Intervals of three or more expected frame times are left out, so a pause does not distort
    // the average. At 120 Hz with 2 refreshes, e is 16.67 ms and the cut is 50 ms.
    if (c < 3.0 * e) {
      w->watch_ratio_sum += c / e;
      ++w->watch_samples;
    }
  }
  w->watch_prev = t;
  if (w->watch_samples < 120) return WATCH_NOTHING;
  const double a = w->watch_ratio_sum / w->watch_samples;
  WatchVerdict verdict;
  // Each window of 120 samples is judged by its mean ratio. One window outside 0.7 to 1.3 only
  // warns, a second in a row turns the clock off, and a good window in between resets the count.
  if (a >= 0.7 && a <= 1.3) {
    w->watch_outside = 0;
    if (present_log) {
      std::fprintf(stderr,
                   "[SARVO-PRESENT] display clock: %u game frames at %.1f%% of %d refreshes, "
                   "missed refreshes %llu%s\n",
                   w->watch_samples, a * 100.0, refreshes,
                   static_cast<unsigned long long>(w->missed_refreshes), "");
    }
    verdict = WATCH_GOOD;
  } else if (++w->watch_outside == 1) {
    if (present_log) {
      std::fprintf(stderr,
                   "[SARVO-PRESENT] display clock: %u game frames at %.1f%% of %d refreshes, "
                   "missed refreshes %llu%s\n",
                   w->watch_samples, a * 100.0, refreshes,
                   static_cast<unsigned long long>(w->missed_refreshes), " (unusual, watching)");
    }
    verdict = WATCH_UNUSUAL;
  } else {
    std::fprintf(stderr,
                 "[SARVO-PRESENT] display clock OFF for this session: game frames took %.0f%% of "
                 "%d refreshes on average (VSync %s); back to the timer\n",
                 a * 100.0, refreshes, a < 0.7 ? "not honoured" : "slower than the display");
    w->watch_prev = 0;
    verdict = WATCH_CLOCK_OFF;
  }
  w->watch_ratio_sum = 0;
  w->watch_samples = 0;
  return verdict;
}

// ---------------------------------------------------------------------------
// Platform helpers

double find_display_rate(SDL_Window* window) {
  const char* value = std::getenv("SARVO_DISPLAY_RATE");
  if (value && value[0]) {
    char* end = nullptr;
    double rate = std::strtod(value, &end);
    // Text after a leading number is ignored, and an unusable value falls through to the window's
    // display.
    if (end != value && rate > 0) return rate;
  }
  if (!window) return 0.0;
  int display = SDL_GetWindowDisplayIndex(window);
  SDL_DisplayMode mode;
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) {
    return mode.refresh_rate;
  }
  return 0.0;
}

void sleep_until_counter(uint64_t deadline, uint64_t frequency) {
  if (frequency == 0) return;
  uint64_t now = SDL_GetPerformanceCounter();
  if (now >= deadline) return;
  const uint64_t ms = (deadline - now) * 1000 / frequency;
  if (ms > 2) {
    // Sleeps 1 ms short because a delay may overrun, then spins: with 10.4 ms left it sleeps 9 and
    // spins for the rest.
    SDL_Delay(static_cast<Uint32>(std::min<uint64_t>(ms - 1, UINT32_MAX)));
    if (SDL_GetPerformanceCounter() >= deadline) return;
  }
  while (SDL_GetPerformanceCounter() < deadline) {
  }
}

void delay_until_counter(uint64_t deadline, uint64_t frequency) {
  if (frequency == 0) return;
  for (;;) {
    const uint64_t now = SDL_GetPerformanceCounter();
    if (now >= deadline) return;
    const uint64_t remaining = deadline - now;
    // Rounded up so that the last part of a millisecond still sleeps instead of spinning; the
    // return can therefore be slightly late.
    uint64_t ms = (remaining * 1000 + frequency - 1) / frequency;
    ms = std::clamp<uint64_t>(ms, 1, UINT32_MAX);
    SDL_Delay(static_cast<Uint32>(ms));
  }
}
