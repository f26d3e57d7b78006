// The video self-check's file and dumps, and the statistics counters that
// video_report prints at the end of the run.
//
// SARVO_VIDEO_CHECK names the CSV file (one row per checked frame),
// SARVO_VIDEO_DUMP the folder of the PPM dumps of failed checks. A file that
// cannot be written is reported once on stderr and left alone from then on;
// the game goes on.
#pragma once

#include <cstdint>
#include <cstdio>

// The self-check CSV file, or null when the self-check is off.
extern FILE* video_check_file;

constexpr const char* kVideoCheckHeader =
    "frame,width,height,hmode,changed_mask,first_changed_line,diff_rows,diff_px,field,layers_ok,"
    "cut,cam_dx,cam_dy,zero_diff_px,prev_cmp_px,prev_bad_px,build_ms,bad_x0,bad_y0,bad_x1,bad_y1,"
    "shown_dx,shown_dy,lag_x,lag_y,glide_ok,sprites_moving\n";

// Opens the CSV file and writes its header; 0 when the file is refused or
// cannot be opened (reported with the reason).
int open_video_check_file(const char* path);
// Appends one row; after a write error (reported once) nothing more is written.
void write_video_check_row(const char* row);

// Binary PPM of width x height pixels from ARGB rows of 320 pixels, only
// over an earlier PPM picture. A file that is refused, cannot be opened or
// written is reported once (one written in part is removed), and every
// later picture dump of the run is skipped; returns 1 when written.
int write_ppm_picture(const char* path, const uint32_t* pixels, int width, int height);
// The dump folder (SARVO_VIDEO_DUMP) when set, not empty and still usable;
// else null.
const char* video_dump_folder();

// Counters: unsigned 64-bit, zero at start, only ever increased.
extern uint64_t frames_skipped, frames_checked, frames_exact;
extern uint64_t change_mask_frames[16];
extern uint64_t mid_frame_change_frames, frames_320, exact_320, mid_frame_change_320, frames_256,
    exact_256;
extern uint64_t field_frames, layered_frames, layer_check_failed, camera_cuts;
extern double build_ms_total, build_ms_max;
extern uint64_t camera_moving_frames, prev_check_exact_frames, prev_bad_px_total,
    prev_cmp_px_total;
extern uint64_t vram_midframe_accepted, edge_px_without_source, hidden_px_from_previous;
extern uint64_t dither_blend_frames, dither_blend_pixels, see_through_blend_pixels;
extern uint64_t scroll_jump_corrections;
extern uint64_t glide_frames, glide_fallback_frames, sprites_moved_alone, sprites_unmatched;
