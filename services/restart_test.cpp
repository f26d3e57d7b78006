/*
 * Checks that a saved state still replays identically after being loaded by a separate run.
 * parse_restart_test fills the one global `restart_test` from an environment variable, and
 * run_restart_test then passes each frame to the save half or the load half until one gives a
 * verdict. In both halves `done` separates the setup step, saving or loading the slot, from the
 * per-frame digest work that follows. The runs are linked by the slot file and the digest file,
 * whose header tells the load half the frame and span. state_test_exit_code turns a normal exit
 * without a verdict into a failure.
 */
#include "services/restart_test.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/file_checks.h"
#include "runtime/machine.h"
#include "services/save_state.h"
#include "services/state_selftest.h"
#include "services/state_slots.h"
#include "services/state_text.h"

// Static storage starts zeroed, which the code relies on: mode is RESTART_OFF, no digests are
// allocated, and the counters and flags are 0.
RestartTest restart_test;

namespace {

const uint8_t kDigestFileMagic[8] = {'S', 'A', 'R', 'R', 'T', '0', '1', 0};
const FileKind kDigestFileKind = {0, kDigestFileMagic, sizeof(kDigestFileMagic), "a restart-test digest file",
                                  nullptr};
constexpr const char* kVariable = "SARVO_STATE_RESTART_TEST";

int usage() {
  std::fprintf(stderr,
               "[SARVO-SLOTS] SARVO_STATE_RESTART_TEST must be save:X:span:slot:file or load:slot:file\n");
  return -1;
}

int frames_too_few(uint64_t needed) {
  std::fprintf(stderr, "[SARVO-SLOTS] --frames must be at least %llu for this restart test\n",
               static_cast<unsigned long long>(needed));
  return -1;
}

// The last frame needed is frame + span, and a limit equal to it is enough: frame 600 with span
// 300 needs a limit of at least 900. A limit of 0 means there is none.
bool beyond_limit(uint64_t frame, uint64_t span) {
  return restart_test.frame_limit != 0 && frame + span > restart_test.frame_limit;
}

// The frame is a parameter because a restore changes the machine's counter; the load half passes
// the number it read beforehand.
void print_slot_line(uint64_t frame, int result) {
  char text[160];
  slot_message(result, restart_test.slot, 0, text, sizeof(text));
  std::fprintf(stderr, "[SARVO-SLOTS] frame %llu: %s\n", static_cast<unsigned long long>(frame), text);
}

// Keeps the header of the image that the save handed to the slot writer, or
// of the file it wrote in place. The writer puts the CRC-32 into the handed
// image itself, so that field is computed here from the sections.
bool keep_saved_header(int result) {
  RestartTest& t = restart_test;
  const uint8_t* image = slot_writer.image;
  const size_t crc_at = offsetof(StateHeader, crc);
  if (result == SLOT_SAVING && image && slot_writer.image_size >= kStateHeaderBytes) {
    // The header is copied around the four CRC bytes, because the writer may not have filled them
    // in yet.
    std::memcpy(t.saved_header, image, crc_at);
    std::memcpy(t.saved_header + crc_at + 4, image + crc_at + 4, kStateHeaderBytes - crc_at - 4);
    // Covers everything after the header, the same range that restore_state checks, so the stored
    // header can later be compared byte for byte with the file's.
    const uint32_t crc = crc32_ieee(image + kStateHeaderBytes, slot_writer.image_size - kStateHeaderBytes);
    std::memcpy(t.saved_header + crc_at, &crc, 4);
    return true;
  }
  // Without a usable image in memory the header is read back from the slot file, which is the
  // normal path for SLOT_DONE.
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
  const bool ok = read_slot_file(t.slot, &bytes, &size) == SLOT_DONE && size >= sizeof(t.saved_header);
  if (ok) std::memcpy(t.saved_header, bytes, sizeof(t.saved_header));
  std::free(bytes);
  return ok;
}

// The slot file holds the image that this run saved: the write succeeded, and
// the file has its header (fingerprint, sizes, frame, CRC-32) and sections
// that match that CRC-32.
bool slot_written_by_this_run() {
  RestartTest& t = restart_test;
  if (slot_writer.write_ok != 1) return false;
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
  // The size test must come before the comparison and the subtraction below, both of which assume
  // a full header. Comparing headers catches a slot file that holds some other save.
  bool ok = read_slot_file(t.slot, &bytes, &size) == SLOT_DONE && size >= kStateHeaderBytes &&
            std::memcmp(bytes, t.saved_header, kStateHeaderBytes) == 0;
  if (ok) {
    StateHeader h;
    std::memcpy(&h, bytes, sizeof(h));
    // A matching header says nothing about the bytes behind it, so the CRC is computed again from
    // the sections actually in the file.
    ok = crc32_ieee(bytes + kStateHeaderBytes, size - kStateHeaderBytes) == h.crc;
  }
  std::free(bytes);
  return ok;
}

// The two lines of a digest file that is refused or cannot be written; -1.
int cannot_write_digest_file(const char* reason) {
  std::fprintf(stderr, "[SARVO-SLOTS] cannot write %s\n", shown_path(restart_test.path).c_str());
  say_file_refused(kVariable, restart_test.path, reason);
  return -1;
}

int write_digest_file() {
  RestartTest& t = restart_test;
  // The braces zero the whole header, so `reserved` is written as 0.
  RestartDigestFile h{};
  std::memcpy(h.magic, kDigestFileMagic, sizeof(h.magic));
  h.frame = t.frame;
  h.span = t.span;
  h.digest_count = kDigestCount;
  char reason[kFileReasonBytes];
  FILE* f = open_output_stream(t.path, kVariable, kDigestFileKind, reason, sizeof(reason));
  // Cleared after the open so that a later value comes from writing or closing; if none was set,
  // the message falls back to EIO.
  errno = 0;
  bool ok = f && std::fwrite(&h, sizeof(h), 1, f) == 1 &&
            std::fwrite(t.digests, sizeof(FrameDigests), t.span, f) == t.span;
  // Closing flushes buffered data, so a write error such as a full disk may first show up here.
  if (f && std::fclose(f) != 0) ok = false;
  if (ok) return 1;
  if (f) std::snprintf(reason, sizeof(reason), "%s", std::strerror(errno ? errno : EIO));
  return cannot_write_digest_file(reason);
}

int finish_save_half() {
  RestartTest& t = restart_test;
  // Has to come first: the checks below read the writer's result and the finished slot file.
  finish_slot_write(1);
  if (slot_writer.message_state != 0) {
    std::fprintf(stderr, "[SARVO-SLOTS] %.159s\n", slot_writer.message);
    slot_writer.message_state = 0;
  }
  if (!slot_exists(t.slot)) {
    std::fprintf(stderr, "[SARVO-SLOTS] slot file missing after the save\n");
    return -1;
  }
  if (!slot_written_by_this_run()) {
    std::fprintf(stderr, "[SARVO-SLOTS] slot %d does not hold the state saved at frame %llu\n", t.slot,
                 static_cast<unsigned long long>(t.frame));
    return -1;
  }
  // Written only after the slot has been verified, so a failed save does not leave a new digest
  // file behind.
  if (write_digest_file() < 0) return -1;
  std::fprintf(stderr, "[SARVO-SLOTS] saved slot %d at frame %llu, recorded %llu frames\n", t.slot,
               static_cast<unsigned long long>(t.frame), static_cast<unsigned long long>(t.span));
  return 1;
}

// Reads the digest file into the test; 0 when it is missing or malformed.
int read_digest_file() {
  RestartTest& t = restart_test;
  // Read without waiting: a FIFO or a device at the path is not read.
  FILE* f = open_regular_stream(t.path);
  RestartDigestFile h;
  // The tests run in order, so the header fields are looked at only after a full read. The span
  // limits bound the allocation below, and a different digest count means records of another
  // layout.
  if (!f || std::fread(&h, sizeof(h), 1, f) != 1 || std::memcmp(h.magic, kDigestFileMagic, 8) != 0 ||
      h.digest_count != kDigestCount || h.span == 0 || h.span > kRestartMaxSpan) {
    if (f) std::fclose(f);
    std::fprintf(stderr, "[SARVO-SLOTS] cannot read %s (run the save half first)\n", shown_path(t.path).c_str());
    return 0;
  }
  t.frame = h.frame;
  t.span = h.span;
  t.digests = static_cast<FrameDigests*>(std::calloc(h.span, sizeof(FrameDigests)));
  const bool whole = t.digests && std::fread(t.digests, sizeof(FrameDigests), h.span, f) == h.span;
  std::fclose(f);
  if (whole) return 1;
  std::fprintf(stderr, "[SARVO-SLOTS] %s is short\n", shown_path(t.path).c_str());
  return 0;
}

// First call of the load half: read the file, load the slot, check the load.
int load_and_check(Machine* m) {
  RestartTest& t = restart_test;
  if (!read_digest_file()) return -1;
  // The load half can check the frame limit only now, since frame and span come from the digest
  // file and not from the variable.
  if (beyond_limit(t.frame, t.span)) return frames_too_few(t.frame + t.span);
  const uint64_t before = m->frame_counter;
  // A write still under way for this same slot is finished first, so the file is not read half
  // written.
  if (slot_writer.writer && slot_writer.slot == t.slot) finish_slot_write(1);
  uint8_t* file = nullptr;
  uint64_t file_size = 0;
  int result = read_slot_file(t.slot, &file, &file_size);
  if (result != SLOT_DONE) {
    print_slot_line(before, result);
    return -1;
  }
  result = slot_result_of(restore_state(m, file, file_size));
  print_slot_line(before, result);
  if (result != SLOT_DONE) {
    std::free(file);
    return -1;
  }
  // The slot may have been saved again since the digest file was made; its frames would then be
  // compared with records of different ones.
  if (m->frame_counter != t.frame) {
    std::free(file);
    std::fprintf(stderr, "[SARVO-SLOTS] loaded frame %llu, expected %llu\n",
                 static_cast<unsigned long long>(m->frame_counter), static_cast<unsigned long long>(t.frame));
    return -1;
  }
  // The restore left the file's bytes as they were: a new capture is
  // compared with them.
  uint8_t* image = nullptr;
  uint64_t image_size = 0;
  if (capture_state(m, &image, &image_size) != STATE_OK) {
    std::free(file);
    std::fprintf(stderr, "[SARVO-SLOTS] re-capture failed\n");
    return -1;
  }
  const size_t at = first_difference(image, image_size, file, file_size);
  if (at == kNoDifference) {
    std::fprintf(stderr, "[SARVO-SLOTS]   capture after the load identical to the file (%zu bytes)\n",
                 static_cast<size_t>(file_size));
  } else {
    std::fprintf(stderr, "[SARVO-SLOTS]   capture after the load DIFFERS from the file at byte %zu\n", at);
    // A difference here does not stop the test. The frames are still replayed, and the flag makes
    // the final verdict a failure.
    t.capture_failed = 1;
  }
  std::free(image);
  std::free(file);
  // The save half resets the audio digest right after its save, so both runs start accumulating
  // from the same point.
  reset_audio_digest();
  t.done = 1;
  return 0;
}

}  // namespace

int parse_restart_test(int headless, uint64_t frame_limit) {
  RestartTest& t = restart_test;
  const char* value = std::getenv("SARVO_STATE_RESTART_TEST");
  if (!value || !*value) return 0;
  unsigned long long x = 0, span = 0;
  int slot = 0, at = -1;
  // "%n" stores the offset of the file name but is not counted in the return value, so `at` shows
  // whether the last colon matched. "save:600:300:3:out.bin" sets it to 15, while "save:600:300:3"
  // also returns 3 but leaves it at -1.
  if (std::sscanf(value, "save:%llu:%llu:%d:%n", &x, &span, &slot, &at) == 3 && at > 0 && value[at]) {
    // The last test keeps x + span from wrapping around, which the limit check and the messages
    // depend on.
    if (slot < 1 || slot > 9 || x == 0 || span == 0 || x > UINT64_MAX - span) return usage();
    if (span > kRestartMaxSpan) {
      std::fprintf(stderr, "[SARVO-SLOTS] SARVO_STATE_RESTART_TEST span must be 1 to %llu frames\n",
                   static_cast<unsigned long long>(kRestartMaxSpan));
      return -1;
    }
    t.mode = RESTART_SAVE;
    t.frame = x;
    t.span = span;
  } else if (at = -1, std::sscanf(value, "load:%d:%n", &slot, &at) == 1 && at > 0 && value[at]) {
    if (slot < 1 || slot > 9) return usage();
    t.mode = RESTART_LOAD;
  } else {
    return usage();
  }
  // A name that does not fit with its terminator is refused, since cutting it short would name a
  // different file.
  if (std::strlen(value + at) >= sizeof(t.path)) {
    std::fprintf(stderr, "[SARVO-SLOTS] SARVO_STATE_RESTART_TEST: the file name is longer than %zu characters\n",
                 sizeof(t.path) - 1);
    return -1;
  }
  std::snprintf(t.path, sizeof(t.path), "%s", value + at);
  t.slot = slot;
  t.frame_limit = frame_limit;
  if (!headless) {
    std::fprintf(stderr, "[SARVO-SLOTS] SARVO_STATE_RESTART_TEST needs --headless\n");
    return -1;
  }
  if (!slot_writer.folder_set) {
    std::fprintf(stderr, "[SARVO-SLOTS] no states folder\n");
    return -1;
  }
  if (t.mode == RESTART_SAVE) {
    if (beyond_limit(t.frame, t.span)) return frames_too_few(t.frame + t.span);
    // The digest file is written at the end of the save half: a file it may
    // not replace is refused now, before any frame runs.
    char reason[kFileReasonBytes];
    describe_output_problem(t.path, kVariable, kDigestFileKind, reason, sizeof(reason));
    if (reason[0]) return cannot_write_digest_file(reason);
    // All records are allocated before the first frame, so running out of memory is reported here
    // and not midway through the recording.
    t.digests = static_cast<FrameDigests*>(std::calloc(t.span, sizeof(FrameDigests)));
    if (!t.digests) {
      std::fprintf(stderr, "[SARVO-SLOTS] out of memory\n");
      return -1;
    }
  }
  // No log of the run takes the digest file's place.
  note_run_file(kVariable, t.path);
  arm_audio_digest();
  std::fprintf(stderr, "[SARVO-SLOTS] restart test: %s slot %d (%s)\n", t.mode == RESTART_SAVE ? "save" : "load",
               t.slot, slot_writer.folder);
  return 1;
}

int restart_test_save_half(Machine* m) {
  RestartTest& t = restart_test;
  const uint64_t frame = m->frame_counter;
  if (!t.done) {
    // Until the save frame arrives, each call drops the audio gathered so far, so earlier sound
    // does not enter the recorded digests.
    if (frame != t.frame) {
      reset_audio_digest();
      return 0;
    }
    const int result = save_slot(m, t.slot);
    if ((result == SLOT_DONE || result == SLOT_SAVING) && keep_saved_header(result)) {
      reset_audio_digest();
      t.done = 1;
      return 0;
    }
    char text[160];
    // Results other than SLOT_NOT_NOW are reported as SLOT_FAILED, including a save that succeeded
    // but whose header could not be kept.
    slot_message(result == SLOT_NOT_NOW ? SLOT_NOT_NOW : SLOT_FAILED, t.slot, 1, text, sizeof(text));
    std::fprintf(stderr, "[SARVO-SLOTS] save at frame %llu: %s\n", static_cast<unsigned long long>(t.frame), text);
    return -1;
  }
  const uint64_t k = frame - t.frame;
  // The subtraction is unsigned, so a counter behind the save frame becomes a huge k and fails
  // too. With frame 600 and span 300, frame 601 fills record 0 and frame 900 fills record 299 and
  // finishes the half.
  if (k == 0 || k > t.span) return -1;
  copy_frame_digests(m, &t.digests[k - 1]);
  return k < t.span ? 0 : finish_save_half();
}

int restart_test_load_half(Machine* m) {
  RestartTest& t = restart_test;
  if (!t.done) return load_and_check(m);
  const uint64_t d = m->frame_counter - t.frame;
  if (d == 0 || d > t.span) return -1;
  FrameDigests now;
  copy_frame_digests(m, &now);
  DigestList names;
  if (note_digest_differences(now, t.digests[d - 1], t.digest_differences, &names)) {
    t.differing_frames += 1;
    // Zero stands for "none yet", so only the first differing frame is stored.
    if (t.first_differing_frame == 0) t.first_differing_frame = m->frame_counter;
    // Prints at most eight differing frames; later ones are still counted for the verdict.
    if (t.printed_differences <= 7) {
      std::fprintf(stderr, "[SARVO-SLOTS]   frame %llu differs:%s\n", static_cast<unsigned long long>(m->frame_counter),
                   names.text);
      t.printed_differences += 1;
    }
  }
  if (d < t.span) return 0;
  const unsigned long long x = t.frame, span = t.span;
  if (t.differing_frames == 0) {
    std::fprintf(stderr, "[SARVO-SLOTS] restart replay (frame %llu, %llu frames): %s\n", x, span,
                 t.capture_failed ? "frames PASS, capture FAIL" : "PASS");
    // Matching frames are not enough: a capture that differed from the file after the load still
    // fails the test.
    return t.capture_failed ? -1 : 1;
  }
  const DigestList counts = digest_counts(t.digest_differences);
  t.capture_failed = 1;
  std::fprintf(stderr, "[SARVO-SLOTS] restart replay (frame %llu, %llu frames): FAIL, %llu frames differ, first %llu;%s\n",
               x, span, static_cast<unsigned long long>(t.differing_frames),
               static_cast<unsigned long long>(t.first_differing_frame), counts.text);
  return -1;
}

int run_restart_test(Machine* m) {
  RestartTest& t = restart_test;
  // Once a verdict has been returned, later calls do nothing and return 0, so the caller sees the
  // verdict once.
  if (t.finished || !m) return 0;
  int result = 0;
  if (t.mode == RESTART_SAVE)
    result = restart_test_save_half(m);
  else if (t.mode == RESTART_LOAD)
    result = restart_test_load_half(m);
  if (result != 0) t.finished = 1;
  return result;
}

int state_test_exit_code(int exit_code) {
  // An existing error code is passed on unchanged, so the run's own failure is not hidden by the 5
  // used here.
  if (exit_code != 0) return exit_code;
  if (state_selftest.armed) {
    std::fprintf(stderr, "[SARVO-STATE] the run ended before the self-test's verdict\n");
    return 5;
  }
  // A failed test also counts as finished; its failure reaches the caller through
  // run_restart_test's -1, not through this code.
  if (restart_test.mode != RESTART_OFF && !restart_test.finished) {
    std::fprintf(stderr, "[SARVO-SLOTS] the run ended before the restart test's verdict\n");
    return 5;
  }
  return 0;
}
