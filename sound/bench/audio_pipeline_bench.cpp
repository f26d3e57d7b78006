// Cost of one video frame of sound: six FM channels keyed, three PSG tones
// and noise, PCM and CD-DA points mixed in through the spans, the output mix,
// and the resampling of the block to 48 kHz.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"
#include "sound/bridge.h"

namespace {

constexpr uint64_t kFrame = kMasterClocksPerFrame;

// Forms the whole product before the single division, so the result is less than one subclock
// early; adding up truncated frame lengths would drift.
uint64_t frame_end_subclock(uint64_t frame) { return (frame + 1) * kFrame * kSubclocksPerSecond / kMasterClocksPerSecond; }

// Queues register writes at a running time t that moves on by 10 per write, so they are queued in
// time order. An FM write is two entries with the same time: the address on port part * 2, then
// the value on the port above it (ports 2 and 3 for part 1). PSG bytes go to port 4.
struct Writer {
  AudioPipeline* p;
  uint64_t t;
  void fm(int part, uint8_t reg, uint8_t value) {
    queue_sound_write(p, t, static_cast<uint8_t>(part * 2), reg);
    queue_sound_write(p, t, static_cast<uint8_t>(part * 2 + 1), value);
    t += 10;
  }
  void psg(uint8_t value) {
    queue_sound_write(p, t, 4, value);
    t += 10;
  }
};

// Keys all six channels (algorithm 4, feedback, LFO on) and the PSG.
void key_everything(Writer& w, int note) {
  w.fm(0, 0x22, 0x0B);  // LFO on
  for (int part = 0; part < 2; ++part) {
    for (int ch = 0; ch < 3; ++ch) {
      for (int op = 0; op < 4; ++op) {
        const uint8_t base = static_cast<uint8_t>(ch + 4 * op);
        w.fm(part, 0x30 + base, 0x71);
        w.fm(part, 0x40 + base, op == 1 || op == 3 ? 0x08 : 0x20);
        w.fm(part, 0x50 + base, 0x1F);
        w.fm(part, 0x60 + base, 0x88);
        w.fm(part, 0x70 + base, 0x05);
        w.fm(part, 0x80 + base, 0x2F);
        w.fm(part, 0x90 + base, 0x00);
      }
      // The YM2612 holds the high frequency byte until the low one is written, so 0xA4 has to come
      // before 0xA0.
      w.fm(part, 0xA4 + ch, static_cast<uint8_t>(0x20 + (note & 7)));
      w.fm(part, 0xA0 + ch, static_cast<uint8_t>(0x69 + 16 * ch));
      w.fm(part, 0xB0 + ch, 0x34);
      w.fm(part, 0xB4 + ch, 0xC7);
      // Key-off comes first because an envelope restarts only when the key goes from off to on,
      // and on later calls the channels are still keyed. Channel codes skip 3: part 1, channel 0
      // is 4.
      w.fm(0, 0x28, static_cast<uint8_t>(ch + 4 * part));
      w.fm(0, 0x28, static_cast<uint8_t>(0xF0 + ch + 4 * part));
    }
  }
  for (uint8_t v : {0x8E, 0x0A, 0x90, 0xA5, 0x12, 0xB2, 0xC9, 0x07, 0xD4, 0xE4, 0xF6}) w.psg(v);
}

// Writes `count` points of a source at `rate` Hz as one batch.
struct CdSource {
  uint32_t channel;
  uint64_t rate;
  uint64_t next = 1;  // index of the next point (point 0 is the pipeline's own)
  // Batches the points due by until, and at least one. If the reservation is refused, next stays
  // put and the following call offers the same points again in a larger batch.
  void feed(AudioPipeline* p, uint64_t until) {
    const auto time = [&](uint64_t i) { return i * kSubclocksPerSecond / rate; };
    uint64_t last = next;
    while (time(last + 1) <= until) ++last;
    const uint64_t count = last - next + 1;
    SpanReservation r;
    const int ok = channel == 0 ? pipeline_pcm_reserve(p, time(next), time(last), count, &r)
                                : pipeline_cdda_reserve(p, time(next), time(last), count, &r);
    if (!ok) return;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t n = next + i;
      // A sawtooth from -4000 to 3999: n = 1 gives 97 - 4000 = -3903. The subtraction wraps in
      // uint64_t and the cast brings the negative value back.
      const int16_t v = static_cast<int16_t>((n * 97) % 8000 - 4000);
      r.points[(r.first_slot + i) & r.slot_mask] = SpanPoint{time(n), v, static_cast<int16_t>(-v), {}};
    }
    pipeline_span_commit(p, &r);
    next = last + 1;
  }
};

void BM_OneFrameOfSound(benchmark::State& state) {
  AudioPipeline* p = create_audio_pipeline(0);
  if (!p || wav_capture_discard() != 0) {
    state.SkipWithError("pipeline");
    return;
  }
  AudioBridge bridge{};
  RabConfig config;
  rab_default_config(&config);
  config.input_rate = 223721;
  config.output_rate = 48000;
  rab_init(&bridge, &config);
  std::vector<int16_t> device(2 * 801);
  std::vector<float> block(2 * kAudioBlockFrames);
  CdSource pcm{0, 32552}, cdda{1, 44100};
  const AudioOutput& out = audio_output_state();
  uint64_t frame = 0;
  uint64_t resampled = 0;
  for (auto _ : state) {
    Writer w{p, frame == 0 ? 1 : frame_end_subclock(frame - 1) + 100};
    if (frame % 30 == 0) key_everything(w, static_cast<int>(frame / 30));
    // Points run 2000 subclocks past the frame end because a sample between two points needs the
    // later one as well.
    pcm.feed(p, frame_end_subclock(frame) + 2000);
    cdda.feed(p, frame_end_subclock(frame) + 2000);
    if (audio_pipeline_end_frame(p, (frame + 1) * kFrame, static_cast<uint32_t>(frame), 0) != 0) {
      state.SkipWithError("pipeline stopped");
      break;
    }
    // The output's device side: float conversion, push and the device pulls.
    const uint64_t n = p->psg_held_count;
    for (uint64_t i = 0; i < 2 * n; ++i) block[i] = out.mix_block[i] * (1.0f / 32768.0f);
    // A refused float push has stored nothing, so pushing the same block as s16 cannot duplicate
    // frames; that path makes room by dropping old ones.
    if (!rab_push_float(&bridge, block.data(), static_cast<int64_t>(n)))
      rab_push_s16(&bridge, out.mix_block, static_cast<int64_t>(n));
    const uint64_t due = (frame + 1) * 48000 * kFrame / kMasterClocksPerSecond - resampled;
    rab_pull(&bridge, device.data(), static_cast<int64_t>(due));
    resampled += due;
    ++frame;
  }
  const double frame_us = 1e6 * kFrame / kMasterClocksPerSecond;
  // With the rate and invert flags the counter becomes time per iteration divided by this value, a
  // hundredth of a frame's duration, and so reads as percent of real time.
  state.counters["frame_budget_pct"] = benchmark::Counter(
      frame_us * 1e-6 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  rab_free(&bridge);
  wav_capture_stop();
  destroy_audio_pipeline(p);
}
BENCHMARK(BM_OneFrameOfSound)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
