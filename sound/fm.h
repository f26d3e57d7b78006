// YM2612 glue: the one FM chip of the process, clocked by Genesis master
// clocks (one stereo sample per 1,008 master clocks, 53,267 Hz), its output
// scaled and low-pass filtered into a ring of 16-bit stereo frames, and its
// save-state section.
//
// Used only from the main thread (audio pipeline frame end, save states).
#pragma once

#include <cstdint>
#include <cstdio>

#include "sound/ym2612.h"

// The interface object the chip is bound to. It keeps every default of the
// base: no timers, never busy, interrupt changes go nowhere, no external
// memory. The YM2612 timers' flags and status live on the Genesis bus
// instead; the chip counts timer A in its samples only for the CSM mode.
class YmfmIface : public Ym2612Interface {};

// Process-wide state of the glue.
struct FmUnit {
  static constexpr uint32_t kClocksPerSample = 1008;
  static constexpr uint64_t kRingFrames = 8192;

  Ym2612* chip = nullptr;          // created by the first fm_init, never freed
  int initialised = 0;
  uint32_t residual = 0;           // master clocks not yet worth a sample
  int32_t last_scaled_left = 0;    // previous gain-scaled input (unsaturated)
  int32_t last_scaled_right = 0;
  int32_t last_filtered_left = 0;  // previous filter output
  int32_t last_filtered_right = 0;
  int rendered_since_reset = 0;
  int16_t ring[kRingFrames * 2] = {};  // left, right interleaved
  uint64_t write_index = 0;        // frames rendered
  uint64_t read_index = 0;         // frames read
  uint32_t channel_mask = 127;     // six FM channels and the DAC
  int32_t masked_history[4] = {};  // scaled L, scaled R, filtered L, filtered R
};

// Creates the chip on first use and resets it; empties the ring and clears
// the filter history, residual and masked history.
void fm_init();

// Clocks the chip by master clocks; renders floor((residual + clocks) / 1008)
// samples into the ring (cut to the room left in it).
void fm_advance(uint32_t master_clocks);

// Register write through one of the four ports (0 address / 1 data of the
// first register bank, 2 address / 3 data of the second). Ports above 3 are
// ignored.
void fm_write(uint8_t port, uint8_t value);

// Frames rendered and not yet read.
uint64_t fm_available();

// Copies up to `frames` stereo frames (left, right) out of the ring.
// Returns the number copied; 0 for a null destination or zero frames.
uint64_t fm_read_samples(int16_t* dest, uint64_t frames);

// FM section of a save state: 1 when written / loaded, 0 on any failure.
// A refused load leaves the unit unchanged.
int fm_save_state(std::FILE* stream);
int fm_load_state(std::FILE* stream);

// Read-only view of the glue's state (tests and diagnostics).
const FmUnit& fm_unit();
