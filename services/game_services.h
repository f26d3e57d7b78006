// Game services as the host sees them: save-state slots and tests, the game
// mods and the QA control.
//
// This build has none of them yet: slots report errors, the state tests
// refuse to arm, the mods only remember their switches, and the QA control
// cannot be created. Every function is safe to call with the host's
// arguments, including null QA handles.
#pragma once

#include <cstddef>
#include <cstdint>

struct Machine;
struct AudioPipeline;
struct QaControl;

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
