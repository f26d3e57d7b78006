// The two game mods: the random-battle rate, which slows the game's step
// counter in Word RAM down so that random battles come less often, and the
// world-map dash, which doubles the walking speed on the world map while B is
// held. Both act on the game's memory between frames, on the main thread,
// with single-byte accesses straight into the arrays (not through the bus).
#pragma once

#include <cstdint>

struct Machine;

// Step-counter candidates in Word RAM (2M layout).
constexpr uint32_t kStepCandidates = 24;
constexpr uint32_t kStepCandidateBase = 0x2BEAF;
constexpr uint32_t kStepCandidateStride = 0xD0;
constexpr uint32_t kStepScanWordRamBytes = 0x2D200;

// Game bytes of the world-map dash.
constexpr uint32_t kDashSpeed = 0x2E41E;       // PRG-RAM: 1 walking on the world map, 2 dashing
constexpr uint32_t kDashSecondSpeed = 0x2E41F;  // PRG-RAM: remembered at the start
constexpr uint32_t kDashX = 0x2E6C7;            // PRG-RAM: low byte of x
constexpr uint32_t kDashY = 0x2E6C9;            // PRG-RAM: low byte of y
constexpr uint32_t kDashCopies[4] = {0x29F23, 0x29F25, 0x29F27, 0x29F29};  // Word RAM
constexpr uint32_t kDashPrgRamBytes = 0x2E800;
constexpr uint32_t kDashWordRamBytes = 0x29F30;

// The random-battle rate mod's record; one for the whole run, host state only.
struct StepCounterScan {
  int32_t rate = 0;    // 0 Normal, 1 Half, 2 Quarter, 3 Eighth
  int32_t found = -1;  // candidate taken as the counter, -1 none
  int32_t last_value[kStepCandidates] = {};  // -1: not seen yet
  int32_t run_length[kStepCandidates] = {};
  int32_t frames_since_change[kStepCandidates] = {};
  uint32_t scans = 0;
  uint64_t detections = 0;
  uint64_t steps = 0;
  uint64_t put_backs = 0;
};

// The world-map dash's record; one for the whole run, host state only.
struct WorldDashState {
  int32_t enabled = 1;
  int32_t active = 0;
  uint8_t start_byte = 0;
  uint64_t uses = 0;
  uint64_t dash_frames = 0;
  uint32_t notice_count = 0;
  uint32_t notice_key = 0xFFFFFFFFu;
};

extern StepCounterScan step_counter_scan;
extern WorldDashState world_dash_state;

// "Normal", "Half", "Quarter" or "Eighth" for 0..3 (clamped).
const char* encounter_rate_name(int rate);

void set_encounter_rate(int rate);
void log_encounter_rate();
void reset_step_counter_scan();
// After every frame: finds the step counter and puts back the chosen share
// of its decrements.
void scan_step_counter(uint8_t* word_ram, uint32_t word_size, int in_battle);

void set_world_dash(int on);
void set_calm_dash(int on);
// Before every frame: starts, keeps or ends the dash.
void update_world_map_dash(uint8_t* program_ram, uint32_t program_size, uint8_t* word_ram, uint32_t word_size,
                           int b_held, int in_battle);

// Exit statistics of both mods on stderr (dash line first); nothing when
// neither has anything to report.
void print_mod_stats();

// The machine's Word RAM as the mods address it, or null while Word RAM is
// in 1M mode: the mods' offsets are those of the 2M layout, so they leave
// such a frame alone.
uint8_t* mods_word_ram(Machine* machine);
