// Display pacing arithmetic: the drift-free game clock, the refresh cadence,
// the choice of presenter, the TV late hand-over and the display-clock
// watchdog. Every function takes the counter values and the display rate as
// inputs, so pacing is testable without a display.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/file_checks.h"

// One game frame is 896,040 / 53,693,175 s.
constexpr uint64_t kMasterClock = 53693175;
constexpr uint64_t kFrameMasterClocks = 896040;
constexpr double kGameRate = 53693175.0 / 896040.0;  // 59.92274340431231 Hz
constexpr double kDefaultRefreshMs = 1000.0 / 60.0;

// Game clock: deadlines in counter ticks, the period held as whole ticks
// plus a remainder over 53,693,175.
struct GameClock {
  uint64_t counter_frequency;
  uint64_t next_deadline;
  uint64_t period_ticks;
  uint32_t period_remainder;
  uint32_t period_denominator;
  uint64_t remainder_accumulator;
  int deadline_valid;
};

// 1 when the frequency gives a frame period, else 0.
int game_clock_init(GameClock* clock, uint64_t frequency);
// Advances the clock for a game frame at counter now and returns the instant
// the frame is due. Restarts from now when the clock is invalid or the frame
// is more than one period late.
uint64_t game_clock_step(GameClock* clock, uint64_t now);

// Software refresh instants inside a game frame.
struct RefreshCadence {
  uint64_t next_refresh;
  uint64_t refresh_step;
  double refresh_fraction;
  double refresh_fraction_sum;
  int cadence_sum_valid;
  uint64_t cadence_frequency;
  double cadence_rate;
  int cadence_locked;
};

// Starts the walk of the frame that is due at base: 1 with the first refresh
// instant in *t, 0 when the frame has none (present once).
int refresh_cadence_start(RefreshCadence* cadence, uint64_t base, double rate, uint64_t frequency,
                          uint64_t* t);
// Bookkeeping at instant t; returns the instant of the next refresh.
uint64_t refresh_cadence_mark(RefreshCadence* cadence, uint64_t t);
// 1 when instant t has passed by more than a refresh at counter now (skip it).
int refresh_cadence_missed(const RefreshCadence* cadence, uint64_t t, uint64_t now);
// 1 when instant t still lies inside the game frame that began at base.
int refresh_cadence_in_frame(uint64_t base, uint64_t t, uint64_t frequency);
// The whole walk with the counter standing at now; returns the number of
// instants stored (at most capacity) at which a picture is presented.
int refresh_cadence_walk(RefreshCadence* cadence, uint64_t base, double rate, uint64_t frequency,
                         uint64_t now, uint64_t* instants, int capacity);

// n pictures per game frame when rate is a whole multiple of the game rate
// within 1 %, else 0.
int display_clock_multiple(double rate);

// Which presenter shows a plain picture.
enum PresentPath : int {
  PRESENT_UNPACED = 0,   // not running: present once at once
  PRESENT_TV,            // one picture per refresh, the display is the clock
  PRESENT_DISPLAY_CLOCK, // VSync, n presents per frame
  PRESENT_CADENCE,       // VSync off, software refresh instants
  PRESENT_TIMER,         // VSync off, one present when the frame is due
};
struct PresentInputs {
  int running;
  int screen;  // 0 Monitor, 1 TV, 2 TV fill
  int menu_open;
  int fast_forward;
  int vsync_lock_allowed;
  int tv_active;  // after the TV mode update
  double rate;    // display rate, 0 when none is known
};
// The presenter for a picture; *repeats gets n for the display clock.
PresentPath choose_present_path(const PresentInputs* in, int* repeats);

// TV mode decision. Prints a change after the first decision; returns tv_active.
struct TvMode {
  int tv_active;
  int tv_known;
};
int tv_mode_update(TvMode* mode, int vsync_lock_allowed, double rate);

// TV hand-over bookkeeping.
struct TvHandover {
  uint64_t tv_last_present;
  uint64_t work_start;
  double render_ms;
  double work_ring[120];
  uint32_t work_ring_index;
  double slack_ms;
  double budget_ms;
  double wait_ms_total;
  double work_ms_total;
  double work_ms_max;
  uint64_t tv_pictures;
  uint64_t tv_repeated;
  uint64_t handover_waits;
  uint64_t interval_histogram[1001];
  OutputLog tv_csv;  // opened and closed by the presentation
};
// The TV CSV file (SARVO_TV_CSV): its header, then one row per TV present.
inline constexpr char kTvCsvHeader[] = "frame,interval_ms,work_ms,render_ms,budget_ms,wait_ms,held\n";
inline constexpr char kTvCsvRow[] = "%llu,%.2f,%.2f,%.2f,%.2f,,%d\n";

// Earliest counter value for the next TV present (90 % of a refresh after the
// last one); 0 when there is no limit.
uint64_t tv_present_not_before(const TvHandover* tv, double rate, uint64_t frequency);
// Just before the TV present at counter now.
void tv_before_present(TvHandover* tv, uint64_t now, uint64_t frequency);
// Right after the TV present finished at counter t; returns held (1 when the
// picture stayed up for more than 1.5 refreshes). Writes the CSV row.
int tv_after_present(TvHandover* tv, uint64_t t, double rate, uint64_t frequency);
// Before a game frame: eligible says TV mode is active, running, menu closed,
// no fast-forward and a TV present happened. Returns the counter value to
// sleep until for the late hand-over, or 0 (work_start is then now).
uint64_t tv_handover_target(TvHandover* tv, int eligible, double work_ms, double rate,
                            uint64_t frequency, int handover_enabled, uint64_t now);
// After the hand-over sleep that began at from and ended at now.
void tv_handover_waited(TvHandover* tv, uint64_t from, uint64_t now, uint64_t frequency);

// Display-clock watchdog.
struct DisplayWatchdog {
  uint64_t watch_prev;
  double watch_ratio_sum;
  uint32_t watch_samples;
  uint32_t watch_outside;
  uint64_t missed_refreshes;
  uint64_t clock_frames;
};
enum WatchVerdict : int { WATCH_NOTHING = 0, WATCH_GOOD, WATCH_UNUSUAL, WATCH_CLOCK_OFF };
// One game frame presented under VSync at counter t with n refreshes per
// frame. WATCH_CLOCK_OFF: turn the VSync clock off for the rest of the run.
WatchVerdict watch_display_clock_sample(DisplayWatchdog* watch, uint64_t t, uint64_t frequency,
                                        int refreshes, double rate, int present_log);

// Counter ticks to milliseconds.
double ticks_to_ms(uint64_t ticks, uint64_t frequency);

// The display rate: SARVO_DISPLAY_RATE, else the rate of the window's display; 0 when none.
struct SDL_Window;
double find_display_rate(SDL_Window* window);
// Sleeps most of the way and spins to the deadline.
void sleep_until_counter(uint64_t deadline, uint64_t frequency);
// Sleeps in whole milliseconds until the deadline.
void delay_until_counter(uint64_t deadline, uint64_t frequency);
