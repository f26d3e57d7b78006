// run_frame on a synthetic two-CPU workload: a busy loop on each 68000
// (the main CPU in the firmware, the sub CPU in program RAM).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/machine.h"

namespace {

// Times run_frame while each 68000 goes round its own two-instruction loop, an add and a branch
// back. The same words are put in memory and described by catalog records, so a compared step
// finds its record. The machine is created and loaded before the timed loop, the benchmark
// argument decides whether a code lease is armed, and the rates are read from the CPU contexts
// before the machine is destroyed.
void addq(CpuContext* c) { c->d[0] += 1; }
void bra_main(CpuContext* c) {
  c->pc = 0x200;
  c->instruction_cycles = 10;
}
void bra_sub(CpuContext* c) {
  c->pc = 0x1000;
  c->instruction_cycles = 10;
}
// 0x60FC branches by -4 from 0x204, back to 0x200. The words must equal the bytes stored in fw
// below, or compared steps miss.
const CatalogRecord main_records[] = {{0x200, {0x5280}, 1, 8, addq}, {0x202, {0x60FC}, 1, 10, bra_main}};
const CatalogRecord sub_records[] = {{0x1000, {0x5280}, 1, 8, addq}, {0x1002, {0x60FC}, 1, 10, bra_sub}};
const ImageDescriptor main_image{"main", 0x200, 4, 0, main_records, 2};
const ImageDescriptor sub_image{"sub", 0x1000, 4, 0, sub_records, 2};
const ImageDescriptor* main_list[] = {&main_image};
const ImageDescriptor* sub_list[] = {&sub_image};
void z80_step() { z80_live.t_states += 4; }

void BM_RunFrameTwoCpus(benchmark::State& state) {
  auto m = std::make_unique<Machine>();
  std::vector<uint8_t> fw(131072, 0);
  // Big-endian reset vectors: stack pointer 0x00FFFE00, then program counter 0x00000200, the
  // loop's head.
  const uint8_t head[] = {0x00, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x02, 0x00};
  std::memcpy(fw.data(), head, sizeof(head));
  fw[0x200] = 0x52, fw[0x201] = 0x80, fw[0x202] = 0x60, fw[0x203] = 0xFC;
  ImageRegistry reg{main_list, sub_list, 1, 1, z80_step};
  if (!machine_create(m.get(), fw.data(), fw.size(), &reg)) {
    state.SkipWithError("machine_create failed");
    return;
  }
  uint8_t* p = m->cd_hardware.prg_ram;
  // The sub CPU's first start resets it from these vectors (stack 0x0007F000, pc 0x1000), so they
  // are stored before its release.
  const uint8_t vec[] = {0x00, 0x07, 0xF0, 0x00, 0x00, 0x00, 0x10, 0x00};
  std::memcpy(p, vec, sizeof(vec));
  p[0x1000] = 0x52, p[0x1001] = 0x80, p[0x1002] = 0x60, p[0x1003] = 0xFC;
  m->cd_hardware.gate.main_control = 1;  // sub CPU released
  if (state.range(0)) machine_arm_code_lease(m.get(), 1);
  const CdMachine& cd = m->cd_machine;
  uint64_t frames = 0;
  for (auto _ : state) {
    if (run_frame(m.get()) != RUN_OK) {
      state.SkipWithError("run_frame failed");
      break;
    }
    ++frames;
  }
  // A frame counts as 896040 / 53693175 s, about 16.7 ms, so 600 frames are about 10 emulated
  // seconds.
  double secs_emulated = double(frames) * 896040.0 / 53693175.0;
  state.counters["main_instr_per_s"] =
      benchmark::Counter(double(cd.main_context.instructions), benchmark::Counter::kIsRate);
  state.counters["sub_instr_per_s"] =
      benchmark::Counter(double(cd.sub_context.instructions), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(secs_emulated, benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) ? "main CPU firmware leased" : "all records compared");
  machine_destroy(m.get());
}
BENCHMARK(BM_RunFrameTwoCpus)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
