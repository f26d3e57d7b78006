// Game services of a build without save states: see
// game_services.h.
#include "services/game_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Stands in for the save-state services: it keeps only the folder path and answers requests to
// save, load or test without touching a machine. A test asked for through the environment gets a
// message and -1, while slot calls return 6, which slot_message words as a failure.
char folder[4096];

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

void copy_text(char* buffer, size_t size, const char* text) {
  if (buffer && size) std::snprintf(buffer, size, "%s", text);
}

}  // namespace

int set_states_folder(const char* backup_path) {
  folder[0] = 0;
  if (!backup_path) return 0;
  const char* slash = std::strrchr(backup_path, '/');
  const size_t dir = slash ? static_cast<size_t>(slash - backup_path) : 0;
  // The 8 bytes counted here include the terminating zero, so a directory of up to 4056 characters
  // passes. A longer one returns 0 and leaves the folder empty.
  if (dir + sizeof("/states") > 4064) return 0;
  // "/data/save.brm" gives "/data/states", and a file directly under the root gives "/states"; a
  // bare file name gives the relative "states".
  if (slash)
    std::snprintf(folder, sizeof(folder), "%.*s/states", static_cast<int>(dir), backup_path);
  else
    std::snprintf(folder, sizeof(folder), "states");
  return 1;
}

const char* states_folder() { return folder; }
void set_state_audio_pipeline(AudioPipeline*) {}

int parse_state_selftest(int, uint64_t) {
  // An unset or empty variable counts as no request and returns 0.
  if (!env_set("SARVO_STATE_SELFTEST")) return 0;
  std::fprintf(stderr, "[SARVO-STATES] SARVO_STATE_SELFTEST: save states are not part of this build\n");
  return -1;
}

int parse_restart_test(int) {
  if (!env_set("SARVO_STATE_RESTART_TEST")) return 0;
  std::fprintf(stderr, "[SARVO-STATES] SARVO_STATE_RESTART_TEST: save states are not part of this build\n");
  return -1;
}

int run_state_selftest(Machine*) { return 0; }
int run_restart_test(Machine*) { return 0; }
int save_slot(Machine*, int) { return 6; }
int load_slot(Machine*, int) { return 6; }
int slot_exists(int) { return 0; }

void slot_message(int result, int slot, int saving, char* buffer, size_t size) {
  if (!buffer || !size) return;
  switch (result) {
    case 0: std::snprintf(buffer, size, saving ? "State %d saved" : "State %d loaded", slot); break;
    case 1: std::snprintf(buffer, size, "Saving state %d...", slot); break;
    case 2: std::snprintf(buffer, size, "Slot %d is empty", slot); break;
    case 3: std::snprintf(buffer, size, "State %d was made by another version", slot); break;
    case 4: std::snprintf(buffer, size, "State %d is damaged", slot); break;
    case 5: copy_text(buffer, size, "Not now, try again"); break;
    // Code 6 from save_slot and load_slot lands here, with saving choosing the wording.
    default:
      std::snprintf(buffer, size, saving ? "Could not save state %d" : "Could not load state %d", slot);
  }
}

int poll_slot_message(char*, size_t) { return 0; }
void wait_slot_write() {}
