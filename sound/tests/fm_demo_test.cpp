// Writes short demos for a person to listen to, mixed the way the audio
// output mixes the chips (FM plus the PSG divided by 8): a C major scale on
// four FM patches of different algorithms followed by the PSG's tones and
// noise; and the LFO and the DAC's steps: a tremolo, two vibratos and a
// quiet note with a long release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sound/fm.h"
#include "sound/psg.h"

namespace {

constexpr double kFmRate = 53693175.0 / 1008.0;
constexpr double kPsgRate = 53693175.0 / 240.0;
constexpr uint32_t kOutRate = 53267;

struct Patch {
  const char* name;
  uint8_t alg_fb;  // register B0
  uint8_t lfo;     // register B4 low bits (AM and PM sensitivity)
  // Per operator 1..4: DT/MUL, TL, KS/AR, AM/D1R, D2R, SL/RR.
  uint8_t op[4][6];
};

const Patch kPatches[] = {
    {"electric piano (algorithm 4)", 0x24, 0x00,
     {{0x71, 0x23, 0x1F, 0x08, 0x04, 0x27},
      {0x01, 0x04, 0x1F, 0x06, 0x03, 0x27},
      {0x0E, 0x2D, 0x1F, 0x0A, 0x04, 0x27},
      {0x01, 0x06, 0x1F, 0x05, 0x02, 0x27}}},
    {"brass (algorithm 0)", 0x38, 0x03,
     {{0x01, 0x1E, 0x14, 0x05, 0x02, 0x16},
      {0x02, 0x22, 0x14, 0x05, 0x02, 0x16},
      {0x01, 0x1C, 0x12, 0x05, 0x02, 0x16},
      {0x01, 0x02, 0x12, 0x03, 0x01, 0x18}}},
    {"organ (algorithm 7)", 0x07, 0x02,
     {{0x01, 0x0C, 0x1F, 0x00, 0x00, 0x0A},
      {0x02, 0x12, 0x1F, 0x00, 0x00, 0x0A},
      {0x04, 0x18, 0x1F, 0x00, 0x00, 0x0A},
      {0x08, 0x1E, 0x1F, 0x00, 0x00, 0x0A}}},
    {"bell (algorithm 5, feedback 5)", 0x2D, 0x00,
     {{0x05, 0x1C, 0x1F, 0x0C, 0x06, 0x36},
      {0x01, 0x0C, 0x1F, 0x09, 0x04, 0x35},
      {0x07, 0x12, 0x1F, 0x0A, 0x05, 0x35},
      {0x03, 0x10, 0x1F, 0x0B, 0x05, 0x35}}},
};

const double kScale[8] = {261.63, 293.66, 329.63, 349.23, 392.00, 440.00, 493.88, 523.25};

void reg(int part, uint8_t address, uint8_t value) {
  fm_write(static_cast<uint8_t>(part * 2), address);
  fm_write(static_cast<uint8_t>(part * 2 + 1), value);
}

void load_patch(int ch, const Patch& p) {
  const int part = ch / 3;
  const uint8_t c = static_cast<uint8_t>(ch % 3);
  static const uint8_t slot_reg[4] = {0x0, 0x8, 0x4, 0xC};
  for (int op = 0; op < 4; ++op) {
    for (int r = 0; r < 6; ++r)
      reg(part, static_cast<uint8_t>(0x30 + 0x10 * r + slot_reg[op] + c), p.op[op][r]);
    reg(part, static_cast<uint8_t>(0x90 + slot_reg[op] + c), 0);
  }
  reg(part, 0xB0 + c, p.alg_fb);
  reg(part, 0xB4 + c, static_cast<uint8_t>(0xC0 | p.lfo));
}

void note_on(int ch, double hz, int block = 4) {
  const int part = ch / 3;
  const uint8_t c = static_cast<uint8_t>(ch % 3);
  const int fnum = static_cast<int>(std::lround(hz * 1048576.0 / kFmRate / (1 << (block - 1))));
  reg(part, 0xA4 + c, static_cast<uint8_t>((block << 3) | (fnum >> 8)));
  reg(part, 0xA0 + c, static_cast<uint8_t>(fnum));
  reg(0, 0x28, static_cast<uint8_t>(0xF0 | (part * 4 + c)));
}

void note_off(int ch) { reg(0, 0x28, static_cast<uint8_t>(((ch / 3) * 4) + ch % 3)); }

struct Mixer {
  Psg* psg;
  std::vector<int16_t> out;  // stereo at the FM rate
  // Runs both chips for `seconds` and mixes at the FM rate; the PSG is
  // taken by nearest neighbour. Chunks stay well inside both chips' buffers.
  void run(double seconds) {
    uint32_t frames = static_cast<uint32_t>(seconds * kFmRate);
    std::vector<int16_t> fm(2 * 1024);
    std::vector<int16_t> p(8192);
    while (frames > 0) {
      const uint32_t n = std::min<uint32_t>(frames, 1024);
      fm_advance(n * 1008);
      const uint64_t got = fm_read_samples(fm.data(), n);
      psg_run(psg, n * 1008);
      const uint64_t psg_count = psg_read(psg, p.data(), p.size());
      for (uint64_t i = 0; i < got && psg_count > 0; ++i) {
        const size_t j = std::min<size_t>(psg_count - 1, i * 1008 / 240);
        for (int side = 0; side < 2; ++side) {
          const int32_t v = fm[2 * i + side] + p[j] / 8;
          out.push_back(static_cast<int16_t>(std::clamp(v, -32768, 32767)));
        }
      }
      frames -= n;
    }
  }
};

void put_le(std::FILE* f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

bool write_wav(const std::string& path, const std::vector<int16_t>& stereo, uint32_t rate) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const uint32_t data = static_cast<uint32_t>(stereo.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  put_le(f, 36 + data, 4);
  std::fwrite("WAVEfmt ", 1, 8, f);
  put_le(f, 16, 4);
  put_le(f, 1, 2);  // PCM
  put_le(f, 2, 2);
  put_le(f, rate, 4);
  put_le(f, rate * 4, 4);
  put_le(f, 4, 2);
  put_le(f, 16, 2);
  std::fwrite("data", 1, 4, f);
  put_le(f, data, 4);
  for (int16_t s : stereo) put_le(f, static_cast<uint16_t>(s), 2);
  return std::fclose(f) == 0;
}

TEST(FmDemo, WritesScaleOnSeveralAlgorithmsPlusPsg) {
  fm_init();
  reg(0, 0x22, 0x0B);  // LFO on, 6.9 Hz: vibrato for the patches that ask for it
  std::unique_ptr<Psg, void (*)(Psg*)> psg(psg_create(0, 53693175), psg_destroy);
  ASSERT_NE(psg, nullptr);
  Mixer mix{psg.get(), {}};

  for (int p = 0; p < 4; ++p) {
    load_patch(p, kPatches[p]);
    for (double hz : kScale) {
      note_on(p, hz);
      mix.run(0.22);
      note_off(p);
      mix.run(0.03);
    }
    mix.run(0.3);
  }
  // PSG: the scale an octave up on tone 0, a fifth below on tone 1, and a
  // white-noise hit on every note.
  for (double hz : kScale) {
    const int period0 = static_cast<int>(std::lround(kPsgRate / (4 * hz)));
    const int period1 = static_cast<int>(std::lround(kPsgRate / (2 * hz * 2.0 / 3.0)));
    psg_write(psg.get(), static_cast<uint8_t>(0x80 | (period0 & 15)));
    psg_write(psg.get(), static_cast<uint8_t>(period0 >> 4));
    psg_write(psg.get(), static_cast<uint8_t>(0xA0 | (period1 & 15)));
    psg_write(psg.get(), static_cast<uint8_t>(period1 >> 4));
    psg_write(psg.get(), 0x92);
    psg_write(psg.get(), 0xB5);
    psg_write(psg.get(), 0xE5);
    psg_write(psg.get(), 0xF3);
    mix.run(0.05);
    psg_write(psg.get(), 0xF8);
    mix.run(0.17);
    psg_write(psg.get(), 0x9F);
    psg_write(psg.get(), 0xBF);
    psg_write(psg.get(), 0xFF);
    mix.run(0.03);
  }
  mix.run(0.2);

  const std::string path = std::string(SARVO_BUILD_DIR) + "/sound_chips_demo.wav";
  ASSERT_TRUE(write_wav(path, mix.out, kOutRate));
  std::printf("demo written to %s (%.1f s)\n", path.c_str(), mix.out.size() / 2.0 / kOutRate);

  // Every section is audible, and the FM patches do not clip constantly.
  const size_t section = static_cast<size_t>(kOutRate * (8 * 0.25 + 0.3)) * 2;
  for (size_t s = 0; s < 5; ++s) {
    const size_t from = s * section, to = std::min(mix.out.size(), from + section);
    int32_t peak = 0;
    size_t clipped = 0;
    for (size_t i = from; i < to; ++i) {
      peak = std::max(peak, std::abs(static_cast<int32_t>(mix.out[i])));
      clipped += std::abs(static_cast<int32_t>(mix.out[i])) >= 32767;
    }
    EXPECT_GT(peak, 1000) << "section " << s;
    EXPECT_LT(clipped, (to - from) / 1000) << "section " << s;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(std::ftell(f), static_cast<long>(44 + mix.out.size() * 2));
  std::fclose(f);
}

// Half the peak-to-peak swing of the left side over [from, to) seconds: the
// FM chip's idle level (its DAC's steps) is a constant offset.
double swing(const std::vector<int16_t>& stereo, double from, double to) {
  const size_t a = 2 * static_cast<size_t>(from * kOutRate), b = 2 * static_cast<size_t>(to * kOutRate);
  int32_t lo = 32767, hi = -32768;
  for (size_t i = a; i < b && i < stereo.size(); i += 2) {
    lo = std::min<int32_t>(lo, stereo[i]);
    hi = std::max<int32_t>(hi, stereo[i]);
  }
  return (hi - lo) / 2.0;
}

double db_ratio(double a, double b) { return 20 * std::log10(a / b); }

TEST(FmDemo, WritesTremoloVibratoAndQuietRelease) {
  fm_init();
  std::unique_ptr<Psg, void (*)(Psg*)> psg(psg_create(0, 53693175), psg_destroy);
  ASSERT_NE(psg, nullptr);
  Mixer mix{psg.get(), {}};
  // A soft tone: operator 4 carries, operator 3 adds a little brightness.
  auto soft = [](uint8_t lfo, uint8_t carrier_tl, uint8_t rr, bool am) {
    const uint8_t am_bit = am ? 0x80 : 0x00;
    return Patch{"soft", 0x04, lfo,
                 {{0x01, 0x7F, 0x1F, 0x00, 0x00, 0x0F},
                  {0x01, 0x7F, 0x1F, 0x00, 0x00, 0x0F},
                  {0x02, 0x2C, 0x1F, 0x00, 0x00, static_cast<uint8_t>(0x00 | rr)},
                  {0x01, carrier_tl, 0x1F, am_bit, 0x00, static_cast<uint8_t>(0x00 | rr)}}};
  };

  // One note: the LFO switched off (which restarts it) and on again with the
  // key; returns the time the note starts.
  auto play = [&](int ch, const Patch& patch, uint8_t lfo, double hz, int block, double hold, double gap) {
    const double at = mix.out.size() / 2.0 / kOutRate;
    reg(0, 0x22, 0x00);
    load_patch(ch, patch);
    reg(0, 0x22, lfo);
    note_on(ch, hz, block);
    mix.run(hold);
    note_off(ch);
    mix.run(gap);
    return at;
  };
  // 1. Tremolo: amplitude sensitivity 3 (11.8 dB) at 6.21 Hz: the note
  // starts at its deepest and rises.
  const double tremolo_at = play(0, soft(0x30, 0x04, 0x09, true), 0x0B, 440.0, 4, 3.0, 0.5);
  // 2. Vibrato: phase sensitivity 6 (40 cents) at 6.21 Hz, then 7 (80 cents)
  // at 3.85 Hz, where the chip's steps in pitch can be heard.
  play(1, soft(0x06, 0x04, 0x09, false), 0x0B, 659.26, 4, 2.5, 0.4);
  play(1, soft(0x07, 0x04, 0x09, false), 0x08, 880.0, 5, 3.0, 0.4);
  // 3. A quiet note (carrier at total level 40, -30 dB) with a long release
  // (release rate 3): the DAC's steps keep its tail audible for seconds.
  const double quiet_at = play(2, soft(0x00, 40, 0x03, false), 0x00, 440.0, 4, 0.8, 4.0);

  const std::string path = std::string(SARVO_BUILD_DIR) + "/fm_lfo_and_dac_demo.wav";
  ASSERT_TRUE(write_wav(path, mix.out, kOutRate));
  std::printf("demo written to %s (%.1f s)\n", path.c_str(), mix.out.size() / 2.0 / kOutRate);

  // The tremolo starts deep: its first LFO step (17 ms) is about 11 dB below
  // the top of the tremolo half an LFO cycle (80 ms) later.
  const double start = swing(mix.out, tremolo_at + 0.002, tremolo_at + 0.016);
  const double top = swing(mix.out, tremolo_at + 0.070, tremolo_at + 0.090);
  EXPECT_LT(db_ratio(start, top), -9.0);
  // The quiet note is far below the others; after three seconds of release
  // its tail is still there.
  const double quiet = swing(mix.out, quiet_at + 0.3, quiet_at + 0.5);
  EXPECT_LT(db_ratio(quiet, top), -15.0);
  EXPECT_GT(swing(mix.out, quiet_at + 3.7, quiet_at + 3.8), 20.0);
  const auto [lo, hi] = std::minmax_element(mix.out.begin(), mix.out.end());
  EXPECT_LT(*hi, 32767);
  EXPECT_GT(*lo, -32768);
}

}  // namespace
