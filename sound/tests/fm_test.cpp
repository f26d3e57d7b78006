/*
 * Drives the process-wide FM unit through its C calls and checks the path from master clocks to
 * output: 1,008 clocks make one stereo sample, which is scaled, low-passed, clamped and queued in
 * a ring until read. Clocks short of a sample stay in the unit as a residual. Save states go
 * through temporary files so that tests can read single fields, alter them and load them back.
 * Tests built on FmGlue start from a fresh fm_init, since the unit outlives a test.
 */
#include "sound/fm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

void reg(int part, uint8_t address, uint8_t value) {
  fm_write(static_cast<uint8_t>(part * 2), address);
  fm_write(static_cast<uint8_t>(part * 2 + 1), value);
}

// The ring must be empty beforehand, or the read returns older samples and leaves new ones queued,
// and frames may not exceed its 8,192. Whole multiples of 1,008 leave the residual as it was.
std::vector<int16_t> render(uint64_t frames) {
  fm_advance(static_cast<uint32_t>(frames * 1008));
  std::vector<int16_t> out(frames * 2);
  EXPECT_EQ(fm_read_samples(out.data(), frames), frames);
  return out;
}

std::vector<uint8_t> save_bytes() {
  FilePtr f(std::tmpfile());
  EXPECT_EQ(fm_save_state(f.get()), 1);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f.get())));
  std::rewind(f.get());
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
  return bytes;
}

// Loads bytes; returns the loader's result and the bytes it consumed.
std::pair<int, long> load_bytes(const std::vector<uint8_t>& bytes) {
  FilePtr f(std::tmpfile());
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  std::rewind(f.get());
  const int r = fm_load_state(f.get());
  return {r, std::ftell(f.get())};
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Six channels playing a sine on operator 1, all in phase.
void six_sines() {
  // Channels 3 to 5 sit in part 1, but their key-on still goes through part 0: channel 4 writes
  // 0x15, which is operator 1 of part 1's second channel. Algorithm 7 sends operator 1 straight to
  // the output. No sample is clocked between the key-ons, so the phases agree.
  for (int ch = 0; ch < 6; ++ch) {
    const int part = ch / 3;
    const uint8_t c = static_cast<uint8_t>(ch % 3);
    reg(part, 0xB0 + c, 0x07);
    reg(part, 0x30 + c, 0x01);
    reg(part, 0x40 + c, 0x00);
    reg(part, 0x50 + c, 0x1F);
    reg(part, 0x80 + c, 0x0F);
    // The high frequency byte is held until the low one is written, so A4 has to come before A0.
    reg(part, 0xA4 + c, 0x22);
    reg(part, 0xA0 + c, 0x69);
    reg(0, 0x28, static_cast<uint8_t>(0x10 | (part * 4 + c)));
  }
}

class FmGlue : public ::testing::Test {
 protected:
  void SetUp() override { fm_init(); }
};

TEST_F(FmGlue, ClocksOneSamplePer1008) {
  fm_advance(0);
  EXPECT_EQ(fm_unit().residual, 0u);
  fm_advance(1007);
  EXPECT_EQ(fm_available(), 0u);
  EXPECT_EQ(fm_unit().residual, 1007u);
  fm_advance(1);
  EXPECT_EQ(fm_available(), 1u);
  EXPECT_EQ(fm_unit().residual, 0u);
}

TEST_F(FmGlue, FrameOfMasterClocks) {
  int16_t buf[2 * 1000];
  // 896,040 = 888 x 1,008 + 936. The second time the 936 are carried in, and 896,976 clocks give
  // 889 samples.
  fm_advance(896040);
  EXPECT_EQ(fm_available(), 888u);
  EXPECT_EQ(fm_unit().residual, 936u);
  EXPECT_EQ(fm_read_samples(buf, 1000), 888u);
  fm_advance(896040);
  EXPECT_EQ(fm_available(), 889u);
}

TEST_F(FmGlue, RingLimitDropsSamplesWithoutClocking) {
  fm_advance(9000 * 1008);
  EXPECT_EQ(fm_available(), 8192u);
  fm_advance(1008);
  EXPECT_EQ(fm_available(), 8192u);
}

TEST_F(FmGlue, ReadIsPartialAndRewindsWhenEmpty) {
  fm_advance(10 * 1008);
  int16_t buf[2 * 16];
  EXPECT_EQ(fm_read_samples(nullptr, 4), 0u);
  EXPECT_EQ(fm_read_samples(buf, 0), 0u);
  EXPECT_EQ(fm_read_samples(buf, 4), 4u);
  EXPECT_EQ(fm_available(), 6u);
  EXPECT_EQ(fm_read_samples(buf, 16), 6u);
  EXPECT_EQ(fm_unit().write_index, 0u);
  EXPECT_EQ(fm_unit().read_index, 0u);
}

TEST_F(FmGlue, PortsAboveThreeIgnored) {
  fm_write(0, 0x2A);
  fm_write(5, 0x11);
  fm_write(1, 0x55);
  EXPECT_EQ(fm_unit().chip->reg(0x2A), 0x55);
  fm_write(4, 0x2B);
  fm_write(1, 0x66);
  EXPECT_EQ(fm_unit().chip->reg(0x2A), 0x66);
}

// The DAC gives a known chip value k on both sides: the 9-bit (v - 128) x 2
// through the DAC's step (+4 from zero up, -3 below), plus +4 for each of
// the five silent channels, times 32.
struct DacStep {
  uint8_t dac;
  int16_t first, second;  // filter output after one and two samples
  int32_t scaled;         // trunc(k x 195 / 256)
};

class FmGlueScale : public FmGlue, public ::testing::WithParamInterface<DacStep> {};

TEST_P(FmGlueScale, GainTruncationAndLowPass) {
  const DacStep& k = GetParam();
  reg(0, 0x2B, 0x80);
  // For 0x90: (144 - 128) x 2 + 4 = 36, plus 20 from the silent channels, x 32 = 1,792. Scaled by
  // 195 / 256 that is 1,365, and the first filter output is 1,365 x 9,484 / 65,536, truncated to
  // 197.
  reg(0, 0x2A, k.dac);
  const auto out = render(2000);
  EXPECT_EQ(out[0], k.first);
  EXPECT_EQ(out[1], k.first);
  EXPECT_EQ(out[2], k.second);
  EXPECT_EQ(out[3], k.second);
  // Settled: a fixed point at most 3 short of the scaled input.
  const int16_t last = out[out.size() - 2];
  EXPECT_EQ(out[out.size() - 4], last);
  EXPECT_LE(std::abs(k.scaled - last), 3);
  // Truncation toward zero stops the filter on the near side of its input for either sign, so it
  // must not overshoot.
  EXPECT_LE(std::abs(last), std::abs(k.scaled));
  EXPECT_EQ(fm_unit().last_scaled_left, k.scaled);
}

// 0x77 gives k = -32: -32 x 195 / 256 = -24.375 truncates to -24 (not -25);
// -24 x 9,484 / 65,536 = -3.5 gives -3, where flooring would give -4.
// 0x80 is the silent chip: every channel at +4, k = 768.
INSTANTIATE_TEST_SUITE_P(Steps, FmGlueScale,
                         ::testing::Values(DacStep{0x90, 197, 535, 1365}, DacStep{0x77, -3, -9, -24},
                                           DacStep{0x00, -842, -2284, -5825}, DacStep{0x80, 84, 229, 585}));

TEST_F(FmGlue, FullLevelChannelsSaturate) {
  // By the DAC arithmetic above a channel peaks near 259, so six in phase reach about 259 x 6 x 32
  // x 195 / 256 = 37,878. That is beyond 16 bits, and the output must stop at the limits rather
  // than wrap.
  six_sines();
  const auto out = render(2000);
  const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
  EXPECT_EQ(*hi, 32767);
  EXPECT_EQ(*lo, -32768);
}

TEST_F(FmGlue, SaveLayoutAndMaskedHistory) {
  auto fresh = save_bytes();
  // The layout is a 4-byte chip length n, n chip bytes, then a 40-byte tail with the residual at
  // 0, four history words at 4, the channel mask at 20 and four masked history words at 24.
  const uint32_t n = get32(fresh, 0);
  ASSERT_EQ(fresh.size(), n + 44u);
  EXPECT_EQ(get32(fresh, 4 + n + 20), 127u);  // channel mask
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get32(fresh, 4 + n + 24 + 4 * i), 0u);

  reg(0, 0x2B, 0x80);
  reg(0, 0x2A, 0x90);
  fm_advance(5 * 1008 + 77);
  int16_t buf[10];
  fm_read_samples(buf, 5);
  const auto live = save_bytes();
  EXPECT_EQ(get32(live, 4 + n), 77u);  // residual
  EXPECT_EQ(static_cast<int32_t>(get32(live, 4 + n + 4)), 1365);
  // Rendered since reset: the masked history copies the filter history.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get32(live, 4 + n + 24 + 4 * i), get32(live, 4 + n + 4 + 4 * i)) << i;

  // After a load nothing was rendered: the loaded masked history is kept.
  auto changed = live;
  put32(changed, 4 + n + 24, 1234);
  ASSERT_EQ(load_bytes(changed).first, 1);
  EXPECT_EQ(get32(save_bytes(), 4 + n + 24), 1234u);
}

TEST_F(FmGlue, LoadContinuesIdentically) {
  six_sines();
  reg(0, 0x22, 0x0A);
  render(333);
  fm_advance(500);
  // The 500 spare clocks make no sample, so the ring is empty here and the residual has to travel
  // in the state.
  const auto state = save_bytes();
  const auto expected = render(1500);

  fm_init();
  const auto [result, consumed] = load_bytes(state);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(consumed, static_cast<long>(state.size()));
  EXPECT_EQ(fm_unit().residual, 500u);
  EXPECT_EQ(render(1500), expected);
}

struct BadFmState {
  const char* name;
  // Edits the saved bytes; n is the chip state's length.
  void (*edit)(std::vector<uint8_t>& b, uint32_t n);
};

class FmGlueBadState : public FmGlue, public ::testing::WithParamInterface<BadFmState> {};

TEST_P(FmGlueBadState, RefusedAndUnitKept) {
  six_sines();
  render(100);
  auto bytes = save_bytes();
  GetParam().edit(bytes, get32(bytes, 0));
  // Moves the live unit away from the saved bytes, so that even a partial load would show in the
  // comparison.
  reg(0, 0x2A, 0x42);
  fm_advance(300);
  const auto before = save_bytes();
  EXPECT_EQ(load_bytes(bytes).first, 0);
  EXPECT_EQ(save_bytes(), before);
  EXPECT_EQ(fm_unit().residual, 300u);
}

// A residual of 1,008 would already be a whole sample, and a mask of 128 lies just outside the
// seven bits of 127.
INSTANTIATE_TEST_SUITE_P(
    Cases, FmGlueBadState,
    ::testing::Values(
        BadFmState{"residual_1008", [](std::vector<uint8_t>& b, uint32_t n) { put32(b, 4 + n, 1008); }},
        BadFmState{"chip_state_2MiB",
                   [](std::vector<uint8_t>& b, uint32_t) {
                     b.assign(8 + (2u << 20) + 40, 0);
                     put32(b, 0, 2u << 20);
                   }},
        BadFmState{"mask_128", [](std::vector<uint8_t>& b, uint32_t n) { put32(b, 4 + n + 20, 128); }},
        BadFmState{"short_tail", [](std::vector<uint8_t>& b, uint32_t) { b.pop_back(); }},
        BadFmState{"short_chip", [](std::vector<uint8_t>& b, uint32_t n) { b.resize(4 + n / 2); }},
        BadFmState{"empty", [](std::vector<uint8_t>& b, uint32_t) { b.clear(); }},
        BadFmState{"chip_length_short",
                   [](std::vector<uint8_t>& b, uint32_t n) {
                     // A shorter chip image than the model reads back.
                     b.erase(b.begin() + 4 + n - 8, b.begin() + 4 + n);
                     // Lowered by the 8 bytes removed, so the tail still lines up and the shortage
                     // lies inside the chip image alone.
                     put32(b, 0, n - 8);
                   }},
        BadFmState{"chip_tag", [](std::vector<uint8_t>& b, uint32_t) { b[4] ^= 0xFF; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FmGlueNull, NullStreams) {
  EXPECT_EQ(fm_save_state(nullptr), 0);
  EXPECT_EQ(fm_load_state(nullptr), 0);
}

}  // namespace
