/*
 * Adds two channels of timestamped points to a stereo block, reading each channel at exact
 * rational sample times by linear interpolation. Points enter a channel's ring by a push, or in a
 * batch that is reserved first and joins at commit; a run of equal values can be held as a
 * formula, the constant segment, instead of points. An interval must be opened before a block is
 * mixed. mix_cd_audio then checks that the rings cover it, adds the channels, notes where the next
 * interval must start and drops used points. The output hook does this for the one registered
 * object.
 */
#include "sound/cd_audio_spans.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kMask = SpanChannel::kMask;
constexpr uint32_t kSlots = SpanChannel::kSlots;

// Not owned: the object must be unregistered before it goes away, or the output hook would use a
// dangling pointer.
CdAudioSpans* g_registered = nullptr;

// Time of a segment point, rounded down from the exact rational. With step 5, denominator 2 and
// fraction 1, points 0, 1 and 2 lie at start + 0, + 3 and + 5. As the step is at least the
// denominator, times rise strictly.
uint64_t segment_time(const SpanConstant& k, uint64_t index) {
  return k.start + (index * k.step + k.fraction) / k.denominator;
}

// Time and values of the i-th oldest point of the ring.
struct PointView {
  uint64_t time;
  int32_t left;
  int32_t right;
};

// Commit does not write segment points into their slots, so their time and values must come from
// the formula. The masked unsigned difference is the distance from the segment's first slot, also
// across the ring's end; an occupied slot outside the segment gives constant_count or more.
PointView ring_point(const SpanChannel& c, uint32_t i) {
  const uint32_t slot = (c.ring_start + i) & kMask;
  const uint32_t index = (slot - c.constant_first) & kMask;
  if (index < c.constant_count) return {segment_time(c.constant, index), c.constant.left, c.constant.right};
  const SpanPoint& p = c.points[slot];
  return {p.time, p.left, p.right};
}

uint64_t ring_time(const SpanChannel& c, uint32_t i) {
  const uint32_t slot = (c.ring_start + i) & kMask;
  const uint32_t index = (slot - c.constant_first) & kMask;
  if (index < c.constant_count) return segment_time(c.constant, index);
  return c.points[slot].time;
}

// The exact time of interval sample k, stepped incrementally.
struct SampleClock {
  uint64_t t;
  uint64_t f;
  uint64_t whole;  // N / D
  uint64_t part;   // N % D
  uint64_t d;
  void next() {
    t += whole;
    f += part;
    // Both parts are below d, so one carry is enough. For a step of 7/3 (whole 2, part 1) samples
    // from 0 lie at 0, 2 1/3, 4 2/3 and 7.
    if (f >= d) {
      f -= d;
      t += 1;
    }
  }
};

SampleClock interval_clock(const CdAudioSpans& s) {
  const uint64_t d = s.step_denominator;
  return {s.interval_start, s.interval_fraction, s.step_numerator / d, s.step_numerator % d, d};
}

// The last sample of the interval.
void last_sample(const CdAudioSpans& s, uint64_t* t, uint64_t* f) {
  const uint64_t total = (s.interval_count - 1) * s.step_numerator + s.interval_fraction;
  *t = s.interval_start + total / s.step_denominator;
  *f = total % s.step_denominator;
}

// True when the channel's constant segment holds every sample of the interval.
bool segment_covers(const SpanChannel& c, const CdAudioSpans& s) {
  if (c.constant_count == 0) return false;
  uint64_t last_t, last_f;
  last_sample(s, &last_t, &last_f);
  const uint64_t end = segment_time(c.constant, c.constant_count - 1u);
  return s.interval_start >= c.constant.start && (last_t < end || (last_t == end && last_f == 0));
}

// The time span of a channel's constant segment.
struct SegmentSpan {
  bool present;
  uint64_t start;
  uint64_t end;  // time of its last point
  bool holds(uint64_t t, uint64_t f) const { return present && t >= start && (t < end || (t == end && f == 0)); }
};

SegmentSpan segment_span(const SpanChannel& c) {
  if (c.constant_count == 0) return {false, 0, 0};
  return {true, c.constant.start, segment_time(c.constant, c.constant_count - 1u)};
}

// Forward-only cursor over a channel's ring.
struct Cursor {
  const SpanChannel* c;
  // Only moves forward, so sample times must not go back between calls, and the ring must hold at
  // least one point.
  uint32_t i;
  // Moves to the newest point at or before t. False when the sample at (t, f)
  // is not covered by the ring.
  bool seek(uint64_t t, uint64_t f, uint64_t d) {
    while (i + 1u < c->ring_count && ring_time(*c, i + 1u) <= t) ++i;
    const uint64_t t0 = ring_time(*c, i);
    if (t < t0) return false;
    if (t == t0 && f == 0) return true;
    if (i + 1u >= c->ring_count) return false;
    const uint64_t t1 = ring_time(*c, i + 1u);
    // Neighbouring points are never more than a second apart (push, reserve
    // and constant all refuse more); a larger gap cannot be covered.
    return t1 > t0 && t1 - t0 <= kSpanMaxGap && (t1 - t0) * d >= (t - t0) * d + f;
  }
};

// Walks the samples with shortcuts: the whole interval inside the segment, a sample inside it, or
// a sample before the next point of a pair already accepted. Only the rest need a seek. A channel
// with an empty ring covers nothing.
uint32_t channel_covers(const SpanChannel& c, const CdAudioSpans& s) {
  if (segment_covers(c, s)) return SPAN_OK;
  if (c.ring_count == 0) return SPAN_NOT_COVERED;
  const SegmentSpan segment = segment_span(c);
  Cursor cursor{&c, 0};
  SampleClock clock = interval_clock(s);
  // Once a sample lies between the cursor point and the next one (a pair
  // seek() accepts), every later sample before that next point is covered.
  uint64_t pair_end = 0;  // 0: no such pair yet
  for (uint64_t k = 0; k < s.interval_count; ++k, clock.next()) {
    if (segment.holds(clock.t, clock.f)) continue;
    if (clock.t < pair_end) continue;
    if (!cursor.seek(clock.t, clock.f, clock.d)) return SPAN_NOT_COVERED;
    pair_end = 0;
    if (cursor.i + 1u < c.ring_count) {
      const uint64_t t0 = ring_time(c, cursor.i), t1 = ring_time(c, cursor.i + 1u);
      // seek() accepts an exact hit on a point without looking at the gap behind it, so the gap is
      // tested here before later samples may skip their own check.
      if (t1 > clock.t && t1 > t0 && t1 - t0 <= kSpanMaxGap) pair_end = t1;
    }
  }
  return SPAN_OK;
}

int16_t saturate(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// ((y1 - y0) * w) / v rounded half away from zero.
int64_t lerp_offset(int64_t dy, uint64_t w, uint64_t v) {
  const int64_t p = dy * static_cast<int64_t>(w);
  // Rounds the magnitude and puts the sign back, so rising and falling slopes mirror each other:
  // dy = -3, w = 1, v = 2 gives (3 + 1) / 2 = 2, hence -2.
  const uint64_t magnitude = (static_cast<uint64_t>(p < 0 ? -p : p) + v / 2) / v;
  return p < 0 ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

// Shared checks of a batch of n points from a to b on a channel.
bool reservation_allowed(const SpanChannel& c, uint64_t a, uint64_t b, uint64_t n) {
  if (n < 1 || !c.active) return false;
  if (c.ring_count + n > kSlots) return false;
  // Only a single point may have a equal to b. As the whole batch spans at most kSpanMaxGap,
  // points in rising order inside it cannot be further apart either.
  if (b < a || (n > 1 && a >= b) || b - a > kSpanMaxGap) return false;
  if (c.has_last && (a <= c.last_time || a - c.last_time > kSpanMaxGap)) return false;
  return true;
}

void fill_reservation(CdAudioSpans* spans, uint32_t channel, uint64_t a, uint64_t b, uint64_t n,
                      SpanReservation* out) {
  SpanChannel& c = spans->channels[channel];
  *out = SpanReservation{};
  out->points = c.points;
  out->count = n;
  out->first_slot = (c.ring_start + c.ring_count) & kMask;
  out->slot_mask = kMask;
  // Nothing in the channel changes here, so a reservation can simply be dropped. ring_start and
  // ring_count are a snapshot by which commit notices that the ring has moved.
  out->ring_start = c.ring_start;
  out->ring_count = c.ring_count;
  out->channel = channel;
  out->first_time = a;
  out->last_time = b;
  out->spans = spans;
}

// Builds the reservation for a constant segment; false when refused.
bool make_constant(CdAudioSpans* spans, uint32_t channel, const SpanConstant& k, uint64_t n,
                   SpanReservation* out) {
  if (n < 1 || n > kSlots) return false;
  if (k.denominator < 1 || k.denominator > 1000000 || k.fraction >= k.denominator || k.step < k.denominator)
    return false;
  // (A single point needs no division: its fraction is below the denominator.)
  const uint64_t offset = n == 1 ? 0 : ((n - 1) * k.step + k.fraction) / k.denominator;
  if (k.start > UINT64_MAX - offset) return false;
  const uint64_t last = k.start + offset;
  const SpanChannel& c = spans->channels[channel];
  if (!reservation_allowed(c, k.start, last, n)) return false;
  // A ring holds one segment at a time. While it exists, new constant points must extend it:
  // directly behind its last slot, with the same step and values, at the exact next time including
  // the fraction. Ordinary points pushed behind it therefore block further constants until the
  // segment is used up.
  if (c.constant_count > 0) {
    const SpanConstant& seg = c.constant;
    const uint32_t first_slot = (c.ring_start + c.ring_count) & kMask;
    if (first_slot != ((c.constant_first + c.constant_count) & kMask)) return false;
    if (k.step != seg.step || k.denominator != seg.denominator) return false;
    // The next point of the segment lies at seg.start + total / denominator
    // with fraction total % denominator. As the fraction is below the
    // denominator, that is the one (start, fraction) with
    // (start - seg.start) x denominator + fraction = total, start counted
    // modulo 2^64 like the sum.
    const uint64_t total = static_cast<uint64_t>(c.constant_count) * seg.step + seg.fraction;
    const uint64_t whole = k.start - seg.start;
    // Start 100, step 5, denominator 2, fraction 1 and 3 points give total 16, which is met by
    // start 108 with fraction 0: 8 x 2 + 0.
    if (static_cast<unsigned __int128>(whole) * seg.denominator + k.fraction != total) return false;
    if (k.left != seg.left || k.right != seg.right) return false;
  }
  fill_reservation(spans, channel, k.start, last, n, out);
  out->constant = k;
  out->is_constant = 1;
  return true;
}

// Drops the points the next interval no longer needs: afterwards the oldest
// point is the newest one at or before t_last.
void discard_used(SpanChannel& c, uint64_t t_last) {
  while (c.ring_count > 1) {
    if (c.constant_count > 0 && c.ring_start == c.constant_first) {
      SpanConstant& seg = c.constant;
      uint64_t m = 0;
      if (t_last >= seg.start) {
        // Point k is at or before t_last when k x step + fraction < (t_last - start + 1) x
        // denominator, so this is the largest k x step allowed. Start 100, step 5, denominator 2,
        // fraction 1 and t_last 107 give limit 14 and k = 2: point 2 lies at 105, point 3 at 108.
        const unsigned __int128 limit =
            (static_cast<unsigned __int128>(t_last - seg.start) + 1) * seg.denominator - seg.fraction - 1;
        const unsigned __int128 k = limit / seg.step;
        m = k > c.constant_count ? c.constant_count : static_cast<uint64_t>(k);
      }
      const uint64_t o = std::min<uint64_t>({m, c.constant_count - 1u, c.ring_count - 1u});
      if (o > 0) {
        // Makes point o the segment's new origin without moving the others. With o = 2 the same
        // example has total 11, giving start 105 and fraction 1, and its next point is still at
        // 108.
        const uint64_t total = o * seg.step + seg.fraction;
        seg.start += total / seg.denominator;
        seg.fraction = static_cast<uint32_t>(total % seg.denominator);
        c.constant_first = static_cast<uint16_t>((c.constant_first + o) & kMask);
        c.ring_start = static_cast<uint16_t>((c.ring_start + o) & kMask);
        c.constant_count = static_cast<uint16_t>(c.constant_count - o);
        c.ring_count = static_cast<uint16_t>(c.ring_count - o);
        continue;
      }
      // A segment down to one point ends once the point after it is also due; that point becomes
      // the oldest.
      if (c.constant_count == 1 && ring_time(c, 1) <= t_last) {
        c.constant_count = 0;
        c.ring_start = static_cast<uint16_t>((c.ring_start + 1) & kMask);
        c.ring_count = static_cast<uint16_t>(c.ring_count - 1);
        continue;
      }
      break;
    }
    if (ring_time(c, 1) > t_last) break;
    c.ring_start = static_cast<uint16_t>((c.ring_start + 1) & kMask);
    c.ring_count = static_cast<uint16_t>(c.ring_count - 1);
  }
}

// The value of a channel at sample time (t, f): the point's values on a
// point, else the linear interpolation between the cursor point and the next.
// False when the ring does not cover the time.
bool interpolate(Cursor& cur, uint64_t t, uint64_t f, uint64_t d, int32_t* left, int32_t* right) {
  const SpanChannel& c = *cur.c;
  if (c.ring_count == 0) return false;
  while (cur.i + 1u < c.ring_count && ring_time(c, cur.i + 1u) <= t) ++cur.i;
  const PointView p0 = ring_point(c, cur.i);
  if (t < p0.time) return false;
  if (t == p0.time && f == 0) {
    *left = p0.left;
    *right = p0.right;
    return true;
  }
  if (cur.i + 1u >= c.ring_count) return false;
  const PointView p1 = ring_point(c, cur.i + 1u);
  if (p1.time <= p0.time || p1.time - p0.time > kSpanMaxGap) return false;
  // Both distances are counted in 1/d of a time unit, which keeps the fraction exact. Points at 10
  // and 20 with d = 3 and a sample at 12 1/3 give v = 30 and w = 7.
  const uint64_t v = (p1.time - p0.time) * d;
  const uint64_t w = (t - p0.time) * d + f;
  if (v < w) return false;
  *left = static_cast<int32_t>(p0.left + lerp_offset(p1.left - p0.left, w, v));
  *right = static_cast<int32_t>(p0.right + lerp_offset(p1.right - p0.right, w, v));
  return true;
}

// interpolate() for consecutive samples of an interval. While a sample stays
// before the cursor's next point, its position w = (t - p0) x d + f grows by
// exactly the step numerator, so each side's rounded offset
// (|dy| x w + v / 2) / v is carried as a quotient and remainder instead of
// being divided again.
struct Stepper {
  struct Side {
    int32_t base;       // p0's value
    bool negative;      // dy < 0
    uint64_t quotient;  // (|dy| x w + v / 2) / v
    uint64_t remainder;
    uint64_t step_quotient;  // (|dy| x step) / v
    uint64_t step_remainder;

    // The v / 2 is added once, here, and lives on in the remainder, so each later quotient is
    // rounded just as lerp_offset would round it.
    void start(int32_t y0, int32_t y1, uint64_t w, uint64_t v, uint64_t step) {
      base = y0;
      negative = y1 < y0;
      const uint64_t dy = static_cast<uint64_t>(negative ? int64_t(y0) - y1 : int64_t(y1) - y0);
      const uint64_t a = dy * w + v / 2;
      quotient = a / v;
      remainder = a % v;
      step_quotient = dy * step / v;
      step_remainder = dy * step % v;
    }
    // Both remainders are below v, so at most one carry occurs. With |dy| = 100, v = 30 and step
    // 7, w = 7 starts at 23 remainder 25; adding 23 remainder 10 gives 47 remainder 5, the same as
    // 1415 / 30 for w = 14.
    void advance(uint64_t v) {
      quotient += step_quotient;
      remainder += step_remainder;
      if (remainder >= v) {
        remainder -= v;
        ++quotient;
      }
    }
    int32_t value() const {
      return static_cast<int32_t>(base + (negative ? -static_cast<int64_t>(quotient) : static_cast<int64_t>(quotient)));
    }
  };

  Cursor cursor;
  bool pair = false;  // the previous sample lay between the cursor point and next_time
  uint64_t next_time = 0;
  uint64_t v = 0;
  Side left{}, right{};

  // Must be called once per sample, in order, since advance() assumes that exactly one step has
  // passed. The sample that enters a new pair of points is divided out by interpolate() and seeds
  // both sides at its own w; those that follow only add.
  bool value(const SampleClock& clock, uint64_t step, int32_t* l, int32_t* r) {
    if (pair && clock.t < next_time) {
      left.advance(v);
      right.advance(v);
      *l = left.value();
      *r = right.value();
      return true;
    }
    pair = false;
    if (!interpolate(cursor, clock.t, clock.f, clock.d, l, r)) return false;
    const SpanChannel& c = *cursor.c;
    if (cursor.i + 1u >= c.ring_count) return true;
    const PointView p0 = ring_point(c, cursor.i);
    const PointView p1 = ring_point(c, cursor.i + 1u);
    // Only a pair interpolate() would accept for the next samples too: p0 <= t
    // < p1, at most a second apart (an exact hit on p0 did not check that).
    if (p1.time <= clock.t || p1.time - p0.time > kSpanMaxGap) return true;
    next_time = p1.time;
    v = (p1.time - p0.time) * clock.d;
    const uint64_t w = (clock.t - p0.time) * clock.d + clock.f;
    left.start(p0.left, p1.left, w, v, step);
    right.start(p0.right, p1.right, w, v, step);
    pair = true;
    return true;
  }
};

uint32_t not_covered(CdAudioSpans* spans) {
  spans->span_faults |= SPAN_FAULT_NOT_COVERED;
  spans->not_covered += 1;
  spans->last_result = SPAN_NOT_COVERED;
  return SPAN_NOT_COVERED;
}

}  // namespace

// Checks the rules that the other functions rely on: indexes inside the ring, the segment within
// the occupied slots, times that rise by no more than kSpanMaxGap, and last_time equal to the
// newest point. Index ranges come first because ring_time uses them.
bool cd_audio_spans_rings_valid(const CdAudioSpans* spans) {
  if (!spans) return false;
  for (const SpanChannel& c : spans->channels) {
    if (c.ring_start > kMask || c.ring_count > kSlots || c.constant_first > kMask) return false;
    if (c.ring_count > 0 && !c.has_last) return false;
    if (c.constant_count > 0) {
      const SpanConstant& k = c.constant;
      if (k.denominator < 1 || k.denominator > 1000000 || k.fraction >= k.denominator || k.step < k.denominator)
        return false;
      if (((c.constant_first - c.ring_start) & kMask) + uint32_t(c.constant_count) > c.ring_count) return false;
    }
    uint64_t before = 0;
    for (uint32_t i = 0; i < c.ring_count; ++i) {
      const uint64_t t = ring_time(c, i);
      if (i > 0 && (t <= before || t - before > kSpanMaxGap)) return false;
      before = t;
    }
    if (c.ring_count > 0 && before != c.last_time) return false;
  }
  return true;
}

// Empties the ring in either direction, even when the flag does not change. With has_last cleared,
// the next point may have any time, also one before the dropped points.
uint32_t cd_audio_spans_set_active(CdAudioSpans* spans, uint32_t channel, int flag) {
  if (!spans || channel > 1) return SPAN_BAD_ARGUMENT;
  SpanChannel& c = spans->channels[channel];
  c.discarded += c.ring_count;
  c.ring_start = c.ring_count = 0;
  c.has_last = 0;
  c.constant_count = 0;
  c.active = flag != 0;
  spans->last_result = SPAN_OK;
  return SPAN_OK;
}

// Refusals are tested in a fixed order and recorded differently: an inactive channel only counts
// the refusal, a time that is equal, earlier or too far ahead only sets a fault, and a full ring
// does both. Equal times are refused because interpolation needs a distance above zero.
uint32_t cd_audio_spans_push(CdAudioSpans* spans, uint32_t channel, uint64_t time, int16_t left, int16_t right) {
  if (!spans || channel > 1) return SPAN_BAD_ARGUMENT;
  SpanChannel& c = spans->channels[channel];
  uint32_t result;
  if (!c.active) {
    c.refused += 1;
    result = SPAN_INACTIVE;
  } else if (c.has_last && (time <= c.last_time || time - c.last_time > kSpanMaxGap)) {
    spans->span_faults |= SPAN_FAULT_ORDER;
    result = SPAN_BAD_TIME;
  } else if (c.ring_count == kSlots) {
    c.refused += 1;
    spans->full_refusals += 1;
    spans->span_faults |= SPAN_FAULT_FULL;
    result = SPAN_RING_FULL;
  } else {
    SpanPoint& p = c.points[(c.ring_start + c.ring_count) & kMask];
    p.time = time;
    p.left = left;
    p.right = right;
    std::memset(p.reserved, 0, sizeof(p.reserved));
    c.ring_count += 1;
    c.accepted += 1;
    c.last_time = time;
    c.has_last = 1;
    result = SPAN_OK;
  }
  spans->last_result = result;
  return result;
}

// Offers slots that the caller fills directly; the points join the ring only at commit. Unlike in
// push, a refusal sets neither a fault nor last_result.
int cd_audio_spans_reserve(CdAudioSpans* spans, uint32_t channel, uint64_t first_time, uint64_t last_time,
                           uint64_t count, SpanReservation* out) {
  if (!spans || channel > 1 || !out) return 0;
  if (!reservation_allowed(spans->channels[channel], first_time, last_time, count)) return 0;
  fill_reservation(spans, channel, first_time, last_time, count, out);
  return 1;
}

int cd_audio_spans_add_constant(CdAudioSpans* spans, uint32_t channel, SpanConstant constant, uint64_t count,
                                SpanReservation* out) {
  if (!spans || channel > 1 || !out) return 0;
  SpanReservation r;
  if (!make_constant(spans, channel, constant, count, &r)) return 0;
  *out = r;
  return 1;
}

uint32_t cd_audio_spans_commit(CdAudioSpans* spans, const SpanReservation* r) {
  if (!spans || !r || r->spans != spans || r->channel > 1) return 1;
  SpanChannel& c = spans->channels[r->channel];
  const uint64_t n = r->count;
  if (r->is_constant == 0) {
    if (!c.active || r->points != c.points || r->slot_mask != kMask) return 1;
    // A push, commit or discard since the reservation changes these, so a stale one is refused,
    // and so is a second commit of the same one.
    if (r->ring_start != c.ring_start || r->ring_count != c.ring_count) return 1;
    if (n < 1 || c.ring_count + n > kSlots) return 1;
    if (r->first_slot != ((c.ring_start + c.ring_count) & kMask)) return 1;
    const uint32_t last_slot = static_cast<uint32_t>((r->first_slot + n - 1) & kMask);
    // Catches end slots that were not filled as announced. Points between them are not read, so
    // their rising order is up to the caller.
    if (c.points[r->first_slot].time != r->first_time || c.points[last_slot].time != r->last_time) return 1;
  } else if (r->is_constant == 1) {
    SpanReservation fresh;
    // Builds the reservation again from the channel's present state; a difference in a compared
    // field means that it no longer fits.
    if (!make_constant(spans, r->channel, r->constant, n, &fresh)) return 1;
    if (fresh.points != r->points || fresh.slot_mask != r->slot_mask || fresh.ring_start != r->ring_start ||
        fresh.ring_count != r->ring_count || fresh.first_slot != r->first_slot || fresh.channel != r->channel ||
        fresh.first_time != r->first_time || fresh.last_time != r->last_time)
      return 1;
    // An existing segment only grows in count: make_constant has shown that its formula already
    // yields the new points.
    if (c.constant_count == 0) {
      c.constant = r->constant;
      c.constant_first = static_cast<uint16_t>(r->first_slot);
    }
    c.constant_count = static_cast<uint16_t>(c.constant_count + n);
  } else {
    return 1;
  }
  c.accepted += n;
  c.ring_count = static_cast<uint16_t>(c.ring_count + n);
  c.last_time = r->last_time;
  c.has_last = 1;
  spans->last_result = SPAN_OK;
  return 0;
}

uint32_t cd_audio_spans_begin_interval(CdAudioSpans* spans, uint64_t start, uint32_t fraction, uint32_t numerator,
                                       uint32_t denominator, uint32_t rate, uint64_t count) {
  if (!spans) return SPAN_BAD_ARGUMENT;
  bool bad = count == 0 || count > kSpanMaxIntervalSamples || numerator == 0 || denominator < 1 ||
             denominator > 1000000 || rate < 1 || rate > 1000000 || fraction >= denominator ||
             static_cast<uint64_t>(denominator) * kSpanMaxGap < numerator;
  if (!bad) {
    const uint64_t total = count * numerator + fraction;
    const uint64_t span = (total + denominator - 1) / denominator;
    bad = start > UINT64_MAX - span;
  }
  if (bad) {
    spans->span_faults |= SPAN_FAULT_INTERVAL;
    spans->last_result = SPAN_BAD_ARGUMENT;
    return SPAN_BAD_ARGUMENT;
  }
  // After a mixed interval the next one must go on exactly where it ended, with the same step and
  // rate; a jump would skip or repeat input. The first one may start anywhere.
  if (spans->interval_open ||
      (spans->continuity_known &&
       (start != spans->next_start || fraction != spans->next_fraction || denominator != spans->next_denominator ||
        numerator != spans->next_step || rate != spans->next_rate))) {
    spans->span_faults |= SPAN_FAULT_INTERVAL;
    spans->last_result = SPAN_MISMATCH;
    return SPAN_MISMATCH;
  }
  spans->interval_start = start;
  spans->interval_fraction = fraction;
  spans->step_numerator = numerator;
  spans->step_denominator = denominator;
  spans->rate = rate;
  spans->interval_count = count;
  spans->interval_open = 1;
  spans->last_result = SPAN_OK;
  return SPAN_OK;
}

uint32_t cd_audio_spans_ready(const CdAudioSpans* spans, uint64_t count, uint32_t rate) {
  if (!spans || !spans->interval_open) return SPAN_BAD_ARGUMENT;
  if (count != spans->interval_count || rate != spans->rate) return SPAN_MISMATCH;
  for (const SpanChannel& c : spans->channels) {
    if (!c.active) continue;
    const uint32_t r = channel_covers(c, *spans);
    if (r != SPAN_OK) return r;
  }
  return SPAN_OK;
}

uint32_t mix_cd_audio(CdAudioSpans* spans, int16_t* block, uint64_t frames, uint32_t rate) {
  if (!spans) return SPAN_BAD_ARGUMENT;
  // Coverage is checked in full before the block is touched, so a block refused here keeps its
  // samples.
  const uint32_t ready = cd_audio_spans_ready(spans, frames, rate);
  if (ready == SPAN_NOT_COVERED) return not_covered(spans);
  if (ready != SPAN_OK || !block) {
    spans->span_faults |= SPAN_FAULT_INTERVAL;
    spans->last_result = ready != SPAN_OK ? ready : SPAN_BAD_ARGUMENT;
    return spans->last_result;
  }

  // Per channel: a constant (inactive, or a segment holding the whole
  // interval) or interpolated.
  bool constant[2];
  int32_t fixed_left[2], fixed_right[2];
  for (int ch = 0; ch < 2; ++ch) {
    const SpanChannel& c = spans->channels[ch];
    constant[ch] = !c.active || segment_covers(c, *spans);
    fixed_left[ch] = c.active && constant[ch] ? c.constant.left : 0;
    fixed_right[ch] = c.active && constant[ch] ? c.constant.right : 0;
  }

  if (constant[0] && constant[1]) {
    const int32_t add_left = fixed_left[0] + fixed_left[1];
    const int32_t add_right = fixed_right[0] + fixed_right[1];
    if (add_left != 0 || add_right != 0) {
      for (uint64_t k = 0; k < frames; ++k) {
        block[2 * k] = saturate(static_cast<int64_t>(block[2 * k]) + add_left);
        block[2 * k + 1] = saturate(static_cast<int64_t>(block[2 * k + 1]) + add_right);
      }
    }
  } else {
    Stepper stepper[2] = {Stepper{{&spans->channels[0], 0}}, Stepper{{&spans->channels[1], 0}}};
    SampleClock clock = interval_clock(*spans);
    const uint64_t step = spans->step_numerator;
    for (uint64_t k = 0; k < frames; ++k, clock.next()) {
      int64_t left = block[2 * k], right = block[2 * k + 1];
      for (int ch = 0; ch < 2; ++ch) {
        int32_t l = fixed_left[ch], r = fixed_right[ch];
        if (!constant[ch] && !stepper[ch].value(clock, step, &l, &r)) return not_covered(spans);
        left += l;
        right += r;
      }
      // Saturates once, after both channels are added: 30000 + 5000 - 4000 gives 31000, while
      // clipping after each addition would give 28767.
      block[2 * k] = saturate(left);
      block[2 * k + 1] = saturate(right);
    }
  }

  const uint64_t n = frames;
  // Position of the sample after the last one. Start 1000, fraction 0, step 7/3 and 4 samples give
  // total 28, so next_start is 1009 and next_fraction 1.
  const uint64_t total = n * spans->step_numerator + spans->interval_fraction;
  spans->next_start = spans->interval_start + total / spans->step_denominator;
  spans->next_fraction = static_cast<uint32_t>(total % spans->step_denominator);
  spans->next_denominator = spans->step_denominator;
  spans->next_step = spans->step_numerator;
  spans->next_rate = rate;
  spans->continuity_known = 1;

  uint64_t t_last, f_last;
  // The next interval starts after this sample, so points older than the newest one at or before
  // it are no longer needed. That one stays as the left end for interpolation.
  last_sample(*spans, &t_last, &f_last);
  for (SpanChannel& c : spans->channels) discard_used(c, t_last);

  spans->interval_open = 0;
  spans->samples_mixed += n;
  spans->last_result = SPAN_OK;
  return SPAN_OK;
}

// Registering the same object again is accepted; a second object gets SPAN_TAKEN until the first
// is unregistered.
uint32_t cd_audio_spans_register(CdAudioSpans* spans) {
  if (!spans) return SPAN_BAD_ARGUMENT;
  if (g_registered && g_registered != spans) return SPAN_TAKEN;
  g_registered = spans;
  return SPAN_OK;
}

void cd_audio_spans_unregister(CdAudioSpans* spans) {
  if (spans && g_registered == spans) g_registered = nullptr;
}

void cd_audio_output_hook(int16_t* block, uint64_t frames, double rate) {
  CdAudioSpans* spans = g_registered;
  if (!spans) return;
  // NaN needs its own test because both comparisons are false for it; infinities are caught by the
  // bounds.
  if (std::isnan(rate) || rate < 1.0 || rate > 1000000.0 || !block || !spans->interval_open) {
    spans->span_faults |= SPAN_FAULT_INTERVAL;
    spans->last_result = SPAN_BAD_ARGUMENT;
  } else {
    // Rounds to the nearest integer, since the rate is compared with the interval's for equality:
    // 44099.6 becomes 44100.
    mix_cd_audio(spans, block, frames, static_cast<uint32_t>(std::floor(rate + 0.5)));
  }
  // Closes the interval whatever the outcome, or the next begin_interval would be refused because
  // one is still open. A failed mix does not move next_start, so the expected start stays where it
  // was.
  spans->interval_open = 0;
}
