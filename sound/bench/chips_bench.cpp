// The sound chips' share of one video frame (896,040 master clocks):
// 888/889 FM samples with all six channels keyed, 3,733/3,734 PSG samples.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sound/fm.h"
#include "sound/psg.h"
#include "sound/ym2612.h"

namespace {

constexpr uint32_t kFrameClocks = 896040;

// The address goes to the even port of the part and the value to the odd one above it. The address
// must come first because it selects the register.
void fm_reg(int part, uint8_t address, uint8_t value) {
  fm_write(static_cast<uint8_t>(part * 2), address);
  fm_write(static_cast<uint8_t>(part * 2 + 1), value);
}

// Six channels keyed on different algorithms with feedback, LFO AM and PM,
// and SSG-EG on one channel.
void key_six_channels() {
  fm_init();
  fm_reg(0, 0x22, 0x0B);
  for (int ch = 0; ch < 6; ++ch) {
    const int part = ch / 3;
    const uint8_t c = static_cast<uint8_t>(ch % 3);
    for (int op = 0; op < 4; ++op) {
      const uint8_t base = static_cast<uint8_t>(c + 4 * op);
      // Gives each operator its own detune and multiple: 0x01, 0x12, 0x23 and 0x34 for op 0 to 3.
      fm_reg(part, 0x30 + base, static_cast<uint8_t>(0x10 * (op & 3) + op + 1));
      fm_reg(part, 0x40 + base, static_cast<uint8_t>(op == 3 ? 0x08 : 0x1C));
      fm_reg(part, 0x50 + base, 0x5F);
      fm_reg(part, 0x60 + base, 0x84);
      fm_reg(part, 0x70 + base, 0x02);
      fm_reg(part, 0x80 + base, 0x27);
      fm_reg(part, 0x90 + base, ch == 5 ? 0x0A : 0x00);
    }
    fm_reg(part, 0xA4 + c, static_cast<uint8_t>(0x20 + ch));
    fm_reg(part, 0xA0 + c, static_cast<uint8_t>(0x40 + 16 * ch));
    // The low three bits are the algorithm, so channels 0 to 5 run algorithms 0 to 5; the feedback
    // bits are the same for all of them.
    fm_reg(part, 0xB0 + c, static_cast<uint8_t>(0x28 + ch));
    fm_reg(part, 0xB4 + c, 0xF3);
    // Channel codes skip 3, so ch 4 (part 1, c 1) is keyed with 0xF5.
    fm_reg(0, 0x28, static_cast<uint8_t>(0xF0 | (part * 4 + c)));
  }
}

void BM_FmFrameSixChannels(benchmark::State& state) {
  key_six_channels();
  std::vector<int16_t> out(2 * 1024);
  for (auto _ : state) {
    fm_advance(kFrameClocks);
    // Reading inside the loop takes out what the advance produced; 1024 leaves room above the 888
    // or 889 samples of a frame.
    benchmark::DoNotOptimize(fm_read_samples(out.data(), 1024));
  }
  // The inverted rate divides the time per iteration by a hundredth of the frame's 16.69 ms, so
  // 0.167 ms shows as about 1.
  state.counters["frame_budget_pct"] = benchmark::Counter(
      kFrameClocks / 53693175.0 / 100.0,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FmFrameSixChannels)->Unit(benchmark::kMicrosecond);

// Times the chip core alone, without the fm_* functions, in batches of 64 samples. Items processed
// are samples, so the report gives samples per second.
void BM_Ym2612Sample(benchmark::State& state) {
  Ym2612Interface iface;
  Ym2612 chip(iface);
  auto w = [&](int part, uint8_t a, uint8_t d) {
    chip.write(part * 2, a);
    chip.write(part * 2 + 1, d);
  };
  w(0, 0x22, 0x0B);
  for (int ch = 0; ch < 6; ++ch) {
    for (int op = 0; op < 4; ++op) w(ch / 3, static_cast<uint8_t>(0x50 + ch % 3 + 4 * op), 0x1F);
    w(ch / 3, static_cast<uint8_t>(0xA4 + ch % 3), 0x22);
    w(ch / 3, static_cast<uint8_t>(0xA0 + ch % 3), 0x69);
    w(ch / 3, static_cast<uint8_t>(0xB4 + ch % 3), 0xF7);
    w(0, 0x28, static_cast<uint8_t>(0xF0 | ((ch / 3) * 4 + ch % 3)));
  }
  Ym2612Output out[64];
  for (auto _ : state) {
    chip.generate(out, 64);
    benchmark::DoNotOptimize(out[63].data[0]);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Ym2612Sample);

// Runs the same frame with the registers written (audible 1) and as psg_create leaves them
// (audible 0), so the two costs can be compared.
void BM_PsgFrame(benchmark::State& state) {
  const bool audible = state.range(0) != 0;
  Psg* psg = psg_create(0, 53693175);
  if (audible) {
    for (uint8_t v : {0x8E, 0x0A, 0x90, 0xA5, 0x12, 0xB2, 0xC9, 0x07, 0xD4, 0xE4, 0xF6}) psg_write(psg, v);
  }
  std::vector<int16_t> out(8192);
  for (auto _ : state) {
    psg_run(psg, kFrameClocks);
    benchmark::DoNotOptimize(psg_read(psg, out.data(), out.size()));
  }
  psg_destroy(psg);
}
BENCHMARK(BM_PsgFrame)->Arg(1)->Arg(0)->ArgName("audible")->Unit(benchmark::kMicrosecond);

}  // namespace
