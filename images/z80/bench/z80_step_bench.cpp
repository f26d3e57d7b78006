// Z80 instructions per second through the generated step function: the
// synthetic program's busy loop at 0x0400 (Z80 RAM only, no 68000-bus
// accesses), run in deadline bursts of one video frame as the machine does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/z80.h"

void z80_synthetic_step();

namespace {

uint8_t g_ram[0x2000];

uint8_t ram_read(void*, uint16_t a, uint64_t) { return a < 0x4000 ? g_ram[a & 0x1FFF] : 0xFF; }
void ram_write(void*, uint16_t a, uint8_t v, uint64_t) {
  if (a < 0x4000) g_ram[a & 0x1FFF] = v;
}
uint16_t ram_bank(void*) { return 0; }
int keep_running(void*) { return 1; }

// One frame: 896,040 master clocks = 59,736 T-states, in Subclocks.
constexpr uint64_t kFrameSubclocks = 896040ull * 12500000ull / 53693175ull;

void BM_Z80BusyLoopFrame(benchmark::State& state) {
  std::ifstream f(std::string(Z80_SYNTHETIC_DIR) + "/main.bin", std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (image.empty() || image.size() > sizeof g_ram) {
    state.SkipWithError("main.bin missing");
    return;
  }
  std::memset(g_ram, 0, sizeof g_ram);
  std::memcpy(g_ram, image.data(), image.size());
  static int machine;
  Z80Ops ops = {ram_read, ram_write, ram_bank};
  Z80Context z;
  z80_init(&z, reinterpret_cast<CdMachine*>(&machine), &ops, nullptr, z80_synthetic_step);
  z.registers.pc = 0x0400;
  uint64_t instructions = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t before = z.instructions;
    if (z80_run(&z, z.time + kFrameSubclocks, keep_running, nullptr) != 0) {
      state.SkipWithError("the Z80 stopped");
      return;
    }
    instructions += z.instructions - before;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed((int64_t)instructions);
  // Percent of a real-time frame (896,040 / 53,693,175 s) that one frame of Z80 costs.
  state.counters["frame_percent"] = 100.0 * seconds / ((double)state.iterations() * 896040.0 / 53693175.0);
}
BENCHMARK(BM_Z80BusyLoopFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
