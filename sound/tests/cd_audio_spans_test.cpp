#include "sound/cd_audio_spans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kStepN = 40000000;  // Subclocks per PSG-rate sample: 40,000,000 / 715,909
constexpr uint32_t kStepD = 715909;
constexpr uint32_t kRate = 223721;

class Spans : public ::testing::Test {
 protected:
  void SetUp() override {
    s = std::make_unique<CdAudioSpans>();
    *s = CdAudioSpans{};
    ASSERT_EQ(cd_audio_spans_set_active(s.get(), 0, 1), 0u);
    ASSERT_EQ(cd_audio_spans_set_active(s.get(), 1, 1), 0u);
  }
  void push(uint32_t ch, uint64_t t, int16_t l, int16_t r) { ASSERT_EQ(cd_audio_spans_push(s.get(), ch, t, l, r), 0u); }
  // An interval of n samples of one Subclock each from `start`.
  uint32_t open(uint64_t start, uint64_t n, uint32_t num = 1, uint32_t den = 1, uint32_t frac = 0) {
    return cd_audio_spans_begin_interval(s.get(), start, frac, num, den, 1000, n);
  }
  std::unique_ptr<CdAudioSpans> s;
};

TEST_F(Spans, PushOrderGapAndRingLimits) {
  EXPECT_EQ(cd_audio_spans_push(s.get(), 0, 0, 1, 1), 0u);  // first push after activation: any time
  EXPECT_EQ(cd_audio_spans_push(s.get(), 0, 0, 1, 1), SPAN_BAD_TIME);
  EXPECT_EQ(cd_audio_spans_push(s.get(), 0, 12500001, 1, 1), SPAN_BAD_TIME);
  EXPECT_EQ(s->span_faults, SPAN_FAULT_ORDER);
  EXPECT_EQ(cd_audio_spans_push(s.get(), 0, 12500000, 1, 1), 0u);
  for (uint64_t t = 12500001; s->channels[0].ring_count < 4096; ++t) push(0, t, 0, 0);
  EXPECT_EQ(cd_audio_spans_push(s.get(), 0, 20000000, 1, 1), SPAN_RING_FULL);
  EXPECT_EQ(s->full_refusals, 1u);
  EXPECT_EQ(s->channels[0].refused, 1u);
  EXPECT_EQ(s->last_result, SPAN_RING_FULL);
  EXPECT_TRUE(s->span_faults & SPAN_FAULT_FULL);

  cd_audio_spans_set_active(s.get(), 0, 0);
  EXPECT_EQ(s->channels[0].discarded, 4096u);
  EXPECT_EQ(cd_audio_spans_push(s.get(), 0, 5, 1, 1), SPAN_INACTIVE);
  EXPECT_EQ(cd_audio_spans_push(nullptr, 0, 5, 1, 1), SPAN_BAD_ARGUMENT);
  EXPECT_EQ(cd_audio_spans_push(s.get(), 2, 5, 1, 1), SPAN_BAD_ARGUMENT);
}

TEST_F(Spans, InterpolationRoundsHalfAwayFromZeroAndSaturates) {
  push(0, 0, 0, 0);
  push(0, 2, 1, -1);
  push(0, 4, 30000, 30000);
  push(1, 0, 10000, -10000);
  push(1, 4, 10000, -10000);
  ASSERT_EQ(open(0, 5), 0u);
  std::vector<int16_t> block(10, 0);
  ASSERT_EQ(mix_cd_audio(s.get(), block.data(), 5, 1000), 0u);
  // Channel 1 adds 10,000 / -10,000 throughout.
  EXPECT_EQ(block[0], 10000);       // on a point: the point's values
  EXPECT_EQ(block[1], -10000);
  EXPECT_EQ(block[2], 10001);       // halfway between 0 and 1 gives 1
  EXPECT_EQ(block[3], -10001);      // halfway between 0 and -1 gives -1
  EXPECT_EQ(block[4], 10001);
  EXPECT_EQ(block[8], 32767);       // 30,000 + 10,000 saturates
  EXPECT_EQ(block[9], 20000);
  EXPECT_EQ(s->samples_mixed, 5u);
}

TEST_F(Spans, FractionalSampleTimes) {
  push(0, 0, 0, 0);
  push(0, 3, 300, -300);
  cd_audio_spans_set_active(s.get(), 1, 0);
  // Samples at 0, 1.5, 3: values 0, 150, 300.
  ASSERT_EQ(open(0, 3, 3, 2), 0u);
  std::vector<int16_t> block(6, 0);
  ASSERT_EQ(mix_cd_audio(s.get(), block.data(), 3, 1000), 0u);
  EXPECT_EQ(block[2], 150);
  EXPECT_EQ(block[3], -150);
  EXPECT_EQ(block[4], 300);
}

TEST_F(Spans, CoverageNeedsPointsOnBothSides) {
  push(0, 10, 1, 1);
  push(0, 20, 1, 1);
  push(1, 0, 1, 1);
  push(1, 30, 1, 1);
  struct Case {
    uint64_t start, n;
    uint32_t expected;
  };
  const Case cases[] = {{10, 11, 0}, {9, 2, SPAN_NOT_COVERED}, {10, 12, SPAN_NOT_COVERED}, {15, 6, 0}};
  for (const Case& c : cases) {
    s->interval_open = 0;
    s->continuity_known = 0;
    ASSERT_EQ(open(c.start, c.n), 0u);
    EXPECT_EQ(cd_audio_spans_ready(s.get(), c.n, 1000), c.expected) << c.start << "+" << c.n;
  }
  // Another count or rate than opened.
  EXPECT_EQ(cd_audio_spans_ready(s.get(), 5, 1000), SPAN_MISMATCH);
  EXPECT_EQ(cd_audio_spans_ready(s.get(), 6, 999), SPAN_MISMATCH);
  std::vector<int16_t> block(2 * 12, 0);
  s->interval_open = 0;
  ASSERT_EQ(open(10, 12), 0u);
  EXPECT_EQ(mix_cd_audio(s.get(), block.data(), 12, 1000), SPAN_NOT_COVERED);
  EXPECT_EQ(s->not_covered, 1u);
  EXPECT_TRUE(s->span_faults & SPAN_FAULT_NOT_COVERED);
  // An inactive channel is not tested.
  cd_audio_spans_set_active(s.get(), 0, 0);
  EXPECT_EQ(cd_audio_spans_ready(s.get(), 12, 1000), 0u);
}

TEST_F(Spans, IntervalsMustFollowEachOther) {
  push(0, 0, 0, 0);
  push(1, 0, 0, 0);
  push(0, 1000, 0, 0);
  push(1, 1000, 0, 0);
  ASSERT_EQ(open(0, 10, 3, 2, 1), 0u);
  EXPECT_EQ(open(0, 10, 3, 2, 1), SPAN_MISMATCH);  // one is already open
  std::vector<int16_t> block(20, 0);
  ASSERT_EQ(mix_cd_audio(s.get(), block.data(), 10, 1000), 0u);
  // 10 samples of 1.5 from 0 + 1/2: the next starts at 15 + 1/2.
  EXPECT_EQ(s->next_start, 15u);
  EXPECT_EQ(s->next_fraction, 1u);
  EXPECT_EQ(open(16, 10, 3, 2, 1), SPAN_MISMATCH);
  EXPECT_EQ(open(15, 10, 3, 2, 0), SPAN_MISMATCH);
  EXPECT_EQ(open(15, 10, 3, 2, 1), 0u);

  struct Bad {
    uint64_t start, n;
    uint32_t frac, num, den, rate;
  };
  const Bad bad[] = {{0, 0, 0, 1, 1, 1000},        {0, 16385, 0, 1, 1, 1000}, {0, 1, 0, 0, 1, 1000},
                     {0, 1, 0, 1, 0, 1000},        {0, 1, 0, 1, 1000001, 1000}, {0, 1, 0, 1, 1, 0},
                     {0, 1, 0, 1, 1, 1000001},     {0, 1, 2, 1, 2, 1000},     {0, 1, 0, 12500001, 1, 1000},
                     {UINT64_MAX - 1, 2, 0, 1, 1, 1000}};
  for (const Bad& b : bad) {
    EXPECT_EQ(cd_audio_spans_begin_interval(s.get(), b.start, b.frac, b.num, b.den, b.rate, b.n), SPAN_BAD_ARGUMENT);
  }
  EXPECT_TRUE(s->span_faults & SPAN_FAULT_INTERVAL);
}

TEST_F(Spans, ExactOutputClockOverManyBlocks) {
  // The CD-DA side feeds 44,100 Hz points of a ramp; the pipeline's clock
  // is 223,721.56 Hz in blocks of 3,733/3,734 samples. Every interval must
  // start exactly where the last one ended, with no drift after a minute.
  cd_audio_spans_set_active(s.get(), 0, 0);
  push(1, 0, 0, 0);
  uint64_t next_point = 1;  // index of the next 44.1 kHz point
  auto point_time = [](uint64_t i) { return i * 12500000 / 44100; };
  uint64_t psg = 0;
  std::vector<int16_t> block(2 * 3734);
  for (int frame = 0; frame < 3600; ++frame) {
    const uint64_t end_psg = (static_cast<uint64_t>(frame) + 1) * 896040 / 240;
    const uint64_t n = end_psg - psg;
    const uint64_t m = psg + 1;
    const uint64_t start = m * kStepN / kStepD, frac = m * kStepN % kStepD;
    const uint64_t last_needed = start + ((n - 1) * kStepN + frac) / kStepD + 1;
    while (point_time(next_point - 1) <= last_needed) {
      push(1, point_time(next_point), static_cast<int16_t>(next_point & 0x3FFF), 0);
      ++next_point;
    }
    ASSERT_EQ(cd_audio_spans_begin_interval(s.get(), start, static_cast<uint32_t>(frac), kStepN, kStepD, kRate, n), 0u)
        << "frame " << frame;
    std::fill(block.begin(), block.end(), 0);
    ASSERT_EQ(mix_cd_audio(s.get(), block.data(), n, kRate), 0u);
    psg = end_psg;
  }
  // One minute of frames at 896,040 master clocks: the next interval starts at
  // exactly (psg + 1) x 40,000,000 / 715,909 Subclocks.
  const uint64_t m = psg + 1;
  EXPECT_EQ(s->next_start, m * kStepN / kStepD);
  EXPECT_EQ(s->next_fraction, m * kStepN % kStepD);
  EXPECT_EQ(s->samples_mixed, psg);
  EXPECT_LE(s->channels[1].ring_count, 4u);
}

TEST_F(Spans, UsedPointsAreDiscarded) {
  for (uint64_t t : {0, 100, 200, 300}) push(0, t, 1, 1);
  cd_audio_spans_set_active(s.get(), 1, 0);
  ASSERT_EQ(open(150, 101), 0u);  // last sample at 250
  std::vector<int16_t> block(2 * 101, 0);
  ASSERT_EQ(mix_cd_audio(s.get(), block.data(), 101, 1000), 0u);
  const SpanChannel& c = s->channels[0];
  ASSERT_EQ(c.ring_count, 2);
  EXPECT_EQ(c.points[c.ring_start].time, 200u);
  EXPECT_EQ(c.points[(c.ring_start + 1) & 4095].time, 300u);
}

TEST_F(Spans, ReserveAndCommitABatch) {
  push(0, 100, 0, 0);
  SpanReservation r;
  struct Refusal {
    uint64_t a, b, n;
  };
  const Refusal refusals[] = {{101, 110, 0}, {110, 101, 2}, {105, 105, 2}, {100, 110, 2},
                              {101, 12500102, 2}, {12500101, 12500102, 2}, {101, 5000, 4096}};
  for (const Refusal& x : refusals) EXPECT_EQ(cd_audio_spans_reserve(s.get(), 0, x.a, x.b, x.n, &r), 0) << x.a;
  EXPECT_EQ(cd_audio_spans_reserve(s.get(), 0, 12500100, 12500100, 1, &r), 1);

  ASSERT_EQ(cd_audio_spans_reserve(s.get(), 0, 110, 130, 3, &r), 1);
  EXPECT_EQ(r.first_slot, 1u);
  EXPECT_EQ(r.slot_mask, 4095u);
  for (uint64_t i = 0; i < 3; ++i) r.points[(r.first_slot + i) & r.slot_mask] = SpanPoint{110 + 10 * i, 7, 7, {}};
  SpanReservation wrong = r;
  wrong.last_time = 131;
  EXPECT_EQ(cd_audio_spans_commit(s.get(), &wrong), 1u);
  wrong = r;
  wrong.spans = nullptr;
  EXPECT_EQ(cd_audio_spans_commit(s.get(), &wrong), 1u);
  EXPECT_EQ(cd_audio_spans_commit(s.get(), &r), 0u);
  EXPECT_EQ(s->channels[0].ring_count, 4);
  EXPECT_EQ(s->channels[0].last_time, 130u);
  EXPECT_EQ(cd_audio_spans_commit(s.get(), &r), 1u);  // the ring moved on
  EXPECT_EQ(cd_audio_spans_push(s.get(), 0, 130, 0, 0), SPAN_BAD_TIME);
}

TEST_F(Spans, ConstantSegments) {
  push(1, 0, 0, 0);
  cd_audio_spans_set_active(s.get(), 0, 1);
  // A level held for 100 points, 100 Subclocks apart.
  SpanConstant k{0, 0, 100, 1, 500, -500};
  SpanReservation r;
  ASSERT_EQ(cd_audio_spans_add_constant(s.get(), 0, k, 100, &r), 1);
  ASSERT_EQ(cd_audio_spans_commit(s.get(), &r), 0u);
  EXPECT_EQ(s->channels[0].constant_count, 100);
  // A continuation must follow exactly.
  SpanConstant next{10000, 0, 100, 1, 500, -500};
  SpanConstant off = next;
  off.start += 1;
  EXPECT_EQ(cd_audio_spans_add_constant(s.get(), 0, off, 10, &r), 0);
  off = next;
  off.left = 0;
  EXPECT_EQ(cd_audio_spans_add_constant(s.get(), 0, off, 10, &r), 0);
  ASSERT_EQ(cd_audio_spans_add_constant(s.get(), 0, next, 100, &r), 1);
  ASSERT_EQ(cd_audio_spans_commit(s.get(), &r), 0u);
  EXPECT_EQ(s->channels[0].constant_count, 200);
  const uint64_t last = 19900;
  EXPECT_EQ(s->channels[0].last_time, last);

  struct Bad {
    SpanConstant c;
    uint64_t n;
  };
  const Bad bad[] = {{{last + 300, 0, 1, 2, 0, 0}, 1},  // step below the denominator
                     {{last + 300, 2, 3, 2, 0, 0}, 1},  // fraction not below the denominator
                     {{last + 300, 0, 3, 0, 0, 0}, 1},
                     {{last + 300, 0, 3, 1000001, 0, 0}, 1},
                     {{last + 300, 0, 3, 2, 0, 0}, 0}};
  for (const Bad& b : bad) EXPECT_EQ(cd_audio_spans_add_constant(s.get(), 0, b.c, b.n, &r), 0);

  // Channel 1 is stored; channel 0's segment holds the whole interval even
  // though its last point is exactly the last sample time (100 + 19,800).
  push(1, last, 0, 0);
  ASSERT_EQ(open(100, 16384, 19800, 16383), 0u);
  std::vector<int16_t> block(2 * 16384, 0);
  ASSERT_EQ(mix_cd_audio(s.get(), block.data(), 16384, 1000), 0u);
  for (uint64_t i = 0; i < 16384; ++i) {
    ASSERT_EQ(block[2 * i], 500) << i;
    ASSERT_EQ(block[2 * i + 1], -500) << i;
  }
  // The segment shrinks to its last point at or before the last sample.
  EXPECT_EQ(s->channels[0].constant_count, 1);
  EXPECT_EQ(s->channels[0].constant.start, last);
}

TEST_F(Spans, BothChannelsConstantAddOneValue) {
  SpanConstant k0{0, 0, 10, 1, 100, 200};
  SpanConstant k1{0, 0, 10, 1, -30, 30};
  SpanReservation r;
  ASSERT_EQ(cd_audio_spans_add_constant(s.get(), 0, k0, 100, &r), 1);
  ASSERT_EQ(cd_audio_spans_commit(s.get(), &r), 0u);
  ASSERT_EQ(cd_audio_spans_add_constant(s.get(), 1, k1, 100, &r), 1);
  ASSERT_EQ(cd_audio_spans_commit(s.get(), &r), 0u);
  ASSERT_EQ(open(5, 500), 0u);
  std::vector<int16_t> block(1000, 32760);
  ASSERT_EQ(mix_cd_audio(s.get(), block.data(), 500, 1000), 0u);
  EXPECT_EQ(block[0], 32767);
  EXPECT_EQ(block[1], 32767);
  EXPECT_EQ(s->channels[0].constant.start, 500u);  // the point at or before the last sample (504)
}

TEST_F(Spans, FrameTapAndRegistration) {
  auto other = std::make_unique<CdAudioSpans>();
  ASSERT_EQ(cd_audio_spans_register(s.get()), 0u);
  EXPECT_EQ(cd_audio_spans_register(s.get()), 0u);
  EXPECT_EQ(cd_audio_spans_register(other.get()), SPAN_TAKEN);
  EXPECT_EQ(cd_audio_spans_register(nullptr), SPAN_BAD_ARGUMENT);

  push(0, 0, 1000, 1000);
  push(0, 100, 1000, 1000);
  cd_audio_spans_set_active(s.get(), 1, 0);
  std::vector<int16_t> block(20, 0);
  ASSERT_EQ(open(0, 10), 0u);
  cd_audio_output_hook(block.data(), 10, 999.6);  // rounds to 1000
  EXPECT_EQ(block[0], 1000);
  EXPECT_EQ(s->interval_open, 0);
  // No interval open, a bad rate or a null block: fault, and the interval closes.
  cd_audio_output_hook(block.data(), 10, 1000.0);
  EXPECT_EQ(s->last_result, SPAN_BAD_ARGUMENT);
  EXPECT_TRUE(s->span_faults & SPAN_FAULT_INTERVAL);
  s->span_faults = 0;
  ASSERT_EQ(open(10, 10), 0u);
  cd_audio_output_hook(block.data(), 10, NAN);
  EXPECT_EQ(s->span_faults, SPAN_FAULT_INTERVAL);
  EXPECT_EQ(s->interval_open, 0);

  cd_audio_spans_unregister(other.get());  // not the registered one: no effect
  EXPECT_EQ(cd_audio_spans_register(other.get()), SPAN_TAKEN);
  cd_audio_spans_unregister(s.get());
  s->span_faults = 0;
  cd_audio_output_hook(block.data(), 10, 1000.0);  // nothing registered: nothing happens
  EXPECT_EQ(s->span_faults, 0u);
}

}  // namespace

namespace {

// A continuation of a segment whose points fall between whole Subclocks
// (7/3 apart) must name exactly the next point: its whole Subclock and its
// fraction.
TEST(SpanContinuation, FractionalStepsAcceptOnlyTheNextPoint) {
  struct Case {
    const char* what;
    int64_t start_delta;    // from the true next point's Subclock
    int32_t fraction_delta;
    bool accepted;
  };
  const Case cases[] = {
      {"the next point", 0, 0, true},
      {"one fraction later", 0, 1, false},
      {"one fraction earlier", 0, -1, false},
      {"a Subclock later", 1, 0, false},
      {"a Subclock earlier", -1, 0, false},
      {"far earlier", -1000, 0, false},
  };
  for (const Case& c : cases) {
    auto s = std::make_unique<CdAudioSpans>();
    cd_audio_spans_set_active(s.get(), 0, 1);
    // Points at 1000 + (k x 7 + 1) / 3: 1000, 1002, 1005, 1007, 1009, ...
    const SpanConstant k{1000, 1, 7, 3, 100, -100};
    SpanReservation r;
    ASSERT_EQ(cd_audio_spans_add_constant(s.get(), 0, k, 5, &r), 1);
    ASSERT_EQ(cd_audio_spans_commit(s.get(), &r), 0u);
    // Point 5: (5 x 7 + 1) / 3 = 12, remainder 0.
    SpanConstant next{uint64_t(int64_t(1012) + c.start_delta), 0, 7, 3, 100, -100};
    next.fraction = uint32_t(int32_t(next.fraction) + c.fraction_delta + (c.fraction_delta < 0 ? 3 : 0));
    if (c.fraction_delta < 0) next.start -= 1;  // the fraction below 0 borrows a Subclock
    EXPECT_EQ(cd_audio_spans_add_constant(s.get(), 0, next, 3, &r), c.accepted ? 1 : 0) << c.what;
    if (c.accepted) {
      ASSERT_EQ(cd_audio_spans_commit(s.get(), &r), 0u);
      EXPECT_EQ(s->channels[0].constant_count, 8);
      EXPECT_EQ(s->channels[0].last_time, 1000u + (7 * 7 + 1) / 3) << c.what;
    }
  }
}

}  // namespace
