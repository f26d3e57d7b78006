// The random-battle rate and world-map dash mods.
#include "services/game_mods.h"

#include <cstdio>

#include "runtime/machine.h"

// Alters a few bytes of game memory to thin out random battles and to speed up walking. After a
// frame, scan_step_counter runs each candidate byte through scan_candidate until one behaves like
// a countdown, then undoes part of its decrements. Before a frame, update_world_map_dash starts,
// keeps or ends a dash by writing the speed byte and its copies. Both work from the two global
// records here, so each result depends on what earlier frames left in them.
StepCounterScan step_counter_scan;
WorldDashState world_dash_state;

namespace {

const char* const kRateNames[4] = {"Normal", "Half", "Quarter", "Eighth"};

int clamp_rate(int rate) { return rate < 0 ? 0 : rate > 3 ? 3 : rate; }

// The last candidate, i = 23, lies at 0x2BEAF + 23 * 0xD0 = 0x2D15F, inside the 0x2D200 bytes that
// scan_step_counter requires.
uint32_t candidate_offset(uint32_t i) { return kStepCandidateBase + kStepCandidateStride * i; }

// One candidate's scan step; v is the byte now, p the scans since its last
// change before this one.
void scan_candidate(StepCounterScan& s, uint8_t* word_ram, int32_t i) {
  uint8_t* byte = &word_ram[candidate_offset(static_cast<uint32_t>(i))];
  int32_t v = *byte;
  const int32_t p = s.frames_since_change[i]++;
  const int32_t last = s.last_value[i];
  if (last == -1) {
    s.last_value[i] = v;
    return;
  }
  if (v == last) return;
  // Anything but a drop by exactly one breaks the run, and the found counter is given up until a
  // new run proves it.
  if (v != last - 1) {
    s.run_length[i] = 0;
    if (s.found == i) s.found = -1;
  } else if (s.found == i) {
    ++s.steps;
    const uint64_t period = 1ull << s.rate;
    // At rate 2 the period is 4: steps 1 to 3 are put back and step 4 stays, so the counter falls
    // at a quarter of its speed. A step from 1 to 0 is let through at every rate.
    if (s.rate != 0 && last != 1 && s.steps % period != 0) {
      *byte = static_cast<uint8_t>(last);
      ++s.put_backs;
      // Recording the restored value makes the next decrement look like a drop by one again;
      // otherwise it would count as no change.
      v = last;
    }
  } else if (p >= 1 && p <= 7) {
    ++s.run_length[i];
    // A run may build up above 128, but the byte is accepted only once it drops from 128 or less.
    // The accepting drop itself is neither counted in steps nor put back.
    if (last <= 128 && s.run_length[i] >= 6) {
      s.found = i;
      ++s.detections;
      if (s.detections <= 20)
        std::fprintf(stderr, "[SARVO-MODS] step counter found: Word RAM +0x%05X (value %d)\n",
                     candidate_offset(static_cast<uint32_t>(i)), v);
    }
  } else {
    // A drop at the wrong pace may still be the first of a new run.
    s.run_length[i] = 1;
  }
  s.frames_since_change[i] = 0;
  s.last_value[i] = v;
}

void write_dash_speed(uint8_t* program_ram, uint8_t* word_ram, uint8_t speed) {
  program_ram[kDashSpeed] = speed;
  for (uint32_t offset : kDashCopies) word_ram[offset] = speed;
}

}  // namespace

const char* encounter_rate_name(int rate) { return kRateNames[clamp_rate(rate)]; }

void set_encounter_rate(int rate) {
  const int clamped = clamp_rate(rate);
  StepCounterScan& s = step_counter_scan;
  if (clamped != s.rate && s.scans != 0)
    std::fprintf(stderr, "[SARVO-MODS] random battles: %s\n", kRateNames[clamped]);
  s.rate = clamped;
}

void log_encounter_rate() {
  StepCounterScan& s = step_counter_scan;
  // The array starts out as zeros, which would pass for values already seen; -1 makes the next
  // scan only record each byte.
  for (int32_t& v : s.last_value) v = -1;
  std::fprintf(stderr, "[SARVO-MODS] random battles: %s\n", kRateNames[clamp_rate(s.rate)]);
}

void reset_step_counter_scan() {
  StepCounterScan& s = step_counter_scan;
  s.found = -1;
  for (uint32_t i = 0; i < kStepCandidates; ++i) {
    s.last_value[i] = -1;
    s.run_length[i] = 0;
    s.frames_since_change[i] = 0;
  }
}

void scan_step_counter(uint8_t* word_ram, uint32_t word_size, int in_battle) {
  StepCounterScan& s = step_counter_scan;
  ++s.scans;
  if (!word_ram || word_size < kStepScanWordRamBytes) return;
  if (in_battle) {
    // The counter must be found afresh after a battle; rate and statistics survive the reset.
    reset_step_counter_scan();
    return;
  }
  for (int32_t i = 0; i < static_cast<int32_t>(kStepCandidates); ++i) scan_candidate(s, word_ram, i);
}

void set_world_dash(int on) { world_dash_state.enabled = on != 0; }

void set_calm_dash(int) {}

void update_world_map_dash(uint8_t* program_ram, uint32_t program_size, uint8_t* word_ram, uint32_t word_size,
                           int b_held, int in_battle) {
  if (!program_ram || !word_ram || program_size < kDashPrgRamBytes || word_size < kDashWordRamBytes) return;
  WorldDashState& d = world_dash_state;
  const bool wanted = b_held && d.enabled && !in_battle;
  if (d.active) {
    // The remembered byte changed during the dash, so the speed bytes are left as the game has
    // them.
    if (program_ram[kDashSecondSpeed] != d.start_byte) {
      d.active = 0;
      return;
    }
    if (wanted) {
      ++d.dash_frames;
      return;
    }
    // Walking speed is restored only if the dash speed is still in place.
    if (program_ram[kDashSpeed] == 2) write_dash_speed(program_ram, word_ram, 1);
    d.active = 0;
    return;
  }
  const bool on_world_map = program_ram[kDashSpeed] == 1 && word_ram[kDashCopies[0]] == 1 &&
                            word_ram[kDashCopies[1]] == 1 && program_ram[kDashSecondSpeed] != 0;
  if (!wanted) return;
  if (on_world_map) {
    // A dash begins only with both coordinates even; at x = 0x13 it waits for a later frame.
    if ((program_ram[kDashX] & 1) || (program_ram[kDashY] & 1)) return;
    write_dash_speed(program_ram, word_ram, 2);
    d.start_byte = program_ram[kDashSecondSpeed];
    d.active = 1;
    ++d.uses;
    if (d.uses <= 3) std::fprintf(stderr, "[SARVO-MODS] world map dash: on (B held)\n");
    return;
  }
  const uint32_t key = program_ram[kDashSpeed] | program_ram[kDashSecondSpeed] << 8 |
                       word_ram[kDashCopies[0]] << 16 | static_cast<uint32_t>(word_ram[kDashCopies[1]]) << 24;
  // Packing the four bytes into one key logs an unchanged state once: speeds 1 and 0 with copies 1
  // and 1 give 0x01010001.
  if (key == d.notice_key || d.notice_count >= 30) return;
  d.notice_key = key;
  ++d.notice_count;
  std::fprintf(stderr,
               "[SARVO-MODS] dash not started: speed $2E41E=%u $2E41F=%u, Word RAM copies %u %u %u %u, x %u y %u\n",
               program_ram[kDashSpeed], program_ram[kDashSecondSpeed], word_ram[kDashCopies[0]],
               word_ram[kDashCopies[1]], word_ram[kDashCopies[2]], word_ram[kDashCopies[3]], program_ram[kDashX],
               program_ram[kDashY]);
}

void print_mod_stats() {
  const WorldDashState& d = world_dash_state;
  if (d.uses != 0)
    std::fprintf(stderr, "[SARVO-MODS] world map dash: used %llu times, %llu frames\n",
                 static_cast<unsigned long long>(d.uses), static_cast<unsigned long long>(d.dash_frames));
  const StepCounterScan& s = step_counter_scan;
  if (s.steps != 0 || s.detections != 0)
    std::fprintf(stderr, "[SARVO-MODS] random battles %s: counter found %llu times, steps %llu, put back %llu\n",
                 kRateNames[clamp_rate(s.rate)], static_cast<unsigned long long>(s.detections),
                 static_cast<unsigned long long>(s.steps), static_cast<unsigned long long>(s.put_backs));
}

uint8_t* mods_word_ram(Machine* machine) {
  if (!machine || (machine->cd_hardware.gate.memory_mode & 4)) return nullptr;
  return machine->cd_hardware.word_ram;
}
