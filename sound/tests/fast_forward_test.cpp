/*
 * Checks the layer that shortens sound during fast forward against a real AudioBridge. While the
 * state is on, pushes are collected instead of written. ff_sound_compress, or switching off,
 * averages them into one pending block, and the next push writes that block to the bridge ahead of
 * its own frames. The state outlives a test while the bridge does not, so the fixture empties it
 * on the way out.
 */
#include "sound/fast_forward.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The fast-forward state is process-wide: every test leaves it off with
// nothing collected or pending.
class FastForward : public ::testing::Test {
 protected:
  void SetUp() override {
    RabConfig c;
    rab_default_config(&c);
    c.min_buffer_ms = 1000.0;  // room for 48,000 frames
    ASSERT_EQ(rab_init(&bridge, &c), 0);
    ASSERT_EQ(ff_sound_state().on, 0u);
  }
  // The order matters: switching off turns collected blocks into a pending one, and the push after
  // it writes that block out. It goes to a fresh bridge because a test may have filled its own.
  void TearDown() override {
    set_ff_sound(0);
    AudioBridge sink{};
    RabConfig c;
    rab_default_config(&c);
    c.min_buffer_ms = 1000.0;
    ASSERT_EQ(rab_init(&sink, &c), 0);
    float none[2] = {0, 0};
    ff_push_float(&sink, none, 1);  // takes any pending block
    rab_free(&sink);
    rab_free(&bridge);
  }
  // Stereo block whose frame i holds (base + i, -(base + i)) / 32768.
  static std::vector<float> block(int frames, int base) {
    std::vector<float> b(2 * frames);
    for (int i = 0; i < frames; ++i) {
      b[2 * i] = static_cast<float>(base + i) / 32768.0f;
      b[2 * i + 1] = -static_cast<float>(base + i) / 32768.0f;
    }
    return b;
  }
  // write_count keeps growing past the capacity, so a frame number is wrapped before use; the
  // factor 2 skips the right samples.
  float ring_left(uint64_t frame) const { return bridge.ring[(frame % bridge.capacity) * 2]; }
  AudioBridge bridge{};
};

TEST_F(FastForward, NothingToReportPrintsNothing) {
  if (ff_sound_state().compressed_blocks > 0 || ff_sound_state().failures > 0)
    GTEST_SKIP() << "needs a process in which fast-forward sound never ran";
  testing::internal::CaptureStderr();
  print_ff_sound_stats();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FastForward, OffPassesStraightThrough) {
  auto b = block(100, 0);
  EXPECT_EQ(ff_push_float(&bridge, b.data(), 100), 1);
  EXPECT_EQ(bridge.write_count, 100u);
  // One frame more than the ring holds cannot fit; the later total of 110 shows that the refused
  // push wrote nothing.
  std::vector<float> huge(2 * (bridge.capacity + 1), 0.0f);
  EXPECT_EQ(ff_push_float(&bridge, huge.data(), bridge.capacity + 1), 0);  // the bridge's answer
  std::vector<int16_t> s(2 * 10, 7);
  ff_push_s16(&bridge, s.data(), 10);
  EXPECT_EQ(bridge.write_count, 110u);
  EXPECT_EQ(ff_sound_state().emulated_frames, 0u);
}

TEST_F(FastForward, ThreeBlocksAverageIntoOne) {
  set_ff_sound(1);
  const uint64_t emulated = ff_sound_state().emulated_frames;
  // The three blocks, the last as integers, form one ramp from 0 to 11,199, so a seam or a wrong
  // scale would show in the means. 11,200 / 3 rounds down to 3,733 frames.
  auto a = block(3733, 0), b = block(3734, 3733);
  std::vector<int16_t> c(2 * 3733);
  for (int i = 0; i < 3733; ++i) c[2 * i] = static_cast<int16_t>(7467 + i), c[2 * i + 1] = static_cast<int16_t>(-(7467 + i));
  EXPECT_EQ(ff_push_float(&bridge, a.data(), 3733), 1);
  EXPECT_EQ(ff_push_float(&bridge, b.data(), 3734), 1);
  ff_push_s16(&bridge, c.data(), 3733);
  EXPECT_EQ(bridge.write_count, 0u);  // collected, not pushed
  // emulated_frames counts pushes, one per block, not audio frames.
  EXPECT_EQ(ff_sound_state().emulated_frames, emulated + 3);
  ff_sound_compress();
  // 11,200 frames of the ramp 0, 1, 2, ... in groups of three: mean 3j + 1.
  ASSERT_EQ(ff_sound_state().pending_frames, 3733u);
  EXPECT_EQ(ff_sound_state().collected_frames, 0u);
  auto next = block(10, 0);
  // The state is still on, so these 10 frames are collected themselves and just the pending block
  // reaches the bridge, hence 3,733 and not 3,743.
  EXPECT_EQ(ff_push_float(&bridge, next.data(), 10), 1);
  ASSERT_EQ(bridge.write_count, 3733u);
  for (uint64_t j = 0; j < 3733; ++j) ASSERT_FLOAT_EQ(ring_left(j) * 32768.0f, static_cast<float>(3 * j + 1)) << j;
  EXPECT_EQ(ff_sound_state().pending_frames, 0u);
}

TEST_F(FastForward, OneBlockCompressesToItself) {
  set_ff_sound(1);
  auto a = block(500, 100);
  ff_push_float(&bridge, a.data(), 500);
  ff_sound_compress();
  ASSERT_EQ(ff_sound_state().pending_frames, 500u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ff_sound_state().pending.data[i], a[i]);
}

TEST_F(FastForward, SwitchingOffFlushesIntoOnePendingBlock) {
  set_ff_sound(1);
  auto a = block(200, 0);
  ff_push_float(&bridge, a.data(), 200);
  ff_push_float(&bridge, a.data(), 200);
  set_ff_sound(0);
  EXPECT_EQ(ff_sound_state().on, 0u);
  EXPECT_EQ(ff_sound_state().pending_frames, 200u);
  auto b = block(50, 0);
  // Now off: the 200 pending frames go first and the 50 new ones follow directly, 250 in all.
  EXPECT_EQ(ff_push_float(&bridge, b.data(), 50), 1);
  EXPECT_EQ(bridge.write_count, 250u);
}

TEST_F(FastForward, RefusedPendingBlockGoesInAsIntegers) {
  set_ff_sound(1);
  auto a = block(1000, 0);
  ff_push_float(&bridge, a.data(), 1000);
  ff_sound_compress();
  // Fill the bridge so that the float push of the pending block is refused.
  std::vector<int16_t> fill(2 * (bridge.capacity - 100), 1);
  rab_push_s16(&bridge, fill.data(), bridge.capacity - 100);
  const uint64_t before = bridge.write_count;
  auto b = block(10, 0);
  ff_push_float(&bridge, b.data(), 10);
  // The integer route writes all 1,000 frames although 100 were free, running 900 past the
  // capacity, so frame before + 999 sits at ring index 899. The 10 new frames are merely
  // collected.
  EXPECT_EQ(bridge.write_count, before + 1000);
  RabStats st;
  rab_stats(&bridge, &st);
  EXPECT_GT(st.overflows, 0u);
  EXPECT_FLOAT_EQ(ring_left(before + 999) * 32768.0f, 999.0f);
}

TEST_F(FastForward, ExitLineReportsTheRatio) {
  set_ff_sound(1);
  auto a = block(30, 0);
  for (int i = 0; i < 4; ++i) ff_push_float(&bridge, a.data(), 30);
  ff_sound_compress();
  testing::internal::CaptureStderr();
  print_ff_sound_stats();
  const std::string line = testing::internal::GetCapturedStderr();
  // The totals cover the whole process, so the expected ratio is built from the state; a fixed
  // 4.00x would fail once another test had compressed sound.
  const FfSound& s = ff_sound_state();
  char expected[200];
  std::snprintf(expected, sizeof(expected),
                "[SARVO-FF] fast-forward sound: %llu emulated frames played as %llu frames (%.2fx), failures %llu\n",
                static_cast<unsigned long long>(s.emulated_frames), static_cast<unsigned long long>(s.compressed_blocks),
                static_cast<double>(s.emulated_frames) / static_cast<double>(s.compressed_blocks),
                static_cast<unsigned long long>(s.failures));
  ASSERT_GT(s.compressed_blocks, 0u);
  EXPECT_EQ(line, expected);
}

}  // namespace
