// The restart test: a headless run with SARVO_STATE_RESTART_TEST=
// save:X:span:slot:file saves a slot at frame X and records the digests of
// the next span frames in a digest file ("SARRT01"); a second run with
// load:slot:file loads the slot into a fresh process, replays the frames and
// compares them digest for digest.
#pragma once

#include <cstdint>

#include "services/frame_digests.h"

struct Machine;

enum : int32_t { RESTART_OFF = 0, RESTART_SAVE = 1, RESTART_LOAD = 2 };
constexpr uint64_t kRestartMaxSpan = 1000000;

struct RestartTest {
  int32_t mode;
  int32_t slot;
  int32_t done;
  int32_t capture_failed;
  int32_t printed_differences;
  uint64_t frame;
  uint64_t span;
  uint64_t differing_frames;
  uint64_t first_differing_frame;
  uint64_t digest_differences[kDigestCount];
  char path[4096];
  FrameDigests* digests;
  uint64_t frame_limit;     // the run's --frames, 0 for none
  int32_t finished;         // a verdict was given
  uint8_t saved_header[88];  // save half: the header of the image it saved
};
extern RestartTest restart_test;

// The digest file's 32-byte header; span FrameDigests records follow.
struct RestartDigestFile {
  uint8_t magic[8];  // "SARRT01" and a zero byte
  uint64_t frame;
  uint64_t span;
  uint32_t digest_count;  // 17
  uint32_t reserved;
};
static_assert(sizeof(RestartDigestFile) == 32, "the digest file header is 32 bytes");

// 0 not requested, 1 armed, -1 refused. With a frame limit, a save half whose
// last recorded frame lies beyond it is refused.
int parse_restart_test(int headless, uint64_t frame_limit = 0);
// After every frame's sound flush: 0 go on, 1 passed, -1 failed.
int run_restart_test(Machine* machine);
int restart_test_save_half(Machine* machine);
int restart_test_load_half(Machine* machine);
// The exit code of a run that ends with exit_code: a state test that is
// armed but has given no verdict turns a normal end into a failure (5).
int state_test_exit_code(int exit_code);
