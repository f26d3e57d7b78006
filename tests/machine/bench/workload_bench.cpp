// Frames per second of the two-CPU workload (both 68000s polling the
// communication words and the VDP, the Z80 running and reading the CD side
// through its bank), with the hardware catch-ups deferred between deadlines
// and step by step.
#include <benchmark/benchmark.h>

#include "tests/machine/workload.h"

namespace {

Machine machine;

void BM_WorkloadFrames(benchmark::State& state) {
  set_deferred_catch_up(state.range(0) != 0);
  if (!workload_create(&machine)) {
    state.SkipWithError("cannot create the machine");
    return;
  }
  machine_arm_code_lease(&machine, 1);
  for (auto _ : state) {
    if (run_frame(&machine) != RUN_OK) {
      state.SkipWithError("the machine stopped");
      break;
    }
  }
  const CdMachine& cd = machine.cd_machine;
  state.counters["frames_per_second"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(
      double(state.iterations()) * 896040.0 / 53693175.0, benchmark::Counter::kIsRate);
  state.counters["steps_per_frame"] = double(cd.native_steps[0] + cd.native_steps[1]) /
                                      double(state.iterations() ? state.iterations() : 1);
  state.SetLabel(state.range(0) ? "deferred catch-ups" : "catch-ups around every step");
  machine_destroy(&machine);
  set_deferred_catch_up(true);
}
BENCHMARK(BM_WorkloadFrames)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
