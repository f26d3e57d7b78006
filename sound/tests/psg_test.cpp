/*
 * Exercises the PSG through its C-style API and by reading or setting PsgCore fields directly, so
 * internal counters are pinned as well as the sound. Time enters as master clocks through psg_run,
 * 240 clocks make one sample, and samples wait in an 8,192-entry buffer until psg_read takes them.
 * Fixture tests each get a fresh instance, while the shared-instance test resets the common one at
 * both ends. The save helpers pass the 64-byte state image through temporary files, which lets
 * tests compare, patch or truncate it.
 */
#include "sound/psg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lets unique_ptr release instances through psg_destroy, so a test that leaves early on a failed
// ASSERT still frees them.
struct PsgDeleter {
  void operator()(Psg* p) const { psg_destroy(p); }
};
using PsgPtr = std::unique_ptr<Psg, PsgDeleter>;

class PsgTest : public ::testing::Test {
 protected:
  PsgPtr psg{psg_create(0, 53693175)};
  PsgCore& core() { return *psg->core; }

  // Runs n samples and returns them.
  std::vector<int16_t> run_samples(uint32_t n) {
    // 240 is the divider at the fixture's clock. The result is these n samples only if the buffer
    // was empty before, and n must not exceed the 8,192 samples the buffer holds.
    psg_run(psg.get(), n * 240);
    std::vector<int16_t> out(n);
    EXPECT_EQ(psg_read(psg.get(), out.data(), n), n);
    return out;
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::vector<uint8_t> save_bytes(const Psg* p) {
  FilePtr f(std::tmpfile());
  EXPECT_EQ(psg_save(p, f.get()), 1);
  // The position after writing is the image size, so it must be taken before the rewind.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f.get())));
  std::rewind(f.get());
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
  return bytes;
}

int load_bytes(Psg* p, const std::vector<uint8_t>& bytes) {
  FilePtr f(std::tmpfile());
  // An empty vector's data() may be null, so the write is skipped and the load sees an empty file.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  std::rewind(f.get());
  return psg_load(p, f.get());
}

TEST(PsgCreate, KindClockAndRate) {
  // Kind 1 and a zero clock are both refused with a null result.
  EXPECT_EQ(psg_create(1, 53693175), nullptr);
  EXPECT_EQ(psg_create(0, 0), nullptr);
  PsgPtr p(psg_create(0, 53693175));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->divider, 240u);
  // 53,693,175 / 240 = 223,721.56, and the reported rate drops the fraction.
  EXPECT_EQ(psg_native_rate(p.get()), 223721u);
  EXPECT_EQ(psg_native_rate(nullptr), 0u);
  EXPECT_EQ(p->core->mask, 15u);
}

TEST(PsgCreate, NullInstanceIsHarmless) {
  int16_t buf[4];
  psg_reset(nullptr);
  psg_write(nullptr, 0x90);
  psg_run(nullptr, 1000);
  EXPECT_EQ(psg_available(nullptr), 0u);
  EXPECT_EQ(psg_read(nullptr, buf, 4), 0u);
  EXPECT_EQ(psg_save(nullptr, stdout), 0);
  EXPECT_EQ(psg_load(nullptr, stdin), 0);
}

TEST_F(PsgTest, SilentAfterResetAndSampleClock) {
  // One clock short of a sample: the 239 clocks are carried in leftover, and the single clock that
  // follows completes 240 and brings it back to 0.
  psg_run(psg.get(), 239);
  EXPECT_EQ(psg_available(psg.get()), 0u);
  EXPECT_EQ(core().leftover, 239u);
  psg_run(psg.get(), 1);
  ASSERT_EQ(psg_available(psg.get()), 1u);
  int16_t s = 123;
  EXPECT_EQ(psg_read(psg.get(), &s, 1), 1u);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(core().leftover, 0u);
}

TEST_F(PsgTest, RegisterWrites) {
  psg_write(psg.get(), 0x80);
  // A data byte supplies the upper six bits of the latched tone: 0x3F << 4 = 0x3F0. The latch byte
  // 0x8F then replaces just the low four bits, giving 0x3FF.
  psg_write(psg.get(), 0x3F);
  EXPECT_EQ(core().tone_p[0], 0x3F0);
  psg_write(psg.get(), 0x8F);
  EXPECT_EQ(core().tone_p[0], 0x3FF);
  // Volume through a latch byte and through a data byte after a volume latch.
  psg_write(psg.get(), 0xB5);
  EXPECT_EQ(core().vol[1], 5);
  psg_write(psg.get(), 0x09);
  EXPECT_EQ(core().vol[1], 9);
  // Noise register: latch byte and data byte both reload the shift register.
  core().lfsr = 0x1234;
  psg_write(psg.get(), 0xE4);
  EXPECT_EQ(core().noise_ctrl, 4);
  EXPECT_EQ(core().lfsr, 0x8000);
  core().lfsr = 0x1234;
  psg_write(psg.get(), 0x03);
  EXPECT_EQ(core().noise_ctrl, 3);
  EXPECT_EQ(core().lfsr, 0x8000);
  // A data byte after a tone latch sets the high bits of that tone.
  psg_write(psg.get(), 0xC2);
  psg_write(psg.get(), 0x11);
  EXPECT_EQ(core().tone_p[2], 0x112);
  // Writes touch no counter.
  EXPECT_EQ(core().tone_c[0], 1);
  EXPECT_EQ(core().noise_c, 16u);
}

TEST_F(PsgTest, FastestToneAlternatesFullScale) {
  psg_write(psg.get(), 0x81);  // tone 0 period 1
  psg_write(psg.get(), 0x00);
  psg_write(psg.get(), 0x90);  // attenuation 0
  int expected_sign = 1;
  for (int i = 0; i < 8; ++i) {
    // The tone counter is 1 after reset, so it expires on the very first sample and the output
    // goes positive at once. The check reads last_input, the mix before the filter, because
    // filtered values would not stay at exactly 8,191.
    psg_run(psg.get(), 240);
    EXPECT_EQ(core().last_input, expected_sign * 8191) << i;
    expected_sign = -expected_sign;
  }
}

TEST_F(PsgTest, TonePitch) {
  // Period p: one polarity flip every p samples, so f = rate / (2p).
  psg_write(psg.get(), 0x80 | (254 & 15));
  psg_write(psg.get(), 254 >> 4);
  psg_write(psg.get(), 0x90);
  // 8,000 samples fit in the buffer in one run. The count below starts at sample 1,000 to leave
  // the filter time to settle, and accepts 13 or 14 because the window does not hold whole cycles.
  const auto out = run_samples(8000);
  int rising = 0;
  for (size_t i = 1000; i < out.size(); ++i) rising += out[i - 1] < 0 && out[i] >= 0;
  // 7000 samples at 223,721.5625 / 508 Hz: 13.78 cycles.
  EXPECT_GE(rising, 13);
  EXPECT_LE(rising, 14);
}

TEST_F(PsgTest, WhiteNoiseFirstShift) {
  psg_write(psg.get(), 0xE4);
  psg_write(psg.get(), 0xF0);  // noise audible: per-sample path
  // The noise counter starts at 16, so 15 samples leave the register alone and the sixteenth
  // shifts it. With bits 0 and 3 of 0x8000 both clear, a zero enters at the top and the result is
  // 0x4000.
  psg_run(psg.get(), 15 * 240);
  EXPECT_EQ(core().lfsr, 0x8000);
  psg_run(psg.get(), 240);
  EXPECT_EQ(core().lfsr, 0x4000);
  EXPECT_EQ(core().noise_o, 0);
}

TEST_F(PsgTest, WhiteNoiseSequenceHasFullPeriod) {
  psg_write(psg.get(), 0xE4);
  psg_write(psg.get(), 0xF0);
  // Rate 0: one shift every 32 samples. Follow the register for 2^16 shifts.
  std::vector<bool> seen(65536);
  int distinct = 0;
  for (int i = 0; i < 65536; ++i) {
    psg_run(psg.get(), 32 * 240);
    std::vector<int16_t> sink(32);
    // Each batch must be drained: a full buffer stops the generators, which would freeze the
    // register after 256 batches of 32 samples.
    psg_read(psg.get(), sink.data(), 32);
    if (!seen[core().lfsr]) {
      seen[core().lfsr] = true;
      ++distinct;
    }
  }
  // Taps 0 and 3 of 16 bits give a sequence of 57,337 states on the chip.
  EXPECT_EQ(distinct, 57337);
}

TEST_F(PsgTest, FilterSettlesShortOfConstantInput) {
  // Tone 0 at full level with the longest period holds +8,191 for 1,023 samples.
  psg_write(psg.get(), 0x8F);
  psg_write(psg.get(), 0x3F);
  psg_write(psg.get(), 0x90);
  // 1,000 samples end before the 1,023-sample half period does, so the input never changes sign.
  // The filtered output still stops at 8,182, 9 below the input.
  auto out = run_samples(1000);
  EXPECT_EQ(core().last_input, 8191);
  EXPECT_EQ(out.back(), 8182);

  // 6,506 - 5,168 - 2,057 + 819 = 100, held by long periods.
  PsgCore& c = core();
  // The reference c is used across the reset, so psg_reset has to keep the same core object. It
  // also clears the filter history left by the first half of the test.
  psg_reset(psg.get());
  const uint8_t vols[4] = {1, 2, 6, 10};
  std::memcpy(c.vol, vols, 4);
  for (int i = 0; i < 3; ++i) {
    c.tone_p[i] = 1023;
    c.tone_c[i] = 1023;
  }
  c.tone_o[0] = 1;
  c.noise_ctrl = 3;  // noise clocked by tone 2: 2,046 samples per shift
  c.noise_c = 1023;
  c.noise_o = 1;
  // 900 samples stay below the counters of 1,023, so no polarity changes and the mix holds at 100.
  out = run_samples(900);
  EXPECT_EQ(c.last_input, 100);
  EXPECT_EQ(out.back(), 88);
}

// The closed-form silent path must leave the generators exactly where
// per-sample stepping would.
struct SilentCase {
  const char* name;
  uint16_t tone_p[3];
  int32_t tone_c[3];
  uint8_t noise_ctrl;
  uint32_t noise_c;
  uint8_t noise_ff;
  uint16_t lfsr;
  // May exceed the buffer capacity; the test then expects 8,192 samples.
  uint32_t samples;
};

class PsgSilentPath : public ::testing::TestWithParam<SilentCase> {};

TEST_P(PsgSilentPath, MatchesPerSampleStepping) {
  const SilentCase& k = GetParam();
  PsgPtr a(psg_create(0, 53693175)), b(psg_create(0, 53693175));
  for (PsgCore* c : {a->core, b->core}) {
    for (int i = 0; i < 3; ++i) {
      c->tone_p[i] = k.tone_p[i];
      c->tone_c[i] = k.tone_c[i];
      // Gives the tones mixed starting polarities 0, 1, 0, so a wrong flip count shows up from
      // either level.
      c->tone_o[i] = static_cast<uint8_t>(i & 1);
    }
    c->noise_ctrl = k.noise_ctrl;
    c->noise_c = k.noise_c;
    c->noise_ff = k.noise_ff;
    c->lfsr = k.lfsr;
  }
  // b takes the per-sample path: a non-zero filter history rules out the
  // silent path without changing the generators.
  b->core->last_output = 1;
  psg_run(a.get(), k.samples * 240);
  psg_run(b.get(), k.samples * 240);
  const uint64_t expected = std::min<uint32_t>(k.samples, 8192);
  // Fatal on purpose: the comparisons below mean nothing if the two instances advanced by
  // different amounts.
  ASSERT_EQ(psg_available(a.get()), expected);
  ASSERT_EQ(psg_available(b.get()), expected);
  const PsgCore &x = *a->core, &y = *b->core;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(x.tone_c[i], y.tone_c[i]) << i;
    EXPECT_EQ(x.tone_o[i], y.tone_o[i]) << i;
  }
  EXPECT_EQ(x.noise_c, y.noise_c);
  EXPECT_EQ(x.noise_ff, y.noise_ff);
  EXPECT_EQ(x.lfsr, y.lfsr);
  EXPECT_EQ(x.noise_o, y.noise_o);
  // The silent path's output is zero.
  std::vector<int16_t> out(expected);
  // Only a is checked for zeros, since the history planted in b can reach its output.
  psg_read(a.get(), out.data(), expected);
  for (int16_t s : out) ASSERT_EQ(s, 0);
}

// The cases cover counters that outlast the run, a tone period of 0, noise clocked by tone 2 and a
// run longer than the buffer. In white_few_shifts the noise counter expires at samples 3, 19 and
// so on up to 195, 13 times in 200 samples.
INSTANTIATE_TEST_SUITE_P(
    Cases, PsgSilentPath,
    ::testing::Values(
        SilentCase{"reset_state", {1, 1, 1}, {1, 1, 1}, 0, 16, 0, 0x8000, 100},
        SilentCase{"shorter_than_counters", {500, 600, 700}, {300, 400, 500}, 0, 50, 0, 0x8000, 17},
        SilentCase{"periodic_noise", {100, 3, 0}, {5, 1, 1}, 1, 7, 1, 0x8001, 5000},
        SilentCase{"white_rate0_long", {1023, 2, 77}, {1, 2, 3}, 4, 16, 0, 0x8000, 8192},
        SilentCase{"white_rate2", {10, 20, 30}, {1, 1, 1}, 6, 64, 1, 0xACE1, 7777},
        SilentCase{"white_tone2_rate", {10, 20, 0}, {4, 4, 1}, 7, 1, 0, 0x1234, 4096},
        SilentCase{"white_few_shifts", {9, 9, 9}, {9, 9, 9}, 4, 3, 1, 0x8000, 200},
        SilentCase{"cut_to_buffer", {321, 123, 45}, {1, 1, 1}, 5, 30, 0, 0x4321, 10000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PsgTest, SamplesBeyondTheBufferAreDropped) {
  psg_write(psg.get(), 0x90);
  psg_run(psg.get(), 10000 * 240);
  EXPECT_EQ(psg_available(psg.get()), 8192u);
  const int32_t counter = core().tone_c[0];
  psg_run(psg.get(), 240);  // full: the generators do not move
  EXPECT_EQ(core().tone_c[0], counter);
}

TEST_F(PsgTest, ReadIsPartialAndRewindsWhenEmpty) {
  psg_run(psg.get(), 10 * 240);
  int16_t buf[16];
  // A null destination or a zero count consumes nothing: after the next read of 4, 6 of the 10
  // samples remain.
  EXPECT_EQ(psg_read(psg.get(), nullptr, 4), 0u);
  EXPECT_EQ(psg_read(psg.get(), buf, 0), 0u);
  EXPECT_EQ(psg_read(psg.get(), buf, 4), 4u);
  EXPECT_EQ(psg_available(psg.get()), 6u);
  EXPECT_EQ(psg_read(psg.get(), buf, 16), 6u);
  EXPECT_EQ(core().write_index, 0u);
  EXPECT_EQ(core().read_index, 0u);
}

TEST_F(PsgTest, SaveLayoutAndRoundTrip) {
  psg_write(psg.get(), 0x85);
  psg_write(psg.get(), 0x12);
  psg_write(psg.get(), 0x93);
  psg_write(psg.get(), 0xE5);
  psg_write(psg.get(), 0xF2);
  psg_run(psg.get(), 1234 * 240 + 17);
  const auto bytes = save_bytes(psg.get());
  ASSERT_EQ(bytes.size(), 64u);
  // Periods are stored low byte first: 0x85 gives the low digit 5 and 0x12 the upper bits, 0x120,
  // together 0x125.
  EXPECT_EQ(bytes[0] | (bytes[1] << 8), 0x125);
  EXPECT_EQ(bytes[27], 5);
  EXPECT_EQ(bytes[48], 17);  // leftover
  EXPECT_EQ(bytes[52], 15);  // mask
  // Rendered since reset: the masked history mirrors the live filter history.
  EXPECT_EQ(0, std::memcmp(&bytes[56], &bytes[44], 4));
  EXPECT_EQ(0, std::memcmp(&bytes[60], &bytes[40], 4));

  PsgPtr other(psg_create(0, 53693175));
  ASSERT_EQ(load_bytes(other.get(), bytes), 1);
  EXPECT_EQ(other->core->rendered_since_reset, 0u);
  EXPECT_EQ(save_bytes(other.get()), bytes);
  // The image holds no buffered samples, so the original's 1,234 pending ones are discarded first.
  // Both instances then carry 17 leftover clocks and produce the same 500 samples.
  psg_read(psg.get(), std::vector<int16_t>(8192).data(), 8192);
  psg_run(psg.get(), 500 * 240);
  psg_run(other.get(), 500 * 240);
  std::vector<int16_t> x(500), y(500);
  psg_read(psg.get(), x.data(), 500);
  psg_read(other.get(), y.data(), 500);
  EXPECT_EQ(x, y);
}

struct BadState {
  const char* name;
  size_t offset;
  uint32_t value;
  int width;
};

class PsgBadState : public PsgTest, public ::testing::WithParamInterface<BadState> {};

TEST_P(PsgBadState, RefusedAndCoreKept) {
  const BadState& b = GetParam();
  auto bytes = save_bytes(psg.get());
  // Patches the field low byte first: 40,000 (0x9C40) over four bytes becomes 0x40, 0x9C, 0, 0.
  for (int i = 0; i < b.width; ++i) bytes[b.offset + i] = static_cast<uint8_t>(b.value >> (8 * i));
  // Changes the live volume after the image was taken, so a refused load that had copied anything
  // over it would be noticed.
  psg_write(psg.get(), 0x9A);
  EXPECT_EQ(load_bytes(psg.get(), bytes), 0);
  EXPECT_EQ(core().vol[0], 10);
}

// Many values sit one step outside the accepted range: period 1,024 is past ten bits, leftover 240
// would already be a whole sample, and input 32,765 exceeds four channels at 8,191 (32,764). Spare
// bytes must be zero.
INSTANTIATE_TEST_SUITE_P(
    Fields, PsgBadState,
    ::testing::Values(BadState{"tone_p", 0, 1024, 2}, BadState{"tone_c_zero", 8, 0, 4},
                      BadState{"tone_c_big", 12, 1024, 4}, BadState{"tone_o", 20, 2, 1},
                      BadState{"vol", 26, 16, 1}, BadState{"noise_ctrl", 27, 8, 1},
                      BadState{"noise_c", 28, 0, 4}, BadState{"noise_ff", 34, 2, 1},
                      BadState{"noise_o", 35, 2, 1}, BadState{"latch", 36, 8, 1},
                      BadState{"last_output", 40, 40000, 4}, BadState{"last_input", 44, 32765, 4},
                      BadState{"leftover", 48, 240, 4}, BadState{"mask", 52, 16, 4},
                      BadState{"masked_input", 56, 0xFFFF8000u, 4}, BadState{"masked_output", 60, 32768, 4},
                      BadState{"spare_after_periods", 7, 1, 1}, BadState{"spare_after_latch", 37, 0x80, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PsgTest, ShortStreamRefused) {
  auto bytes = save_bytes(psg.get());
  // The lengths run from an empty file to one byte short of the full 64; 47 and 51 each cut off
  // the last byte of a four-byte field.
  for (size_t n : {size_t{0}, size_t{47}, size_t{51}, size_t{63}}) {
    EXPECT_EQ(load_bytes(psg.get(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)), 0) << n;
  }
}

TEST(PsgShared, AccessorsUseOneInstance) {
  psg_shared_reset();
  EXPECT_EQ(psg_shared_rate(), 223721u);
  psg_shared_write(0x90);
  psg_shared_run(3 * 240);
  EXPECT_EQ(psg_shared_available(), 3u);
  int16_t buf[3];
  EXPECT_EQ(psg_shared_read(buf, 3), 3u);
  EXPECT_EQ(psg_shared_save(nullptr), 0);
  EXPECT_EQ(psg_shared_load(nullptr), 0);
  FilePtr f(std::tmpfile());
  ASSERT_EQ(psg_shared_save(f.get()), 1);
  EXPECT_EQ(std::ftell(f.get()), 64);
  // Overwrites the saved attenuation 0 with 15, so the final 0 can only come from the load.
  psg_shared_write(0x9F);
  std::rewind(f.get());
  ASSERT_EQ(psg_shared_load(f.get()), 1);
  EXPECT_EQ(psg_shared()->core->vol[0], 0);
  psg_shared_reset();
}

TEST(PsgSharedDeathTest, FailureMessage) {
  // The call runs in a child process, which must die with this text on its error stream.
  EXPECT_DEATH(psg_shared_fail(), "Unable to create shared Genesis PSG");
}

}  // namespace
