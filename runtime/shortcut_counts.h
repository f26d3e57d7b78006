// What the scheduler's shortcuts did: each counts in its own branch (never
// per instruction), so that a test can show which of them a run went
// through. Process-wide, like the shortcuts' own state; machine_create
// clears them.
#pragma once

#include <cstdint>

struct ShortcutCounts {
  // Idle loops of the main (0) and the sub (1) CPU: skips (passes taken in
  // one go), the passes they took, and arrivals at a loop's head that would
  // have skipped but for an interrupt about to be taken.
  uint64_t idle_skips[2];
  uint64_t idle_passes[2];
  uint64_t idle_interrupts[2];
  uint64_t sub_comm_idle_skips;  // the sub CPU's skips of loops that read the communication words
  // Deferred catch-ups: runs of steps with the hardware left behind, ended
  // by bringing it up in one go; the steps they ran; runs whose end CD audio
  // running dry set, or the decoder's interrupt request dropping by itself;
  // and refusals to defer because CD audio had too little left for a step.
  uint64_t deferred_catch_ups;
  uint64_t deferred_steps;
  uint64_t cdda_dry_limits;
  uint64_t decoder_irq_limits;
  uint64_t cdda_refusals;
  // The Z80 running ahead: stretches run, passes taken back, returns to a
  // synchronisation inside a stretch (a 68000 step touched the Z80's side or
  // brought a deadline in), idle loops skipped and their rounds, stretches
  // ended by the step that crosses the line boundary (where its interrupt
  // comes), and idle skips cut short by the YM2612's next timer overflow
  // (and of those, by timer B's).
  uint64_t z80_stretches;
  uint64_t z80_dropped_passes;
  uint64_t z80_go_backs;
  uint64_t z80_idle_skips;
  uint64_t z80_idle_rounds;
  uint64_t z80_idle_pending;  // idle skips with an interrupt pending (masked)
  uint64_t z80_line_crossings;
  uint64_t z80_timer_limits;
  uint64_t z80_timer_b_limits;
};

extern ShortcutCounts shortcut_counts;

inline void shortcut_counts_reset() { shortcut_counts = ShortcutCounts{}; }
