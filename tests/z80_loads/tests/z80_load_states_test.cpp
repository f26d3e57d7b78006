// Z80 programs loaded as the console's own loaders load them: the Z80 out of
// reset and only its bus held while the main CPU copies, half old program
// and half new in its RAM at a frame's end, and the reset only once the copy
// is complete. A state saved at every frame's end, inside each copy too,
// restores (with the scheduler's shortcuts and without them) and the machine
// goes on as the one that was never restored, into the new program.
#include <gtest/gtest.h>

#include "tests/support/equivalence.h"
#include "tests/z80_loads/z80_loads.h"

namespace {

using namespace z80_loads;

// Frame ends at each stage of the main program, and those among them with
// the Z80's bus held and its reset released.
struct Tally {
  uint32_t ends[kStages];
  uint32_t held_out_of_reset[kStages];
};

uint16_t z80_word(const Machine& m, uint16_t at) {
  return uint16_t(m.genesis_bus.z80_ram[at] | m.genesis_bus.z80_ram[at + 1] << 8);
}

equivalence::Program loads(bool restore_every_frame, Tally* tally) {
  equivalence::Program p;
  p.name = restore_every_frame ? "Z80 loads, restored at every frame" : "Z80 loads";
  p.frames = 60;
  p.create = [tally](Machine* m) {
    *tally = {};
    return create(m);
  };
  p.before_frame = [tally](Machine* m, uint32_t) {
    const Stage s = stage();
    if (s >= kStages) return;
    tally->ends[s] += 1;
    if (m->genesis_bus.z80_busreq && m->genesis_bus.z80_released) tally->held_out_of_reset[s] += 1;
  };
  p.check = [](const Machine& m) {
    EXPECT_EQ(stage(), kSecondRuns);
    // The first program ran, and took the mailbox's block whole.
    EXPECT_GT(z80_word(m, kFirstPasses), 10);
    EXPECT_EQ(z80_word(m, kFirstMark), kMark);
    // The second program runs in its place.
    EXPECT_GT(z80_word(m, kSecondPasses), 100);
  };
  // The main CPU's waits for the blanking flag skipped, the hardware
  // brought up in one go, the Z80 running ahead of the main CPU.
  using equivalence::Shortcut;
  p.exercises = {Shortcut::kMainIdle, Shortcut::kDeferredCatchUp, Shortcut::kZ80Stretch};
  p.restore_every_frame = restore_every_frame;
  return p;
}

TEST(Z80Loads, StatesSavedDuringTheLoadsRestoreAndGoOnAsWithout) {
  Tally tally{};
  const equivalence::Run plain = equivalence::run(loads(false, &tally), true);
  ASSERT_EQ(plain.setup_failure, "");
  ASSERT_EQ(plain.stop, RUN_OK);
  ASSERT_EQ(plain.frames, 60u);
  // Frames end inside every copy with the bus held and the reset released,
  // and with the Z80 held in reset before the second program starts.
  EXPECT_GE(tally.held_out_of_reset[kFirstLoad], 2u);
  EXPECT_GE(tally.held_out_of_reset[kBlockWrite], 1u);
  EXPECT_GE(tally.held_out_of_reset[kSecondLoad], 2u);
  EXPECT_GE(tally.held_out_of_reset[kSecondReleased], 1u);
  EXPECT_GE(tally.ends[kSecondReset], 1u);
  EXPECT_GE(tally.ends[kSecondRuns], 20u);

  const auto [reference, shortcuts] = equivalence::expect_equivalent(loads(true, &tally));
  EXPECT_EQ(equivalence::compare(plain, reference), "") << "step by step";
  EXPECT_EQ(equivalence::compare(plain, shortcuts), "") << "with the shortcuts";
}

}  // namespace
