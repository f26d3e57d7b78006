// The nine save-state slots: one file each, "sarvo_state_%d.bin" in a folder
// "states" beside the backup RAM file. A save captures the machine between
// two frames and hands the image to the thread "sarvo-state-write", which
// replaces the slot file atomically while the game goes on; a load reads the
// file and restores it at once.
#pragma once

#include <SDL2/SDL_atomic.h>

#include <cstddef>
#include <cstdint>

struct Machine;
struct SDL_Thread;

// Result of the slot operations.
enum : int {
  SLOT_DONE = 0,
  SLOT_SAVING = 1,
  SLOT_EMPTY = 2,
  SLOT_OTHER_VERSION = 3,
  SLOT_DAMAGED = 4,
  SLOT_NOT_NOW = 5,
  SLOT_FAILED = 6,
};

constexpr uint64_t kSlotFileLimit = 64ull << 20;

struct SlotWriter {
  int32_t message_state;  // 1 a finished write succeeded, -1 failed, 0 nothing to report
  char message[160];
  SDL_Thread* writer;  // set while a write is pending
  SDL_atomic_t done;   // 1 once write_ok holds the outcome
  int32_t write_ok;
  int32_t slot;
  uint8_t* image;
  uint64_t image_size;
  char path[4200];
  char problem[256];  // why the last write failed
  int32_t folder_set;
  char folder[4096];
};
extern SlotWriter slot_writer;

int set_states_folder(const char* backup_path);
const char* states_folder();
// The path of the slot's file into out; 0 when no folder is set, the slot
// is not 1-9 or the path does not fit.
int slot_file_path(int slot, char* out, size_t size);
int slot_exists(int slot);
// 0 with a heap copy of the whole file (the caller frees it), else 2, 4 or 6.
int read_slot_file(int slot, uint8_t** image, uint64_t* size);
int save_slot(Machine* machine, int slot);
int load_slot(Machine* machine, int slot);
void slot_message(int result, int slot, int saving, char* buffer, size_t size);
// With force, waits for a pending write; without, joins only a finished one.
void finish_slot_write(int force);
// 1 or -1 with the text of a joined write in the buffer, 0 when nothing new.
int poll_slot_message(char* buffer, size_t size);
void wait_slot_write();
int slot_write_thread(void* unused);
// The slot result of a restore_state status.
int slot_result_of(int state_status);
