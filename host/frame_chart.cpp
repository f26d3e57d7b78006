// Every present: the frame chart overlay, the present ring, missed refreshes
// under the display clock, the P lines of the timing log; and the exit reports.
#include <SDL.h>

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "host/logs.h"
#include "host/presentation.h"

namespace {

// Null means that no timing log is running, and present_and_chart tests it before each use. The
// shutdown sets it back to null before it closes the diagnostic logs, so that no later present can
// write to a log that has ended.
OutputLog* g_timing_log = nullptr;

// 3 x 5 glyphs: one byte per row, 4 = left column, 2 = middle, 1 = right.
const uint8_t kDigitGlyphs[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
const uint8_t kGlyphP[5] = {6, 5, 6, 4, 4};
const uint8_t kGlyphS[5] = {7, 4, 7, 1, 7};
const uint8_t kGlyphPercent[5] = {5, 1, 2, 4, 5};

void add_glyph(std::vector<SDL_Rect>& rects, const uint8_t rows[5], int x, int y) {
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 3; ++c) {
      // The mask runs 4, 2, 1 over the columns from left to right, so a row of 6 sets the left and
      // middle pixels. The pixels are only gathered here; the caller fills them in one call.
      if (rows[r] & (4 >> c)) rects.push_back(SDL_Rect{x + c, y + r, 1, 1});
    }
  }
}

// Draws the number in decimal from x; returns its count of digits.
int add_number(std::vector<SDL_Rect>& rects, uint64_t value, int x, int y) {
  char text[24];
  // The largest 64-bit number has 20 digits, so 24 bytes hold it with its terminator. Each digit
  // then takes 4 pixels, 3 for the glyph and 1 for the gap.
  const int digits = std::snprintf(text, sizeof text, "%" PRIu64, value);
  for (int i = 0; i < digits; ++i) add_glyph(rects, kDigitGlyphs[text[i] - '0'], x + 4 * i, y);
  return digits;
}

// Gives 0 when the newer time is not later, because the unsigned difference would otherwise wrap
// to a huge interval.
double ms_between(uint64_t older, uint64_t newer, uint64_t frequency) {
  return newer > older ? ticks_to_ms(newer - older, frequency) : 0.0;
}

// ring_index is the slot of the next store, so the newest present lies one behind it and back
// counts further into the past. The ring size is added before subtracting to keep the unsigned sum
// from wrapping: ring_index 0 and back 0 give the last slot. Callers keep back below ring_count.
uint32_t newest_slot(const Presentation* p, uint32_t back) {
  return (p->ring_index + kPresentRingSize - 1 - back) % kPresentRingSize;
}

// Once ring_count has reached the ring's size it stays there, and each store replaces the oldest
// entry.
void store_present(Presentation* p, uint64_t t, int kind) {
  p->present_times[p->ring_index] = t;
  p->present_kinds[p->ring_index] = static_cast<uint8_t>(kind);
  p->ring_index = (p->ring_index + 1) % kPresentRingSize;
  if (p->ring_count < kPresentRingSize) ++p->ring_count;
}

// Whole seconds and the remainder are converted apart, since t * 1000000 could overflow 64 bits.
// With a frequency of 10000000, t = 25000000 gives 2000000 + 500000 = 2500000 us.
uint64_t counter_to_us(uint64_t t, uint64_t frequency) {
  if (frequency == 0) return 0;
  return (t / frequency) * 1000000u + (t % frequency) * 1000000u / frequency;
}

}  // namespace

void presentation_set_timing_log(OutputLog* log) { g_timing_log = log; }

// Draws onto the finished picture, so it has to run before SDL_RenderPresent. The present now
// being prepared is not in the ring yet; the chart ends with the one before it.
void draw_frame_chart(Presentation* p) {
  if (!p || !p->renderer) return;
  SDL_Renderer* r = p->renderer;
  const uint64_t now = SDL_GetPerformanceCounter();
  const double rate = find_display_rate(p->window);
  const double period = rate > 1.0 ? 1000.0 / rate : kDefaultRefreshMs;

  uint64_t total = 0, layered = 0;
  for (uint32_t i = 0; i < p->ring_count; ++i) {
    const uint32_t slot = newest_slot(p, i);
    const uint64_t t = p->present_times[slot];
    // The walk goes from new to old, so the first present more than one second old ends the count.
    // The test t < now keeps the unsigned subtraction from wrapping.
    if (t < now && now - t > p->counter_frequency) break;
    ++total;
    if (p->present_kinds[slot] == PRESENT_KIND_LAYERED) ++layered;
  }

  // The renderer keeps its clip rectangle between calls, and one left by earlier drawing would cut
  // the chart.
  SDL_RenderSetClipRect(r, nullptr);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  const SDL_Rect box = {2, 2, 104, 35};
  SDL_SetRenderDrawColor(r, 0, 0, 0, 170);
  SDL_RenderFillRect(r, &box);

  std::vector<SDL_Rect> text;
  text.reserve(256);
  add_glyph(text, kGlyphP, 4, 4);
  const int l = add_number(text, total, 9, 4);
  // Each position follows from the digits before it. With a total of 60 (l = 2) the S stands at 23
  // and the percentage starts at 28; for 100 (m = 3) the percent sign stands at 40.
  add_glyph(text, kGlyphS, 4 * l + 15, 4);
  const uint64_t percent = total ? layered * 100 / total : 0;
  const int m = add_number(text, percent, 4 * l + 20, 4);
  add_glyph(text, kGlyphPercent, 4 * l + 4 * m + 20, 4);
  SDL_SetRenderDrawColor(r, 255, 255, 255, 255);
  SDL_RenderFillRects(r, text.data(), static_cast<int>(text.size()));

  // The full 24 pixels stand for five refresh periods or 34 ms, whichever is shorter. At 60 Hz
  // that is 34 ms, so an interval of 16.7 ms makes a bar of 12 pixels.
  const double scale = 24.0 / std::min(34.0, 5.0 * period);
  // A bar needs two neighbouring presents, hence j + 1. At most 100 bars are drawn, the newest at
  // x = 103 and the oldest at x = 4.
  for (uint32_t j = 0; j + 1 < p->ring_count && j <= 99; ++j) {
    const uint32_t newer = newest_slot(p, j);
    const uint32_t older = newest_slot(p, j + 1);
    const double ms = ms_between(p->present_times[older], p->present_times[newer],
                                 p->counter_frequency);
    // Lateness goes before the kind of present: at 60 Hz any interval above 25 ms is red, whatever
    // made it.
    if (ms > 1.5 * period) {
      SDL_SetRenderDrawColor(r, 255, 60, 60, 255);
    } else if (p->present_kinds[newer] == PRESENT_KIND_LAYERED) {
      SDL_SetRenderDrawColor(r, 80, 230, 80, 255);
    } else if (p->present_kinds[newer] == PRESENT_KIND_CLOCKED) {
      SDL_SetRenderDrawColor(r, 255, 170, 40, 255);
    } else {
      SDL_SetRenderDrawColor(r, 90, 150, 255, 255);
    }
    // The height is held to 1 to 24, so that a zero interval still shows and a long one stays
    // inside the box.
    int h = static_cast<int>(scale * ms + 0.5);
    h = h < 1 ? 1 : h > 24 ? 24 : h;
    const SDL_Rect bar = {103 - static_cast<int>(j), 35 - h, 1, h};
    SDL_RenderFillRect(r, &bar);
  }
  // Marks the height of exactly one refresh period, on the same scale as the bars; at 60 Hz it is
  // y = 23.
  const int y = 35 - static_cast<int>(scale * period + 0.5);
  SDL_SetRenderDrawColor(r, 255, 255, 255, 110);
  SDL_RenderDrawLine(r, 4, y, 103, y);
  // The renderer keeps these settings too, and a later clear or fill would otherwise use the
  // chart's translucent white.
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
}

void present_and_chart(Presentation* p, int kind) {
  if (!p) return;
  if (p->frame_chart_shown) draw_frame_chart(p);
  SDL_RenderPresent(p->renderer);
  const uint64_t t = SDL_GetPerformanceCounter();
  // The first present has no predecessor to measure from, so it is stored without a missed-refresh
  // test or a timing line.
  if (p->ring_count == 0) {
    store_present(p, t, kind);
    return;
  }
  const uint64_t newest = p->present_times[newest_slot(p, 0)];
  const uint64_t since = t > newest ? t - newest : 0;
  const double rate = (p->vsync_state == 1 || g_timing_log) ? find_display_rate(p->window) : 0.0;
  if (p->vsync_state == 1) {
    const double ms = ticks_to_ms(since, p->counter_frequency);
    // A refresh counts as missed above one and a half periods, 25 ms at 60 Hz and also when the
    // rate is unknown. Gaps of 100 ms or more are not counted.
    const double limit = rate > 0 ? 1500.0 / rate : 25.0;
    if (ms > limit && ms < 100.0) ++p->missed_refreshes;
  }
  if (g_timing_log) {
    const double us = ticks_to_ms(since, p->counter_frequency) * 1000.0;
    const double limit = rate > 0 ? 1500000.0 / rate : 25000.0;
    output_log_printf(g_timing_log, kTimingPresentLine,
                      static_cast<unsigned long long>(counter_to_us(t, p->counter_frequency)), us, kind,
                      (us > limit && us < 100000.0) ? 1 : 0);
  }
  // Stored last, because newest_slot(p, 0) above must still name the previous present.
  store_present(p, t, kind);
}

// Besides printing, this frees the present samples and, when a TV screen mode is set, closes its
// CSV log. The sample pointer is set to null, so a second call does not print or free them again.
void presentation_print_reports(Presentation* p) {
  if (!p) return;
  if (p->present_samples) {
    SDL_RendererInfo info{};
    const bool have_info = p->renderer && SDL_GetRendererInfo(p->renderer, &info) == 0;
    std::fprintf(stderr, "[CD_PRESENT] frequency=%llu backend=%s flags=%u native_wait=%d samples=%u\n",
                 static_cast<unsigned long long>(p->counter_frequency),
                 have_info && info.name ? info.name : "unknown", have_info ? info.flags : 0u, 0,
                 p->present_sample_count);
    for (uint32_t i = 0; i < p->present_sample_count; ++i) {
      const PresentSample& s = p->present_samples[i];
      std::fprintf(stderr, "[CD_PRESENT] sample=%u ready=%llu deadline=%llu submit=%llu complete=%llu\n",
                   i, static_cast<unsigned long long>(s.ready),
                   static_cast<unsigned long long>(s.deadline),
                   static_cast<unsigned long long>(s.submit),
                   static_cast<unsigned long long>(s.complete));
    }
    std::free(p->present_samples);
    p->present_samples = nullptr;
  }
  if (p->layered_frames != 0 || p->present_log) {
    std::fprintf(stderr,
                 "[SARVO-PRESENT] high refresh %s: display %.2f Hz, layered game frames %llu, "
                 "pictures %llu, dropped %llu, late>1ms %llu (max %.2f ms), fallback frames %llu "
                 "(repeated pictures %llu), game step avg %.2f ms max %.2f ms\n",
                 p->high_refresh_active ? "on" : "off", p->display_hz,
                 static_cast<unsigned long long>(p->layered_frames),
                 static_cast<unsigned long long>(p->pictures),
                 static_cast<unsigned long long>(p->dropped),
                 static_cast<unsigned long long>(p->late_over_1ms), p->max_late_ms,
                 static_cast<unsigned long long>(p->fallback_frames),
                 static_cast<unsigned long long>(p->repeated_pictures),
                 p->step_samples ? p->step_ms_total / p->step_samples : 0.0, p->max_step_ms);
  }
  if (p->clock_frames != 0) {
    std::fprintf(stderr, "[SARVO-PRESENT] display clock: %llu game frames, missed refreshes %llu%s\n",
                 static_cast<unsigned long long>(p->clock_frames),
                 static_cast<unsigned long long>(p->missed_refreshes),
                 p->vsync_lock_allowed ? "" : " (turned off by the guard)");
  }
  if (p->screen != 0) {
    uint64_t total = 0;
    for (uint64_t bin : p->interval_histogram) total += bin;
    double median = 0.0, slowest = 0.0;
    if (total) {
      uint64_t sum = 0;
      bool have_median = false;
      for (int k = 0; k < 1001; ++k) {
        sum += p->interval_histogram[k];
        // Bin k stands for k / 10 ms. The median is the first bin where the running sum reaches
        // half of the total, the slowest 1% the first where it reaches 99%. With 980 intervals in
        // bin 167 and 20 in bin 333 these are 16.7 ms and 33.3 ms.
        if (!have_median && sum * 2 >= total) {
          median = k / 10.0;
          have_median = true;
        }
        if (sum * 100 >= total * 99) {
          slowest = k / 10.0;
          break;
        }
      }
    }
    std::fprintf(stderr,
                 "[tv] report: %s, pictures %llu, picture interval median %.1f ms, slowest 1%% "
                 "%.1f ms, REPEATED PICTURES %llu of %llu, work avg %.2f ms max %.2f ms, late "
                 "hand-over %s (avg wait %.2f ms, budget now %.1f ms)%s\n",
                 p->screen == 1 ? "TV 60 Hz" : "TV 60 Hz fill",
                 static_cast<unsigned long long>(p->tv_pictures), median, slowest,
                 static_cast<unsigned long long>(p->tv_repeated),
                 static_cast<unsigned long long>(p->tv_pictures),
                 p->tv_pictures ? p->work_ms_total / p->tv_pictures : 0.0, p->work_ms_max,
                 p->handover_enabled ? "on" : "OFF",
                 p->handover_waits ? p->wait_ms_total / p->handover_waits : 0.0, p->budget_ms,
                 p->vsync_lock_allowed ? "" : " - VSync lock turned OFF by the guard");
    output_log_close(&p->tv_csv);
  }
}
