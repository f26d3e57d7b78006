// The moving scene with the scheduler's shortcuts and without them: the
// same frames, records, sound-chip writes and save state.
#include <gtest/gtest.h>

#include "tests/scene/scene.h"
#include "tests/support/equivalence.h"

namespace {

TEST(Equivalence, Scene) {
  equivalence::Program p;
  p.name = "scene";
  // The set-up and all four motion phases of 64 frames.
  p.frames = equivalence::frames(270, 80);
  p.create = scene_create;
  p.check = [](const Machine& m) {
    EXPECT_GE(m.cd_machine.main_context.d[7] & 0xFFFF, kSanitized ? 64u : 256u) << "frames counted";
  };
  // The main CPU waiting for its vertical interrupt, the catch-ups deferred.
  p.exercises = {equivalence::Shortcut::kMainIdle, equivalence::Shortcut::kDeferredCatchUp};
  equivalence::expect_equivalent(p);
}

}  // namespace
