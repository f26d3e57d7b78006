// Fast-forward sound: while battle fast-forward runs several emulated frames
// per shown frame, the blocks the audio output would push are collected and,
// once per shown frame, compressed in time by averaging each group of k
// consecutive frames (k = blocks collected), so the audio of k frames plays in
// the time of one, raised in pitch. While off, pushes pass straight through
// to the resampling bridge.
//
// Main thread only; the pushes run under the audio device lock.
#pragma once

#include <cstdint>

#include "sound/bridge.h"

// A growable array of samples: starts at 8,192 elements, doubles until the
// request fits.
template <typename T>
struct FfArray {
  T* data;
  uint64_t capacity;  // elements
};

struct FfSound {
  uint32_t on;
  FfArray<float> collected;  // stereo frames, left/right
  uint64_t collected_frames;
  uint32_t calls;            // blocks collected since the last compression
  FfArray<float> pending;    // the last compressed block
  uint64_t pending_frames;   // 0 = nothing pending
  FfArray<int16_t> s16_buffer;
  uint64_t emulated_frames;  // blocks collected in total
  uint64_t compressed_blocks;
  uint64_t failures;
};

// The output's push of a float block: non-zero when accepted (collected, or
// taken whole by the bridge), 0 when the bridge refused it.
int ff_push_float(AudioBridge* bridge, const float* frames, int64_t count);
// The same for integer samples; the bridge always takes them.
void ff_push_s16(AudioBridge* bridge, const int16_t* frames, int64_t count);
// Compresses what was collected into one pending block.
void ff_sound_compress();
// Switches collecting on or off; switching off compresses what was collected.
void set_ff_sound(int on);
// The exit line, when there is something to report.
void print_ff_sound_stats();

// Read-only view (tests and diagnostics).
const FfSound& ff_sound_state();
