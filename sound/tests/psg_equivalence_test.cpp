// The PSG against a plain model that steps every generator on every sample,
// over random register writes, channel masks and run lengths: the rendered
// samples and the generator state must be identical. The core renders runs
// between counter expiries and advances generators that cannot be heard in
// closed form.
#include "sound/psg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

// One generator step per sample, the one-pole filter on the mix.
struct PlainPsg {
  uint16_t tone_p[3] = {1, 1, 1};
  int32_t tone_c[3] = {1, 1, 1};
  uint8_t tone_o[3] = {};
  uint8_t vol[4] = {15, 15, 15, 15};
  uint8_t noise_ctrl = 0, latch = 0, noise_ff = 0, noise_o = 0;
  uint32_t noise_c = 16;
  uint16_t lfsr = 0x8000;
  int32_t last_input = 0, last_output = 0;
  uint32_t mask = 15;

  void write(uint8_t v) {
    const int ch = (v & 0x80) ? (v >> 5) & 3 : (latch >> 1) & 3;
    const bool volume = (v & 0x80) ? (v & 0x10) != 0 : (latch & 1) != 0;
    if (v & 0x80) latch = (v >> 4) & 7;
    if (volume)
      vol[ch] = v & 15;
    else if (ch < 3)
      tone_p[ch] = uint16_t((v & 0x80) ? (tone_p[ch] & 0x3F0) | (v & 15) : ((v << 4) & 0x3F0) | (tone_p[ch] & 15));
    else {
      noise_ctrl = v & 7;
      lfsr = 0x8000;
    }
  }

  int16_t sample() {
    int32_t m = 0;
    for (int i = 0; i < 3; ++i) {
      if (tone_c[i] <= 1) {
        tone_c[i] = tone_p[i] ? tone_p[i] : 1;
        tone_o[i] ^= 1;
      } else {
        --tone_c[i];
      }
      const int32_t a = (mask >> i & 1) ? kPsgVolumeTable[vol[i]] : 0;
      m += tone_o[i] ? a : -a;
    }
    if (noise_c <= 1) {
      const uint32_t rate = noise_ctrl & 3;
      noise_c = rate == 3 ? (tone_p[2] ? tone_p[2] : 1) : 16u << rate;
      noise_ff ^= 1;
      if (noise_ff) {
        const uint16_t feedback = uint16_t((lfsr & 1) ^ ((noise_ctrl & 4) ? (lfsr >> 3) & 1 : 0));
        lfsr = uint16_t(lfsr >> 1 | feedback << 15);
        noise_o = lfsr & 1;
      }
    } else {
      --noise_c;
    }
    const int32_t a = (mask & 8) ? kPsgVolumeTable[vol[3]] : 0;
    m += noise_o ? a : -a;
    const int64_t acc = (int64_t(m) + last_input) * 2517 + int64_t(last_output) * 60504;
    const int32_t y = int32_t(std::clamp<int64_t>(acc / 65536, -32768, 32767));
    last_input = m;
    last_output = y;
    return int16_t(y);
  }
};

struct PsgDeleter {
  void operator()(Psg* p) const { psg_destroy(p); }
};

struct Mix {
  const char* name;
  uint32_t seed;
  uint32_t silent_percent;  // volume writes that switch a generator off
  bool masks;               // channel masks change too
};

const Mix kMixes[] = {
    {"AllHeard", 11, 0, false},
    {"MostlySilent", 12, 70, false},
    {"MaskedChannels", 13, 30, true},
};

void PrintTo(const Mix& m, std::ostream* os) { *os << m.name; }

class PsgEquivalence : public ::testing::TestWithParam<Mix> {};

TEST_P(PsgEquivalence, SamplesAndGeneratorsMatchThePlainModel) {
  const Mix& mix = GetParam();
  std::unique_ptr<Psg, PsgDeleter> psg(psg_create(0, 53693175));
  ASSERT_TRUE(psg);
  PsgCore& core = *psg->core;
  PlainPsg plain;
  std::mt19937 rng(mix.seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  std::vector<int16_t> got(8192);
  for (int step = 0; step < 3000; ++step) {
    uint8_t v;
    switch (pick(4)) {
      case 0: {  // volume
        const uint32_t ch = pick(4);
        v = uint8_t(0x90 | ch << 5 | (pick(100) < mix.silent_percent ? 15 : pick(15)));
        break;
      }
      case 1:  // noise control; short tone 2 periods make rate 3 busy
        v = uint8_t(0xE0 | pick(8));
        break;
      default:  // a tone period: low nibble, often with a second byte
        v = uint8_t(0x80 | pick(3) << 5 | pick(16));
        break;
    }
    psg_write(psg.get(), v);
    plain.write(v);
    if (pick(2)) {
      const uint8_t high = uint8_t(pick(4) == 0 ? 0 : pick(64));
      psg_write(psg.get(), high);
      plain.write(high);
    }
    if (mix.masks && pick(8) == 0) core.mask = plain.mask = pick(16);
    // Runs from part of a sample to a couple of thousand samples.
    const uint32_t clocks = pick(4) == 0 ? pick(240) : pick(2400 * 240);
    psg_run(psg.get(), clocks);
    const uint64_t n = psg_read(psg.get(), got.data(), got.size());
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(got[i], plain.sample()) << "step " << step << " sample " << i;
    ASSERT_EQ(psg_available(psg.get()), 0u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(core.tone_c[i], plain.tone_c[i]) << step;
      ASSERT_EQ(core.tone_o[i], plain.tone_o[i]) << step;
    }
    ASSERT_EQ(core.noise_c, plain.noise_c) << step;
    ASSERT_EQ(core.noise_ff, plain.noise_ff) << step;
    ASSERT_EQ(core.lfsr, plain.lfsr) << step;
    ASSERT_EQ(core.noise_o, plain.noise_o) << step;
    ASSERT_EQ(core.last_output, plain.last_output) << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, PsgEquivalence, ::testing::ValuesIn(kMixes),
                         [](const ::testing::TestParamInfo<Mix>& info) { return std::string(info.param.name); });

}  // namespace
