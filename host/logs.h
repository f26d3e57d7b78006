// Diagnostic logs and dumps: the motion, RAM, sub-RAM, RAM-diff, CD and
// timing logs, the dump folder written at exit, PPM pictures and the trace of
// the QA control's memory writes. All are off unless an option or an
// environment variable names a file; all are written on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host/file_checks.h"
#include "runtime/fnv.h"

struct Machine;

constexpr uint64_t kPictureHashBasis = 0x14650FB0739D0383ull;
constexpr uint32_t kMotionRecordBytes = 1792;
constexpr uint32_t kRamLogOffset = 0xE600;
constexpr uint32_t kRamLogBytes = 0x1A00;
constexpr uint32_t kSubRamLogOffset = 0x2E000;
constexpr uint32_t kSubRamRecordBytes = 8208;

// FNV-1a 64 (picture basis) of the first min(height, 240) rows of min(width,
// 512) pixels, each pixel's four bytes lowest first.
uint64_t picture_hash(const uint32_t (*rows)[512], uint32_t width, uint32_t height);
uint64_t vram_hash(const uint8_t* vram);

// Motion log, only over an earlier motion log: 0 with the reason when the
// file is refused or cannot be made.
int motion_log_open(const char* path, int with_ram, char* reason = nullptr, size_t reason_size = 0);
void motion_log_frame(Machine* machine);
// 0 when a write failed (told at once on stderr) or the file did not close.
int motion_log_close();
// "Motion log write failed: PATH: REASON" on stderr after motion_log_close
// gave 0.
void say_motion_log_failed();
// RAM log (SARVO_RAMLOG, opened on the first call).
void ram_log_frame(Machine* machine);
void ram_log_close();

// Logs opened by the start-up from SARVO_RAMDIFF, SARVO_SUBRAMLOG,
// SARVO_TIMING_LOG and SARVO_CD_LOG, written by the frame loop.
void open_diagnostic_logs(Machine* machine);
void cd_log_frame(Machine* machine, int picture_changed);
void sub_ram_log_frame(Machine* machine, uint32_t battle_screen_frames);
void ram_diff_log_frame(Machine* machine, uint32_t battle_screen_frames);
// The timing log, or null when it is off or ended. Its lines: the frame
// loop's frame line (with the engine worker) and audio line, and the
// presentation's present line.
OutputLog* timing_log();
inline constexpr char kTimingFrameLine[] = "F %llu %llu pre %llu present %llu joinwait %llu job %llu game %llu\n";
inline constexpr char kTimingAudioLine[] = "A %llu %llu\n";
inline constexpr char kTimingPresentLine[] = "P %llu %.0f %d %d\n";
// Performance counter in microseconds.
uint64_t timing_now_us();
// Closes the CD, sub-RAM, RAM-diff and timing logs. A log stops at its
// first failed write, with one line on stderr that names it and says why;
// a failure found at the close is told the same way.
void close_diagnostic_logs();

// Dumps and pictures.
// One file of the dump folder: written only over an earlier dump of that
// name (see open_folder_file); 0 with the reason when refused or failed.
int write_dump_file(const char* folder, const char* name, const void* bytes, size_t length,
                    char* reason = nullptr, size_t reason_size = 0);
// The ten dump files; 1 when the folder and every file were written.
int write_dump_folder(const char* folder, Machine* machine);
// PPM (P6) of width x height pixels from ARGB rows of 512 pixels, written
// only over an earlier PPM picture (see open_output_file); 1 on success, 0
// with the reason.
int write_ppm_picture(const char* path, const uint32_t (*rows)[512], uint32_t width, uint32_t height,
                      char* reason = nullptr, size_t reason_size = 0);
// QA captures go only to the capture folder (the dump folder). The file name
// must be plain (no '/', no "..") and none of the dump's own names; the
// folder is created when missing; the file may only replace an earlier
// capture (see open_folder_file). open_capture_file gives the emptied file's
// descriptor, or -1 with the reason.
void set_capture_folder(const char* folder);
int open_capture_file(const char* folder, const char* name, char* reason = nullptr, size_t reason_size = 0);
// The picture as a PPM in the capture folder; 1 when written, 0 when refused
// or failed (also while no folder is set), with the reason handed to
// qa_capture_refused for the reply.
int qa_write_screenshot(void* user, const char* path, Machine* machine);
// The QA control's write logger: one line on stdout; returns 0.
int qa_trace_write(void* machine, const char* space, uint32_t offset, const uint8_t* bytes, size_t count);
