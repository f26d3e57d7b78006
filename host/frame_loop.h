// The frame loop and the shutdown, and the per-frame tests they make.
#pragma once

#include <cstdint>

struct Machine;

// Written by run_game_frame_job (on the engine worker), read after the wait.
struct FrameJobStats {
  uint32_t result;
  double job_ms;
  uint64_t game_us;
  uint64_t job_us;
};
extern FrameJobStats frame_job_stats;

// The engine worker's job: one run_frame and the frame's video end.
void run_game_frame_job(void* machine);

// The sampled picture signature (every 4th pixel of every 2nd line).
uint64_t picture_signature_of(const Machine* machine);
// Updates the running signature and fast_read_multiplier; 1 when the
// signature changed.
int update_picture_signature(const Machine* machine);
// Sets the signature and its repeat count (as a save state brings them back)
// and the fast-read factor that follows from them.
void set_picture_signature_run(uint64_t signature, uint32_t repeats);
extern uint64_t picture_signature;
extern uint32_t signature_repeats;

// The battle-screen test of the frame's picture and scroll values.
int battle_screen_test(const Machine* machine);
extern uint32_t battle_screen_frames;
