/*
 * Turns audio sectors into faded 44,100 Hz samples on the Subclock timeline. Sectors go into two
 * alternating buffers, and rendering takes frames from them as the phase accumulator passes each
 * sample time. cdda_render hands samples to a sink one by one; cdda_render_spans writes the same
 * samples in bulk and falls back to the first whenever its conditions fail. A sector may only be
 * pushed at the time already rendered to. Unsupported fader bits latch an error that stops pushing
 * and rendering until cdda_reset.
 */
#include "segacd/cdda.h"

#include <cstring>

#include "segacd/cdd.h"

namespace {

constexpr uint64_t kPhaseWrap = kSubclocksPerSecond;  // phase counts Subclocks x 44,100
constexpr uint16_t kFaderBadBits = 0xE;

// Rounds up: 12,544,099 is 12,500,000 + 44,099. From phase 0 the next sample is 284 Subclocks away
// and leaves phase 24,400; the one after that is 283 away.
inline uint64_t clocks_to_next_sample(uint64_t phase) { return (12544099 - phase) / kCddaRate; }

inline bool fader_bits_bad(const CddaOutput* c) { return (c->errors & 0xC) != 0; }

// Level 1,024 is unity, and results round half away from zero. From level 4 up the two lowest bits
// are dropped, so 1,024 to 1,027 sound alike. The limits are the last products that still round to
// a 16-bit value. Levels 1 to 3 use the full level over 1,024, as the shift would make them
// silent.
inline int16_t scale(int32_t sample, uint32_t v) {
  if (v >= 4) {
    const int32_t x = sample * int32_t(v >> 2);
    if (x >= 0) return x > 8388479 ? int16_t(32767) : int16_t((x + 128) >> 8);
    return x < -8388735 ? int16_t(-32768) : int16_t(-((128 - x) >> 8));
  }
  const int32_t x = sample * int32_t(v);
  return x >= 0 ? int16_t((x + 512) >> 10) : int16_t(-((512 - x) >> 10));
}

inline void fader_step(CddaFader* f) {
  if (f->current < f->target) f->current += 1;
  else if (f->current > f->target) f->current -= 1;
}

// Takes the next buffered frame (caller checked buffered > 0).
inline CddaFrame take_frame(CddaOutput* c) {
  const CddaFrame fr = c->buffers[c->read_index][c->position];
  c->position += 1;
  if (c->position >= 588) {
    c->position = 0;
    c->read_index ^= 1;
    c->buffered -= 1;
  }
  return fr;
}

}  // namespace

// Scales first and steps after, so a new target is first heard one sample later, and a long change
// becomes a ramp of one level per sample.
void fader_apply(CddaFader* fader, int16_t* left, int16_t* right) {
  const uint32_t v = fader->current;
  *left = scale(*left, v);
  *right = scale(*right, v);
  fader_step(fader);
}

int cdda_check_fader_bits(CddaOutput* c, uint16_t value) {
  c->deemphasis = (value & 0xC) != 0;
  c->fader_bit1 = (value >> 1) & 1;
  if (c->deemphasis) c->errors |= 4;
  if (c->fader_bit1) c->errors |= 8;
  return (c->deemphasis || c->fader_bit1) ? CDDA_FADER_BITS : CDDA_OK;
}

void cdda_reset(CddaOutput* c, uint64_t time, uint16_t value) {
  std::memset(c, 0, sizeof(*c));
  c->render_time = time;
  c->fader_register = value;
  // The level is in bits 4 to 14, so 0x4000 gives 1,024. A reset jumps to it, while
  // cdda_write_fader moves only the target.
  c->fader.current = c->fader.target = (value >> 4) & 0x7FF;
  c->fader.bits = value & kFaderBadBits;
  cdda_check_fader_bits(c, value);
}

int cdda_write_fader(CddaOutput* c, uint16_t value) {
  const int r = cdda_check_fader_bits(c, value);
  if (r == 0) {
    c->fader_register = value;
    c->fader.target = (value >> 4) & 0x7FF;
    c->fader.bits = value & kFaderBadBits;
  }
  return r;
}

void cdda_start(CddaOutput* c) {
  // Starting again while playing must not discard sectors already buffered.
  if (c->mode == 1) return;
  c->mode = 1;
  c->read_index = c->buffered = c->started = 0;
  c->position = 0;
}

void cdda_stop(CddaOutput* c) {
  c->mode = c->read_index = c->buffered = c->started = 0;
  c->position = 0;
}

// Empties the buffers but leaves the mode alone. Until the next audio sector, rendering gives zero
// samples instead of counting underruns.
void cdda_data_sector(CddaOutput* c) {
  c->started = 0;
  c->read_index = c->buffered = 0;
  c->position = 0;
}

int cdda_push_sector(CddaOutput* c, uint64_t time, int32_t lba, const uint8_t* frame) {
  if (!c || !frame || time != c->render_time) return CDDA_BAD_TIME;
  if (fader_bits_bad(c)) return CDDA_FADER_BITS;
  if (c->mode != 1) return CDDA_NOT_PLAYING;
  if (c->buffered >= 2) {
    c->errors |= 1;
    return CDDA_BUFFERS_FULL;
  }
  if (!c->started) {
    // The first sector after a start sets the sample clock to its own arrival time.
    c->phase = 0;
    c->started = 1;
  }
  const uint32_t slot = (c->read_index + c->buffered) & 1;
  for (uint32_t i = 0; i < 588; ++i) {
    const uint8_t* p = frame + i * 4;
    c->buffers[slot][i].left = int16_t(uint16_t(p[0] | (p[1] << 8)));
    c->buffers[slot][i].right = int16_t(uint16_t(p[2] | (p[3] << 8)));
  }
  c->buffer_lba[slot] = uint32_t(lba);
  c->sectors_pushed += 1;
  c->buffered += 1;
  return CDDA_OK;
}

int cdda_render(CddaOutput* c, uint64_t until, CdSampleSink sink, void* user, uint64_t* count) {
  if (count) *count = 0;
  if (!c || until < c->render_time) return CDDA_BAD_TIME;
  if (fader_bits_bad(c)) return CDDA_FADER_BITS;
  int result = CDDA_OK;
  while (c->render_time < until) {
    const uint64_t d = clocks_to_next_sample(c->phase);
    if (until - c->render_time < d) {
      // No sample is due before the end, so the elapsed part is kept in the phase; cutting the
      // time differently gives the same sample times.
      c->phase += (until - c->render_time) * kCddaRate;
      c->render_time = until;
      break;
    }
    c->render_time += d;
    c->phase = c->phase + d * kCddaRate - kPhaseWrap;
    c->samples += 1;
    CddaFrame s{0, 0};
    if (c->mode == 1 && c->started) {
      if (c->buffered == 0) {
        // An underrun uses up the sample time but sends nothing to the sink and leaves the fader
        // where it is.
        c->errors |= 2;
        c->underruns += 1;
        result = CDDA_UNDERRUN;
        continue;
      }
      s = take_frame(c);
    } else if (c->mode != 1) {
      c->silent_samples += 1;
    }
    fader_apply(&c->fader, &s.left, &s.right);
    if (sink) sink(user, c->render_time, s.left, s.right);
    c->sink_samples += 1;
    if (count) *count += 1;
  }
  return result;
}

int cdda_render_spans(CddaOutput* c, uint64_t until, CdSampleSink sink, void* user, uint64_t* count,
                      const SpanRendererSettings* s) {
  if (count) *count = 0;
  if (!c || !sink || !s || sink != s->fallback_sink || user != s->fallback_user || !s->reserve ||
      !s->commit || until < c->render_time || c->phase >= kPhaseWrap || fader_bits_bad(c) ||
      c->buffered > 2 || c->read_index > 1 || c->position > 587)
    return cdda_render(c, until, sink, user, count);
  const bool playing = c->mode == 1 && c->started;
  const bool silent = c->mode != 1;
  if (!playing && !silent) return cdda_render(c, until, sink, user, count);
  if (playing && c->buffered == 0) return cdda_render(c, until, sink, user, count);
  const uint64_t span = until - c->render_time;
  const uint64_t due = (c->phase + span * kCddaRate) / kPhaseWrap;
  if (due == 0 || due > 0xFFFFFFFFu) return cdda_render(c, until, sink, user, count);
  uint64_t n = due;
  if (playing) {
    // With two sectors buffered and position 100, 1,076 frames remain; samples due beyond these
    // become underruns in finish.
    const uint64_t avail = uint64_t(c->buffered) * 588 - c->position;
    if (n > avail) n = avail;
  }
  const uint64_t t0 = c->render_time + clocks_to_next_sample(c->phase);
  // The remainder of the rounding carries the phase at t0, which is 44,099 - q. From phase 0, q is
  // 19,699 and the phase is 24,400.
  const uint64_t q = (12544099 - c->phase) % kCddaRate;
  const uint64_t new_phase = (c->phase + span * kCddaRate) % kPhaseWrap;
  // Overwrites the render time and phase, so it must come after the loops that derive point times
  // from the old values, and after the last chance to fall back.
  auto finish = [&](uint64_t rendered) {
    c->samples += due;
    c->sink_samples += rendered;
    if (silent) c->silent_samples += rendered;
    c->render_time = until;
    c->phase = new_phase;
    if (count) *count = rendered;
    if (rendered < due) {
      c->errors |= 2;
      c->underruns += due - rendered;
      return int(CDDA_UNDERRUN);
    }
    return int(CDDA_OK);
  };

  // Silence is one constant segment: it starts and ends where the advance
  // cuts the time anyway (at drive events). Whatever plays is stored as
  // points, even when it is one value (a run of equal frames, a closed
  // fader): whether a run is one value depends on where the cuts fall, and
  // the spans (which a save state holds) must come out the same however the
  // time is cut.
  if (s->constant && silent && n > 0) {
    SpanConstant seg{t0, uint32_t(q), uint32_t(kPhaseWrap), kCddaRate, 0, 0};
    SpanReservation res{};
    if (s->constant(s->span_user, seg, n, &res) && res.is_constant == 1 && res.count == n) {
      const uint32_t dist = c->fader.current > c->fader.target ? c->fader.current - c->fader.target
                                                               : c->fader.target - c->fader.current;
      // The fader moves even in silence, one level per sample until it reaches the target: from
      // 1,024 towards 0, 300 samples leave it at 724.
      const uint64_t steps = n < dist ? n : dist;
      for (uint64_t i = 0; i < steps; ++i) fader_step(&c->fader);
      const int r = finish(n);
      s->commit(s->span_user, &res);
      return r;
    }
  }

  // Times of the points: same recurrence as the per-sample path.
  uint64_t t_last = t0;
  {
    uint64_t ph = c->phase + (t0 - c->render_time) * kCddaRate - kPhaseWrap;
    for (uint64_t i = 1; i < n; ++i) {
      const uint64_t d = clocks_to_next_sample(ph);
      t_last += d;
      ph = ph + d * kCddaRate - kPhaseWrap;
    }
  }
  SpanReservation res{};
  // Falling back here is still possible because no frame has been taken and the fader has not
  // moved.
  if (n == 0 || !s->reserve(s->span_user, t0, t_last, n, &res) || !res.points || res.count != n)
    return cdda_render(c, until, sink, user, count);
  uint64_t t = t0;
  uint64_t ph = c->phase + (t0 - c->render_time) * kCddaRate - kPhaseWrap;
  for (uint64_t i = 0; i < n; ++i) {
    CddaFrame f{0, 0};
    if (playing) f = take_frame(c);
    fader_apply(&c->fader, &f.left, &f.right);
    // The mask wraps the index, so a reservation may run past the end of the point ring and go on
    // at its beginning.
    SpanPoint* p = &res.points[(res.first_slot + i) & res.slot_mask];
    p->time = t;
    p->left = f.left;
    p->right = f.right;
    const uint64_t d = clocks_to_next_sample(ph);
    t += d;
    ph = ph + d * kCddaRate - kPhaseWrap;
  }
  const int r = finish(n);
  s->commit(s->span_user, &res);
  return r;
}
