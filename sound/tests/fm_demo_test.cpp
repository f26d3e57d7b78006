// Writes a short demo for a person to listen to: a C major scale on four FM
// patches of different algorithms, then the PSG's tones and noise, mixed the
// way the audio output mixes them (FM plus the PSG divided by 8).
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
  uint8_t pms;     // register B4 low bits (LFO sensitivity)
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
  reg(part, 0xB4 + c, static_cast<uint8_t>(0xC0 | p.pms));
}

void note_on(int ch, double hz) {
  const int part = ch / 3;
  const uint8_t c = static_cast<uint8_t>(ch % 3);
  const int block = 4;
  const int fnum = static_cast<int>(std::lround(hz * 1048576.0 / kFmRate / 8.0));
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

}  // namespace
