/*
 * Tests the pipeline that turns timestamped chip writes and CD audio samples into mixed blocks.
 * Writes are queued with Subclock times and applied at a frame end in master-clock order; the
 * frame's PSG and FM output is then held and goes out one frame end later, when the CD audio must
 * reach past it. A test therefore feeds CD audio, queues writes and ends frames with rising times.
 * Blocks are seen through the tap, which runs because a WAV capture is open, or directly in the
 * held buffers. The rest covers sticky errors, save blobs with their refusals, and the span
 * report.
 */
#include "sound/audio_pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sound/audio_output.h"
#include "sound/psg.h"

namespace {

constexpr uint64_t kFrame = kMasterClocksPerFrame;

// First Subclock time whose master-clock time is at or after `master`.
uint64_t subclock_for(uint64_t master) {
  // Rounds the division up, in 128 bits because the product can pass 64. With 12,500,000 Subclocks
  // to 53,693,175 master clocks a second, master 5 gives 1.16, so 2: time 1 converts to 4, which
  // is too early, and time 2 to 8. The loop then steps back while the time before would still do.
  uint64_t t = static_cast<uint64_t>((static_cast<unsigned __int128>(master) * kSubclocksPerSecond +
                                      kMasterClocksPerSecond - 1) /
                                     kMasterClocksPerSecond);
  uint64_t m;
  while (t > 0 && subclock_to_master(t - 1, &m) && m >= master) --t;
  return t;
}

struct TapLog {
  int calls = 0;
  std::vector<int16_t> last;
  double rate = 0;
};
TapLog g_tap;

void recording_tap(int16_t* block, uint64_t frames, double rate) {
  // The hook mixes the CD audio into the block in place, so it has to run before the copy is
  // taken.
  cd_audio_output_hook(block, frames, rate);
  g_tap.calls += 1;
  g_tap.last.assign(block, block + 2 * frames);
  g_tap.rate = rate;
}

// A pipeline without a device whose blocks go to a WAV capture, so that the
// output mixes them and calls the frame tap.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    p = create_audio_pipeline(0);
    ASSERT_NE(p, nullptr);
    path = std::string(SARVO_BUILD_DIR) + "/audio_pipeline_test.wav";
    ASSERT_EQ(wav_capture_start(path.c_str()), 0);
    // Set after the pipeline exists, so that recording_tap is the tap in force whatever creation
    // installed.
    audio_set_frame_tap(recording_tap);
    g_tap = TapLog{};
  }
  void TearDown() override {
    wav_capture_stop();
    destroy_audio_pipeline(p);
    std::remove(path.c_str());
  }
  void write_at(uint64_t master, uint8_t kind, uint8_t value) { queue_sound_write(p, subclock_for(master), kind, value); }
  // Keeps the CD side fed up to the end of `frame` (both channels silent).
  void feed_cd(uint64_t frame) {
    // The extra 1000 Subclocks put the points past the frame's end, so the interval counts as
    // covered. A sample at a time already given is refused, so frames have to be fed once each and
    // in rising order.
    const uint64_t t = (frame + 1) * kFrame * kSubclocksPerSecond / kMasterClocksPerSecond + 1000;
    pipeline_pcm_sample(p, t, 0, 0);
    pipeline_cdda_sample(p, t, 0, 0);
  }
  // The end is an absolute time counted from the pipeline's start, not a length: frame 1 ends at 2
  // x kFrame.
  uint32_t end(uint64_t frame) { return audio_pipeline_end_frame(p, (frame + 1) * kFrame, static_cast<uint32_t>(frame), 0); }
  double held_psg_energy(uint64_t from, uint64_t to) {
    double e = 0;
    // Sums absolute values rather than squares. `to` is exclusive and must not pass
    // psg_held_count.
    for (uint64_t i = from; i < to; ++i) e += std::abs(p->psg_held[i]);
    return e;
  }
  AudioPipeline* p = nullptr;
  std::string path;
};

TEST(PipelineTime, SubclocksToMasterClocks) {
  struct Case {
    uint64_t time, master;
  };
  const Case cases[] = {{0, 0}, {1, 4}, {12500000, 53693175}, {25000001, 107386354}};
  for (const Case& c : cases) {
    uint64_t m = 0;
    ASSERT_TRUE(subclock_to_master(c.time, &m));
    EXPECT_EQ(m, c.master) << c.time;
  }
  uint64_t m;
  // Master clocks run about 4.3 times as fast as Subclocks, so the result would not fit 64 bits
  // and the conversion has to report that.
  EXPECT_FALSE(subclock_to_master(UINT64_MAX, &m));
  // Converts to about half of UINT64_MAX, which fits although time x 53,693,175 does not: the
  // conversion must not form that product in 64 bits. Dividing first keeps this test's own
  // expression in range.
  EXPECT_TRUE(subclock_to_master(UINT64_MAX / 53693175 * 12500000 / 2, &m));
}

TEST_F(Pipeline, HoldsOneFrameBack) {
  feed_cd(0);
  EXPECT_EQ(end(0), 0u);
  EXPECT_EQ(g_tap.calls, 0);
  EXPECT_EQ(p->psg_held_count, 3733u);
  EXPECT_EQ(p->fm_held_count, 888u);
  feed_cd(1);
  EXPECT_EQ(end(1), 0u);
  // The second frame end delivers the block of the first, hence 3733 frames here, while the new
  // block takes its place in the held buffers.
  EXPECT_EQ(g_tap.calls, 1);
  EXPECT_EQ(g_tap.last.size(), 2u * 3733);
  EXPECT_DOUBLE_EQ(g_tap.rate, 223721.0);
  // A frame is not a whole number of samples. The remainder carries over, so this block is one
  // sample longer than the one before and the two add up to 7467.
  EXPECT_EQ(p->psg_held_count, 3734u);
  EXPECT_EQ(p->fm_held_count, 889u);
  AudioPipelineStats st;
  audio_pipeline_stats(p, &st);
  EXPECT_EQ(st.intervals_delivered, 1u);
  EXPECT_EQ(st.psg_samples, 3733u + 3734u);
  EXPECT_EQ(st.audio_output, st.psg_samples);
  EXPECT_EQ(st.first_error, 0u);
  audio_pipeline_stats(nullptr, &st);
  EXPECT_EQ(st.psg_samples, 0u);
}

TEST_F(Pipeline, AppliesWritesInTimeThenQueueOrder) {
  feed_cd(0);
  // Tone 0 with a period of 100.
  write_at(100, 4, 0x84);
  // The latch byte 0x84 gives the low four bits of the period, this data byte the upper six: 6 x
  // 16 + 4 = 100.
  write_at(100, 4, 0x06);
  // Same stamp: loud then off, in the order queued.
  write_at(1000, 4, 0x90);
  // 0x90 sets tone 0 to its loudest and 0x9F turns it off. Swapped, the tone would sound to the
  // end of the frame and fail both quiet checks below.
  write_at(1000, 4, 0x9F);
  // Tone 1 (period 100): a later-stamped 68000 write queued first, then an
  // earlier Z80 write; the earlier one is applied first, so it ends off.
  write_at(100, 4, 0xA4);
  write_at(100, 4, 0x06);
  queue_sound_write(p, subclock_for(600000), 4, 0xBF);
  queue_sound_write(p, subclock_for(300000), 4, 0xB0);
  ASSERT_EQ(end(0), 0u);
  EXPECT_EQ(p->stats.applied, 8u);
  // Tone 1 sounds between 300,000 and 600,000 master clocks only.
  EXPECT_GT(held_psg_energy(1300, 2400), 100000.0);
  // At 240 clocks a sample, the changes at 300,000 and 600,000 fall on samples 1250 and 2500. The
  // ranges keep clear of both, so the filter's settling does not count.
  EXPECT_LT(held_psg_energy(2600, 3733), 1000.0);
  EXPECT_LT(held_psg_energy(10, 1200), 1000.0);
}

TEST_F(Pipeline, WritesAtTheFrameEndBelongToThatFrame) {
  feed_cd(0);
  const uint64_t t = 200000;
  uint64_t at = 0, later = 0;
  // Time 200,000 converts to 859,090 and the next to 859,095, so the two writes are distinct in
  // master clocks and the first lies exactly on the frame end.
  ASSERT_TRUE(subclock_to_master(t, &at));
  ASSERT_TRUE(subclock_to_master(t + 1, &later));
  queue_sound_write(p, t, 4, 0x9F);
  queue_sound_write(p, t + 1, 4, 0x9F);
  ASSERT_EQ(audio_pipeline_end_frame(p, at, 0, 0), 0u);
  AudioPipelineStats st;
  audio_pipeline_stats(p, &st);
  EXPECT_EQ(st.applied, 1u);
  // The later write is kept, not dropped, and the next frame applies it even though that frame is
  // only five clocks long.
  EXPECT_EQ(st.deferred, 1u);
  ASSERT_EQ(audio_pipeline_end_frame(p, later, 1, 0), 0u);
  audio_pipeline_stats(p, &st);
  EXPECT_EQ(st.applied, 2u);
  EXPECT_EQ(st.deferred, 0u);
}

TEST_F(Pipeline, ErrorsAreSticky) {
  struct Case {
    const char* name;
    // The cases capture nothing, so they convert to plain function pointers and take the pipeline
    // as an argument. The loop hands each a fresh one.
    void (*provoke)(AudioPipeline*);
    uint32_t error, fault;
  };
  const Case cases[] = {
      {"write before the last frame end",
       [](AudioPipeline* q) {
         ASSERT_EQ(audio_pipeline_end_frame(q, kFrame, 0, 0), 0u);
         // One Subclock less converts to a master time below kFrame, which the frame end has
         // already passed.
         queue_sound_write(q, subclock_for(kFrame) - 1, 4, 0x9F);
       },
       AUDIO_ERR_BACKWARDS, AUDIO_FAULT_BACKWARDS},
      {"kind above 4", [](AudioPipeline* q) { queue_sound_write(q, 10, 5, 0); }, AUDIO_ERR_BAD_KIND,
       AUDIO_FAULT_BAD_KIND},
      {"time that does not convert", [](AudioPipeline* q) { queue_sound_write(q, UINT64_MAX, 4, 0); },
       AUDIO_ERR_BACKWARDS, AUDIO_FAULT_BACKWARDS},
      {"frame too long",
       [](AudioPipeline* q) { EXPECT_EQ(audio_pipeline_end_frame(q, 16385 * 240, 0, 0), AUDIO_ERR_FRAME_SIZE); },
       AUDIO_ERR_FRAME_SIZE, AUDIO_FAULT_FRAME_SIZE},
      {"CD audio not covering the held block",
       [](AudioPipeline* q) {
         ASSERT_EQ(audio_pipeline_end_frame(q, kFrame, 0, 0), 0u);
         // The first end succeeds without CD audio because nothing is delivered yet. This one has
         // to deliver the held frame and finds no samples for it.
         EXPECT_EQ(audio_pipeline_end_frame(q, 2 * kFrame, 1, 0), AUDIO_ERR_NOT_COVERED);
       },
       AUDIO_ERR_NOT_COVERED, AUDIO_FAULT_CD_AUDIO},
      {"refused CD sample",
       [](AudioPipeline* q) {
         pipeline_cdda_sample(q, 100, 1, 1);
         // CD sample times must rise, so the same time a second time is refused.
         pipeline_cdda_sample(q, 100, 1, 1);
       },
       AUDIO_ERR_CD_AUDIO, AUDIO_FAULT_CD_AUDIO},
      {"empty held block",
       [](AudioPipeline* q) {
         // 100 clocks are less than the 240 of one sample, so the held block is empty. Delivering
         // it fails at the next end although the CD audio reaches far enough.
         ASSERT_EQ(audio_pipeline_end_frame(q, 100, 0, 0), 0u);
         EXPECT_EQ(q->psg_held_count, 0u);
         pipeline_pcm_sample(q, 10000000, 0, 0);
         pipeline_cdda_sample(q, 10000000, 0, 0);
         EXPECT_EQ(audio_pipeline_end_frame(q, kFrame, 1, 0), AUDIO_ERR_CD_AUDIO);
       },
       AUDIO_ERR_CD_AUDIO, AUDIO_FAULT_CD_AUDIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old pipeline has to go first: creation returns null while another one exists.
    destroy_audio_pipeline(p);
    p = create_audio_pipeline(0);
    ASSERT_NE(p, nullptr);
    audio_set_frame_tap(recording_tap);
    const uint64_t applied_before = p->applied_time;
    c.provoke(p);
    EXPECT_EQ(p->stats.first_error, c.error);
    EXPECT_EQ(p->stats.faults, c.fault);
    // Everything afterwards is ignored and every frame end returns the error.
    const uint64_t events = p->stats.events;
    const uint64_t applied_time = p->applied_time;
    // This time lies ahead of the last applied one and would be accepted on a healthy pipeline, so
    // only the earlier error can keep the event count unchanged.
    queue_sound_write(p, subclock_for(applied_time + 10), 4, 0x90);
    pipeline_cdda_sample(p, 99999999, 0, 0);
    EXPECT_EQ(p->stats.events, events);
    EXPECT_EQ(audio_pipeline_end_frame(p, applied_time + kFrame, 9, 0), c.error);
    // A refused frame end must not move time on.
    EXPECT_EQ(p->applied_time, applied_time);
    if (c.error == AUDIO_ERR_FRAME_SIZE) {
      EXPECT_EQ(p->applied_time, applied_before);
    }
  }
  EXPECT_EQ(audio_pipeline_end_frame(nullptr, 0, 0, 0), AUDIO_ERR_NULL);
}

TEST_F(Pipeline, BackwardsWriteCounts) {
  feed_cd(0);
  ASSERT_EQ(end(0), 0u);
  queue_sound_write(p, subclock_for(kFrame) - 1, 4, 0x9F);
  queue_sound_write(p, subclock_for(kFrame) - 1, 4, 0x9F);
  // The second write meets the sticky error and is dropped before it can be counted.
  EXPECT_EQ(p->stats.backwards, 1u);
  EXPECT_EQ(end(1), AUDIO_ERR_BACKWARDS);
  EXPECT_EQ(end(2), AUDIO_ERR_BACKWARDS);
}

TEST_F(Pipeline, QueueLimit) {
  feed_cd(0);
  // Deferred events count against the queue as well.
  for (uint64_t i = 0; i < kSoundQueueCapacity; ++i) queue_sound_write(p, subclock_for(2 * kFrame), 4, 0x9F);
  ASSERT_EQ(end(0), 0u);
  EXPECT_EQ(p->stats.deferred, kSoundQueueCapacity);
  // The deferred writes are stamped for the end of frame 1 and keep their places after frame 0, so
  // the queue is still full and one more overflows.
  queue_sound_write(p, subclock_for(2 * kFrame), 4, 0x9F);
  EXPECT_EQ(p->stats.overflows, 1u);
  EXPECT_EQ(p->stats.first_error, AUDIO_ERR_QUEUE_FULL);
  EXPECT_EQ(p->stats.faults, AUDIO_FAULT_QUEUE_FULL);
}

TEST_F(Pipeline, CdAudioIsMixedIntoTheHeldBlock) {
  // A local type with the same members can stand in for the host's operations, because
  // fill_cd_audio_ops works by member name.
  struct FakeHostOps {
    CdSampleSink cdda_sink;
    void* cdda_user;
    CdSampleSink pcm_sink;
    void* pcm_user;
    SpanRendererSettings pcm_spans;
    SpanRendererSettings cdda_spans;
  } ops{};
  fill_cd_audio_ops(p, &ops);
  ASSERT_EQ(ops.cdda_sink, pipeline_cdda_sample);
  ASSERT_EQ(ops.pcm_spans.reserve, pipeline_pcm_reserve);
  ASSERT_EQ(ops.cdda_spans.constant, pipeline_cdda_constant);
  ASSERT_EQ(ops.cdda_spans.span_user, p);

  // CD-DA: a constant 1,000 at 44.1 kHz from just after 0 for two frames;
  // PCM: a batch of points rising by 1 per Subclock step of 1,000.
  const uint64_t span = 2 * kFrame * kSubclocksPerSecond / kMasterClocksPerSecond + 5000;
  SpanReservation r;
  // The division rounds down; the two extra points carry the constant past the end of the span, so
  // both frames are covered.
  const uint64_t points = span * 44100 / kSubclocksPerSecond + 2;
  ASSERT_EQ(ops.cdda_spans.constant(ops.cdda_spans.span_user, SpanConstant{1, 0, 12500000, 44100, 1000, -1000}, points, &r), 1);
  ASSERT_EQ(ops.cdda_spans.commit(ops.cdda_spans.span_user, &r), 0);
  ASSERT_EQ(ops.pcm_spans.reserve(ops.pcm_spans.span_user, 1000, 4000000, 4000, &r), 1);
  // Slots are taken modulo the ring size through the mask, since a reservation may wrap. Times run
  // from 1000 to 4,000,000 as reserved. The values are all 0, so only the CD-DA constant adds to
  // the block.
  for (uint64_t i = 0; i < 4000; ++i) r.points[(r.first_slot + i) & r.slot_mask] = SpanPoint{1000 * (i + 1), 0, 0, {}};
  ASSERT_EQ(ops.pcm_spans.commit(ops.pcm_spans.span_user, &r), 0);
  ASSERT_EQ(end(0), 0u);
  ASSERT_EQ(end(1), 0u);
  ASSERT_EQ(g_tap.calls, 1);
  // The chips are silent after reset: the block is the CD audio over the FM
  // chip's idle level (its DAC's +4 for each channel, 768 scaled to 585),
  // the same on both sides and steady once the glue's filter has settled.
  for (size_t i = 0; i < g_tap.last.size(); i += 2) {
    // The CD adds 1000 on the left and -1000 on the right, so taking 1000 off the left leaves the
    // chips' level, and the right must be that level less 1000.
    const int fm = g_tap.last[i] - 1000;
    ASSERT_EQ(g_tap.last[i + 1], fm - 1000) << i;
    ASSERT_GE(fm, 0) << i;
    // i counts samples, two to a frame, so the first 400 frames are left for the filter to settle.
    if (i >= 2 * 400) {
      ASSERT_GE(fm, 582) << i;
      ASSERT_LE(fm, 585) << i;
      ASSERT_EQ(fm, g_tap.last[i - 2] - 1000) << i;
    }
  }
  fill_cd_audio_ops(nullptr, &ops);
  EXPECT_EQ(ops.cdda_sink, nullptr);
  EXPECT_EQ(ops.pcm_spans.commit, nullptr);
  EXPECT_EQ(ops.pcm_user, nullptr);
}

TEST_F(Pipeline, SaveAndLoadBlobs) {
  const uint64_t r = sizeof(AudioPipeline);
  // A null buffer asks for the size only: the pipeline's record and a 24-byte trailer, then 32
  // bytes for each queued event.
  EXPECT_EQ(save_audio_pipeline(p, nullptr, 0), r + 24);
  // Pins the size of the record. A change to AudioPipeline that alters it also changes the blob's
  // format and fails here.
  EXPECT_EQ(r + 24, 229968u);
  feed_cd(0);
  ASSERT_EQ(end(0), 0u);
  // Stamped for the end of frame 1, the three writes are still queued at the save and add 96
  // bytes.
  for (uint8_t v : {0x90, 0x84, 0x06}) write_at(2 * kFrame, 4, v);
  const uint64_t size = save_audio_pipeline(p, nullptr, 0);
  ASSERT_EQ(size, r + 24 + 96);
  std::vector<uint8_t> blob(size);
  EXPECT_EQ(save_audio_pipeline(p, blob.data(), size - 1), 0u);
  ASSERT_EQ(save_audio_pipeline(p, blob.data(), size), size);
  // Host-only fields are not in the image.
  const AudioPipeline* image = reinterpret_cast<const AudioPipeline*>(blob.data());
  // A pointer or an installed tap means nothing to another process, so the image holds zeros for
  // them.
  EXPECT_EQ(image->queue, nullptr);
  EXPECT_EQ(image->tap_installed, 0u);

  // Refusals leave the pipeline as it is.
  struct Bad {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
  };
  // Each entry damages a fresh copy of one valid blob, so a refusal can be put down to that
  // change. Offsets past sizeof(AudioPipeline) reach the trailer; a further 24 reach the first
  // event.
  const Bad bad[] = {
      {"tag", [](std::vector<uint8_t>& b) { b[sizeof(AudioPipeline)] ^= 1; }},
      {"held index", [](std::vector<uint8_t>& b) { b[sizeof(AudioPipeline) + 4] = 2; }},
      {"same indexes",
       [](std::vector<uint8_t>& b) { b[sizeof(AudioPipeline) + 8] = b[sizeof(AudioPipeline) + 4]; }},
      {"count says 3, room for 2", [](std::vector<uint8_t>& b) { b.resize(b.size() - 32); }},
      {"count disagrees with the record",
       [](std::vector<uint8_t>& b) { reinterpret_cast<AudioPipeline*>(b.data())->queued = 2; }},
      {"held count beyond its block",
       [](std::vector<uint8_t>& b) { reinterpret_cast<AudioPipeline*>(b.data())->psg_held_count = 16385; }},
      {"ring count beyond the ring",
       [](std::vector<uint8_t>& b) { reinterpret_cast<AudioPipeline*>(b.data())->spans.channels[1].ring_count = 4097; }},
      {"event kind", [](std::vector<uint8_t>& b) { b[sizeof(AudioPipeline) + 24 + 24] = 5; }},
      {"event master time not that of its stamp", [](std::vector<uint8_t>& b) { b[sizeof(AudioPipeline) + 24 + 8] ^= 1; }},
      {"sample counters not those of the time",
       [](std::vector<uint8_t>& b) { reinterpret_cast<AudioPipeline*>(b.data())->applied_time += 240; }},
      {"too short", [](std::vector<uint8_t>& b) { b.resize(sizeof(AudioPipeline) + 23); }},
      // Bytes a save writes as zeros, which a load would not give back.
      {"queue pointer", [](std::vector<uint8_t>& b) { b[offsetof(AudioPipeline, queue) + 2] = 1; }},
      {"held block pointer", [](std::vector<uint8_t>& b) { b[offsetof(AudioPipeline, psg_held)] = 8; }},
      {"span report counter",
       [](std::vector<uint8_t>& b) { reinterpret_cast<AudioPipeline*>(b.data())->span_points[1] = 5; }},
      {"trailer spare word", [](std::vector<uint8_t>& b) { b[sizeof(AudioPipeline) + 12] = 1; }},
      {"event spare byte", [](std::vector<uint8_t>& b) { b[sizeof(AudioPipeline) + 24 + 31] = 1; }},
      // CD audio rings the pipeline could never cover an interval from.
      {"newest CD audio point not the last accepted",
       [](std::vector<uint8_t>& b) { reinterpret_cast<AudioPipeline*>(b.data())->spans.channels[1].last_time += 1; }},
      // (Each channel holds two points here: the oldest at 0, the newest at
      // last_time.)
      {"CD audio points out of time order",
       [](std::vector<uint8_t>& b) {
         SpanChannel& c = reinterpret_cast<AudioPipeline*>(b.data())->spans.channels[1];
         c.points[c.ring_start].time = c.last_time + 1;
       }},
      {"CD audio points more than a second apart",
       [](std::vector<uint8_t>& b) {
         SpanChannel& c = reinterpret_cast<AudioPipeline*>(b.data())->spans.channels[1];
         c.points[c.ring_start].time = 0;
         // The newest point and last_time move together, so the gap is the only rule broken.
         c.last_time = kSpanMaxGap + 1;
         c.points[(c.ring_start + 1) & SpanChannel::kMask].time = c.last_time;
       }},
      {"CD audio points without a last one",
       [](std::vector<uint8_t>& b) { reinterpret_cast<AudioPipeline*>(b.data())->spans.channels[0].has_last = 0; }},
      {"CD audio constant segment beyond its ring",
       [](std::vector<uint8_t>& b) {
         SpanChannel& c = reinterpret_cast<AudioPipeline*>(b.data())->spans.channels[0];
         c.constant = SpanConstant{c.last_time, 0, 1, 1, 0, 0};
         // The slot just after the newest point: the segment would claim a point the ring does not
         // hold.
         c.constant_first = uint16_t((c.ring_start + c.ring_count) & SpanChannel::kMask);
         c.constant_count = 1;
       }},
  };
  const SpanChannel& cdda = reinterpret_cast<const AudioPipeline*>(blob.data())->spans.channels[1];
  // The damage above relies on exactly these two points; without them some cases would break a
  // different rule from the one they name.
  ASSERT_EQ(cdda.ring_count, 2u);
  ASSERT_EQ(cdda.points[(cdda.ring_start + 1) & SpanChannel::kMask].time, cdda.last_time);
  for (const Bad& b : bad) {
    std::vector<uint8_t> copy = blob;
    b.damage(copy);
    EXPECT_EQ(load_audio_pipeline(p, copy.data(), copy.size()), 0) << b.name;
  }
  EXPECT_EQ(load_audio_pipeline(p, nullptr, size), 0);
  EXPECT_EQ(load_audio_pipeline(nullptr, blob.data(), size), 0);

  // A round trip through another state gives back the same bytes.
  feed_cd(1);
  ASSERT_EQ(end(1), 0u);
  // Ending frame 1 applies the three writes, so the load below starts from a clearly different
  // state and has to bring them back.
  ASSERT_EQ(p->queued, 0u);
  ASSERT_EQ(load_audio_pipeline(p, blob.data(), size), 1);
  EXPECT_EQ(p->queued, 3u);
  EXPECT_NE(p->queue, nullptr);
  // Not taken from the image, where it is 0: the load keeps what belongs to the running process.
  EXPECT_EQ(p->tap_installed, 1u);
  std::vector<uint8_t> again(size);
  ASSERT_EQ(save_audio_pipeline(p, again.data(), size), size);
  EXPECT_EQ(again, blob);
  // A save state puts the blob at any offset of its image.
  std::vector<uint8_t> odd(size + 3);
  // An offset of 3 leaves the blob misaligned, so neither save nor load may access it as a struct
  // in place.
  ASSERT_EQ(save_audio_pipeline(p, odd.data() + 3, size), size);
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), odd.begin() + 3));
  EXPECT_EQ(load_audio_pipeline(p, odd.data() + 3, size), 1);
}

}  // namespace

namespace {

TEST(PipelineReport, SpanCountersPrintedAtDestruction) {
  setenv("GENESIS_CD_AUDIO_SPANS", "0x", 1);  // anything but "0" counts as set
  AudioPipeline* p = create_audio_pipeline(0);
  // The variable is read at creation and kept in span_report, so it can go before the report is
  // printed.
  unsetenv("GENESIS_CD_AUDIO_SPANS");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->span_report, 1u);
  SpanReservation r;
  ASSERT_EQ(pipeline_pcm_reserve(p, 10, 30, 3, &r), 1);
  for (uint64_t i = 0; i < 3; ++i) r.points[(r.first_slot + i) & r.slot_mask] = SpanPoint{10 + 10 * i, 0, 0, {}};
  ASSERT_EQ(pipeline_span_commit(p, &r), 0);
  ASSERT_EQ(pipeline_cdda_constant(p, SpanConstant{5, 0, 7, 1, 0, 0}, 4, &r), 1);
  ASSERT_EQ(pipeline_span_commit(p, &r), 0);
  // The refused commit also leaves the counters alone: the report shows one CD-DA span of 4
  // points, not two.
  EXPECT_EQ(pipeline_span_commit(p, &r), 1);  // the same reservation again is refused
  EXPECT_EQ(p->stats.first_error, AUDIO_ERR_CD_AUDIO);
  testing::internal::CaptureStderr();
  destroy_audio_pipeline(p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[CD audio spans] pcm=1/3 cdda=1/4\n[CD audio constants] pcm=0/0 cdda=1/4\n");

  setenv("GENESIS_CD_AUDIO_SPANS", "0", 1);
  p = create_audio_pipeline(0);
  unsetenv("GENESIS_CD_AUDIO_SPANS");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->span_report, 0u);
  // A second pipeline cannot register its spans while one exists.
  EXPECT_EQ(create_audio_pipeline(0), nullptr);
  destroy_audio_pipeline(p);
}

}  // namespace
