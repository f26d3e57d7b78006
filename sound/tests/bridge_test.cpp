/*
 * Exercises the audio bridge end to end: interleaved frames are pushed at one rate into a ring,
 * and pulls read them out resampled to another. Each test builds a configuration from the
 * defaults, wraps an initialised bridge in an owner that frees it, then alternates pushes and
 * pulls and checks the samples, the counters and the bridge's own fields. A bridge stays silent
 * until enough input is waiting, so a test that wants sound must push past that start level first.
 * The expected numbers follow from the rates, the 32 taps and the starting read position of 15.
 */
#include "sound/bridge.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Bridge {
  // Zeroed before the constructor body runs, so the destructor can call rab_free even when
  // rab_init refused the configuration. The struct owns what rab_init allocated and must not be
  // copied, because two destructors would then free the same pointers.
  AudioBridge b{};
  explicit Bridge(const RabConfig& c) { result = rab_init(&b, &c); }
  ~Bridge() { rab_free(&b); }
  int result;
};

RabConfig config(double in, double out, double preroll = 0.0) {
  RabConfig c;
  // The defaults must be loaded before the fields are set, as this call fills the struct that the
  // next lines adjust.
  rab_default_config(&c);
  c.input_rate = in;
  c.output_rate = out;
  c.preroll_ms = preroll;
  return c;
}

std::vector<int16_t> pull(AudioBridge* b, int64_t frames) {
  // The 12345 filler makes a frame that rab_pull left unwritten visible: the tests that expect
  // silence would see it instead of 0.
  std::vector<int16_t> out(static_cast<size_t>(frames) * b->config.channels, 12345);
  rab_pull(b, out.data(), frames);
  return out;
}

// Root mean square of what is left after the best fit of a sine of the given
// frequency (with DC), relative to the fitted sine, in dB.
double thd_n_db(const std::vector<double>& x, double freq, double rate) {
  // Sums for a least-squares fit of a*sin + b*cos + d. Fitting both sine and cosine absorbs the
  // unknown delay of the resampler. The cross terms are needed because the window need not hold
  // whole cycles: 112,640 samples of 1000 Hz at 48 kHz are 2346.67 cycles.
  double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
  const double n = static_cast<double>(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double s = std::sin(2 * kPi * freq * i / rate), c = std::cos(2 * kPi * freq * i / rate);
    ss += s * s; cc += c * c; sc += s * c; s1 += s; c1 += c;
    xs += x[i] * s; xc += x[i] * c; x1 += x[i];
  }
  // Solve the 3x3 normal equations [ss sc s1; sc cc c1; s1 c1 n] * [a b d] = [xs xc x1].
  double m[3][4] = {{ss, sc, s1, xs}, {sc, cc, c1, xc}, {s1, c1, n, x1}};
  // Forward elimination without row exchange, so each pivot must be non-zero. That holds for a
  // tone strictly between 0 and half the rate over many samples; at frequency 0 the sine sums, and
  // with them the first pivot, would be 0.
  for (int col = 0; col < 3; ++col) {
    for (int row = col + 1; row < 3; ++row) {
      const double f = m[row][col] / m[col][col];
      for (int k = col; k < 4; ++k) m[row][k] -= f * m[col][k];
    }
  }
  double sol[3];
  // Back substitution from the last row up, since each row needs the unknowns to its right.
  for (int row = 2; row >= 0; --row) {
    double v = m[row][3];
    for (int k = row + 1; k < 3; ++k) v -= m[row][k] * sol[k];
    sol[row] = v / m[row][row];
  }
  double residual = 0, signal = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double fit = sol[0] * std::sin(2 * kPi * freq * i / rate) + sol[1] * std::cos(2 * kPi * freq * i / rate);
    // The fitted DC term sol[2] is taken out too, so a constant offset counts neither as
    // distortion nor as signal.
    residual += (x[i] - fit - sol[2]) * (x[i] - fit - sol[2]);
    signal += fit * fit;
  }
  // A ratio of powers, hence the factor 10: -80 dB means the residual has 1e-8 of the sine's
  // power, or 1e-4 of its amplitude.
  return 10.0 * std::log10(residual / signal);
}

TEST(BridgeInit, RefusesBadConfigurationsInOrder) {
  struct Case {
    const char* name;
    void (*change)(RabConfig&);
    int expected;
  };
  // Cases with two faults pin the order of the checks: the version wins over the taps, and a bad
  // value wins over the channel count. An infinite rate is a value error, while a zero or negative
  // one is a rate error. In the last case 1e9 Hz for 2200 ms is 2.2e9 frames, more than a signed
  // 32-bit count holds.
  const Case cases[] = {
      {"version 3 before anything else", [](RabConfig& c) { c.version = 3; c.taps = 31; }, RAB_ERR_VERSION},
      {"odd taps", [](RabConfig& c) { c.taps = 31; }, RAB_ERR_TAPS},
      {"too few taps", [](RabConfig& c) { c.taps = 2; }, RAB_ERR_TAPS},
      {"three channels", [](RabConfig& c) { c.channels = 3; }, RAB_ERR_CHANNELS},
      {"few phases", [](RabConfig& c) { c.phases = 8; }, RAB_ERR_PHASES},
      {"zero input rate", [](RabConfig& c) { c.input_rate = 0; }, RAB_ERR_RATE},
      {"negative output rate", [](RabConfig& c) { c.output_rate = -1; }, RAB_ERR_RATE},
      {"reserved not finite", [](RabConfig& c) { c.reserved1 = NAN; }, RAB_ERR_VALUE},
      {"infinite rate is a value error", [](RabConfig& c) { c.input_rate = INFINITY; }, RAB_ERR_VALUE},
      {"zero target", [](RabConfig& c) { c.target_ms = 0; }, RAB_ERR_VALUE},
      {"correction of 1", [](RabConfig& c) { c.max_correction = 1.0; }, RAB_ERR_VALUE},
      {"negative slew", [](RabConfig& c) { c.slew = -0.1; }, RAB_ERR_VALUE},
      {"periods crossed", [](RabConfig& c) { c.min_period_ms = 30; }, RAB_ERR_VALUE},
      {"value error before channels", [](RabConfig& c) { c.channels = 0; c.deadband_ms = -1; }, RAB_ERR_VALUE},
      {"ring too large", [](RabConfig& c) { c.input_rate = 1e300; }, RAB_ERR_SIZE},
      {"concealment period too long", [](RabConfig& c) { c.input_rate = 1e9; c.max_period_ms = 2200; }, RAB_ERR_SIZE},
  };
  for (const Case& tc : cases) {
    // The base configuration is a plausible one, so the change made by the case is what decides
    // the result.
    RabConfig c = config(223721, 48000, 200);
    tc.change(c);
    AudioBridge b{};
    EXPECT_EQ(rab_init(&b, &c), tc.expected) << tc.name;
    // The bridge starts zeroed, so null pointers here show that a refused init leaves no buffer
    // behind for the caller to free.
    EXPECT_EQ(b.table, nullptr) << tc.name;
    EXPECT_EQ(b.ring, nullptr) << tc.name;
  }
  RabConfig c = config(48000, 48000);
  EXPECT_EQ(rab_init(nullptr, &c), RAB_ERR_NULL);
  AudioBridge b{};
  EXPECT_EQ(rab_init(&b, nullptr), RAB_ERR_NULL);
}

TEST(BridgeInit, RingLengthAndWaitingState) {
  Bridge br(config(223721, 48000, 200));
  ASSERT_EQ(br.result, 0);
  EXPECT_EQ(br.b.capacity, 53727);
  EXPECT_EQ(br.b.half, 16);
  // The read position starts at half - 1 = 15, not 0. Fill levels are measured from it, so the
  // first 15 frames do not count towards the start level.
  EXPECT_DOUBLE_EQ(br.b.read_pos, 15.0);
  EXPECT_DOUBLE_EQ(br.b.start_ms, 200.0);
  EXPECT_DOUBLE_EQ(br.b.step, 223721.0 / 48000.0);
}

TEST(BridgeInit, EveryPhaseHasUnityGain) {
  for (double out : {48000.0, 223721.0}) {
    Bridge br(config(223721, out));
    ASSERT_EQ(br.result, 0);
    for (int p = 0; p < br.b.config.phases; ++p) {
      double sum = 0;
      // The table holds one row of taps per phase. A row that sums to 1 passes a constant input
      // unchanged, which the level checks in the fade-in test rely on. Both a reducing and an
      // equal rate are tried.
      for (int k = 0; k < br.b.config.taps; ++k) sum += br.b.table[p * br.b.config.taps + k];
      ASSERT_NEAR(sum, 1.0, 1e-5) << "phase " << p;
    }
  }
}

TEST(BridgePull, PrerollThenFadeIn) {
  Bridge br(config(223721, 48000, 200));
  ASSERT_EQ(br.result, 0);
  std::vector<int16_t> in(44759 * 2, 16384);  // 0.5 full scale
  // 200 ms at 223,721 Hz is 44,744.2 frames. Counted from position 15, 44,759 frames give 44,744,
  // just short of the start; one more gives 44,745 and output begins.
  rab_push_s16(&br.b, in.data(), 44759);
  auto out = pull(&br.b, 64);
  for (int16_t s : out) ASSERT_EQ(s, 0);
  EXPECT_DOUBLE_EQ(br.b.read_pos, 15.0);
  EXPECT_EQ(br.b.started, 0u);

  rab_push_s16(&br.b, in.data(), 1);  // 44,760 frames: 200 ms
  out = pull(&br.b, 200);
  EXPECT_EQ(br.b.started, 1u);
  // The fade reaches full gain at the 144th frame (3 ms at 48 kHz).
  EXPECT_NEAR(out[0], 16384.0 / 144, 2);
  // Frame i is scaled by (i + 1) / 144, so frame 71 is at exactly half gain, 8192, and frame 142
  // at 143/144, about 16,270.
  EXPECT_NEAR(out[2 * 71], 16384.0 * 72 / 144, 2);
  EXPECT_LT(out[2 * 142], 16384 - 50);
  EXPECT_NEAR(out[2 * 143], 16384, 2);
  EXPECT_NEAR(out[2 * 199 + 1], 16384, 2);
}

TEST(BridgePush, FullRing) {
  Bridge br(config(48000, 48000));
  ASSERT_EQ(br.result, 0);
  const int64_t cap = br.b.capacity;
  std::vector<float> fl(static_cast<size_t>(cap + 1) * 2, 0.25f);
  // A float block is taken only whole. With read_pos at 15 the ring takes
  // frames while (newest - read_pos) < capacity - 1.
  EXPECT_EQ(rab_push_float(&br.b, fl.data(), cap + 1), 0);
  EXPECT_EQ(rab_push_float(&br.b, fl.data(), 0), 0);
  EXPECT_EQ(br.b.write_count, 0u);
  EXPECT_EQ(rab_push_float(&br.b, fl.data(), cap), 1);
  // With cap frames stored, 15 more would put the newest frame at cap + 14, which is cap - 1 ahead
  // of 15 and over the limit; 14 more end at cap - 2 ahead and fit. The refused block leaves
  // write_count as it was.
  EXPECT_EQ(rab_push_float(&br.b, fl.data(), 15), 0);
  EXPECT_EQ(br.b.write_count, static_cast<uint64_t>(cap));
  EXPECT_EQ(rab_push_float(&br.b, fl.data(), 14), 1);

  // The integer push always takes the block and drops one old frame per new one.
  std::vector<int16_t> s(100 * 2, 1000);
  rab_push_s16(&br.b, s.data(), 100);
  RabStats st;
  rab_stats(&br.b, &st);
  EXPECT_EQ(st.frames_in, static_cast<uint64_t>(cap + 14 + 100));
  EXPECT_EQ(st.overflows, 100u);
  // One old frame is dropped for each of the 100 new ones, so the read position moves from 15 to
  // 115.
  EXPECT_DOUBLE_EQ(br.b.read_pos, 115.0);
  EXPECT_LT(static_cast<double>(br.b.write_count) - br.b.read_pos, static_cast<double>(cap));
}

struct SineCase {
  double in_rate;
  double freq;
  double limit_db;  // phases are not interpolated: the error grows with the frequency
};

class BridgeSine : public ::testing::TestWithParam<SineCase> {};

TEST_P(BridgeSine, ResamplesWithLowDistortion) {
  const SineCase tc = GetParam();
  RabConfig c = config(tc.in_rate, 48000);
  // A varying step would bend the pitch, and the fit at a fixed frequency would count that as
  // distortion.
  c.drc_gain = 0;  // the resampler alone: a fixed step
  Bridge br(c);
  ASSERT_EQ(br.result, 0);
  const double amp = 0.5;
  // Counts the frames fed so far, so that the sine's phase runs on from one block to the next; a
  // restart would add a click to the residual.
  uint64_t produced = 0;
  auto feed = [&](int64_t n) {
    std::vector<float> buf(static_cast<size_t>(n) * 2);
    for (int64_t i = 0; i < n; ++i) {
      const float v = static_cast<float>(amp * std::sin(2 * kPi * tc.freq * (produced + i) / tc.in_rate));
      buf[2 * i] = v;
      // The right channel is inverted, so mixed-up or merged channels do not pass unnoticed as
      // easily as with equal ones.
      buf[2 * i + 1] = -v;
    }
    ASSERT_EQ(rab_push_float(&br.b, buf.data(), n), 1);
    produced += n;
  };
  // 60 ms exceeds the 50 ms start level. It also covers the rounding of the block sizes: at 53,267
  // Hz each pull uses 1136.36 frames but 1136 are fed, a loss of about 44 frames in 120 blocks out
  // of 3196.
  feed(static_cast<int64_t>(tc.in_rate * 0.06));
  std::vector<double> left, right;
  for (int block = 0; block < 120; ++block) {
    feed(static_cast<int64_t>(std::round(1024 * tc.in_rate / 48000.0)));
    auto out = pull(&br.b, 1024);
    if (block < 10) continue;  // past the fade-in
    for (int i = 0; i < 1024; ++i) {
      left.push_back(out[2 * i] / 32768.0);
      right.push_back(out[2 * i + 1] / 32768.0);
    }
  }
  const double l = thd_n_db(left, tc.freq, 48000.0);
  const double r = thd_n_db(right, tc.freq, 48000.0);
  std::printf("THD+N %.0f Hz sine, %.0f Hz -> 48000 Hz: left %.1f dB, right %.1f dB\n", tc.freq, tc.in_rate, l, r);
  EXPECT_LT(l, tc.limit_db);
  EXPECT_LT(r, tc.limit_db);
}

INSTANTIATE_TEST_SUITE_P(Rates, BridgeSine,
                         ::testing::Values(SineCase{53267, 1000, -80}, SineCase{44100, 1000, -78},
                                           SineCase{53267, 5000, -66}, SineCase{44100, 5000, -66},
                                           SineCase{223721, 1000, -88}));

TEST(BridgeDrc, ProducerDriftIsAbsorbedNearTheTarget) {
  // The producer runs 0.2% fast: without rate control the ring would gain
  // 2 ms per second and overflow within a minute.
  Bridge br(config(223721, 48000, 200));
  ASSERT_EQ(br.result, 0);
  std::vector<float> block(3800 * 2, 0.1f);
  std::vector<int16_t> out(1024 * 2);
  const double per_frame = 223721.0 * 1.002 / 59.9227;
  double owed = 0, pulled_time = 0, pushed_time = 0;
  const double frame_s = 1.0 / 59.9227, pull_s = 1024.0 / 48000.0;
  RabStats st{};
  double max_corr = 0, fill_sum = 0;
  int fill_n = 0;
  for (int second = 0; second < 120; ++second) {
    while (pushed_time < second + 1.0) {
      owed += per_frame;
      // Only whole frames can be pushed, so the fraction is carried over: 3740.96 frames are due
      // per video frame, which gives 3740 first, then 3741 with 0.92 left.
      const int64_t n = static_cast<int64_t>(owed);
      owed -= n;
      ASSERT_EQ(rab_push_float(&br.b, block.data(), n), 1) << "overflow at " << pushed_time;
      pushed_time += frame_s;
      // Pulls never run ahead of the pushed time, so the consumer cannot empty the ring through
      // the test's own scheduling.
      while (pulled_time + pull_s <= pushed_time) {
        rab_pull(&br.b, out.data(), 1024);
        pulled_time += pull_s;
        rab_stats(&br.b, &st);
        max_corr = std::max(max_corr, std::fabs(st.correction));
      }
    }
    // The fill starts near 200 ms, 150 ms over the target. With at most 0.5% correction against
    // 0.2% drift it falls by about 3 ms per second, so some 50 seconds pass before the average
    // means anything.
    if (second >= 60) fill_sum += st.fill_ms, ++fill_n;
  }
  // To hold the fill steady the correction has to approach the producer's 0.002.
  EXPECT_GT(st.correction, 0.0015);
  EXPECT_LE(max_corr, 0.005 + 1e-12);
  // Proportional control: the fill settles a little above the 50 ms target.
  EXPECT_NEAR(fill_sum / fill_n, 55.0, 5.0);
  EXPECT_EQ(st.overflows, 0u);
}

TEST(BridgeDrc, InsideTheDeadbandTheCorrectionDecays) {
  Bridge br(config(48000, 48000));
  ASSERT_EQ(br.result, 0);
  // The state is set by hand to skip the start-up. The 2415 frames less the read position of 15
  // are 2400, exactly the 50 ms target, so the error is zero.
  br.b.started = 1;
  br.b.correction = 0.004;
  br.b.smoothed_error = 0;
  std::vector<float> block((2400 + 15) * 2, 0.0f);  // 50 ms of input past read_pos
  ASSERT_EQ(rab_push_float(&br.b, block.data(), 2400 + 15), 1);
  int16_t dummy[2];
  double previous = br.b.correction;
  for (int i = 0; i < 20; ++i) {
    // A pull of 0 frames still runs one control update, without consuming input. Twenty steps of
    // 0.00009 take 0.004 down to 0.0022, so the decay stays clear of zero and every step is equal.
    rab_pull(&br.b, dummy, 0);
    EXPECT_NEAR(previous - br.b.correction, 0.00009, 1e-12);
    previous = br.b.correction;
  }
}

TEST(BridgeUnderrun, ConcealmentRepeatsThePeriod) {
  Bridge br(config(48000, 48000));
  ASSERT_EQ(br.result, 0);
  // A 200 Hz tone (240 frames per period) for 100 ms, then nothing.
  std::vector<int16_t> in(4800 * 2);
  for (int i = 0; i < 4800; ++i) in[2 * i] = in[2 * i + 1] = static_cast<int16_t>(10000 * std::sin(2 * kPi * i / 240.0));
  rab_push_s16(&br.b, in.data(), 4800);
  auto first = pull(&br.b, 4700);
  auto out = pull(&br.b, 2400);  // runs past the input
  RabStats st;
  rab_stats(&br.b, &st);
  EXPECT_EQ(st.conceals, 1u);
  EXPECT_GT(st.repeated, 2000u);
  EXPECT_EQ(st.underruns, 0u);
  // A whole multiple of 240 is accepted as well, since repeating several cycles of the tone joins
  // up just as one does.
  EXPECT_EQ(static_cast<int64_t>(br.b.period) % 240, 0);
  // The concealed tone keeps its level and its period.
  double energy = 0;
  int sign_changes = 0;
  // The second half lies well past the end of the input. Its 1200 frames are 5 cycles, hence 10
  // sign changes, and a sine of amplitude 10,000 has an RMS of about 7071.
  for (int i = 1200; i < 2400; ++i) {
    energy += static_cast<double>(out[2 * i]) * out[2 * i];
    sign_changes += (out[2 * i] >= 0) != (out[2 * i - 2] >= 0);
  }
  EXPECT_NEAR(std::sqrt(energy / 1200), 10000 / std::sqrt(2.0), 400);
  EXPECT_NEAR(sign_changes, 10, 1);

  // New input ends the episode once the fill is back at the target.
  std::vector<int16_t> more(4800 * 2, 0);
  rab_push_s16(&br.b, more.data(), 4800);
  pull(&br.b, 16);
  EXPECT_EQ(br.b.concealing, 0u);
}

TEST(BridgeUnderrun, WithoutConcealmentTheLastFrameFadesOut) {
  RabConfig c = config(48000, 48000);
  c.conceal = 0;
  Bridge br(c);
  ASSERT_EQ(br.result, 0);
  std::vector<int16_t> in(2450 * 2, 8000);
  rab_push_s16(&br.b, in.data(), 2450);
  // Starting at 15, 2420 frames at equal rates bring the read position to about 2435, where the
  // filter's reach ahead meets the end of the 2450 frames.
  pull(&br.b, 2420);  // consumes the input up to its support
  auto out = pull(&br.b, 200);
  RabStats st;
  rab_stats(&br.b, &st);
  EXPECT_GT(st.underruns, 150u);
  EXPECT_EQ(st.repeated, 0u);
  EXPECT_EQ(out[2 * 199], 0);
}

TEST(BridgeUnderrun, TooLittleHistoryHoldsInsteadOfConcealing) {
  RabConfig c = config(48000, 48000);
  c.target_ms = 0.4;  // output starts after 19.2 frames
  Bridge br(c);
  ASSERT_EQ(br.result, 0);
  // Counted from position 15, 36 frames give 21, above the 19.2 needed to start, so output begins
  // although the history is too short to conceal from. The single frame pushed later makes 37 and
  // tips it over.
  std::vector<int16_t> in(36 * 2, 8000);  // taps + 4 frames: one too few
  rab_push_s16(&br.b, in.data(), 36);
  pull(&br.b, 64);
  RabStats st;
  rab_stats(&br.b, &st);
  EXPECT_EQ(st.conceals, 0u);
  EXPECT_GT(st.underruns, 0u);
  rab_push_s16(&br.b, in.data(), 1);
  pull(&br.b, 4);
  rab_stats(&br.b, &st);
  EXPECT_EQ(st.conceals, 1u);
}

TEST(BridgePull, AllocatesNothing) {
  Bridge br(config(223721, 48000, 200));
  ASSERT_EQ(br.result, 0);
  std::vector<int16_t> in(50000 * 2, 3000), out(1024 * 2);
  rab_push_s16(&br.b, in.data(), 50000);
  // uordblks counts heap bytes in use and hblkhd the bytes in mapped blocks, where large requests
  // go, so both are compared. The output buffer is made beforehand and rab_pull is called
  // directly, because the pull helper allocates a vector.
  const struct mallinfo2 before = mallinfo2();
  for (int i = 0; i < 300; ++i) rab_pull(&br.b, out.data(), 1024);  // normal, then concealed output
  const struct mallinfo2 after = mallinfo2();
  EXPECT_EQ(before.uordblks, after.uordblks);
  EXPECT_EQ(before.hblkhd, after.hblkhd);
  RabStats st;
  rab_stats(&br.b, &st);
  EXPECT_GT(st.repeated, 0u);
}

TEST(BridgeReset, ReturnsToTheWaitingState) {
  Bridge br(config(48000, 48000));
  ASSERT_EQ(br.result, 0);
  std::vector<int16_t> in(4000 * 2, 3000);
  // 4000 frames are over 83 ms, enough to start output, so the silence after the reset shows that
  // this input no longer counts.
  rab_push_s16(&br.b, in.data(), 4000);
  pull(&br.b, 1000);
  rab_reset(&br.b);
  RabStats st;
  rab_stats(&br.b, &st);
  EXPECT_EQ(st.frames_in, 0u);
  EXPECT_EQ(br.b.write_count, 0u);
  EXPECT_EQ(br.b.started, 0u);
  auto out = pull(&br.b, 300);
  for (int16_t s : out) ASSERT_EQ(s, 0);
  // Both calls must accept null and return.
  rab_reset(nullptr);
  rab_free(nullptr);
}

}  // namespace
