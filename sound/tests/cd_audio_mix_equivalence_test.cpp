// The CD audio mix against a plain per-sample interpolation over the points
// that were fed: PCM points with uneven spacing on channel 0, CD-DA points
// and constant segments on channel 1, over many PSG-rate frames. The mix
// steps its interpolation from sample to sample; every output value must be
// the one the plain formula gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "sound/cd_audio_spans.h"

namespace {

constexpr uint32_t kStepN = 40000000;  // Subclocks per PSG-rate sample: 40,000,000 / 715,909
constexpr uint32_t kStepD = 715909;
constexpr uint32_t kRate = 223721;
constexpr uint64_t kFrameSamples = 3729;

struct Point {
  uint64_t time;
  int32_t left, right;
};

// round_half_away(p0 + (p1 - p0) * w / v) on one side.
int32_t lerp(int32_t y0, int32_t y1, uint64_t w, uint64_t v) {
  const int64_t p = int64_t(y1 - y0) * int64_t(w);
  const uint64_t m = (uint64_t(p < 0 ? -p : p) + v / 2) / v;
  return y0 + int32_t(p < 0 ? -int64_t(m) : int64_t(m));
}

// The channel's value at t + f / d.
Point plain_value(const std::vector<Point>& points, uint64_t t, uint64_t f, uint64_t d) {
  auto it = std::upper_bound(points.begin(), points.end(), t, [](uint64_t x, const Point& p) { return x < p.time; });
  EXPECT_NE(it, points.begin());
  const Point& p0 = *(it - 1);
  if (p0.time == t && f == 0) return p0;
  EXPECT_NE(it, points.end());
  const Point& p1 = *it;
  const uint64_t v = (p1.time - p0.time) * d, w = (t - p0.time) * d + f;
  return {t, lerp(p0.left, p1.left, w, v), lerp(p0.right, p1.right, w, v)};
}

TEST(CdAudioMix, SteppedInterpolationMatchesThePlainFormula) {
  auto spans = std::make_unique<CdAudioSpans>();
  *spans = CdAudioSpans{};
  CdAudioSpans* s = spans.get();
  std::vector<Point> points[2];
  for (uint32_t ch = 0; ch < 2; ++ch) {
    ASSERT_EQ(cd_audio_spans_set_active(s, ch, 1), 0u);
    ASSERT_EQ(cd_audio_spans_push(s, ch, 0, 0, 0), 0u);
    points[ch].push_back({0, 0, 0});
  }
  std::mt19937 rng(2024);
  auto value = [&] { return int16_t(int32_t(rng() % 65536) - 32768); };
  uint64_t pcm_time = 0, cdda_index = 0;  // CD-DA point k at k x 12,500,000 / 44,100
  auto cdda_time = [](uint64_t k) { return k * 12500000 / 44100; };
  uint64_t done = 0;
  for (int frame = 0; frame < 40; ++frame) {
    const uint64_t end_time = (done + kFrameSamples + 2) * kStepN / kStepD + 400;
    // PCM: points 300-500 Subclocks apart, with steep and flat stretches.
    while (pcm_time < end_time) {
      pcm_time += 300 + rng() % 200;
      const int16_t l = value(), r = (rng() & 3) ? value() : 0;
      ASSERT_EQ(cd_audio_spans_push(s, 0, pcm_time, l, r), 0u);
      points[0].push_back({pcm_time, l, r});
    }
    // CD-DA: single points and constant segments of up to 40 points (the
    // ring holds one segment at a time).
    while (cdda_time(cdda_index + 1) < end_time) {
      if (rng() % 4 == 0 && s->channels[1].constant_count == 0) {
        const uint64_t n = 1 + rng() % 40;
        const uint64_t first = cdda_index + 1;
        const uint64_t scaled = first * 12500000;
        const SpanConstant k{scaled / 44100, uint32_t(scaled % 44100), 12500000, 44100, value(), value()};
        SpanReservation r;
        ASSERT_EQ(cd_audio_spans_add_constant(s, 1, k, n, &r), 1);
        ASSERT_EQ(cd_audio_spans_commit(s, &r), 0u);
        for (uint64_t i = 0; i < n; ++i) points[1].push_back({cdda_time(first + i), k.left, k.right});
        cdda_index += n;
      } else {
        ++cdda_index;
        const int16_t l = value(), r = value();
        ASSERT_EQ(cd_audio_spans_push(s, 1, cdda_time(cdda_index), l, r), 0u);
        points[1].push_back({cdda_time(cdda_index), l, r});
      }
    }
    const uint64_t scaled = (done + 1) * kStepN;
    ASSERT_EQ(cd_audio_spans_begin_interval(s, scaled / kStepD, uint32_t(scaled % kStepD), kStepN, kStepD, kRate,
                                            kFrameSamples),
              0u);
    std::vector<int16_t> block(2 * kFrameSamples);
    for (int16_t& b : block) b = int16_t(int32_t(rng() % 8192) - 4096);
    const std::vector<int16_t> before = block;
    ASSERT_EQ(mix_cd_audio(s, block.data(), kFrameSamples, kRate), 0u) << "frame " << frame;
    for (uint64_t k = 0; k < kFrameSamples; ++k) {
      const uint64_t at = (done + 1 + k) * kStepN;
      const uint64_t t = at / kStepD, f = at % kStepD;
      const Point a = plain_value(points[0], t, f, kStepD), b = plain_value(points[1], t, f, kStepD);
      const int32_t left = std::clamp<int32_t>(before[2 * k] + a.left + b.left, -32768, 32767);
      const int32_t right = std::clamp<int32_t>(before[2 * k + 1] + a.right + b.right, -32768, 32767);
      ASSERT_EQ(block[2 * k], left) << "frame " << frame << " sample " << k;
      ASSERT_EQ(block[2 * k + 1], right) << "frame " << frame << " sample " << k;
    }
    done += kFrameSamples;
  }
}

}  // namespace
