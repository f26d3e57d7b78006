// Game services as the host sees them: save-state slots and tests, the game
// mods and the QA control.
//
// This build has no mods and no QA control yet: the mods only remember their
// switches, and the QA control cannot be created. Every function is safe to
// call with the host's arguments, including null QA handles.
#pragma once

#include <cstddef>
#include <cstdint>

// Save states, their slots and tests.
#include "services/restart_test.h"
#include "services/save_state.h"
#include "services/state_selftest.h"
#include "services/state_slots.h"

struct Machine;
struct AudioPipeline;
struct QaControl;

// ---- game mods ----
void log_encounter_rate();
void set_encounter_rate(int rate);
void set_world_dash(int on);
void set_calm_dash(int on);
void update_world_map_dash(uint8_t* program_ram, size_t program_size, uint8_t* word_ram, size_t word_size,
                           int b_held, int in_battle);
void scan_step_counter(uint8_t* word_ram, size_t word_size, int in_battle);
void print_mod_stats();

// ---- QA control ----
typedef void (*QaWriteLogger)(void* user, const char* space, uint32_t offset, const uint8_t* bytes,
                              size_t count);
typedef int (*QaCaptureCallback)(void* user, const char* path, Machine* machine);

QaControl* qa_control_create(Machine* machine, uint16_t port, QaWriteLogger write_logger,
                             QaCaptureCallback capture, void* user, char* message, size_t message_size,
                             AudioPipeline* pipeline);
void qa_control_destroy(QaControl* qa);
uint16_t qa_port(const QaControl* qa);
void qa_poll(QaControl* qa);
int qa_should_run_frame(QaControl* qa);
int qa_quit_requested(const QaControl* qa);
uint16_t qa_pad_mask(const QaControl* qa, int pad);
void qa_set_paused(QaControl* qa, int flag);
int qa_is_paused(const QaControl* qa);
