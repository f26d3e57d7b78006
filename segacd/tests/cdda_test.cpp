/*
 * Drives the CD audio output by hand and checks the time, value and count of the samples it emits,
 * along with its error bits and state. Time runs at 12,500,000 units a second, and a sector has to
 * be pushed exactly at the current render time before a render moves that time on. The first
 * fixture records the per-sample renderer; the second runs it beside the span renderer on equal
 * input and demands the same points and the same final state.
 */
#include <gtest/gtest.h>

#include "segacd/tests/cd_test_util.h"

namespace {

using cdtest::build_audio_sector;
using cdtest::RecordingSpans;
using cdtest::TimedSample;


class CddaTest : public ::testing::Test {
 protected:
  CddaOutput out{};
  std::vector<TimedSample> samples;
  uint8_t frame[kSectorBytes];

  void SetUp() override { cdda_reset(&out, 1000, kFaderUnity); }
  int push(int32_t lba) {
    build_audio_sector(frame, lba);
    return cdda_push_sector(&out, out.render_time, lba, frame);
  }
  int render_to(uint64_t t) {
    uint64_t count = 0;
    return cdda_render(&out, t, cdtest::record_sample, &samples, &count);
  }
};

TEST_F(CddaTest, ResetAndFaderRegister) {
  EXPECT_EQ(out.render_time, 1000u);
  EXPECT_EQ(out.fader.current, 1024);
  EXPECT_EQ(out.fader.target, 1024);
  EXPECT_EQ(out.errors, 0);
  EXPECT_EQ(cdda_write_fader(&out, 0x0000), 0);
  EXPECT_EQ(out.fader.target, 0);
  // A value with low bits set is refused as a whole: the upper bits of 0x400C would give 1024, yet
  // the target stays 0.
  EXPECT_EQ(cdda_write_fader(&out, 0x400C), CDDA_FADER_BITS);
  EXPECT_EQ(out.fader.target, 0);
  EXPECT_EQ(out.errors & 0x4, 0x4);
  // Once set, every push and render reports it.
  EXPECT_EQ(render_to(2000), CDDA_FADER_BITS);
  cdda_start(&out);
  EXPECT_EQ(push(1), CDDA_FADER_BITS);
  cdda_reset(&out, 0, 0x0002);
  EXPECT_EQ(out.errors, 8);
}

TEST_F(CddaTest, SamplesAt44100OnTheSubclockAxis) {
  // Silence while not playing still runs at the sample rate.
  ASSERT_EQ(render_to(1000 + 12500000), 0);
  ASSERT_EQ(samples.size(), 44100u);
  // A sample period is 12500000 / 44100 = 283.45 units and a sample is stamped at the next whole
  // unit, so the first comes after 284 and later gaps are 283 or 284.
  EXPECT_EQ(samples[0].time, 1000u + 284);
  for (size_t i = 1; i < samples.size(); ++i) {
    const uint64_t gap = samples[i].time - samples[i - 1].time;
    ASSERT_TRUE(gap == 283 || gap == 284) << i;
  }
  // The end of a render is inclusive: the 44,100th sample falls exactly on it and is emitted,
  // which also brings the phase back to 0.
  EXPECT_EQ(samples.back().time, 1000u + 12500000);
  EXPECT_EQ(out.silent_samples, 44100u);
  EXPECT_EQ(out.phase, 0u);
}

TEST_F(CddaTest, PlaysBufferedSectorsThroughFader) {
  cdda_start(&out);
  ASSERT_EQ(push(100), 0);
  ASSERT_EQ(push(101), 0);
  EXPECT_EQ(push(102), CDDA_BUFFERS_FULL);  // a third sector before the first is used
  EXPECT_EQ(out.errors & 1, 1);
  out.errors = 0;
  const uint64_t start = out.render_time;
  // 588 samples take exactly 1/75 s: the first sector is used up and the index flips.
  ASSERT_EQ(render_to(start + 166667), 0);
  ASSERT_EQ(samples.size(), 588u);
  EXPECT_EQ(samples[0], (TimedSample{start + 284, 400, -400}));
  EXPECT_EQ(samples[587].left, 400 + 587);
  EXPECT_EQ(out.read_index, 1);
  EXPECT_EQ(out.buffered, 1);
  EXPECT_EQ(out.buffer_lba[1], 101u);
  ASSERT_EQ(push(102), 0);
  EXPECT_EQ(out.buffered, 2);
}

TEST_F(CddaTest, PushMustMeetRenderTime) {
  cdda_start(&out);
  build_audio_sector(frame, 1);
  EXPECT_EQ(cdda_push_sector(&out, out.render_time + 1, 1, frame), CDDA_BAD_TIME);
  EXPECT_EQ(cdda_push_sector(&out, out.render_time, 1, nullptr), CDDA_BAD_TIME);
  cdda_stop(&out);
  EXPECT_EQ(push(1), CDDA_NOT_PLAYING);
  uint64_t count = 0;
  EXPECT_EQ(cdda_render(&out, out.render_time - 1, nullptr, nullptr, &count), CDDA_BAD_TIME);
}

TEST_F(CddaTest, UnderrunPassesNoSamples) {
  cdda_start(&out);
  ASSERT_EQ(push(7), 0);
  const uint64_t start = out.render_time;
  // The render runs 176,667 units, or 623 samples, but one sector holds 588. The other 35 are
  // counted as underruns and not passed on.
  EXPECT_EQ(render_to(start + 166667 + 10000), CDDA_UNDERRUN);
  EXPECT_EQ(samples.size(), 588u);
  EXPECT_GT(out.underruns, 30u);
  EXPECT_EQ(out.errors & 2, 2);
}

TEST_F(CddaTest, DataSectorEmptiesBuffersButKeepsMode) {
  cdda_start(&out);
  ASSERT_EQ(push(7), 0);
  // A data sector leaves mode at 1, but playback has to start again: the 10,000 units below pass
  // with neither an underrun nor a counted silent sample.
  cdda_data_sector(&out);
  EXPECT_EQ(out.mode, 1);
  EXPECT_EQ(out.buffered, 0);
  EXPECT_EQ(render_to(out.render_time + 10000), 0);  // not started: no underrun
  EXPECT_EQ(out.silent_samples, 0u);
}

TEST(FaderApply, Steps) {
  // (volume, sample) -> output
  struct Case {
    uint16_t volume;
    int16_t in;
    int16_t out;
  };
  // Results are rounded to nearest with halves away from zero (1001 * 512 / 1024 = 500.5 gives
  // 501, -1001 gives -501) and clamped to 16 bits. The two low volume bits drop out of a large
  // volume: 0x7FF with 1000 gives 1996, as 2044 would, where 2047 would give 1999. Small volumes
  // keep them: 3 with 1000 gives 3.
  const Case cases[] = {
      {1024, 12345, 12345}, {1024, -32768, -32768}, {1024, 32767, 32767}, {0x7FF, 20000, 32767},
      {0x7FF, -20000, -32768}, {0x7FF, 1000, 1996},  {512, 1001, 501},    {512, -1001, -501},
      {4, 1000, 4},         {3, 1000, 3},           {3, -1000, -3},      {1, 511, 0},
      {1, 513, 1},          {0, 32767, 0},          {6, -129, -1},
  };
  for (const Case& c : cases) {
    CddaFader f{c.volume, c.volume, 0};
    int16_t l = c.in, r = c.in;
    fader_apply(&f, &l, &r);
    EXPECT_EQ(l, c.out) << c.volume << " " << c.in;
    EXPECT_EQ(r, c.out);
  }
}

TEST(FaderApply, MovesOneStepPerSampleTowardTarget) {
  CddaOutput out{};
  cdda_reset(&out, 0, kFaderUnity);
  ASSERT_EQ(cdda_write_fader(&out, 0x0000), 0);
  uint64_t count;
  // The integer division comes first: 283 * 100 = 28300 units, a little short of 100 periods, so
  // 99 samples pass and the fader stands at 925. The output was not started, so the fader moves
  // during silence too.
  cdda_render(&out, 12500000 / 44100 * 100, nullptr, nullptr, &count);
  EXPECT_EQ(out.fader.current, 1024 - count);
  cdda_render(&out, 12500000, nullptr, nullptr, &count);
  EXPECT_EQ(out.fader.current, 0);
  ASSERT_EQ(cdda_write_fader(&out, 0x0100), 0);  // target 16
  // The second ended on a sample, so five more periods take 1,418 of these 1,420 units and the
  // fader makes five steps.
  cdda_render(&out, 12500000 + 284 * 5, nullptr, nullptr, &count);
  EXPECT_EQ(out.fader.current, 5);
}

// The batch path against the per-sample path over pushes, fader moves and silence.
class CddaBatch : public ::testing::Test {
 protected:
  // a goes through cdda_render and fills direct. b goes through cdda_render_spans, whose output is
  // split between spans.points and fallback.
  CddaOutput a{}, b{};
  std::vector<TimedSample> direct, fallback;
  RecordingSpans spans;

  void run(bool with_constant) {
    cdda_reset(&a, 500, kFaderUnity);
    cdda_reset(&b, 500, kFaderUnity);
    const SpanRendererSettings settings = spans.settings(&fallback, with_constant);
    uint8_t frame[kSectorBytes];
    uint64_t t = 500;
    int32_t lba = 10;
    for (int tick = 0; tick < 40; ++tick) {
      if (tick == 3) {
        cdda_start(&a);
        cdda_start(&b);
      }
      // The new target is 256, so the fader needs 768 steps. At 588 samples a tick it is still
      // moving in the next tick, across a sector change.
      if (tick == 12) {
        ASSERT_EQ(cdda_write_fader(&a, 0x1000), 0);
        ASSERT_EQ(cdda_write_fader(&b, 0x1000), 0);
      }
      if (tick == 30) {
        cdda_stop(&a);
        cdda_stop(&b);
      }
      if (a.mode == 1) {
        if (tick >= 20 && tick < 24) std::memset(frame, 0, sizeof(frame));  // digital silence
        else build_audio_sector(frame, lba);
        ASSERT_EQ(cdda_push_sector(&a, t, lba, frame), 0);
        ASSERT_EQ(cdda_push_sector(&b, t, lba, frame), 0);
        ++lba;
      }
      // Each tick in uneven chunks.
      const uint64_t end = 500 + (uint64_t(tick + 1) * 12500000 + 74) / 75;
      for (uint64_t step : {uint64_t(1000), uint64_t(283), uint64_t(50000)}) {
        const uint64_t until = std::min(end, t + step);
        uint64_t ca, cb;
        ASSERT_EQ(cdda_render(&a, until, cdtest::record_sample, &direct, &ca), 0);
        ASSERT_EQ(cdda_render_spans(&b, until, cdtest::record_sample, &fallback, &cb, &settings), 0);
        ASSERT_EQ(ca, cb);
        t = until;
      }
      uint64_t ca, cb;
      ASSERT_EQ(cdda_render(&a, end, cdtest::record_sample, &direct, &ca), 0);
      ASSERT_EQ(cdda_render_spans(&b, end, cdtest::record_sample, &fallback, &cb, &settings), 0);
      t = end;
    }
    std::vector<TimedSample> batch = spans.points;
    batch.insert(batch.end(), fallback.begin(), fallback.end());
    std::sort(batch.begin(), batch.end(), [](auto& x, auto& y) { return x.time < y.time; });
    ASSERT_EQ(batch.size(), direct.size());
    EXPECT_EQ(batch, direct);
    // Compares each byte of the state, so the two paths must also agree on buffers, fader, phase
    // and counters, and not just on output.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
  }
};

TEST_F(CddaBatch, EqualsPerSamplePath) {
  run(true);
  // The counters show that the batch path was really taken; without them a run made wholly of
  // fallback samples would pass too.
  EXPECT_GT(spans.constants, 0u);
  EXPECT_GT(spans.reserves, 0u);
}

TEST_F(CddaBatch, EqualsPerSamplePathWithoutConstants) {
  run(false);
  EXPECT_EQ(spans.constants, 0u);
}

// Where the advance cuts the time changes neither the points nor which of
// them come as constant segments: silence, sectors, a sector of digital
// silence and a fader closing, then silence again, rendered in one chunk per
// drive tick and in chunks of less than a sample.
TEST(CddaSpans, TheSameHoweverTheTimeIsCut) {
  struct Cut {
    CddaOutput out{};
    RecordingSpans spans;
    std::vector<TimedSample> fallback;
  };
  Cut whole, pieces;
  for (Cut* c : {&whole, &pieces}) {
    const SpanRendererSettings settings = c->spans.settings(&c->fallback);
    cdda_reset(&c->out, 0, kFaderUnity);
    uint8_t frame[kSectorBytes];
    uint64_t t = 0;
    for (int tick = 0; tick < 8; ++tick) {
      if (tick == 1) cdda_start(&c->out);
      if (tick == 5) {
        ASSERT_EQ(cdda_write_fader(&c->out, 0x0000), 0);
      }
      if (tick == 7) cdda_stop(&c->out);
      if (c->out.mode == 1) {
        if (tick == 3) {
          std::memset(frame, 0, sizeof frame);  // digital silence
        } else {
          build_audio_sector(frame, tick);
        }
        ASSERT_EQ(cdda_push_sector(&c->out, t, tick, frame), 0);
      }
      const uint64_t end = (uint64_t(tick + 1) * 12500000) / 75;
      // 200 units is less than a sample period, so a chunk holds one sample at most and many hold
      // none.
      const uint64_t step = c == &whole ? end - t : 200;
      while (t < end) {
        const uint64_t until = t + step < end ? t + step : end;
        uint64_t count;
        ASSERT_EQ(cdda_render_spans(&c->out, until, cdtest::record_sample, &c->fallback, &count, &settings), 0);
        t = until;
      }
    }
  }
  EXPECT_TRUE(whole.fallback.empty());
  EXPECT_TRUE(pieces.fallback.empty());
  ASSERT_EQ(pieces.spans.points.size(), whole.spans.points.size());
  EXPECT_EQ(pieces.spans.points, whole.spans.points);
  EXPECT_TRUE(pieces.spans.in_constant == whole.spans.in_constant);
  EXPECT_GT(whole.spans.constants, 0u) << "silence";
  EXPECT_GT(pieces.spans.commits, 3 * whole.spans.commits);
}

TEST_F(CddaBatch, UnderrunMatches) {
  cdda_reset(&a, 0, kFaderUnity);
  cdda_reset(&b, 0, kFaderUnity);
  const SpanRendererSettings settings = spans.settings(&fallback);
  uint8_t frame[kSectorBytes];
  build_audio_sector(frame, 3);
  for (CddaOutput* o : {&a, &b}) {
    cdda_start(o);
    ASSERT_EQ(cdda_push_sector(o, 0, 3, frame), 0);
  }
  uint64_t ca, cb;
  // 200,000 units span 705 samples and the one sector supplies 588. Both paths must report the gap
  // and stop emitting at the same point.
  EXPECT_EQ(cdda_render(&a, 200000, cdtest::record_sample, &direct, &ca), CDDA_UNDERRUN);
  EXPECT_EQ(cdda_render_spans(&b, 200000, cdtest::record_sample, &fallback, &cb, &settings), CDDA_UNDERRUN);
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
  EXPECT_EQ(spans.points.size() + fallback.size(), direct.size());
}

}  // namespace
