/*
 * Checks an eight-channel wave RAM sound chip through its register writes, its single-sample
 * generator and its two timed paths. The fixture's helpers turn channel settings into register
 * writes. A test fills wave RAM, sets up channels, switches them on and only then starts sounding,
 * because selecting a channel also stops the chip. The last tests run the batch renderer beside
 * the per-sample path and require equal samples and equal chip state.
 */
#include <gtest/gtest.h>

#include "segacd/tests/cd_test_util.h"

namespace {

using cdtest::make_hardware;
using cdtest::RecordingSpans;
using cdtest::TimedSample;

class PcmTest : public ::testing::Test {
 protected:
  std::unique_ptr<CdHardware> hw = make_hardware();
  PcmChip* pcm = &hw->pcm;

  void reg(uint32_t index, uint8_t v) { pcm_write(hw.get(), index, v); }
  // Bit 6 makes a write to register 7 select a channel instead of a wave bank. Bit 7 is clear
  // here, so the chip stops sounding until a later write sets it.
  void select(uint8_t ch) { reg(7, uint8_t(0x40 | ch)); }
  // Sets up channel ch playing from start page st with the given step.
  void channel(uint8_t ch, uint8_t st, uint16_t fd, uint8_t env = 0xFF, uint8_t pan = 0xFF, uint16_t ls = 0) {
    select(ch);
    reg(0, env);
    reg(1, pan);
    reg(2, uint8_t(fd));
    reg(3, uint8_t(fd >> 8));
    reg(4, uint8_t(ls));
    reg(5, uint8_t(ls >> 8));
    reg(6, st);
  }
  // Register 8 is active low: on(0x08) writes 0xF7, which leaves channel 3 as the one channel
  // running.
  void on(uint8_t mask_on) { reg(8, uint8_t(~mask_on)); }
  void sound() { reg(7, 0x80); }
  // The address keeps 11 fraction bits below a 16-bit wave RAM position, so start page st is
  // stored as st << 19 and comes out here as st * 0x100.
  uint32_t int_address(int ch) { return (pcm->channels[ch].address >> 11) & 0xFFFF; }
};

TEST_F(PcmTest, ResetState) {
  EXPECT_EQ(pcm->off_bits, 0xFF);
  EXPECT_EQ(pcm->sounding, 0);
  int16_t l, r;
  pcm_generate(pcm, &l, &r);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(r, 0);
}

TEST_F(PcmTest, ChannelSteppingFollowsFd) {
  // (fd, samples, expected integer address offset)
  struct Case {
    uint16_t fd;
    int samples;
    uint32_t advance;
  };
  // A step of 0x0800 is one byte per sample, so 0x0400 needs 10 samples to move 5 bytes and 0x0001
  // needs 2048 to move one.
  for (const Case& c : {Case{0x0800, 10, 10}, Case{0x0400, 10, 5}, Case{0x1000, 3, 6}, Case{0x0001, 2048, 1}}) {
    pcm_reset(pcm);
    std::memset(pcm->wave_ram, 0x81, sizeof(pcm->wave_ram));
    channel(0, 0x10, c.fd);
    on(0x01);
    sound();
    for (int i = 0; i < c.samples; ++i) pcm_generate(pcm, nullptr, nullptr);
    EXPECT_EQ(int_address(0), 0x1000 + c.advance) << std::hex << c.fd;
  }
}

TEST_F(PcmTest, HalfStepUsesEveryByteTwice) {
  for (int i = 0; i < 4; ++i) pcm->wave_ram[0x100 + i] = uint8_t(0x80 | (i + 1));
  channel(0, 0x01, 0x0400, 0xFF, 0x01);
  on(0x01);
  sound();
  std::vector<int16_t> left;
  for (int i = 0; i < 8; ++i) {
    int16_t l, r;
    pcm_generate(pcm, &l, &r);
    left.push_back(l);
  }
  // Output is pan * envelope * magnitude >> 5. With pan 1 and envelope 255 the four bytes give 7,
  // 15, 23 and 31.
  const int16_t unit = (1 * 255 * 1) >> 5;  // 7
  EXPECT_EQ(left, (std::vector<int16_t>{unit, unit, int16_t((255 * 2) >> 5), int16_t((255 * 2) >> 5),
                                        int16_t((255 * 3) >> 5), int16_t((255 * 3) >> 5),
                                        int16_t((255 * 4) >> 5), int16_t((255 * 4) >> 5)}));
}

TEST_F(PcmTest, LoopMarkerJumpsAndPlaysInSameSample) {
  pcm->wave_ram[0x200] = 0x90;
  pcm->wave_ram[0x201] = 0xFF;  // loop marker
  pcm->wave_ram[0x080] = 0x85;  // loop target
  pcm->wave_ram[0x081] = 0x86;
  channel(0, 0x02, 0x0800, 0xFF, 0x0F, 0x0080);
  on(0x01);
  sound();
  int16_t l, r;
  pcm_generate(pcm, &l, &r);
  EXPECT_EQ(l, (15 * 255 * 0x10) >> 5);
  EXPECT_EQ(int_address(0), 0x201u);
  pcm_generate(pcm, &l, &r);  // marker: jump, play 0x85, no step
  EXPECT_EQ(l, (15 * 255 * 5) >> 5);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(int_address(0), 0x080u);
  pcm_generate(pcm, &l, &r);
  EXPECT_EQ(l, (15 * 255 * 5) >> 5);
  EXPECT_EQ(int_address(0), 0x081u);
}

TEST_F(PcmTest, LoopToMarkerSilencesWithoutMoving) {
  pcm->wave_ram[0x300] = 0xFF;
  pcm->wave_ram[0x050] = 0xFF;
  channel(0, 0x03, 0x0800, 0xFF, 0xFF, 0x0050);
  on(0x01);
  sound();
  for (int i = 0; i < 3; ++i) {
    int16_t l, r;
    pcm_generate(pcm, &l, &r);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(int_address(0), 0x050u);
  }
}

TEST_F(PcmTest, EnvelopePanAndSign) {
  // (pan, env, byte) -> (left, right)
  struct Case {
    uint8_t pan, env, byte;
    int16_t left, right;
  };
  // Bit 7 set means positive; pan holds left in its low nibble and right in its high one. For
  // {0x84, 0x40, 0x90}, left is 4 * 64 * 16 >> 5 = 128 and right is 8 * 64 * 16 >> 5 = 256. The
  // magnitude is shifted before the sign is applied, so 0x7E gives -15060, where shifting the
  // negative product would give -15061.
  const Case cases[] = {
      {0x0F, 0xFF, 0xFE, 15060, 0},   {0x0F, 0xFF, 0x7E, -15060, 0}, {0xF0, 0xFF, 0xFE, 0, 15060},
      {0x84, 0x40, 0x90, 128, 256},   {0x11, 0x01, 0x9F, 0, 0},      {0x00, 0xFF, 0xFE, 0, 0},
      {0xFF, 0x00, 0xFE, 0, 0},       {0x37, 0x80, 0x01, -28, -12},
  };
  for (const Case& c : cases) {
    pcm_reset(pcm);
    pcm->wave_ram[0] = c.byte;
    channel(0, 0, 0, c.env, c.pan);
    on(0x01);
    sound();
    int16_t l, r;
    pcm_generate(pcm, &l, &r);
    EXPECT_EQ(l, c.left) << std::hex << int(c.pan) << " " << int(c.env) << " " << int(c.byte);
    EXPECT_EQ(r, c.right);
  }
}

TEST_F(PcmTest, EightLoudChannelsClip) {
  // 0xFF is the loop marker, so 0xFE is the loudest positive byte. Eight channels at 15060 sum to
  // 120480, far beyond 16 bits.
  pcm->wave_ram[0] = 0xFF - 1;  // +126
  pcm->wave_ram[0x100] = 0x7E;  // -126
  for (uint8_t ch = 0; ch < 8; ++ch) channel(ch, 0, 0);
  on(0xFF);
  sound();
  int16_t l, r;
  pcm_generate(pcm, &l, &r);
  EXPECT_EQ(l, 32767);
  EXPECT_EQ(r, 32767);
  for (uint8_t ch = 0; ch < 8; ++ch) channel(ch, 1, 0);
  // The channels are still on, so the new start page has not moved them. Switching them off and on
  // again makes them start from 0x100.
  on(0x00);
  on(0xFF);
  sound();
  pcm_generate(pcm, &l, &r);
  EXPECT_EQ(l, -32768);
  EXPECT_EQ(pcm->last_right, -32768);
}

TEST_F(PcmTest, RegistersAndWindow) {
  reg(7, 0x05);  // bank 5, not sounding
  reg(0x1000 + 0x123, 0x77);
  EXPECT_EQ(pcm->wave_ram[0x5123], 0x77);
  EXPECT_EQ(pcm_read(hw.get(), 0x1123), 0x77);
  reg(7, 0x85);  // sounding: window reads 0xFF, writes still land
  EXPECT_EQ(pcm_read(hw.get(), 0x1123), 0xFF);
  reg(0x1124, 0x66);
  EXPECT_EQ(pcm->wave_ram[0x5124], 0x66);
  EXPECT_EQ(pcm_read(hw.get(), 0), 0xFF);
  EXPECT_EQ(pcm_read(hw.get(), 8), 0xFF);
  // ST moves an off channel; the on/off write resets to ST.
  channel(3, 0x12, 0x0800);
  EXPECT_EQ(pcm->channels[3].address, 0x12u << 19);
  EXPECT_EQ(pcm_read(hw.get(), 0x10 + 3 * 2), 0x00);
  EXPECT_EQ(pcm_read(hw.get(), 0x10 + 3 * 2 + 1), 0x12);
  on(0x08);
  reg(7, 0xC3);  // sounding, channel 3 selected
  pcm_generate(pcm, nullptr, nullptr);
  EXPECT_EQ(pcm_read(hw.get(), 0x16), 0x01);
  select(3);
  reg(6, 0x40);  // channel on: ST write does not move it
  EXPECT_EQ(int_address(3), 0x1201u);
  on(0x00);
  EXPECT_EQ(int_address(3), 0x4000u);
}

TEST_F(PcmTest, NotSoundingHoldsChannels) {
  channel(0, 0x01, 0x0800);
  on(0x01);
  int16_t l = 1, r = 1;
  pcm_generate(pcm, &l, &r);
  EXPECT_EQ(int_address(0), 0x100u);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(pcm->samples, 1u);
}

TEST_F(PcmTest, TimedPathStampsSampleTimes) {
  std::vector<TimedSample> out;
  pcm_advance_timed(pcm, 1000, 100, cdtest::record_sample, &out);
  EXPECT_TRUE(out.empty());
  // The 100 clocks carried over count toward the first sample, so it falls 284 clocks into this
  // call. The 800 clocks in all hold two samples and leave 32.
  pcm_advance_timed(pcm, 1100, 700, cdtest::record_sample, &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].time, 1000u + 384);
  EXPECT_EQ(out[1].time, 1000u + 768);
  EXPECT_EQ(pcm->remainder, 800 % 384);
}

class PcmBatch : public PcmTest {
 protected:
  void setup_lively(bool stepping) {
    // Varied wave data with loop markers scattered through it.
    for (uint32_t i = 0; i < 0x10000; ++i) pcm->wave_ram[i] = uint8_t((i * 37) ^ (i >> 3));
    // Channel 0 starts at 0x2000, the first marker placed here, so even with a step of 0 it jumps
    // to 0x2100 on its first sample and then stays there.
    for (uint32_t i = 0x2000; i < 0x10000; i += 0x3F1) pcm->wave_ram[i] = 0xFF;
    channel(0, 0x20, stepping ? 0x0931 : 0, 0xC0, 0x5A, 0x2100);
    channel(2, 0x41, stepping ? 0x0400 : 0, 0x40, 0xF1, 0x4100);
    channel(5, 0x90, stepping ? 0x1801 : 0, 0xFF, 0x3C, 0x9000);
    on(0x25);
    sound();
  }
  // Runs the same chunks through the per-sample path and the batch path.
  void compare(bool stepping, bool with_constant) {
    setup_lively(stepping);
    auto twin = make_hardware();
    std::memcpy(static_cast<void*>(twin.get()), hw.get(), sizeof(CdHardware));
    std::vector<TimedSample> direct, fallback;
    RecordingSpans spans;
    const SpanRendererSettings settings = spans.settings(&fallback, with_constant);
    // The sizes cut across sample boundaries: 383 clocks end one short of a sample, the next 1
    // completes it, and 5000 leaves a remainder that must carry over.
    const uint32_t chunks[] = {383, 1, 384, 5000, 77, 166666, 20, 384 * 300 + 11};
    uint64_t t = 0;
    for (uint32_t n : chunks) {
      pcm_advance_timed(&twin->pcm, t, n, cdtest::record_sample, &direct);
      pcm_render_spans(hw.get(), t, n, cdtest::record_sample, &fallback, &settings);
      t += n;
    }
    std::vector<TimedSample> batch = spans.points;
    batch.insert(batch.end(), fallback.begin(), fallback.end());
    // Samples may land in either list, depending on the path a chunk takes. Their times are 384
    // apart, so sorting by time gives a single order to compare.
    std::sort(batch.begin(), batch.end(), [](auto& a, auto& b) { return a.time < b.time; });
    ASSERT_EQ(batch.size(), direct.size());
    EXPECT_EQ(batch, direct);
    EXPECT_EQ(std::memcmp(&twin->pcm, &hw->pcm, sizeof(PcmChip)), 0);
    EXPECT_GT(spans.commits, 0u);
  }
};

TEST_F(PcmBatch, EqualsPerSamplePathWhileStepping) { compare(true, true); }
TEST_F(PcmBatch, EqualsPerSamplePathForStaticChannels) { compare(false, true); }
TEST_F(PcmBatch, EqualsPerSamplePathWithoutConstantSegments) { compare(false, false); }

TEST_F(PcmBatch, StaticChannelsBecomeOneConstantSegment) {
  setup_lively(false);
  std::vector<TimedSample> fallback;
  RecordingSpans spans;
  const SpanRendererSettings settings = spans.settings(&fallback);
  // With no channel stepping, all 100 samples are equal, so one constant segment covers them and
  // no span is reserved.
  pcm_render_spans(hw.get(), 0, 384 * 100, cdtest::record_sample, &fallback, &settings);
  EXPECT_EQ(spans.constants, 1u);
  EXPECT_EQ(spans.reserves, 0u);
  EXPECT_EQ(spans.points.size(), 100u);
}

TEST_F(PcmBatch, RefusedReservationFallsBackToSink) {
  setup_lively(true);
  std::vector<TimedSample> fallback;
  RecordingSpans spans;
  // A refused reservation must lose nothing: the 10 samples go to the fallback sink instead.
  spans.refuse = true;
  const SpanRendererSettings settings = spans.settings(&fallback);
  pcm_render_spans(hw.get(), 0, 384 * 10, cdtest::record_sample, &fallback, &settings);
  EXPECT_EQ(fallback.size(), 10u);
  EXPECT_TRUE(spans.points.empty());
  // A sink other than the fallback never takes the batch path.
  std::vector<TimedSample> other;
  spans.refuse = false;
  pcm_render_spans(hw.get(), 3840, 384 * 10, cdtest::record_sample, &other, &settings);
  EXPECT_EQ(other.size(), 10u);
  EXPECT_EQ(spans.commits, 0u);
}

}  // namespace
