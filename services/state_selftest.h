// The state self-test of a headless run (SARVO_STATE_SELFTEST=X:span[,...]):
// at frame X it captures a state, records the digests of the next span
// frames, restores the state, checks that a new capture equals it byte for
// byte, replays the frames and compares their digests.
#pragma once

#include <cstdint>

#include "services/frame_digests.h"

struct Machine;

enum : uint32_t { kSelftestMaxPoints = 16 };
// The longest span a point may ask for.
constexpr uint64_t kSelftestMaxSpan = 1000000;

enum : uint32_t { SELFTEST_WAITING = 0, SELFTEST_RECORDING = 1, SELFTEST_REPLAYING = 2 };

struct StateSelfTest {
  uint32_t armed;
  uint32_t failed;
  uint32_t point_count;
  uint32_t current_point;
  uint32_t phase;
  uint64_t point_frame[kSelftestMaxPoints];
  uint64_t point_span[kSelftestMaxPoints];
  uint8_t* image;
  uint64_t image_size;
  uint8_t backup_ram[8192];
  FrameDigests* recorded;  // one entry per frame of the longest span
  uint64_t differing_frames;
  uint64_t first_differing_frame;
  uint64_t digest_mismatches[kDigestCount];
  uint32_t difference_lines;
  uint64_t sound_samples;  // stereo frames folded into audio_out since start
};
extern StateSelfTest state_selftest;

// 0 not requested, 1 armed, -1 refused (a message was printed).
int parse_state_selftest(int headless, uint64_t frame_limit);
// After every frame's sound flush: 0 go on, 1 finished and passed, -1 failed.
int run_state_selftest(Machine* machine);
