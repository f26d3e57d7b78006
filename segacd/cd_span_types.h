// Timed audio points that the CD side's batch renderers write straight into
// the sound side's span rings, and the sinks of the per-sample paths.
#pragma once

#include <cstdint>

struct CdAudioSpans;

struct SpanPoint {
  uint64_t time;
  int16_t left;
  int16_t right;
  uint8_t reserved[4];
};

// Point k of the segment lies at start + floor((k * step + fraction) / denominator).
struct SpanConstant {
  uint64_t start;
  uint32_t fraction;
  uint32_t step;
  uint32_t denominator;
  int16_t left;
  int16_t right;
};

struct SpanReservation {
  SpanPoint* points;
  uint64_t count;
  uint32_t first_slot;
  uint32_t slot_mask;
  uint32_t ring_start;
  uint32_t ring_count;
  uint32_t channel;
  uint8_t zero[4];
  uint64_t first_time;
  uint64_t last_time;
  CdAudioSpans* spans;
  SpanConstant constant;
  uint8_t is_constant;
  uint8_t zero2[7];
};

// Timed per-sample sink: (user, Subclock time, left, right).
typedef void (*CdSampleSink)(void* user, uint64_t time, int16_t left, int16_t right);
// (span user, first time, last time, count, reservation out) -> 1 reserved, 0 refused.
typedef int (*SpanReserveOp)(void* span_user, uint64_t first_time, uint64_t last_time, uint64_t count,
                             SpanReservation* out);
// (span user, reservation) -> 0 accepted, non-zero refused.
typedef int (*SpanCommitOp)(void* span_user, const SpanReservation* reservation);
// (span user, segment, count, reservation out) -> 1 reserved, 0 refused.
typedef int (*SpanConstantOp)(void* span_user, SpanConstant segment, uint64_t count,
                              SpanReservation* out);

// The batch path runs only while fallback_sink/fallback_user equal the per-sample sink in use.
struct SpanRendererSettings {
  CdSampleSink fallback_sink;
  void* fallback_user;
  void* span_user;
  SpanReserveOp reserve;
  SpanCommitOp commit;
  SpanConstantOp constant;
};
