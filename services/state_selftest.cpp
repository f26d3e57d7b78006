/*
 * Runs a state machine, one step per frame, that checks whether a restored machine repeats the
 * frames it produced before. parse_state_selftest has to come first: it turns the environment
 * variable into a plan in the shared state_selftest, allocates the recording buffer and arms the
 * test. run_state_selftest then waits for a point, records digests or compares the replay with
 * them, according to the phase. The helpers advance the phase themselves, and state_selftest owns
 * the image and the recording until finish_point frees them.
 */
#include "services/state_selftest.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/machine.h"
#include "services/save_state.h"
#include "services/state_text.h"

StateSelfTest state_selftest;

namespace {

const char kFormatMessage[] =
    "[SARVO-STATE] SARVO_STATE_SELFTEST must be X:span[,X:span...] with increasing frames\n";

// A decimal number of at least one digit that fits 64 bits; advances *p.
bool read_number(const char** p, uint64_t* out) {
  const char* s = *p;
  uint64_t v = 0;
  // Signs and spaces are refused here, so "-1" cannot wrap into a huge number as it would with
  // strtoull.
  if (*s < '0' || *s > '9') return false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const uint64_t digit = uint64_t(*s - '0');
    // Tested before the multiplication so that v cannot wrap: after 1844674407370955161 a digit 5
    // gives exactly UINT64_MAX and is taken, while a digit 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *p = s;
  *out = v;
  return true;
}

// 1 the plan is stored, 0 the format is wrong, -1 a span is too long.
int read_points(const char* value, uint64_t* end, uint64_t* longest) {
  StateSelfTest& t = state_selftest;
  const char* p = value;
  *end = 0;
  *longest = 0;
  while (*p) {
    uint64_t x = 0, span = 0;
    // The count is tested before anything is stored, so a seventeenth point is refused as a format
    // error and the arrays are not overrun.
    if (!read_number(&p, &x) || *p != ':' || t.point_count == kSelftestMaxPoints) return 0;
    ++p;
    // *end is the last frame of the previous point, and the call for that frame is spent on its
    // verdict. After "100:3" the next point can therefore start at 104 at the earliest.
    if (!read_number(&p, &span) || x == 0 || span == 0 || x <= *end) return 0;
    if (span > kSelftestMaxSpan) return -1;
    // Without this x + span could wrap to a small *end, and the order and frame limit checks would
    // pass wrongly.
    if (x > UINT64_MAX - span) return 0;
    t.point_frame[t.point_count] = x;
    t.point_span[t.point_count] = span;
    t.point_count += 1;
    if (*p == ',')
      ++p;
    else if (*p)
      return 0;
    if (span > *longest) *longest = span;
    *end = x + span;
  }
  return t.point_count > 0;
}

double elapsed_ms(const timespec& a, const timespec& b) {
  // The nanosecond part may be negative and corrects the seconds: from 1.9 s to 2.1 s it is 1000 -
  // 800 = 200 ms.
  return double(int64_t(b.tv_sec) - int64_t(a.tv_sec)) * 1000.0 +
         double(int64_t(b.tv_nsec) - int64_t(a.tv_nsec)) / 1000000.0;
}

timespec now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Phase `waiting` at the point's frame: capture.
int capture_point(Machine* m, uint64_t x) {
  StateSelfTest& t = state_selftest;
  const timespec a = now();
  const StateStatus status = capture_state(m, &t.image, &t.image_size);
  const timespec b = now();
  if (status != STATE_OK) {
    std::fprintf(stderr, "[SARVO-STATE] capture at %llu failed: %s\n", static_cast<unsigned long long>(x),
                 state_status_text(status));
    return -1;
  }
  // Kept apart from the image because restore_point puts these bytes back itself.
  std::memcpy(t.backup_ram, m->cd_hardware.backup_ram, sizeof(t.backup_ram));
  std::fprintf(stderr, "[SARVO-STATE] point %u: captured frame %llu, %zu bytes, %.2f ms\n", t.current_point + 1,
               static_cast<unsigned long long>(x), static_cast<size_t>(t.image_size), elapsed_ms(a, b));
  t.phase = SELFTEST_RECORDING;
  return 0;
}

// The last recorded frame: restore, put the backup RAM back, round trip.
int restore_point(Machine* m) {
  StateSelfTest& t = state_selftest;
  const timespec a = now();
  const StateStatus status = restore_state(m, t.image, t.image_size);
  const timespec b = now();
  if (status != STATE_OK) {
    std::fprintf(stderr, "[SARVO-STATE] restore failed: %s\n", state_status_text(status));
    return -1;
  }
  // The recorded frames may have written to the backup RAM. The replay must start from the bytes
  // the recording started from, or the game could take another path.
  std::memcpy(m->cd_hardware.backup_ram, t.backup_ram, sizeof(t.backup_ram));
  uint8_t* again = nullptr;
  uint64_t again_size = 0;
  if (capture_state(m, &again, &again_size) != STATE_OK) {
    std::fprintf(stderr, "[SARVO-STATE] re-capture failed\n");
    return -1;
  }
  const size_t at = first_difference(t.image, t.image_size, again, again_size);
  if (at == kNoDifference) {
    std::fprintf(stderr, "[SARVO-STATE]   restored to frame %llu in %.2f ms, round trip identical\n",
                 static_cast<unsigned long long>(m->frame_counter), elapsed_ms(a, b));
  } else {
    std::fprintf(stderr, "[SARVO-STATE]   round trip DIFFERS at byte %zu (header %zu, machine %zu)\n", at,
                 static_cast<size_t>(kStateHeaderBytes), static_cast<size_t>(kMachineSectionBytes));
    // The replay still runs after a round trip difference, but failed is not cleared between
    // points, so the whole run ends with -1 even if every replayed frame matches.
    t.failed = 1;
  }
  std::free(again);
  t.phase = SELFTEST_REPLAYING;
  t.differing_frames = t.first_differing_frame = 0;
  std::memset(t.digest_mismatches, 0, sizeof(t.digest_mismatches));
  t.difference_lines = 0;
  return 0;
}

// Phase `replaying`: one frame compared with its recording.
void compare_frame(const FrameDigests& now, const FrameDigests& recorded, uint64_t frame) {
  StateSelfTest& t = state_selftest;
  DigestList names;
  if (!note_digest_differences(now, recorded, t.digest_mismatches, &names)) return;
  t.differing_frames += 1;
  // Zero can mean "none yet" because a point's frame is at least 1 and replayed frames come after
  // it.
  if (t.first_differing_frame == 0) t.first_differing_frame = frame;
  // Limits the printed lines to eight per point; the counters above still take in every differing
  // frame.
  if (t.difference_lines < 8) {
    std::fprintf(stderr, "[SARVO-STATE]   frame %llu differs:%s\n", static_cast<unsigned long long>(frame),
                 names.text);
    t.difference_lines += 1;
  }
}

// The point's verdict after its last replayed frame; -1 or 1 after the last
// point, else 0.
int finish_point(uint64_t x, uint64_t span) {
  StateSelfTest& t = state_selftest;
  if (t.differing_frames != 0) {
    t.failed = 1;
    const DigestList counts = digest_counts(t.digest_mismatches);
    std::fprintf(stderr, "[SARVO-STATE] point %u (frame %llu, %llu frames): FAIL, %llu frames differ, first %llu;%s\n",
                 t.current_point + 1, static_cast<unsigned long long>(x), static_cast<unsigned long long>(span),
                 static_cast<unsigned long long>(t.differing_frames),
                 static_cast<unsigned long long>(t.first_differing_frame), counts.text);
  } else {
    std::fprintf(stderr, "[SARVO-STATE] point %u (frame %llu, %llu frames): PASS\n", t.current_point + 1,
                 static_cast<unsigned long long>(x), static_cast<unsigned long long>(span));
  }
  std::free(t.image);
  t.image = nullptr;
  t.image_size = 0;
  t.phase = SELFTEST_WAITING;
  t.current_point += 1;
  if (t.current_point < t.point_count) return 0;
  std::fprintf(stderr, "[SARVO-STATE] self-test %s (sound frames checked: %llu samples)\n",
               t.failed ? "FAILED" : "PASSED", static_cast<unsigned long long>(t.sound_samples));
  std::free(t.recorded);
  t.recorded = nullptr;
  t.armed = 0;
  return t.failed ? -1 : 1;
}

}  // namespace

int parse_state_selftest(int headless, uint64_t frame_limit) {
  const char* value = std::getenv("SARVO_STATE_SELFTEST");
  if (!value || !*value) return 0;
  uint64_t end = 0, longest = 0;
  const int plan = read_points(value, &end, &longest);
  if (plan < 0) {
    std::fprintf(stderr, "[SARVO-STATE] SARVO_STATE_SELFTEST spans must be 1 to %llu frames\n",
                 static_cast<unsigned long long>(kSelftestMaxSpan));
    return -1;
  }
  if (plan == 0) {
    std::fputs(kFormatMessage, stderr);
    return -1;
  }
  if (!headless) {
    std::fprintf(stderr, "[SARVO-STATE] SARVO_STATE_SELFTEST needs --headless\n");
    return -1;
  }
  // The run has to go past the last replayed frame: "100:3" ends at 103 and needs a limit of at
  // least 104.
  if (end >= frame_limit) {
    std::fprintf(stderr, "[SARVO-STATE] --frames must be above %llu for this self-test\n",
                 static_cast<unsigned long long>(end));
    return -1;
  }
  StateSelfTest& t = state_selftest;
  // One buffer of the longest span serves all points, since each point overwrites the slots it
  // later compares.
  t.recorded = static_cast<FrameDigests*>(std::calloc(longest, sizeof(FrameDigests)));
  if (!t.recorded) {
    std::fprintf(stderr, "[SARVO-STATE] out of memory\n");
    return -1;
  }
  t.armed = 1;
  arm_audio_digest();
  std::fprintf(stderr, "[SARVO-STATE] self-test: %u point(s), sound checked\n", t.point_count);
  return 1;
}

int run_state_selftest(Machine* m) {
  StateSelfTest& t = state_selftest;
  if (!t.armed || t.current_point >= t.point_count || !m) return 0;
  const uint64_t x = t.point_frame[t.current_point];
  const uint64_t span = t.point_span[t.current_point];
  const uint64_t frame = m->frame_counter;
  if (t.phase == SELFTEST_WAITING) {
    // Also done on the capture frame itself, so the first recorded frame does not start with a
    // sound digest from before the point.
    reset_audio_digest();
    return frame == x ? capture_point(m, x) : 0;
  }
  const uint64_t d = frame - x;
  // Unsigned wrap covers both sides: a frame at or before x makes d - 1 huge, and one beyond x +
  // span makes it at least span. What passes is a valid index into recorded.
  if (d - 1 >= span) {
    std::fprintf(stderr, "[SARVO-STATE] frame counter out of step (%llu)\n", static_cast<unsigned long long>(frame));
    return -1;
  }
  FrameDigests digests;
  compute_frame_digests(m, &digests);
  FrameDigests& slot = t.recorded[d - 1];
  if (t.phase == SELFTEST_RECORDING) {
    slot = digests;
    // With x = 100 and span = 3, frames 101 to 103 fill slots 0 to 2. The call for 103 also
    // restores the state, so the next frame is compared with slot 0 again.
    return d < span ? 0 : restore_point(m);
  }
  compare_frame(digests, slot, frame);
  return d < span ? 0 : finish_point(x, span);
}
