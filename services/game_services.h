// Game services as the host sees them: save-state slots and tests, the game
// mods and the QA control.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/game_mods.h"
#include "services/qa_control.h"
#include "services/restart_test.h"
#include "services/save_state.h"
#include "services/state_selftest.h"
#include "services/state_slots.h"
