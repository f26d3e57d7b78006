// run_frame leaves the hardware behind between deadlines and brings it up
// when an access could see it. A two-CPU workload with interrupts on both
// CPUs, a running Z80 that reads the CD side through its bank, Word RAM
// handed back and forth (with bus waits), the stopwatch, timer and VDP
// counters must leave exactly the same machine, frame by frame and in its
// sound-chip writes, as the step-by-step catch-ups, with the shortcuts
// counting what they did; the time limit only catches a run that hangs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/shortcut_counts.h"
#include "tests/machine/workload.h"
#include "tests/support/equivalence.h"

namespace {

Machine machine;  // one address for both runs, so host pointers compare equal

struct ChipWrite {
  uint64_t time;
  uint8_t kind;
  uint8_t value;
  bool operator==(const ChipWrite&) const = default;
};

struct WorkloadRun {
  std::vector<uint32_t> frame_digests;
  std::vector<ChipWrite> writes;
  std::unique_ptr<Machine> last = std::make_unique<Machine>();
  std::vector<uint8_t> last_work_ram;
  ShortcutCounts counts{};
};

void record(void* user, uint64_t time, uint8_t kind, uint8_t value) {
  static_cast<WorkloadRun*>(user)->writes.push_back({time, kind, value});
}

// The machine without the pointers that differ between the runs (the PC
// indexes and step slots on the heap, the recorder's user pointer) and
// without a deadline cache marked invalid (a value nothing reads again).
void copy_state(const Machine& m, Machine* out) {
  std::memcpy(static_cast<void*>(out), &m, sizeof(Machine));
  std::memset(static_cast<void*>(out->cd_machine.pc_index), 0, sizeof(out->cd_machine.pc_index));
  std::memset(static_cast<void*>(out->cd_machine.step_slots), 0, sizeof(out->cd_machine.step_slots));
  out->chip_write_user = nullptr;
  if (!out->cd_machine.deadline_cached) out->cd_machine.deadline_cache = 0;
}

constexpr int kFrames = 90;

void run_workload(bool deferred, WorkloadRun* run) {
  set_deferred_catch_up(deferred);
  ASSERT_TRUE(workload_create(&machine));
  machine.chip_write = record;
  machine.chip_write_user = run;
  ASSERT_EQ(machine_arm_code_lease(&machine, 1), 1);
  equivalence::RunClock clock("two-CPU workload", equivalence::kRunSeconds);
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_EQ(clock.before_frame(uint32_t(f)), "") << (deferred ? "deferred" : "step by step");
    ASSERT_EQ(run_frame(&machine), RUN_OK)
        << "frame " << f << ", cpu " << machine.cd_machine.last_cpu;
    copy_state(machine, run->last.get());
    uint32_t digest = crc32_ieee(run->last.get(), sizeof(Machine));
    digest = crc32_ieee(work_ram, sizeof(work_ram), digest);
    run->frame_digests.push_back(digest);
  }
  run->last_work_ram.assign(work_ram, work_ram + sizeof(work_ram));
  run->counts = shortcut_counts;
  machine_destroy(&machine);
  set_deferred_catch_up(true);
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Names the first differing byte of two machines by the record it lies in.
std::string first_difference(const Machine& a, const Machine& b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(&a);
  const auto* pb = reinterpret_cast<const uint8_t*>(&b);
  size_t i = 0;
  while (i < sizeof(Machine) && pa[i] == pb[i]) ++i;
  if (i == sizeof(Machine)) return "none";
  struct Field {
    const char* name;
    size_t offset;
  };
  const Field fields[] = {{"cd_hardware", offsetof(Machine, cd_hardware)},
                          {"cd_machine", offsetof(Machine, cd_machine)},
                          {"z80", offsetof(Machine, z80)},
                          {"genesis_bus", offsetof(Machine, genesis_bus)},
                          {"vdp", offsetof(Machine, vdp)},
                          {"line_counter", offsetof(Machine, line_counter)},
                          {"pixels", offsetof(Machine, pixels)},
                          {"picture_width", offsetof(Machine, picture_width)}};
  const Field* in = &fields[0];
  for (const Field& p : fields)
    if (p.offset <= i) in = &p;
  return std::string(in->name) + " + " + std::to_string(i - in->offset);
}

TEST(DeferredCatchUp, LeavesTheSameMachineAsStepByStepCatchUps) {
  WorkloadRun step_by_step, deferred;
  run_workload(false, &step_by_step);
  if (HasFatalFailure()) return;
  run_workload(true, &deferred);
  if (HasFatalFailure()) return;
  // The shortcuts this workload is there for counted, and only with them on.
  EXPECT_GT(deferred.counts.deferred_catch_ups, 0u);
  EXPECT_GT(deferred.counts.deferred_steps, deferred.counts.deferred_catch_ups) << "more than a step a catch-up";
  EXPECT_GT(deferred.counts.z80_stretches, 0u);
  EXPECT_GT(deferred.counts.z80_go_backs, 0u) << "the 68000 side sent the Z80 back";
  EXPECT_EQ(step_by_step.counts.deferred_catch_ups + step_by_step.counts.z80_stretches, 0u);

  // The workload did what it is meant to exercise.
  const Machine& m = *step_by_step.last;
  const uint8_t* prg = m.cd_hardware.prg_ram;
  EXPECT_GT(m.cd_machine.sub_context.d[2] & 0xFFFF, 200u) << "commands answered";
  EXPECT_GT(be32(prg + 0x7F000), 100u) << "sub CPU timer interrupts";
  EXPECT_GT(be32(prg + 0x7F004), 10u) << "level 2 interrupts from the main CPU";
  EXPECT_GT(be32(step_by_step.last_work_ram.data()), 60u) << "vertical interrupts";
  EXPECT_GT(m.cd_machine.waits, 0u) << "bus waits for Word RAM";
  EXPECT_NE(m.genesis_bus.z80_ram[0x1100], 0) << "the Z80 ran";
  EXPECT_NE(m.genesis_bus.z80_ram[0x1102], 0) << "the Z80 read the CD side";
  EXPECT_GT(m.cd_machine.lookup[0].lease_reuses, 0u);

  ASSERT_EQ(deferred.frame_digests.size(), step_by_step.frame_digests.size());
  for (size_t f = 0; f < step_by_step.frame_digests.size(); ++f) {
    if (deferred.frame_digests[f] != step_by_step.frame_digests[f]) {
      ADD_FAILURE() << "frame " << f << " differs";
      break;
    }
  }
  EXPECT_EQ(first_difference(*deferred.last, *step_by_step.last), "none");
  EXPECT_EQ(deferred.last_work_ram, step_by_step.last_work_ram);
  EXPECT_FALSE(step_by_step.writes.empty());
  EXPECT_TRUE(deferred.writes == step_by_step.writes);
}

// The deferral engages: with the Z80's bus taken, steps run with the
// catch-ups deferred until a step needs the hardware exactly, and leave no
// cached deadline behind (as every catch-up does).
TEST(DeferredCatchUp, RunsStepsBetweenDeadlines) {
  ASSERT_TRUE(workload_create(&machine));
  for (int f = 0; f < 3; ++f) ASSERT_EQ(run_frame(&machine), RUN_OK);
  machine.genesis_bus.z80_busreq = 1;
  ASSERT_EQ(machine_step(&machine),
            RUN_OK);  // the catch-up up to both CPUs, no longer held by the Z80
  RunResult r = RUN_BUS_ERROR;
  EXPECT_GT(run_deferred_steps(&machine.cd_machine, &r), 1u);
  EXPECT_EQ(r, RUN_OK);
  EXPECT_EQ(machine.cd_machine.deadline_cached, 0);
  machine_destroy(&machine);
}

}  // namespace
