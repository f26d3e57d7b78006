// The YM2612's exact output over long random register scripts: every
// sample, and the state image after every step, hashed against digests
// recorded from the straightforward model (every operator computed every
// sample, one sample per timer step). Shortcuts in the synthesis (silent
// operators and channels, cached phase-modulated increments, skipped
// envelope steps, samples run in blocks between timer events) must not
// change a single value.
#include "sound/ym2612.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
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
    {"Loud", 1, 0x00, 0x30, false, false, false, false, 0x048D8B811175AAA8ull},
    {"NearSilence", 2, 0x60, 0x7F, false, false, false, false, 0xEAA9AB25DCDBCE90ull},
    {"SsgEg", 3, 0x00, 0x7F, true, false, false, false, 0x4DBA46A4B1C8B77Cull},
    {"Lfo", 4, 0x00, 0x7F, false, true, false, false, 0xD815891FB4AEA73Eull},
    {"Channel3AndDac", 5, 0x00, 0x7F, false, false, true, true, 0x62B7E0A294EC0D5Cull},
    {"Everything", 6, 0x00, 0x7F, true, true, true, true, 0xEDDB6D0D4307E015ull},
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

struct Hash {
  uint64_t h = 0xCBF29CE484222325ull;
  void add(uint8_t b) { h = (h ^ b) * 0x100000001B3ull; }
  void add32(uint32_t v) {
    for (int i = 0; i < 4; ++i) add(uint8_t(v >> (8 * i)));
  }
};

uint64_t run_script(const Script& s) {
  Ym2612Interface iface;
  Ym2612 chip(iface);
  std::mt19937 rng(s.seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto reg = [&](uint32_t part, uint32_t address, uint32_t data) {
    chip.write(part * 2, uint8_t(address));
    chip.write(part * 2 + 1, uint8_t(data));
  };
  Hash hash;
  std::vector<Ym2612Output> out(400);
  std::vector<uint8_t> state;
  for (int step = 0; step < 600; ++step) {
    const uint32_t part = pick(2), ch = pick(3);
    switch (pick(8)) {
      case 0:
      case 1: {  // an operator register
        const uint32_t kind = 0x30 + 0x10 * pick(7);
        uint32_t value = rng() & 0xFF;
        if (kind == 0x40) value = s.tl_min + pick(s.tl_max - s.tl_min + 1u);
        if (kind == 0x90) value = s.ssg ? value & 15 : 0;
        reg(part, kind + ch + 4 * pick(4), value);
        break;
      }
      case 2:  // frequency
        reg(part, 0xA4 + ch, rng() & 0x3F);
        reg(part, 0xA0 + ch, rng() & 0xFF);
        break;
      case 3:  // algorithm and feedback; pan and sensitivities
        reg(part, 0xB0 + ch, rng() & 0x3F);
        reg(part, 0xB4 + ch, s.lfo ? rng() & 0xFF : rng() & 0xC0);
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
        reg(0, 0x28, (pick(3) == 0 ? 0 : rng() & 0xF0) | part * 4 | ch);
        break;
    }
    const uint32_t n = 1 + pick(400);
    chip.generate(out.data(), n);
    for (uint32_t i = 0; i < n; ++i) {
      hash.add32(uint32_t(out[i].data[0]));
      hash.add32(uint32_t(out[i].data[1]));
    }
    // The state too: phases and envelopes of silent operators are not heard.
    state.clear();
    chip.save_state(state);
    for (uint8_t b : state) hash.add(b);
  }
  return hash.h;
}

class Ym2612Digest : public ::testing::TestWithParam<Script> {};

TEST_P(Ym2612Digest, SamplesAndStateMatchTheRecordedDigest) {
  const Script& s = GetParam();
  EXPECT_EQ(run_script(s), s.digest) << std::hex << "0x" << run_script(s);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Ym2612Digest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

}  // namespace
