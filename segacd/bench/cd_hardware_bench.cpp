// Cost of one game frame of CD-side time with the drive reading a data track
// and the decoder's DMA moving every sector into program RAM.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "segacd/cd_hardware.h"

namespace {

// Subclocks in one game frame (896,040 master clocks of 53,693,175 Hz).
constexpr uint32_t kFrameSubclocks = uint32_t(12500000ull * 896040 / 53693175);
constexpr double kFrameSeconds = 896040.0 / 53693175.0;

struct Disc {
  DiscToc toc{};
  uint8_t sector[kSectorBytes];
  Disc() {
    toc.track_count = 1;
    toc.leadout = 300000;
    toc.entries[0] = {-150, 0, 300000, 1};
    std::memset(sector, 0, sizeof(sector));
    std::memset(sector + 1, 0xFF, 10);
    sector[15] = 1;
    for (uint32_t i = 0; i < 2048; ++i) sector[16 + i] = uint8_t(i * 13);
    const uint32_t edc = cd_edc(sector, 2064);
    for (int i = 0; i < 4; ++i) sector[2064 + i] = uint8_t(edc >> (8 * i));
  }
  static int read(void* user, int32_t, uint8_t* frame) {
    std::memcpy(frame, static_cast<Disc*>(user)->sector, kSectorBytes);
    return 1;
  }
};

// A span mixer that takes every batch into one ring and forgets it.
struct NullSpans {
  SpanPoint ring[4096];
  static int reserve(void* u, uint64_t first, uint64_t last, uint64_t count, SpanReservation* out) {
    *out = SpanReservation{};
    out->points = static_cast<NullSpans*>(u)->ring;
    out->count = count;
    out->slot_mask = 4095;
    out->first_time = first;
    out->last_time = last;
    return 1;
  }
  static int constant(void*, SpanConstant c, uint64_t count, SpanReservation* out) {
    *out = SpanReservation{};
    out->count = count;
    out->constant = c;
    out->is_constant = 1;
    return 1;
  }
  static int commit(void*, const SpanReservation*) { return 0; }
  static void sample(void*, uint64_t, int16_t, int16_t) {}
};

void sub_write(CdHardware* hw, uint32_t offset, uint8_t v) { cd_write8(hw, CD_CPU_SUB, 0xFF8000 + offset, v); }
void cdc_reg(CdHardware* hw, uint8_t ar, uint8_t v) {
  sub_write(hw, 0x05, ar);
  sub_write(hw, 0x07, v);
}
void drive_command(CdHardware* hw, std::initializer_list<uint8_t> nibs, const CdHostOps* ops) {
  uint8_t n[10] = {};
  int i = 0;
  for (uint8_t v : nibs) n[i++] = v;
  uint32_t sum = 0;
  for (int k = 0; k < 9; ++k) sum += n[k];
  n[9] = uint8_t(~sum & 0xF);
  for (int k = 0; k < 10; ++k) sub_write(hw, 0x42 + k, n[k]);
  cd_hardware_advance(hw, 1250, ops);
}

// state.range(0): Subclocks per advance call (0 = the whole frame in one call); the
// scheduler advances the CD side once per 68000 instruction, a few Subclocks at a time.
void BM_CdHardwareFrame(benchmark::State& state) {
  const uint32_t step = uint32_t(state.range(0));
  auto hw = std::make_unique<CdHardware>();
  std::vector<uint8_t> firmware(kFirmwareSize, 0);
  cd_hardware_init(hw.get(), firmware.data(), firmware.size());
  Disc disc;
  cdd_load_toc(&hw->cdd, &disc.toc);
  auto spans = std::make_unique<NullSpans>();
  CdHostOps ops{};
  ops.read_sector = Disc::read;
  ops.media_user = &disc;
  ops.pcm_sink = ops.cdda_sink = NullSpans::sample;
  ops.pcm_spans = {NullSpans::sample, nullptr, spans.get(), NullSpans::reserve, NullSpans::commit,
                   NullSpans::constant};
  ops.cdda_spans = ops.pcm_spans;

  // Two PCM channels playing.
  for (uint32_t i = 0; i < 0x10000; ++i) hw->pcm.wave_ram[i] = uint8_t(0x80 | (i & 0x7F));
  for (uint32_t i = 0xFFF; i < 0x10000; i += 0x1000) hw->pcm.wave_ram[i] = 0xFF;
  for (uint8_t ch : {0, 1}) {
    pcm_write(hw.get(), 7, uint8_t(0x40 | ch));
    pcm_write(hw.get(), 0, 0xC0);
    pcm_write(hw.get(), 1, 0x7A);
    pcm_write(hw.get(), 2, 0x00);
    pcm_write(hw.get(), 3, uint8_t(0x06 + ch));
    pcm_write(hw.get(), 6, uint8_t(ch * 0x40));
  }
  pcm_write(hw.get(), 8, 0xFC);
  pcm_write(hw.get(), 7, 0x80);

  // Drive: spin up and play from 00:02:00; decoder writing the ring.
  cd_hardware_advance(hw.get(), 1250000, &ops);
  sub_write(hw.get(), 0x37, 0x04);
  drive_command(hw.get(), {1}, &ops);
  cd_hardware_advance(hw.get(), 12500000 / 75 * 2, &ops);
  cdc_reg(hw.get(), 10, 0x84);
  cdc_reg(hw.get(), 1, 0x22);
  drive_command(hw.get(), {3, 0, 0, 0, 0, 2, 0, 0}, &ops);
  cd_hardware_advance(hw.get(), 1300000, &ops);

  uint64_t decoded = hw->cdc.sectors_decoded;
  uint64_t words = 0, frames = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // What the sub CPU's firmware does between frames: DMA every new sector to program RAM.
    if (hw->cdc.sectors_decoded != decoded && !hw->transfer.active) {
      decoded = hw->cdc.sectors_decoded;
      const uint16_t dac = uint16_t(hw->cdc.pt + 4);
      sub_write(hw.get(), 0x04, 5);
      sub_write(hw.get(), 0x0A, 0x04);
      sub_write(hw.get(), 0x0B, 0x00);
      cdc_reg(hw.get(), 2, 0xFF);
      cdc_reg(hw.get(), 3, 0x07);
      cdc_reg(hw.get(), 4, uint8_t(dac));
      cdc_reg(hw.get(), 5, uint8_t(dac >> 8));
      cdc_reg(hw.get(), 6, 0);
    }
    const uint64_t before = hw->transfer.words;
    if (step == 0) {
      cd_hardware_advance(hw.get(), kFrameSubclocks, &ops);
    } else {
      for (uint32_t done = 0; done < kFrameSubclocks; done += step)
        cd_hardware_advance(hw.get(), std::min(step, kFrameSubclocks - done), &ops);
    }
    words += hw->transfer.words - before;
    ++frames;
    benchmark::DoNotOptimize(hw->gate.irq_pending);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (hw->sector_fault || hw->cdda_error || hw->transfer.last_result == 1 || hw->transfer.last_result == 2 ||
      hw->transfer.last_result == 5)
    state.SkipWithError("the CD hardware faulted");
  state.counters["dma_words_per_frame"] = frames ? double(words) / double(frames) : 0.0;
  // Share of a real-time frame spent here (the goal is below 5%).
  state.counters["realtime_percent"] = frames ? 100.0 * elapsed / (double(frames) * kFrameSeconds) : 0.0;
}
BENCHMARK(BM_CdHardwareFrame)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
