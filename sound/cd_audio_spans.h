// CD audio spans: the timed PCM (channel 0) and CD-DA (channel 1) points
// that the CD side produces while a frame runs, resampled by linear
// interpolation onto the audio pipeline's output clock when the frame's
// block is delivered.
//
// Points arrive one at a time (push), in batches written straight into a
// channel's ring (reserve, write, commit) or as constant segments that take
// ring slots without point data. All times are Subclocks (12,500,000 per
// second); an output sample time is an integer plus a fraction over a
// denominator, so the output clock never drifts.
#pragma once

#include <cstdint>

#include "segacd/cd_span_types.h"

struct SpanChannel {
  static constexpr uint32_t kSlots = 4096;
  static constexpr uint32_t kMask = kSlots - 1;

  SpanPoint points[kSlots];
  uint64_t last_time;    // newest point accepted
  uint64_t accepted;
  uint64_t refused;      // pushes refused as inactive or full
  uint64_t discarded;    // points thrown away by a reactivation
  uint16_t ring_start;   // slot of the oldest point
  uint16_t ring_count;   // points in the ring (0..4,096)
  uint8_t active;
  uint8_t has_last;
  SpanConstant constant;    // the segment; start/fraction describe its current first point
  uint16_t constant_first;  // ring slot of the segment's first point
  uint16_t constant_count;  // segment points still in the ring (0 = none)
};

struct CdAudioSpans {
  SpanChannel channels[2];
  // The open interval: sample k lies at
  // interval_start + (k * step_numerator + interval_fraction) / step_denominator.
  uint64_t interval_start;
  uint32_t interval_fraction;
  uint32_t step_numerator;
  uint32_t step_denominator;
  uint32_t rate;
  uint64_t interval_count;
  uint8_t interval_open;
  uint32_t span_faults;  // SPAN_FAULT_* flags
  uint64_t samples_mixed;
  uint64_t not_covered;
  uint64_t full_refusals;
  // Where the next interval must start.
  uint64_t next_start;
  uint32_t next_fraction;
  uint32_t next_denominator;
  uint32_t next_step;
  uint32_t next_rate;
  uint8_t continuity_known;
  uint32_t last_result;
};

// Results of the spans operations.
enum : uint32_t {
  SPAN_OK = 0,
  SPAN_BAD_ARGUMENT = 1,   // also: no interval open
  SPAN_INACTIVE = 2,
  SPAN_RING_FULL = 4,
  SPAN_BAD_TIME = 5,       // not after the newest point, or more than a second after it
  SPAN_NOT_COVERED = 6,
  SPAN_MISMATCH = 7,       // interval already open, not continuous, other count or rate
  SPAN_TAKEN = 8,          // registration: another spans record is registered
};

// span_faults flags.
enum : uint32_t {
  SPAN_FAULT_FULL = 1,
  SPAN_FAULT_ORDER = 2,
  SPAN_FAULT_NOT_COVERED = 4,
  SPAN_FAULT_INTERVAL = 8,
};

constexpr uint64_t kSpanMaxGap = 12500000;        // one second of Subclocks
constexpr uint64_t kSpanMaxIntervalSamples = 16384;

uint32_t cd_audio_spans_set_active(CdAudioSpans* spans, uint32_t channel, int flag);
uint32_t cd_audio_spans_push(CdAudioSpans* spans, uint32_t channel, uint64_t time, int16_t left, int16_t right);
// 1 and a filled reservation, or 0 with nothing changed.
int cd_audio_spans_reserve(CdAudioSpans* spans, uint32_t channel, uint64_t first_time, uint64_t last_time,
                           uint64_t count, SpanReservation* out);
int cd_audio_spans_add_constant(CdAudioSpans* spans, uint32_t channel, SpanConstant constant, uint64_t count,
                                SpanReservation* out);
// 0 accepted, 1 refused.
uint32_t cd_audio_spans_commit(CdAudioSpans* spans, const SpanReservation* reservation);
uint32_t cd_audio_spans_begin_interval(CdAudioSpans* spans, uint64_t start, uint32_t start_fraction,
                                       uint32_t step_numerator, uint32_t step_denominator, uint32_t rate,
                                       uint64_t count);
// 0 covered, 1 no interval open, 6 not covered, 7 other count or rate.
uint32_t cd_audio_spans_ready(const CdAudioSpans* spans, uint64_t count, uint32_t rate);
// Adds both channels into the stereo block (saturating) over the open interval.
uint32_t mix_cd_audio(CdAudioSpans* spans, int16_t* block, uint64_t frames, uint32_t rate);

// True when both channels' rings are what the operations above leave: a
// constant segment within the ring, points in rising time at most
// kSpanMaxGap apart, the newest at last_time. A ring that is not (a loaded
// state's) could never cover an interval again.
bool cd_audio_spans_rings_valid(const CdAudioSpans* spans);

// One process-wide slot names the spans record that the frame tap mixes from.
uint32_t cd_audio_spans_register(CdAudioSpans* spans);
void cd_audio_spans_unregister(CdAudioSpans* spans);
// The frame tap: mixes the registered spans' open interval into the block and
// closes the interval in every case.
void cd_audio_output_hook(int16_t* block, uint64_t frames, double rate);

// The operations the CD side's renderers use (installed into CdHostOps by
// fill_cd_audio_ops) are those of segacd/cd_span_types.h; their user
// pointer is the audio pipeline.
