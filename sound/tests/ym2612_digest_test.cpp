// The YM2612's output over long random register scripts, every sample
// checked against the model's plain path (one sample at a time, every
// operator of every channel computed, every envelope stepped, no cached
// increments). Shortcuts in the synthesis (silent operators and parked
// channels, cached phase-modulated increments, samples run in blocks between
// timer events) must not change a single value, nor the state they leave
// behind: phases and envelopes of operators that are not heard are compared
// as a separate check. The digest of the samples pins what both paths
// produce; it is recorded again only when the chip's sound is changed on
// purpose.
#include "sound/ym2612.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct Script {
  const char* name;
  uint32_t seed;
  uint8_t tl_min, tl_max;  // total level range of the operator writes
  bool ssg, lfo, ch3, dac;
  uint64_t digest;
};

// Operators near the silence threshold, SSG-EG, LFO with phase and amplitude
// modulation, channel-3 special and CSM modes with timer A, and the DAC,
// separately and together.
const Script kScripts[] = {
    {"Loud", 1, 0x00, 0x30, false, false, false, false, 0x01B036D52F6E814Cull},
    {"NearSilence", 2, 0x60, 0x7F, false, false, false, false, 0xBEEA2972E1EAE4D3ull},
    {"SsgEg", 3, 0x00, 0x7F, true, false, false, false, 0xC24C5FFBB2224185ull},
    {"Lfo", 4, 0x00, 0x7F, false, true, false, false, 0x5CF3192B8790758Dull},
    {"Channel3AndDac", 5, 0x00, 0x7F, false, false, true, true, 0x90A3FA55C9166969ull},
    {"Everything", 6, 0x00, 0x7F, true, true, true, true, 0x0AA6A162C693B2EBull},
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

struct Hash {
  uint64_t h = 0xCBF29CE484222325ull;
  void add(uint8_t b) { h = (h ^ b) * 0x100000001B3ull; }
  void add32(uint32_t v) {
    for (int i = 0; i < 4; ++i) add(uint8_t(v >> (8 * i)));
  }
};

// What a script gave: the digest of the samples, and where the two paths
// first differed (empty when they never did).
struct Outcome {
  uint64_t digest = 0;
  std::string first_sample_difference;
  std::string first_state_difference;
};

Outcome run_script(const Script& s) {
  Ym2612Interface iface;
  Ym2612 chip(iface), plain(iface);
  std::mt19937 rng(s.seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto reg = [&](uint32_t bank, uint32_t address, uint32_t data) {
    for (Ym2612* c : {&chip, &plain}) {
      c->write(bank * 2, uint8_t(address));
      c->write(bank * 2 + 1, uint8_t(data));
    }
  };
  Outcome outcome;
  Hash hash;
  std::vector<Ym2612Output> out(400), expected(400);
  std::vector<uint8_t> state, plain_state;
  for (int step = 0; step < 600; ++step) {
    const uint32_t bank = pick(2), ch = pick(3);
    switch (pick(8)) {
      case 0:
      case 1: {  // an operator register
        const uint32_t kind = 0x30 + 0x10 * pick(7);
        uint32_t value = rng() & 0xFF;
        if (kind == 0x40) value = s.tl_min + pick(s.tl_max - s.tl_min + 1u);
        if (kind == 0x90) value = s.ssg ? value & 15 : 0;
        reg(bank, kind + ch + 4 * pick(4), value);
        break;
      }
      case 2:  // frequency
        reg(bank, 0xA4 + ch, rng() & 0x3F);
        reg(bank, 0xA0 + ch, rng() & 0xFF);
        break;
      case 3:  // algorithm and feedback; pan and sensitivities
        reg(bank, 0xB0 + ch, rng() & 0x3F);
        reg(bank, 0xB4 + ch, s.lfo ? rng() & 0xFF : rng() & 0xC0);
        break;
      case 4:
        if (s.lfo) reg(0, 0x22, rng() & 0x0F);
        if (s.ch3) {
          // Special and CSM modes, timer A running or stopped, short periods.
          reg(0, 0x24, 0xC0 | (rng() & 0x3F));
          reg(0, 0x25, rng() & 3);
          reg(0, 0x27, (pick(4) << 6) | pick(2));
          reg(0, 0xAC + ch, rng() & 0x3F);
          reg(0, 0xA8 + ch, rng() & 0xFF);
        }
        if (s.dac) {
          reg(0, 0x2B, pick(4) == 0 ? 0x80 : 0);
          reg(0, 0x2A, rng() & 0xFF);
        }
        break;
      default:  // key on / off of some operators, often all off
        reg(0, 0x28, (pick(3) == 0 ? 0 : rng() & 0xF0) | bank * 4 | ch);
        break;
    }
    const uint32_t n = 1 + pick(400);
    chip.generate(out.data(), n);
    plain.generate_plain(expected.data(), n);
    for (uint32_t i = 0; i < n; ++i) {
      for (int side = 0; side < 2; ++side) {
        hash.add32(uint32_t(out[i].data[side]));
        if (outcome.first_sample_difference.empty() && out[i].data[side] != expected[i].data[side])
          outcome.first_sample_difference = "step " + std::to_string(step) + ", sample " + std::to_string(i) +
                                            ", side " + std::to_string(side) + ": " +
                                            std::to_string(out[i].data[side]) + ", plain path " +
                                            std::to_string(expected[i].data[side]);
      }
    }
    state.clear();
    plain_state.clear();
    chip.save_state(state);
    plain.save_state(plain_state);
    if (outcome.first_state_difference.empty() && state != plain_state) {
      size_t at = 0;
      while (at < std::min(state.size(), plain_state.size()) && state[at] == plain_state[at]) ++at;
      outcome.first_state_difference = "step " + std::to_string(step) + ", state byte " + std::to_string(at);
    }
  }
  outcome.digest = hash.h;
  return outcome;
}

class Ym2612Digest : public ::testing::TestWithParam<Script> {};

TEST_P(Ym2612Digest, SamplesMatchThePlainPathAndTheDigest) {
  const Script& s = GetParam();
  const Outcome o = run_script(s);
  EXPECT_EQ(o.first_sample_difference, "");
  EXPECT_EQ(o.digest, s.digest) << std::hex << "0x" << o.digest;
}

TEST_P(Ym2612Digest, StateMatchesThePlainPath) {
  EXPECT_EQ(run_script(GetParam()).first_state_difference, "");
}

INSTANTIATE_TEST_SUITE_P(Scripts, Ym2612Digest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

}  // namespace
