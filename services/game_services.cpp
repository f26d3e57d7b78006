// Game services of a build without mods or QA control: see
// game_services.h.
#include "services/game_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int encounter_rate = 0;
int world_dash = 0;
const char* const kRateNames[4] = {"Normal", "Half", "Quarter", "Eighth"};

void copy_text(char* buffer, size_t size, const char* text) {
  if (buffer && size) std::snprintf(buffer, size, "%s", text);
}

}  // namespace

void log_encounter_rate() {
  std::fprintf(stderr, "[SARVO-MODS] random battles: %s\n", kRateNames[encounter_rate]);
}
void set_encounter_rate(int rate) { encounter_rate = rate < 0 ? 0 : rate > 3 ? 3 : rate; }
void set_world_dash(int on) { world_dash = on != 0; }
void set_calm_dash(int) {}
void update_world_map_dash(uint8_t*, size_t, uint8_t*, size_t, int, int) {}
void scan_step_counter(uint8_t*, size_t, int) {}
void print_mod_stats() {}

QaControl* qa_control_create(Machine* machine, uint16_t, QaWriteLogger, QaCaptureCallback, void*, char* message,
                             size_t message_size, AudioPipeline*) {
  copy_text(message, message_size, machine ? "not part of this build" : "machine is null");
  return nullptr;
}
void qa_control_destroy(QaControl*) {}
uint16_t qa_port(const QaControl*) { return 0; }
void qa_poll(QaControl*) {}
int qa_should_run_frame(QaControl*) { return 1; }
int qa_quit_requested(const QaControl*) { return 0; }
uint16_t qa_pad_mask(const QaControl*, int) { return 0; }
void qa_set_paused(QaControl*, int) {}
int qa_is_paused(const QaControl*) { return 0; }
