// The two-CPU workload with the scheduler's shortcuts and without them: the
// same frames, records, sound-chip writes and save state.
#include <gtest/gtest.h>

#include "tests/machine/workload.h"
#include "tests/support/equivalence.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

TEST(Equivalence, TwoCpuWorkload) {
  equivalence::Program p;
  p.name = "two-CPU workload";
  // Through many rounds of its commands, Word RAM jobs and Z80 bus trips.
  p.frames = equivalence::frames(240, 60);
  p.create = workload_create;
  p.check = [](const Machine& m) {
    EXPECT_GT(m.cd_machine.sub_context.d[2] & 0xFFFF, 500u) << "commands answered";
    EXPECT_GT(be32(m.cd_hardware.prg_ram + 0x7F004), 50u) << "level 2 interrupts";
    EXPECT_GT(m.cd_machine.waits, 0u) << "bus waits for Word RAM";
    EXPECT_NE(m.genesis_bus.z80_ram[0x1102], 0) << "the Z80 read the CD side";
  };
  // Catch-ups deferred around bus waits and Word RAM trades; the Z80 running
  // ahead and sent back by the 68000 side's touches of its side.
  using equivalence::Shortcut;
  p.exercises = {Shortcut::kDeferredCatchUp, Shortcut::kZ80Stretch, Shortcut::kZ80DroppedPass,
                 Shortcut::kZ80GoBack, Shortcut::kZ80LineCrossing};
  equivalence::expect_equivalent(p);
}

// A state saved at any frame boundary of the workload restores: saved and
// restored at once after every frame, with the shortcuts and without them,
// every state is accepted and the two runs go on alike.
TEST(Equivalence, TwoCpuWorkloadRestoredAtEveryFrame) {
  equivalence::Program p;
  p.name = "two-CPU workload, restored at every frame";
  p.frames = equivalence::frames(240, 60);
  p.create = workload_create;
  p.restore_every_frame = true;
  equivalence::expect_equivalent(p);
}

}  // namespace
