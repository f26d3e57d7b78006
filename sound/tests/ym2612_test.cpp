// Measurements of what the YM2612 model produces: pitch, envelope times,
// algorithm routing and operator order, feedback, SSG-EG shapes, LFO rate,
// depth and shape, channel-3 special and CSM modes, DAC, its output steps
// and pan.
#include "sound/ym2612.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 53693175.0 / 1008.0;  // 53,267 Hz
constexpr uint8_t kSlotReg[4] = {0x0, 0x8, 0x4, 0xC};  // operator 1..4 -> register offset

struct OpParams {
  uint8_t dt = 0, mul = 1, tl = 0, ks = 0, ar = 31, am = 0, d1r = 0, d2r = 0, sl = 0, rr = 15, ssg = 0;
};

class Chip {
 public:
  Ym2612Interface iface;
  Ym2612 chip{iface};

  void reg(int bank, uint8_t address, uint8_t data) {
    chip.write(bank * 2, address);
    chip.write(bank * 2 + 1, data);
  }
  void op(int ch, int slot, const OpParams& p) {
    const int bank = ch / 3;
    const uint8_t base = static_cast<uint8_t>((ch % 3) + kSlotReg[slot]);
    reg(bank, 0x30 + base, static_cast<uint8_t>((p.dt << 4) | p.mul));
    reg(bank, 0x40 + base, p.tl);
    reg(bank, 0x50 + base, static_cast<uint8_t>((p.ks << 6) | p.ar));
    reg(bank, 0x60 + base, static_cast<uint8_t>((p.am << 7) | p.d1r));
    reg(bank, 0x70 + base, p.d2r);
    reg(bank, 0x80 + base, static_cast<uint8_t>((p.sl << 4) | p.rr));
    reg(bank, 0x90 + base, p.ssg);
  }
  void freq(int ch, int block, int fnum) {
    reg(ch / 3, 0xA4 + ch % 3, static_cast<uint8_t>((block << 3) | (fnum >> 8)));
    reg(ch / 3, 0xA0 + ch % 3, static_cast<uint8_t>(fnum));
  }
  void alg(int ch, int algorithm, int feedback = 0) {
    reg(ch / 3, 0xB0 + ch % 3, static_cast<uint8_t>((feedback << 3) | algorithm));
  }
  void key(int ch, uint8_t slot_mask) {
    const uint8_t c = static_cast<uint8_t>((ch / 3) * 4 + ch % 3);
    reg(0, 0x28, static_cast<uint8_t>((slot_mask << 4) | c));
  }
  // One side of a chip playing one channel panned to it, back to that
  // channel's 9-bit value at the operator scale (x 32): the DAC turns each
  // of the five other channels' 0 into +4 and the playing channel's value v
  // into v + 4 (v >= 0) or v - 3.
  static int32_t undac(int32_t side) {
    const int32_t v = side / 32 - 5 * 4;
    return (v >= 4 ? v - 4 : v + 3) * 32;
  }
  // Left side of n samples, as undac gives it.
  std::vector<int32_t> run(size_t n) {
    std::vector<Ym2612Output> out(n);
    chip.generate(out.data(), static_cast<uint32_t>(n));
    std::vector<int32_t> left(n);
    for (size_t i = 0; i < n; ++i) left[i] = undac(out[i].data[0]);
    return left;
  }
  std::vector<Ym2612Output> run_stereo(size_t n) {
    std::vector<Ym2612Output> out(n);
    chip.generate(out.data(), static_cast<uint32_t>(n));
    return out;
  }
};

// Times of rising zero crossings, linearly interpolated.
std::vector<double> rising_crossings(const std::vector<int32_t>& s, size_t from = 0) {
  std::vector<double> t;
  for (size_t i = std::max<size_t>(from, 1); i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) t.push_back(static_cast<double>(i - 1) + double(-s[i - 1]) / (s[i] - s[i - 1]));
  return t;
}

double measured_frequency(const std::vector<int32_t>& s, size_t from = 0) {
  const auto t = rising_crossings(s, from);
  if (t.size() < 2) return 0;
  return (t.size() - 1) / (t.back() - t.front()) * kRate;
}

// Peak absolute value of each window.
std::vector<int32_t> window_peaks(const std::vector<int32_t>& s, size_t window) {
  std::vector<int32_t> peaks;
  for (size_t i = 0; i + window <= s.size(); i += window) {
    int32_t p = 0;
    for (size_t j = i; j < i + window; ++j) p = std::max(p, std::abs(s[j]));
    peaks.push_back(p);
  }
  return peaks;
}

double db(double peak) { return peak > 0 ? 20 * std::log10(peak / 8160.0) : -200.0; }

// A single sine on channel 0 from operator 1 (algorithm 7).
void single_sine(Chip& c, int block, int fnum, OpParams p = {}) {
  c.alg(0, 7);
  c.op(0, 0, p);
  c.freq(0, block, fnum);
  c.key(0, 0x1);
}

// ---------------------------------------------------------------- pitch

struct PitchCase {
  int block, fnum, mul, dt;
  uint32_t expected_inc;  // phase increment per sample, 20-bit phase
};

class Ym2612Pitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(Ym2612Pitch, MeasuredFrequency) {
  const PitchCase& k = GetParam();
  Chip c;
  OpParams p;
  p.mul = static_cast<uint8_t>(k.mul);
  p.dt = static_cast<uint8_t>(k.dt);
  single_sine(c, k.block, k.fnum, p);
  const auto s = c.run(53267);
  const double expected = k.expected_inc * kRate / 1048576.0;
  const double f = measured_frequency(s, 100);
  EXPECT_NEAR(f, expected, expected * 0.0002) << "expected " << expected << " Hz";
}

// Expected increments: (fnum << block) / 2, detune from the documented
// table (key code 18: DT 3 = 8; key code 27: DT 2 = 14), times the multiple
// (multiple 0 halves).
INSTANTIATE_TEST_SUITE_P(BlockFnumMulDetune, Ym2612Pitch,
                         ::testing::Values(PitchCase{4, 1083, 1, 0, 8664},    // A4, 440 Hz
                                           PitchCase{0, 1500, 1, 0, 750},     // 38 Hz
                                           PitchCase{2, 700, 2, 0, 2800},
                                           PitchCase{7, 2047, 1, 0, 131008},  // 6.65 kHz
                                           PitchCase{5, 1024, 0, 0, 8192},
                                           PitchCase{4, 1083, 3, 0, 25992},
                                           PitchCase{4, 1083, 1, 3, 8672},
                                           PitchCase{4, 1083, 1, 7, 8656},
                                           PitchCase{6, 1200, 1, 2, 38414}));

// ------------------------------------------------------------- envelopes

// Average attenuation steps per envelope tick (one tick every 3 samples)
// from the documented rate structure: rate 4n+f moves (4+f)/8 steps every
// 2^(11-n) ticks below 48, (4+f)/4 x 2^(n-12) steps every tick from 48, and
// 8 steps from 60.
double steps_per_tick(int rate) {
  if (rate >= 60) return 8;
  const int n = rate >> 2, f = rate & 3;
  if (rate >= 48) return (4.0 + f) / 4.0 * std::ldexp(1.0, n - 12);
  return (4.0 + f) / 8.0 / std::ldexp(1.0, 11 - n);
}

// Tone of 3,048 Hz (key code 11: rates rise by 1 with key scale 0).
constexpr int kEnvBlock = 2, kEnvFnum = 2000, kEnvKsAdd = 1;
constexpr size_t kEnvWindow = 20;

// Samples from the start of s until the window peak falls 24 dB (256
// attenuation steps) below peak0. Deeper levels are too coarse at the 9-bit
// DAC's resolution.
double samples_to_fall_24db(const std::vector<int32_t>& s, int32_t peak0) {
  const auto peaks = window_peaks(s, kEnvWindow);
  for (size_t w = 0; w < peaks.size(); ++w)
    if (peaks[w] * 16 < peak0) return static_cast<double>(w * kEnvWindow);
  return -1;
}

class Ym2612Release : public ::testing::TestWithParam<int> {};

TEST_P(Ym2612Release, TimeTo24dB) {
  const int rr = GetParam();
  Chip c;
  OpParams p;
  p.mul = 15;
  p.rr = static_cast<uint8_t>(rr);
  single_sine(c, kEnvBlock, kEnvFnum, p);
  const auto before = c.run(600);
  const int32_t peak0 = *std::max_element(before.begin(), before.end());
  c.key(0, 0);
  // The 4-bit release rate stands for the 5-bit rate 2 x RR + 1.
  const double expected = 256.0 / steps_per_tick(2 * (2 * rr + 1) + kEnvKsAdd) * 3;
  const auto s = c.run(static_cast<size_t>(expected * 1.2) + 400);
  const double t = samples_to_fall_24db(s, peak0);
  EXPECT_NEAR(t, expected, expected * 0.04 + 2 * kEnvWindow) << "RR " << rr;
}

INSTANTIATE_TEST_SUITE_P(Rates, Ym2612Release, ::testing::Values(3, 7, 10, 13, 15));

class Ym2612Decay : public ::testing::TestWithParam<int> {};

TEST_P(Ym2612Decay, TimeTo24dB) {
  const int d1r = GetParam();
  Chip c;
  OpParams p;
  p.mul = 15;
  p.d1r = static_cast<uint8_t>(d1r);
  p.sl = 15;
  single_sine(c, kEnvBlock, kEnvFnum, p);
  const double expected = 256.0 / steps_per_tick(2 * d1r + kEnvKsAdd) * 3;
  const auto s = c.run(static_cast<size_t>(expected * 1.2) + 400);
  const double t = samples_to_fall_24db(s, 8160);
  EXPECT_NEAR(t, expected, expected * 0.04 + 2 * kEnvWindow) << "D1R " << d1r;
}

INSTANTIATE_TEST_SUITE_P(Rates, Ym2612Decay, ::testing::Values(10, 16, 20, 26, 29));

TEST(Ym2612Envelope, SustainLevelThenSecondDecay) {
  Chip c;
  OpParams p;
  p.mul = 15;
  p.d1r = 28;
  p.sl = 4;  // 12 dB
  p.d2r = 0;
  single_sine(c, kEnvBlock, kEnvFnum, p);
  c.run(3000);
  const auto peaks = window_peaks(c.run(2000), kEnvWindow);
  for (int32_t pk : peaks) EXPECT_NEAR(db(pk), -12.0, 0.3);
}

class Ym2612Attack : public ::testing::TestWithParam<int> {};

TEST_P(Ym2612Attack, TimeToMinus6dB) {
  const int ar = GetParam();
  Chip c;
  OpParams p;
  p.mul = 15;
  p.ar = static_cast<uint8_t>(ar);
  single_sine(c, kEnvBlock, kEnvFnum, p);
  // Exponential approach: d(att)/dtick = -(att + 1) x steps / 16, from 1,023
  // to 64 (6 dB).
  const double expected = 16.0 / steps_per_tick(2 * ar + kEnvKsAdd) * std::log(1024.0 / 65.0) * 3;
  const auto peaks = window_peaks(c.run(static_cast<size_t>(expected * 1.5) + 400), kEnvWindow);
  double t = -1;
  for (size_t w = 0; w < peaks.size(); ++w)
    if (db(peaks[w]) > -6.0) {
      t = static_cast<double>(w * kEnvWindow);
      break;
    }
  EXPECT_NEAR(t, expected, expected * 0.12 + 2 * kEnvWindow) << "AR " << ar;
}

INSTANTIATE_TEST_SUITE_P(Rates, Ym2612Attack, ::testing::Values(10, 15, 20, 24, 28));

TEST(Ym2612Envelope, FastestAttackIsImmediate) {
  Chip c;
  OpParams p;
  p.mul = 15;
  single_sine(c, kEnvBlock, kEnvFnum, p);
  const auto peaks = window_peaks(c.run(200), kEnvWindow);
  EXPECT_GT(db(peaks[0]), -0.5);
}

// The envelope ticks on every third sample since reset, and the tick moves
// its counter before the operators' steps read it. Attack rate 24 at A4
// (key code 18, rate 50) adds 1 or 2 times -(attenuation + 1) / 16 by the
// counter's parity: keyed after the first tick (counter 1), the first step
// reads counter 2 and lands at 959; keyed at reset it reads counter 1 and
// lands at 895.
struct FirstStepsCase {
  int samples_before_key;
  uint16_t steps[3];  // attenuation after the first three ticks
};

class Ym2612AttackStart : public ::testing::TestWithParam<FirstStepsCase> {};

TEST_P(Ym2612AttackStart, FirstSteps) {
  const FirstStepsCase& k = GetParam();
  Chip c;
  OpParams p;
  p.ar = 24;
  c.alg(0, 7);
  c.op(0, 0, p);
  c.freq(0, 4, 1083);
  c.run(static_cast<size_t>(k.samples_before_key));
  c.key(0, 0x1);
  // Ticks fall on the 3rd, 6th and 9th sample after the key-on.
  for (int s = 0; s < 9; ++s) {
    c.run(1);
    const uint16_t expected = s < 2 ? 1023 : k.steps[(s - 2) / 3];
    ASSERT_EQ(c.chip.op(0, 0).env, expected) << "sample " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyOnTimes, Ym2612AttackStart,
                         ::testing::Values(FirstStepsCase{3, {959, 839, 786}}, FirstStepsCase{0, {895, 839, 734}}),
                         [](const auto& info) { return "after_" + std::to_string(info.param.samples_before_key); });

// The slowest rates do not follow the pattern of the others: over 16,384
// envelope ticks a decay at rate 2 or 3 moves 4 steps, at 4 or 5 8 steps,
// at 6 or 7 12 steps (D1R 1-3 with key scale 0 at key codes 6 and 10,
// which add 0 and 1).
struct SlowRateCase {
  int rate;
  uint16_t steps;
};

class Ym2612SlowRate : public ::testing::TestWithParam<SlowRateCase> {};

TEST_P(Ym2612SlowRate, StepsOver16384Ticks) {
  const SlowRateCase& k = GetParam();
  Chip c;
  OpParams p;
  p.d1r = static_cast<uint8_t>(k.rate / 2);
  p.sl = 15;
  c.alg(0, 7);
  c.op(0, 0, p);
  c.freq(0, (k.rate & 1) ? 2 : 1, 1024);
  c.key(0, 0x1);
  c.run(3 * 16384);
  EXPECT_EQ(c.chip.op(0, 0).env, k.steps);
}

INSTANTIATE_TEST_SUITE_P(Rates, Ym2612SlowRate,
                         ::testing::Values(SlowRateCase{2, 4}, SlowRateCase{3, 4}, SlowRateCase{4, 8},
                                           SlowRateCase{5, 8}, SlowRateCase{6, 12}, SlowRateCase{7, 12}),
                         [](const auto& info) { return "rate_" + std::to_string(info.param.rate); });

TEST(Ym2612Envelope, TotalLevelAndKeyScaleRate) {
  // TL steps are 0.75 dB.
  for (int tl : {8, 32, 64}) {
    Chip c;
    OpParams p;
    p.mul = 15;
    p.tl = static_cast<uint8_t>(tl);
    single_sine(c, kEnvBlock, kEnvFnum, p);
    c.run(100);
    const auto peaks = window_peaks(c.run(400), kEnvWindow);
    EXPECT_NEAR(db(peaks.back()), -0.75 * tl, 0.3) << tl;
  }
  // Key scale 3 adds the whole key code (11) to the rate instead of 1.
  auto decay_time = [](int ks) {
    Chip c;
    OpParams p;
    p.mul = 15;
    p.d1r = 12;
    p.sl = 15;
    p.ks = static_cast<uint8_t>(ks);
    single_sine(c, kEnvBlock, kEnvFnum, p);
    return samples_to_fall_24db(c.run(200000), 8160);
  };
  const double slow = decay_time(0), fast = decay_time(3);
  EXPECT_NEAR(slow / fast, steps_per_tick(24 + 11) / steps_per_tick(24 + 1), 0.5);
}

// ------------------------------------------------------------ algorithms

// Direct modulation edges (from -> to, operators 1..4) and carriers.
struct AlgorithmCase {
  int alg;
  std::set<std::pair<int, int>> edges;
  std::set<int> carriers;
};

const AlgorithmCase kAlgorithms[8] = {
    {0, {{1, 2}, {2, 3}, {3, 4}}, {4}},
    {1, {{1, 3}, {2, 3}, {3, 4}}, {4}},
    {2, {{1, 4}, {2, 3}, {3, 4}}, {4}},
    {3, {{1, 2}, {2, 4}, {3, 4}}, {4}},
    {4, {{1, 2}, {3, 4}}, {2, 4}},
    {5, {{1, 2}, {1, 3}, {1, 4}}, {2, 3, 4}},
    {6, {{1, 2}}, {2, 3, 4}},
    {7, {}, {1, 2, 3, 4}},
};

std::vector<int32_t> run_algorithm(int alg, const std::set<int>& keyed) {
  Chip c;
  c.alg(0, alg);
  for (int slot = 0; slot < 4; ++slot) {
    OpParams p;
    p.mul = static_cast<uint8_t>(slot + 1);
    p.tl = 16;  // 12 dB down: four carriers together stay inside 14 bits
    c.op(0, slot, p);
  }
  c.freq(0, 4, 700);
  uint8_t mask = 0;
  for (int op : keyed) mask = static_cast<uint8_t>(mask | (1 << (op - 1)));
  c.key(0, mask);
  return c.run(2000);
}

class Ym2612Algorithm : public ::testing::TestWithParam<int> {};

TEST_P(Ym2612Algorithm, CarriersAndModulationEdges) {
  const AlgorithmCase& k = kAlgorithms[GetParam()];
  std::vector<int32_t> alone[5];
  for (int op = 1; op <= 4; ++op) {
    alone[op] = run_algorithm(k.alg, {op});
    const int32_t peak = *std::max_element(alone[op].begin(), alone[op].end());
    EXPECT_EQ(peak > 1000, k.carriers.count(op) == 1) << "operator " << op << " peak " << peak;
  }
  // For every operator j, key j with everything it feeds (closed downstream
  // set K). Another operator i changes that sound beyond superposition
  // exactly when it modulates a member of K.
  for (int j = 1; j <= 4; ++j) {
    std::set<int> downstream{j};
    for (bool grew = true; grew;) {
      grew = false;
      for (auto [from, to] : k.edges)
        if (downstream.count(from) && downstream.insert(to).second) grew = true;
    }
    const auto base = run_algorithm(k.alg, downstream);
    for (int i = 1; i <= 4; ++i) {
      if (downstream.count(i)) continue;
      bool modulates = false;
      for (int member : downstream) modulates |= k.edges.count({i, member}) == 1;
      std::set<int> both = downstream;
      both.insert(i);
      const auto mixed = run_algorithm(k.alg, both);
      int32_t deviation = 0;
      for (size_t n = 0; n < mixed.size(); ++n)
        deviation = std::max(deviation, std::abs(mixed[n] - (base[n] + alone[i][n])));
      if (modulates) {
        EXPECT_GT(deviation, 1000) << "operator " << i << " should modulate {" << j << "...}";
      } else {
        EXPECT_LE(deviation, 64) << "operator " << i << " should not modulate {" << j << "...}";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, Ym2612Algorithm, ::testing::Range(0, 8));

// Every modulation path of every algorithm is immediate: a modulator's
// output changes the channel's output in the very sample of its own first
// output. Measured per edge of the algorithm table: the edge's target and
// everything it feeds keyed from the start, the modulator keyed later, and
// the first sample that changes taken against the modulator's key-on sample.
class Ym2612OperatorOrder : public ::testing::TestWithParam<int> {};

// Left output of channel 0 with `others` keyed from the start and `late`
// keyed after `when` samples when `keyed` is set, never otherwise.
std::vector<int32_t> keyed_late(int alg, const std::set<int>& others, int late, size_t when, bool keyed) {
  Chip c;
  c.alg(0, alg);
  for (int slot = 0; slot < 4; ++slot) {
    OpParams p;
    p.mul = static_cast<uint8_t>(7 - slot);
    p.tl = 8;
    c.op(0, slot, p);
  }
  c.freq(0, 4, 1024);
  uint8_t mask = 0;
  for (int op : others) mask = static_cast<uint8_t>(mask | (1 << (op - 1)));
  c.key(0, mask);
  auto out = c.run(when);
  c.key(0, keyed ? static_cast<uint8_t>(mask | (1 << (late - 1))) : mask);
  const auto rest = c.run(20);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

size_t first_difference(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return i;
  return a.size();
}

TEST_P(Ym2612OperatorOrder, ModulationArrivesInTheSameSample) {
  const AlgorithmCase& k = kAlgorithms[GetParam()];
  ASSERT_FALSE(k.edges.empty());
  for (auto [from, to] : k.edges) {
    // The modulator's own first output, as a carrier of algorithm 7.
    Chip alone;
    alone.alg(0, 7);
    OpParams p;
    p.mul = static_cast<uint8_t>(7 - (from - 1));
    p.tl = 8;
    alone.op(0, from - 1, p);
    alone.freq(0, 4, 1024);
    alone.run(20);
    alone.key(0, static_cast<uint8_t>(1 << (from - 1)));
    ASSERT_NE(alone.run(20)[0], 0) << "operator " << from << ": the key-on sample is heard";

    std::set<int> downstream{to};
    for (bool grew = true; grew;) {
      grew = false;
      for (auto [f, t] : k.edges)
        if (downstream.count(f) && downstream.insert(t).second) grew = true;
    }
    // A modulation that happens to leave the 9-bit output unchanged only
    // delays the first difference: the path's delay is the least over
    // several key-on times.
    int delay = 99;
    for (size_t when = 20; when < 28; ++when) {
      const size_t changed = first_difference(keyed_late(k.alg, downstream, from, when, false),
                                              keyed_late(k.alg, downstream, from, when, true));
      delay = std::min(delay, static_cast<int>(changed) - static_cast<int>(when));
    }
    EXPECT_EQ(delay, 0) << "operator " << from << " -> " << to << " (samples)";
  }
}

// Algorithm 7 has no modulation path.
INSTANTIATE_TEST_SUITE_P(Paths, Ym2612OperatorOrder, ::testing::Range(0, 7));

// Each carrier's output is cut to 9 bits before it is added: four carriers
// together are exactly the sum of the four heard alone, until the 9-bit
// accumulator limits them.
TEST(Ym2612Carriers, EachCarrierTruncatedThenSummedAndLimited) {
  auto play = [](uint8_t mask, uint8_t tl) {
    Chip c;
    c.alg(0, 7);
    for (int slot = 0; slot < 4; ++slot) {
      OpParams p;
      p.mul = static_cast<uint8_t>(slot + 1);
      p.dt = static_cast<uint8_t>(slot);
      p.tl = tl;
      c.op(0, slot, p);
    }
    c.freq(0, 4, 700 + tl);
    c.key(0, mask);
    return c.run(3000);
  };
  std::vector<int32_t> sum(3000, 0);
  for (int slot = 0; slot < 4; ++slot) {
    const auto one = play(static_cast<uint8_t>(1 << slot), 20);
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += one[i];
  }
  const auto all = play(0xF, 20);
  size_t inexact = 0;
  for (size_t i = 0; i < all.size(); ++i) inexact += all[i] != sum[i];
  EXPECT_EQ(inexact, 0u);
  // At full level the accumulator holds -256..255.
  const auto loud = play(0xF, 0);
  const auto [lo, hi] = std::minmax_element(loud.begin(), loud.end());
  EXPECT_EQ(*hi, 255 * 32);
  EXPECT_EQ(*lo, -256 * 32);
}

// -------------------------------------------------------------- feedback

// Amplitude of harmonic k of a signal whose period is exactly 64 samples
// (s holds whole periods).
double harmonic(const std::vector<int32_t>& s, int k) {
  double re = 0, im = 0;
  for (size_t n = 0; n < s.size(); ++n) {
    const double w = 2 * M_PI * k * static_cast<double>(n) / 64.0;
    re += s[n] * std::cos(w);
    im += s[n] * std::sin(w);
  }
  return 2 * std::sqrt(re * re + im * im) / static_cast<double>(s.size());
}

// Harmonic distortion of operator 1 alone for a feedback level (tone with a
// period of exactly 64 samples).
double feedback_distortion(int fb) {
  Chip c;
  c.alg(0, 7, fb);
  c.op(0, 0, OpParams{});
  c.freq(0, 5, 1024);
  c.key(0, 0x1);
  c.run(640);
  const auto s = c.run(64 * 32);
  double rest = 0;
  for (int k = 2; k < 32; ++k) {
    const double h = harmonic(s, k);
    rest += h * h;
  }
  return std::sqrt(rest) / harmonic(s, 1);
}

TEST(Ym2612Feedback, DistortionMatchesModulationIndex) {
  EXPECT_LT(feedback_distortion(0), 0.01);
  // Levels 1-3 are indexes pi/16, pi/8 and pi/4. The ideal self-modulated
  // sine y = sin(wt + b y) has harmonics 2 J_n(n b) / (n b): total harmonic
  // ratios 0.098, 0.199 and 0.411.
  const double ideal[4] = {0, 0.098, 0.199, 0.411};
  for (int fb = 1; fb <= 3; ++fb) {
    const double d = feedback_distortion(fb);
    EXPECT_NEAR(d, ideal[fb], ideal[fb] * 0.2) << "feedback " << fb;
  }
  // Level 4 (pi/2) is close to a sawtooth (0.80) and still periodic.
  const double d4 = feedback_distortion(4);
  EXPECT_GT(d4, 0.45);
  EXPECT_LT(d4, 1.2);
}

// Operator 1 is modulated by the sum of its two previous outputs (14-bit)
// shifted right by 10 - FB, in 1/1024 of a turn. At key-on the phase
// restarts at 0 and moves before the first output, so the key-on sample is
// already one increment into the wave (a period of 64 samples moves 16/1024
// of a turn a sample), and the loop starts from two zeros.
TEST(Ym2612Feedback, FollowsTheRuleFromKeyOn) {
  auto keyed = [](int fb, int block) {
    auto c = std::make_unique<Chip>();
    c->alg(0, 7, fb);
    c->op(0, 0, OpParams{});
    c->freq(0, block, 1024);
    c->key(0, 0x1);
    return c;
  };
  const auto plain = keyed(0, 5)->run(4);
  for (size_t k = 0; k < plain.size(); ++k)
    EXPECT_NEAR(plain[k], 8192 * std::sin(2 * M_PI * (16.0 * (k + 1) + 0.5) / 1024), 40) << k;
  // The operator's output at every phase: operator 1 without feedback,
  // stepping 1/1024 of a turn a sample (block 1, F-number 1,024).
  std::vector<int32_t> wave(1024);
  const auto stepper = keyed(0, 1);
  for (size_t k = 0; k < wave.size(); ++k) {
    stepper->run(1);
    wave[(k + 1) & 1023] = stepper->chip.channel(0).op1_out[0];
  }
  for (size_t p = 0; p < wave.size(); ++p)
    ASSERT_NEAR(wave[p], 8192 * std::sin(2 * M_PI * (p + 0.5) / 1024), 40) << "phase " << p;
  for (int fb = 1; fb <= 7; ++fb) {
    std::vector<int32_t> expected;
    int32_t last = 0, before = 0;
    for (uint32_t k = 0; k < 64; ++k) {
      const int32_t out = wave[(16 * (k + 1) + static_cast<uint32_t>((last + before) >> (10 - fb))) & 1023];
      expected.push_back((out >> 5) * 32);  // the 9-bit value the channel adds
      before = last;
      last = out;
    }
    EXPECT_EQ(keyed(fb, 5)->run(64), expected) << "feedback " << fb;
  }
}

// --------------------------------------------------------------- SSG-EG

struct SsgShape {
  uint8_t ssg;
  const char* picture;
  bool starts_loud;
  int jumps_up_min, jumps_up_max;
  int jumps_down_min, jumps_down_max;
  enum End { kSilent, kLoud, kCycling } end;
};

class Ym2612Ssg : public ::testing::TestWithParam<SsgShape> {};

TEST_P(Ym2612Ssg, Shape) {
  const SsgShape& k = GetParam();
  Chip c;
  OpParams p;
  p.d1r = 20;
  p.sl = 15;
  p.ssg = k.ssg;
  single_sine(c, 6, 1024, p);  // period 32 samples
  const auto peaks = window_peaks(c.run(6000), 32);
  std::vector<double> level;
  for (int32_t pk : peaks) level.push_back(db(pk));
  int up = 0, down = 0;
  for (size_t w = 1; w < level.size(); ++w) {
    up += level[w] - level[w - 1] > 30;
    down += level[w - 1] - level[w] > 30;
  }
  SCOPED_TRACE(k.picture);
  EXPECT_EQ(level[0] > -6, k.starts_loud) << level[0];
  if (!k.starts_loud) {
    EXPECT_LT(level[0], -30);
  }
  EXPECT_GE(up, k.jumps_up_min);
  EXPECT_LE(up, k.jumps_up_max);
  EXPECT_GE(down, k.jumps_down_min);
  EXPECT_LE(down, k.jumps_down_max);
  const size_t tail = level.size() * 6 / 10;
  const auto [lo, hi] = std::minmax_element(level.begin() + tail, level.end());
  switch (k.end) {
    case SsgShape::kSilent: EXPECT_EQ(*hi, -200.0); break;
    case SsgShape::kLoud: EXPECT_GT(*lo, -1.0); break;
    case SsgShape::kCycling:
      EXPECT_GT(*hi, -3.0);
      EXPECT_LT(*lo, -40.0);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllShapes, Ym2612Ssg,
    ::testing::Values(SsgShape{0x8, "\\\\\\\\ repeat", true, 3, 99, 0, 0, SsgShape::kCycling},
                      SsgShape{0x9, "\\___ hold low", true, 0, 0, 1, 1, SsgShape::kSilent},
                      SsgShape{0xA, "\\/\\/ alternate", true, 0, 0, 0, 0, SsgShape::kCycling},
                      SsgShape{0xB, "\\--- hold high", true, 1, 1, 0, 0, SsgShape::kLoud},
                      SsgShape{0xC, "//// repeat", false, 0, 0, 3, 99, SsgShape::kCycling},
                      SsgShape{0xD, "/--- hold high", false, 0, 0, 0, 0, SsgShape::kLoud},
                      SsgShape{0xE, "/\\/\\ alternate", false, 0, 0, 0, 0, SsgShape::kCycling},
                      SsgShape{0xF, "/___ hold low", false, 0, 0, 1, 1, SsgShape::kSilent}));

// ------------------------------------------------------------------ LFO

struct AmCase {
  int ams;
  double depth_db;  // documented: 0, 1.4, 5.9, 11.8 dB
};

class Ym2612LfoAm : public ::testing::TestWithParam<AmCase> {};

TEST_P(Ym2612LfoAm, Depth) {
  const AmCase& k = GetParam();
  Chip c;
  c.reg(0, 0x22, 0x08);  // LFO on, 3.9 Hz
  c.reg(0, 0xB4, static_cast<uint8_t>(0xC0 | (k.ams << 4)));
  OpParams p;
  p.am = 1;
  single_sine(c, 6, 1024, p);
  const auto peaks = window_peaks(c.run(30000), 32);
  const auto [lo, hi] = std::minmax_element(peaks.begin(), peaks.end());
  EXPECT_NEAR(db(*hi) - db(*lo), k.depth_db, 0.4);
}

INSTANTIATE_TEST_SUITE_P(Sensitivities, Ym2612LfoAm,
                         ::testing::Values(AmCase{0, 0.0}, AmCase{1, 1.4}, AmCase{2, 5.9}, AmCase{3, 11.8}));

TEST(Ym2612LfoAmOff, OperatorWithoutAmIsSteady) {
  Chip c;
  c.reg(0, 0x22, 0x0F);
  c.reg(0, 0xB4, 0xF0);
  single_sine(c, 6, 1024, OpParams{});
  const auto peaks = window_peaks(c.run(5000), 32);
  const auto [lo, hi] = std::minmax_element(peaks.begin(), peaks.end());
  EXPECT_LE(*hi - *lo, 32);
}

struct PmCase {
  int pms;
  double cents;  // documented peak deviation
};

class Ym2612LfoPm : public ::testing::TestWithParam<PmCase> {};

TEST_P(Ym2612LfoPm, Depth) {
  const PmCase& k = GetParam();
  Chip c;
  c.reg(0, 0x22, 0x08);
  c.reg(0, 0xB4, static_cast<uint8_t>(0xC0 | k.pms));
  single_sine(c, 6, 1024, OpParams{});  // 1,664.6 Hz, period 32 samples
  const auto s = c.run(30000);
  const auto t = rising_crossings(s);
  const double f0 = 32768 * kRate / 1048576.0;
  double lo = 1e9, hi = -1e9;
  for (size_t i = 4; i < t.size(); i += 4) {
    const double f = 4 / (t[i] - t[i - 4]) * kRate;
    const double cents = 1200 * std::log2(f / f0);
    lo = std::min(lo, cents);
    hi = std::max(hi, cents);
  }
  EXPECT_NEAR(hi, k.cents, k.cents * 0.1 + 1.0);
  EXPECT_NEAR(lo, -k.cents, k.cents * 0.1 + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Sensitivities, Ym2612LfoPm,
                         ::testing::Values(PmCase{0, 0}, PmCase{3, 10}, PmCase{4, 14}, PmCase{6, 40},
                                           PmCase{7, 80}));

// A tone with a crest on every fourth sample (period 4: block 7, F-number
// 1,024, multiple 4) on operator 1, AM on with sensitivity 3, so that its
// crests follow the LFO's amplitude modulation step by step.
std::vector<int32_t> am_crests(Chip& c, size_t samples) {
  c.reg(0, 0xB4, 0xF0);
  OpParams p;
  p.am = 1;
  p.mul = 4;
  single_sine(c, 7, 1024, p);
  return window_peaks(c.run(samples), 4);
}

struct LfoRateCase {
  int rate;
  int samples_per_step;  // the chip's: 3.85 Hz at rate 0, 6.21 Hz at 3, 83.2 Hz at 7
};

class Ym2612LfoRate : public ::testing::TestWithParam<LfoRateCase> {};

TEST_P(Ym2612LfoRate, SamplesPerStep) {
  const LfoRateCase& k = GetParam();
  Chip c;
  c.reg(0, 0x22, static_cast<uint8_t>(0x08 | k.rate));
  const size_t cycle = 128 * static_cast<size_t>(k.samples_per_step);
  const size_t cycles = std::max<size_t>(4, 20000 / cycle);
  const auto crest = am_crests(c, (cycles + 1) * cycle);
  // Times (in 4-sample windows) at which the tremolo rises through its
  // middle, once per LFO cycle.
  const auto [lo, hi] = std::minmax_element(crest.begin(), crest.end());
  const int32_t middle = (*lo + *hi) / 2;
  std::vector<size_t> rises;
  for (size_t w = 1; w < crest.size(); ++w)
    if (crest[w - 1] < middle && crest[w] >= middle) rises.push_back(w);
  ASSERT_GE(rises.size(), cycles - 1);
  const double period = 4.0 * static_cast<double>(rises.back() - rises.front()) / (rises.size() - 1);
  EXPECT_NEAR(period / 128, k.samples_per_step, 0.05);
  const double hz = kRate / period;
  if (k.rate == 0) {
    EXPECT_NEAR(hz, 3.85, 0.01);
  }
  if (k.rate == 3) {
    EXPECT_NEAR(hz, 6.21, 0.01);
  }
  if (k.rate == 7) {
    EXPECT_NEAR(hz, 83.2, 0.1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, Ym2612LfoRate,
                         ::testing::Values(LfoRateCase{0, 108}, LfoRateCase{1, 77}, LfoRateCase{2, 71},
                                           LfoRateCase{3, 67}, LfoRateCase{4, 62}, LfoRateCase{5, 44},
                                           LfoRateCase{6, 8}, LfoRateCase{7, 5}),
                         [](const auto& info) { return "rate_" + std::to_string(info.param.rate); });

// Switched on at key-on, the LFO's amplitude modulation starts at its
// deepest attenuation (11.8 dB with sensitivity 3) and rises to none over
// the first half of its cycle (64 steps of 108 samples at rate 0, the
// first 109).
TEST(Ym2612LfoAm, StartsDeepAndRises) {
  Chip c;
  c.reg(0, 0x22, 0x08);
  const auto crest = am_crests(c, 109 + 64 * 108 - 20);
  EXPECT_NEAR(db(crest[0]), -11.8, 0.3);
  EXPECT_NEAR(db(crest[32 * 108 / 4]), -5.9, 0.3);
  EXPECT_NEAR(db(crest.back()), 0.0, 0.2);
  for (size_t w = 1; w < crest.size(); ++w) ASSERT_GE(crest[w], crest[w - 1]) << w;
}

// With the LFO off the amplitude modulation holds its deepest attenuation
// and there is no phase modulation.
TEST(Ym2612Lfo, OffHoldsDeepestAmAndNoPm) {
  for (int am : {1, 0}) {
    Chip c;
    c.reg(0, 0x22, 0x00);
    c.reg(0, 0xB4, 0xF7);
    OpParams p;
    p.am = static_cast<uint8_t>(am);
    single_sine(c, 4, 1083, p);
    const auto s = c.run(30000);
    EXPECT_NEAR(measured_frequency(s, 100), 8664 * kRate / 1048576.0, 0.01);
    const auto peaks = window_peaks(s, 200);
    const auto [lo, hi] = std::minmax_element(peaks.begin() + 1, peaks.end());
    EXPECT_EQ(*lo, *hi) << "AM " << am;
    EXPECT_NEAR(db(*lo), am ? -11.8 : 0.0, 0.15) << "AM " << am;
  }
}

// Vibrato steps: a 3.52 kHz tone (block 7, F-number 1,083) with the LFO at
// rate 0. Each of the 32 phase-modulation positions lasts four LFO steps;
// the first quarter of the cycle rises through depth levels 0..7, whose
// pitch offsets are the chip's table for the F-number's top bits.
struct PmPlateauCase {
  int pms;
  double cents[8];
};

class Ym2612LfoPmSteps : public ::testing::TestWithParam<PmPlateauCase> {};

TEST_P(Ym2612LfoPmSteps, PlateausInCents) {
  const PmPlateauCase& k = GetParam();
  Chip c;
  c.reg(0, 0x22, 0x08);
  c.reg(0, 0xB4, static_cast<uint8_t>(0xC0 | k.pms));
  single_sine(c, 7, 0x43B);
  const auto s = c.run(8 * 4 * 108 + 200);
  const double f0 = 0x43B * 64 * kRate / 1048576.0;
  for (int level = 0; level < 8; ++level) {
    // Position 0 ends one sample late: the first LFO step after switching
    // on lasts 109 samples.
    const size_t start = level == 0 ? 0 : 109 + (4 * level - 1) * 108;
    const size_t end = 109 + (4 * level + 3) * 108;
    const std::vector<int32_t> plateau(s.begin() + static_cast<long>(start + 40),
                                       s.begin() + static_cast<long>(end - 40));
    const double cents = 1200 * std::log2(measured_frequency(plateau) / f0);
    EXPECT_NEAR(cents, k.cents[level], 1.0) << "level " << level;
  }
}

INSTANTIATE_TEST_SUITE_P(Sensitivities, Ym2612LfoPmSteps,
                         ::testing::Values(PmPlateauCase{4, {0, 0, 3, 6, 6, 6, 10, 13}},
                                           PmPlateauCase{7, {0, 0, 26, 39, 53, 53, 65, 78}}),
                         [](const auto& info) { return "pms_" + std::to_string(info.param.pms); });

// -------------------------------------------------- channel 3 special mode

TEST(Ym2612Channel3, SpecialModeGivesEachOperatorItsFrequency) {
  // Operator 1: A9/AD, 2: AA/AE, 3: A8/AC, 4: the channel's A2/A6.
  struct {
    uint8_t lo, hi;
    int block, fnum;
  } const regs[4] = {{0xA9, 0xAD, 3, 900}, {0xAA, 0xAE, 4, 700}, {0xA8, 0xAC, 4, 1200}, {0xA2, 0xA6, 5, 600}};
  for (int mode : {0x40, 0x00}) {
    for (int slot = 0; slot < 4; ++slot) {
      Chip c;
      c.reg(0, 0x27, static_cast<uint8_t>(mode));
      c.alg(2, 7);
      for (int i = 0; i < 4; ++i) c.op(2, i, OpParams{});
      for (const auto& r : regs) {
        c.reg(0, r.hi, static_cast<uint8_t>((r.block << 3) | (r.fnum >> 8)));
        c.reg(0, r.lo, static_cast<uint8_t>(r.fnum));
      }
      c.key(2, static_cast<uint8_t>(1 << slot));
      const auto& use = mode ? regs[slot] : regs[3];
      const double expected = ((use.fnum << use.block) >> 1) * kRate / 1048576.0;
      EXPECT_NEAR(measured_frequency(c.run(20000), 100), expected, expected * 0.0005)
          << "mode " << mode << " operator " << slot + 1;
    }
  }
}

// ------------------------------------------------- DAC, its steps and pan

// The DAC's steps: a channel's 9-bit value v reaches a side it is panned to
// as v + 4 (v >= 0) or v - 3 (v < 0), a side it is not panned to as the
// step of a zero value, +4, whatever v is; everything at the operator scale
// (x 32).
int32_t dac_step(int32_t v) { return v < 0 ? v - 3 : v + 4; }
constexpr int32_t kNotPanned = 4 * 32;

constexpr int32_t kIdleSide = 6 * 4 * 32;   // every channel silent
constexpr int32_t kOtherFive = 5 * 4 * 32;  // the five channels not playing

TEST(Ym2612DacSteps, SilentChipSitsAtFourPerChannel) {
  Chip c;
  for (const auto& o : c.run_stereo(100)) {
    ASSERT_EQ(o.data[0], kIdleSide);
    ASSERT_EQ(o.data[1], kIdleSide);
  }
  // Keyed but silent operators (total level 127) are no different.
  single_sine(c, 4, 1083, OpParams{.tl = 127});
  for (const auto& o : c.run_stereo(100)) ASSERT_EQ(o.data[0], kIdleSide);
}

struct DacCase {
  uint8_t value;
  int32_t nine_bit;  // (value - 128) x 2
};

class Ym2612Dac : public ::testing::TestWithParam<DacCase> {};

TEST_P(Ym2612Dac, ReplacesChannelSix) {
  Chip c;
  // Channel 6 also plays a tone: the DAC must replace it.
  c.alg(5, 7);
  c.op(5, 0, OpParams{});
  c.freq(5, 4, 1000);
  c.key(5, 0x1);
  c.reg(0, 0x2B, 0x80);
  c.reg(0, 0x2A, GetParam().value);
  const int32_t expected = kOtherFive + dac_step(GetParam().nine_bit) * 32;
  for (const auto& o : c.run_stereo(100)) {
    ASSERT_EQ(o.data[0], expected);
    ASSERT_EQ(o.data[1], expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, Ym2612Dac,
                         ::testing::Values(DacCase{0x00, -256}, DacCase{0x40, -128}, DacCase{0x7F, -2},
                                           DacCase{0x80, 0}, DacCase{0xC0, 128}, DacCase{0xFF, 254}),
                         [](const auto& info) { return "value_" + std::to_string(info.param.value); });

TEST(Ym2612DacPan, FollowsChannelSixPanAndEnable) {
  Chip c;
  c.reg(0, 0x2A, 0xC0);
  for (const auto& o : c.run_stereo(10)) ASSERT_EQ(o.data[0], kIdleSide);  // DAC off: channel 6 silent
  c.reg(0, 0x2B, 0x80);
  c.reg(1, 0xB6, 0x80);  // channel 6: left only
  for (const auto& o : c.run_stereo(10)) {
    ASSERT_EQ(o.data[0], kOtherFive + 132 * 32);
    ASSERT_EQ(o.data[1], kOtherFive + kNotPanned);
  }
  c.reg(0, 0x2A, 0x40);  // negative: the other side still takes +4
  for (const auto& o : c.run_stereo(10)) {
    ASSERT_EQ(o.data[0], kOtherFive - 131 * 32);
    ASSERT_EQ(o.data[1], kOtherFive + kNotPanned);
  }
}

// A pure sine (period 64 samples, full level) takes odd harmonics from the
// DAC's step of 7 around zero: its third harmonic lies about 45 dB below
// the fundamental, where the 9-bit value alone has it below -60 dB. A quiet
// note (total level 40, -30 dB) sounds 3.9 dB louder than its 9-bit value.
TEST(Ym2612DacSteps, ThirdHarmonicAndQuietNotes) {
  auto play = [](uint8_t tl, std::vector<int32_t>& heard, std::vector<int32_t>& nine_bit) {
    Chip c;
    single_sine(c, 5, 1024, OpParams{.tl = tl});
    c.run(640);
    for (const auto& o : c.run_stereo(64 * 32)) {
      heard.push_back(o.data[0]);
      nine_bit.push_back(Chip::undac(o.data[0]));
    }
  };
  std::vector<int32_t> heard, nine_bit;
  play(0, heard, nine_bit);
  EXPECT_NEAR(20 * std::log10(harmonic(heard, 3) / harmonic(heard, 1)), -45.0, 1.0);
  EXPECT_LT(20 * std::log10(harmonic(nine_bit, 3) / harmonic(nine_bit, 1)), -60.0);
  heard.clear();
  nine_bit.clear();
  play(40, heard, nine_bit);
  EXPECT_NEAR(20 * std::log10(harmonic(heard, 1) / harmonic(nine_bit, 1)), 3.9, 0.3);
  EXPECT_NEAR(20 * std::log10(harmonic(nine_bit, 1) / 8160), -30.0, 0.5);
}

class Ym2612Pan : public ::testing::TestWithParam<uint8_t> {};

TEST_P(Ym2612Pan, Sides) {
  const uint8_t pan = GetParam();
  Chip c;
  single_sine(c, 4, 1083);
  c.reg(0, 0xB4, pan);
  // The playing channel's share of each side.
  std::set<int32_t> left, right;
  for (const auto& o : c.run_stereo(1000)) {
    left.insert(o.data[0] - kOtherFive);
    right.insert(o.data[1] - kOtherFive);
    if ((pan & 0xC0) == 0xC0) {
      ASSERT_EQ(o.data[0], o.data[1]);
    }
  }
  // Panned: the tone through the DAC's steps. Not panned: nothing of the
  // tone, the constant step of a zero value.
  const std::set<int32_t> zero_step{kNotPanned};
  for (const auto& [side, on] : {std::pair{&left, (pan & 0x80) != 0}, std::pair{&right, (pan & 0x40) != 0}}) {
    if (on) {
      EXPECT_EQ(*side->rbegin(), 259 * 32);
      EXPECT_EQ(*side->begin(), -259 * 32);
    } else {
      EXPECT_EQ(*side, zero_step);
    }
  }
}

std::string pan_name(const ::testing::TestParamInfo<uint8_t>& info) {
  static const char* const kNames[4] = {"none", "right", "left", "both"};
  return kNames[info.param >> 6];
}

INSTANTIATE_TEST_SUITE_P(Settings, Ym2612Pan, ::testing::Values(0xC0, 0x80, 0x40, 0x00), pan_name);

// A channel panned to one side leaves nothing of its tone on the other: a
// tone of period 64 samples at full level, measured at its frequency on
// both sides, while the other channels are keyed off or one of them plays a
// tone of period 32 samples (no component at the first tone's frequency)
// on the other side. A step that followed the tone's sign would put a
// square wave of +-4 there, about 34 dB below the tone.
struct HardPanCase {
  const char* name;
  int channel;  // plays the tone of period 64
  uint8_t pan;  // 0x80 left only, 0x40 right only
  int other;    // plays the tone of period 32 on the other side; -1: none
};

void PrintTo(const HardPanCase& k, std::ostream* os) { *os << k.name; }

class Ym2612HardPan : public ::testing::TestWithParam<HardPanCase> {};

TEST_P(Ym2612HardPan, OtherSideHoldsNothingOfTheTone) {
  const HardPanCase& k = GetParam();
  Chip c;
  auto tone = [&](int ch, int block, uint8_t pan) {
    c.alg(ch, 7);
    c.op(ch, 0, OpParams{});
    c.freq(ch, block, 1024);
    c.reg(ch / 3, static_cast<uint8_t>(0xB4 + ch % 3), pan);
    c.key(ch, 0x1);
  };
  tone(k.channel, 5, k.pan);
  if (k.other >= 0) tone(k.other, 6, static_cast<uint8_t>(k.pan ^ 0xC0));
  c.run_stereo(640);
  std::vector<int32_t> sides[2];
  for (const auto& o : c.run_stereo(64 * 32))
    for (int i = 0; i < 2; ++i) sides[i].push_back(o.data[i]);
  const int on = k.pan == 0x80 ? 0 : 1;
  const double heard = harmonic(sides[on], 1);
  const double leak = harmonic(sides[1 - on], 1);
  EXPECT_NEAR(20 * std::log10(heard / 8160), 0.0, 0.5);
  EXPECT_LT(leak, heard * 1e-4) << "leak " << 20 * std::log10(leak / heard) << " dB";
}

INSTANTIATE_TEST_SUITE_P(Sides, Ym2612HardPan,
                         ::testing::Values(HardPanCase{"LeftOthersOff", 0, 0x80, -1},
                                           HardPanCase{"LeftAgainstARightTone", 0, 0x80, 2},
                                           HardPanCase{"RightInTheSecondBank", 4, 0x40, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- CSM mode

// Channel 3 with four carriers of fast release, all at A4 (the CSM mode
// gives operators 1-3 the special mode's frequencies), timer A reloading
// from 1024 - 200: 200 samples between overflows.
void csm_channel(Chip& c) {
  c.alg(2, 7);
  for (int slot = 0; slot < 4; ++slot) c.op(2, slot, OpParams{.mul = static_cast<uint8_t>(slot + 1), .tl = 20});
  c.freq(2, 4, 1083);
  for (uint8_t i = 0; i < 3; ++i) {
    c.reg(0, 0xAC + i, (4 << 3) | (1083 >> 8));
    c.reg(0, 0xA8 + i, 1083 & 0xFF);
  }
  c.reg(0, 0x24, (1024 - 200) >> 2);
  c.reg(0, 0x25, (1024 - 200) & 3);
}

// The sample after each timer A overflow has all four operators keyed by
// the CSM mode (the key is in place once the overflowing sample is out);
// the sample after it releases them.
TEST(Ym2612Csm, TimerAOverflowKeysChannelThreeForOneSample) {
  Chip c;
  csm_channel(c);
  c.reg(0, 0x27, 0x81);  // CSM mode, timer A loaded
  std::vector<int32_t> heard;
  for (size_t s = 0; s < 1000; ++s) {
    const auto out = c.run(1);
    heard.push_back(out[0]);
    const bool keyed_next = (s + 1) % 200 == 0;
    for (int slot = 0; slot < 4; ++slot) {
      ASSERT_EQ(c.chip.op(2, slot).key != 0, keyed_next) << "sample " << s << " operator " << slot + 1;
      if (s >= 200) {
        ASSERT_EQ(c.chip.op(2, slot).state == Ym2612::kRelease, !keyed_next) << "sample " << s;
      }
    }
  }
  // Silent until the first overflow; every overflow restarts the note.
  for (size_t s = 0; s < 200; ++s) ASSERT_EQ(heard[s], 0) << s;
  for (size_t s : {200, 400, 600, 800}) EXPECT_NE(heard[s], 0) << s;
}

TEST(Ym2612Csm, OnlyCsmModeWithTimerARunningKeys) {
  struct {
    uint8_t mode;
    bool keys;
  } const cases[] = {{0x81, true}, {0x80, false}, {0x41, false}, {0xC1, false}, {0x01, false}};
  for (const auto& k : cases) {
    Chip c;
    csm_channel(c);
    c.reg(0, 0x27, k.mode);
    const auto heard = c.run(1000);
    const bool sound = std::any_of(heard.begin(), heard.end(), [](int32_t v) { return v != 0; });
    EXPECT_EQ(sound, k.keys) << std::hex << int(k.mode);
  }
  // A channel keyed through register 0x28 is not restarted by the CSM keys
  // and stays keyed after them.
  Chip held, csm;
  for (Chip* c : {&held, &csm}) {
    csm_channel(*c);
    c->key(2, 0xF);
  }
  held.reg(0, 0x27, 0x80);
  csm.reg(0, 0x27, 0x81);
  EXPECT_EQ(csm.run(1001), held.run(1001));
  EXPECT_EQ(csm.chip.op(2, 0).key, Ym2612::kKeyRegister);
  EXPECT_NE(csm.chip.op(2, 0).state, Ym2612::kRelease);
}

// ------------------------------------------------- registers and state

TEST(Ym2612Registers, InvalidChannelsAndSecondBankGlobalsIgnored) {
  Chip c;
  single_sine(c, 4, 1083);
  c.reg(0, 0x28, 0x03);  // channel code 3: no channel
  c.reg(0, 0x28, 0x07);
  c.reg(1, 0x28, 0x00);  // the second register bank has no key register
  c.reg(1, 0x2B, 0x80);  // nor a DAC enable
  const auto peaks = window_peaks(c.run(1000), 100);
  EXPECT_GT(db(peaks.back()), -0.5);
  EXPECT_EQ(c.chip.reg(0x12B), 0);
}

TEST(Ym2612Registers, ResetSilencesAndCentresPan) {
  Chip c;
  single_sine(c, 4, 1083);
  c.run(100);
  c.chip.reset();
  for (const auto& o : c.run_stereo(200)) ASSERT_EQ(o.data[0], kIdleSide);
  EXPECT_EQ(c.chip.reg(0xB4) & 0xC0, 0xC0);
  EXPECT_EQ(c.chip.reg(0x1B6) & 0xC0, 0xC0);
}

TEST(Ym2612Registers, HighByteLatchIsSharedBetweenChannels) {
  // The chip has one latch for A4-A6: the low byte of any channel commits it.
  Chip c;
  c.alg(1, 7);
  c.op(1, 0, OpParams{});
  c.reg(0, 0xA4, static_cast<uint8_t>((5 << 3) | 0x04));  // written for channel 1
  c.reg(0, 0xA1, 0x00);                                      // committed to channel 2
  c.key(1, 0x1);
  const double expected = ((0x400 << 5) >> 1) * kRate / 1048576.0;
  EXPECT_NEAR(measured_frequency(c.run(20000), 100), expected, expected * 0.0005);
}

TEST(Ym2612Registers, KeyOnRestartsPhaseOnlyFromKeyOff) {
  Chip a, b;
  single_sine(a, 4, 1083);
  single_sine(b, 4, 1083);
  a.run(100);
  b.run(100);
  b.key(0, 0x1);  // already keyed: nothing happens
  EXPECT_EQ(a.run(50), b.run(50));
  b.key(0, 0x0);
  b.key(0, 0x1);  // from key-off: the phase starts again at 0, as at the first key-on
  Chip fresh;
  single_sine(fresh, 4, 1083);
  EXPECT_EQ(b.run(50), fresh.run(50));
}

Chip* busy_chip() {
  auto* c = new Chip;
  c->reg(0, 0x22, 0x0B);
  for (int ch = 0; ch < 6; ++ch) {
    c->alg(ch, ch, ch + 1);
    for (int slot = 0; slot < 4; ++slot) {
      OpParams p;
      p.mul = static_cast<uint8_t>(slot + ch);
      p.tl = static_cast<uint8_t>(10 + slot * 4);
      p.d1r = 8;
      p.sl = 3;
      p.d2r = 4;
      p.am = 1;
      p.ssg = ch == 4 ? 0xA : 0;
      c->op(ch, slot, p);
    }
    c->freq(ch, 3 + ch / 2, 600 + ch * 50);
    c->reg(ch / 3, 0xB4 + ch % 3, 0xD5);
    c->key(ch, 0xF);
  }
  return c;
}

TEST(Ym2612State, RestoreContinuesIdentically) {
  std::unique_ptr<Chip> a(busy_chip());
  a->run(1234);
  std::vector<uint8_t> image;
  a->chip.save_state(image);
  std::vector<uint8_t> again;
  a->chip.save_state(again);
  EXPECT_EQ(image, again);
  const auto expected = a->run(3000);

  Chip b;
  ASSERT_TRUE(b.chip.restore_state(image.data(), image.size()));
  EXPECT_EQ(b.run(3000), expected);
}

TEST(Ym2612State, BadImagesRefusedAndChipKept) {
  std::unique_ptr<Chip> a(busy_chip());
  a->run(500);
  std::vector<uint8_t> image;
  a->chip.save_state(image);

  std::vector<std::vector<uint8_t>> bad;
  bad.push_back({});
  bad.emplace_back(image.begin(), image.end() - 1);  // short
  bad.push_back(image);
  bad.back().push_back(0);  // long
  bad.push_back(image);
  bad.back()[0] ^= 1;  // tag
  // First operator's envelope (after tag, version, registers, addresses,
  // latches, channel-3 frequencies and four counters) set to 1,024.
  const size_t env = 8 + 512 + 4 + 9 + 16 + 4;
  bad.push_back(image);
  bad.back()[env] = 0x00;
  bad.back()[env + 1] = 0x04;

  Chip target;
  single_sine(target, 4, 1083);
  target.run(10);
  std::vector<uint8_t> before;
  target.chip.save_state(before);
  for (const auto& b : bad) {
    EXPECT_FALSE(target.chip.restore_state(b.data(), b.size()));
    std::vector<uint8_t> now;
    target.chip.save_state(now);
    EXPECT_EQ(now, before);
  }
  EXPECT_FALSE(target.chip.restore_state(nullptr, 0));
}

}  // namespace
