// Game services as the host sees them: save-state slots and tests, the game
// mods and the QA control.
//
// This build has no save states yet: slots report errors and the state tests
// refuse to arm. Every function is safe to call with the host's arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/game_mods.h"
#include "services/qa_control.h"

struct Machine;
struct AudioPipeline;

// ---- save states ----
int set_states_folder(const char* backup_path);
void set_state_audio_pipeline(AudioPipeline* pipeline);
int parse_state_selftest(int headless, uint64_t frame_limit);
int parse_restart_test(int headless);
int run_state_selftest(Machine* machine);
int run_restart_test(Machine* machine);
int save_slot(Machine* machine, int slot);
int load_slot(Machine* machine, int slot);
int slot_exists(int slot);
void slot_message(int result, int slot, int saving, char* buffer, size_t size);
int poll_slot_message(char* buffer, size_t size);
void wait_slot_write();
// The states folder set by set_states_folder ("" when none).
const char* states_folder();
