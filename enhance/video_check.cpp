// The video self-check's CSV file, the PPM dumps, the statistics counters
// and the exit report.
#include "enhance/video_check.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "enhance/field_frame.h"
#include "enhance/frame_capture.h"
#include "host/file_checks.h"

// Holds the run's statistics counters, writes the self-check rows and picture dumps, and prints
// the totals at the end. open_video_check_file comes first, since write_video_check_row drops rows
// while video_check_file is null. Rows and dumps each have a failure flag that stays set once
// raised, so one error silences that output without stopping the other. video_report ends the
// work: it closes the file and frees the frame capture.
FILE* video_check_file = nullptr;

uint64_t frames_skipped = 0, frames_checked = 0, frames_exact = 0;
// Indexed by the change mask, 0 to 15; video_report prints the nonzero entries from 1 up.
uint64_t change_mask_frames[16] = {};
uint64_t mid_frame_change_frames = 0, frames_320 = 0, exact_320 = 0, mid_frame_change_320 = 0,
         frames_256 = 0, exact_256 = 0;
uint64_t field_frames = 0, layered_frames = 0, layer_check_failed = 0, camera_cuts = 0;
// Milliseconds; the report divides the total by field_frames to get the average.
double build_ms_total = 0, build_ms_max = 0;
// The last two belong together: prev_bad_px_total is reported as a part of prev_cmp_px_total.
uint64_t camera_moving_frames = 0, prev_check_exact_frames = 0, prev_bad_px_total = 0,
         prev_cmp_px_total = 0;
uint64_t vram_midframe_accepted = 0, edge_px_without_source = 0, hidden_px_from_previous = 0;
uint64_t dither_blend_frames = 0, dither_blend_pixels = 0, see_through_blend_pixels = 0;
uint64_t scroll_jump_corrections = 0;
uint64_t glide_frames = 0, glide_fallback_frames = 0, sprites_moved_alone = 0,
         sprites_unmatched = 0;

namespace {

// What an earlier file must be for the CSV file to replace it: the header,
// then rows of video_frame_end's columns and the field frame builder's
// suffix, of a frame it took or of one it refused.
const char* const kCheckRows[] = {
    "%llu,%d,%d,%u,%u,%d,%u,%llu"
    ",1,%d,%d,%d,%d,%llu,%llu,%llu,%.3f,%d,%d,%d,%d,%.2f,%.2f,%.2f,%.2f,%d,%d\n",
    "%llu,%d,%d,%u,%u,%d,%u,%llu"
    ",0,0,0,0,0,0,0,0,0,-1,-1,-1,-1,0,0,0,0,0,0\n",
};
// The 2 is the number of row forms in kCheckRows. Both forms have the header's 27 columns, so a
// new column has to go into the header and both forms.
const TextLines kCheckText = {kVideoCheckHeader, kCheckRows, 2};
const FileKind kVideoCheckKind = {0, nullptr, 0, "a video self-check file", nullptr, &kCheckText};

// A copy of the path for messages printed after open_video_check_file has returned; the extra byte
// is for the terminating zero.
char check_path[kPathLimit + 1];
bool check_failed = false;  // a write failed: no more rows
bool dumps_failed = false;  // a dump failed: no more dumps

using ull = unsigned long long;

}  // namespace

int open_video_check_file(const char* path) {
  // Both flags start afresh, so opening a file also allows picture dumps again after an earlier
  // failure.
  check_failed = false;
  dumps_failed = false;
  // Only over an earlier self-check file, and never cut: a path longer than
  // the program holds is refused.
  char reason[kFileReasonBytes];
  video_check_file = open_output_stream(path, "SARVO_VIDEO_CHECK", kVideoCheckKind, reason, sizeof(reason));
  if (!video_check_file) {
    std::fprintf(stderr, "[SARVO-VIDEO] cannot open the self-check file %s: %s\n", shown_path(path).c_str(), reason);
    return 0;
  }
  std::snprintf(check_path, sizeof check_path, "%s", path);
  // The header takes the same way as the rows: if it cannot be written, check_failed is set and no
  // rows follow, yet the open still returns 1.
  write_video_check_row(kVideoCheckHeader);
  return 1;
}

void write_video_check_row(const char* row) {
  if (!video_check_file || check_failed) return;
  // Output is buffered, so a full disk may show only at a later row or when video_report closes
  // the file.
  if (std::fputs(row, video_check_file) >= 0 && !std::ferror(video_check_file)) return;
  check_failed = true;
  std::fprintf(stderr,
               "[SARVO-VIDEO] cannot write the self-check file %s: %s; no more rows are written\n",
               shown_path(check_path).c_str(), std::strerror(errno));
}

// Converts and writes one row at a time. Source rows lie 320 pixels apart whatever the width, and
// the row buffer holds 320 pixels, so width must not exceed 320.
int write_ppm_picture(const char* path, const uint32_t* pixels, int width, int height) {
  if (dumps_failed) return 0;
  char reason[kFileReasonBytes] = "";
  FILE* f = open_output_stream(path, nullptr, kPpmPictureKind, reason, sizeof(reason));
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fprintf(f, "P6\n%d %d\n255\n", width, height) > 0;
    // With a zero or negative size only the header is written.
    if (width > 0 && height > 0) {
      uint8_t row[320 * 3];
      for (int y = 0; ok && y < height; ++y) {
        const uint32_t* p = pixels + size_t(y) * 320;
        for (int x = 0; x < width; ++x) {
          // Drops alpha and stores red, green, blue: 0xFF102030 becomes the bytes 10 20 30 (hex).
          row[3 * x] = uint8_t(p[x] >> 16);
          row[3 * x + 1] = uint8_t(p[x] >> 8);
          row[3 * x + 2] = uint8_t(p[x]);
        }
        ok = std::fwrite(row, 3, size_t(width), f) == size_t(width);
      }
    }
    // After a failed write the buffered bytes are thrown away, so that fclose does not try to
    // write them again.
    if (!ok) __fpurge(f);
    // fclose stands before the && so that it runs even when ok is already false. Its result
    // counts, because the last bytes may reach the disk only here.
    ok = std::fclose(f) == 0 && ok;
  }
  if (ok) return 1;
  // Without a stream, reason already holds what open_output_stream gave, and the file at path is
  // not this call's to remove.
  if (f) {
    std::snprintf(reason, sizeof(reason), "%s", std::strerror(errno));
    std::remove(path);
  }
  dumps_failed = true;
  std::fprintf(stderr, "[SARVO-VIDEO] cannot write the picture dump %s: %s; no more dumps\n", shown_path(path).c_str(),
               reason);
  return 0;
}

// Reads the environment at each call, and returns null after a failed dump, so callers need no
// check of their own.
const char* video_dump_folder() {
  const char* folder = std::getenv("SARVO_VIDEO_DUMP");
  return folder && folder[0] && !dumps_failed ? folder : nullptr;
}

void video_report() {
  output_log_close(&sprite_log);
  if (field_frames != 0) {
    std::fprintf(stderr,
                 "[SARVO-VIDEO] layered frames %llu of %llu field frames; accepted with VRAM "
                 "written mid-frame %llu\n",
                 ull(layered_frames), ull(field_frames), ull(vram_midframe_accepted));
  }
  if (video_check_file) {
    // Rows still buffered after a write error are dropped instead of being tried again at the
    // close, and a failing close is not reported a second time.
    if (check_failed) __fpurge(video_check_file);
    if (std::fclose(video_check_file) != 0 && !check_failed) {
      std::fprintf(stderr, "[SARVO-VIDEO] cannot write the self-check file %s: %s\n", shown_path(check_path).c_str(),
                   std::strerror(errno));
    }
    // Later rows are now ignored, and another call would take the else branch.
    video_check_file = nullptr;
    std::fprintf(stderr,
                 "[SARVO-VIDEO] frames checked=%llu exact=%llu skipped=%llu mid-frame-change "
                 "frames=%llu\n",
                 ull(frames_checked), ull(frames_exact), ull(frames_skipped),
                 ull(mid_frame_change_frames));
    std::fprintf(stderr,
                 "[SARVO-VIDEO] 320 px: %llu frames, %llu exact, %llu with mid-frame changes; "
                 "256 px: %llu frames, %llu exact\n",
                 ull(frames_320), ull(exact_320), ull(mid_frame_change_320), ull(frames_256),
                 ull(exact_256));
    for (unsigned m = 1; m < 16; ++m) {
      if (change_mask_frames[m])
        std::fprintf(stderr, "[SARVO-VIDEO]   change mask %2u: %llu frames\n", m,
                     ull(change_mask_frames[m]));
    }
    // Without field frames the average is given as 0.00 instead of dividing by zero.
    std::fprintf(stderr,
                 "[SARVO-VIDEO] layers: field frames %llu, built+exact %llu, check failed %llu, "
                 "cuts %llu, build avg %.2f ms max %.2f ms\n",
                 ull(field_frames), ull(layered_frames), ull(layer_check_failed), ull(camera_cuts),
                 field_frames ? build_ms_total / double(field_frames) : 0.0, build_ms_max);
    std::fprintf(stderr,
                 "[SARVO-VIDEO] camera-moving frames %llu: previous-camera check exact in %llu, "
                 "%llu of %llu compared px differ; edge px without a source %llu, hidden px from "
                 "the previous frame %llu\n",
                 ull(camera_moving_frames), ull(prev_check_exact_frames), ull(prev_bad_px_total),
                 ull(prev_cmp_px_total), ull(edge_px_without_source), ull(hidden_px_from_previous));
  } else {
    // Whole-number averages: 1000 pixels over 3 frames print as 333. The test also guards the
    // division.
    if (dither_blend_frames != 0) {
      std::fprintf(stderr,
                   "[SARVO-VIDEO] dither blending: %llu px per layered frame, of them see-through "
                   "%llu (avg over %llu frames)\n",
                   ull(dither_blend_pixels / dither_blend_frames),
                   ull(see_through_blend_pixels / dither_blend_frames), ull(dither_blend_frames));
    }
    if (scroll_jump_corrections != 0) {
      std::fprintf(stderr, "[SARVO-VIDEO] plane scroll jumps shown as the picture's real motion: %llu\n",
                   ull(scroll_jump_corrections));
    }
    if (glide_frames != 0) {
      std::fprintf(stderr,
                   "[SARVO-VIDEO] sprite glide: %llu frames, %llu fell back to still sprites, %llu "
                   "sprites moved on their own, %llu unmatched\n",
                   ull(glide_frames), ull(glide_fallback_frames), ull(sprites_moved_alone),
                   ull(sprites_unmatched));
    }
  }
  // Clearing the pointer after the free keeps a second call harmless, as free accepts null.
  std::free(frame_capture);
  frame_capture = nullptr;
}
