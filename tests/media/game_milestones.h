// The game's headless milestones, in order: firmware start, the sub CPU's
// resident program, the disc's boot program, both game programs, the game's
// Z80 sound driver, the first screens with music, and a scripted pad through
// the opening to the save-slot menu. Each condition asks for what only its
// stage does: code that an earlier stage also runs is not taken for it.
#pragma once

#include <vector>

#include "tests/media/milestones.h"

namespace milestones {

// A fresh list (the conditions keep what they saw in the run).
std::vector<Milestone> game_milestones();

// The pad of the run: Start held for 5 frames every 90 frames from frame 60,
// which starts the disc at the firmware's start screen and skips through the
// opening.
std::vector<PadPress> game_pads();

}  // namespace milestones
