// Backup RAM file (exactly 8,192 bytes, no header) and the background
// snapshot writer that keeps it up to date while the game runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/file_checks.h"

constexpr uint64_t kBackupRamFileSize = 8192;

// 0 read, 1 no such file, 2 any other failure (destination untouched).
int read_backup_ram_file(const char* path, uint8_t* destination);
// 0 written, 2 failed. Writes 8,192 bytes atomically (through
// write_backup_snapshot).
int write_backup_ram_file(const char* path, const uint8_t* bytes);

// Why no new version of the backup file could ever be written at path, in
// reason (empty when it can be): it is a symbolic link to nothing, the file is
// read-only, another user's that the user may not write, not a regular file
// or not of 8,192 bytes, its full path is too long, or its folder is missing
// or read-only. As for the file (see describe_replace_problem), the folder's
// owner write bit decides, so that a read-only one stays so whoever runs the
// program. A link is judged by the file it leads to and that file's folder.
// 0 nothing wrong, 1 read-only (the file or its folder; the user may make it
// writable), 2 anything else.
int describe_backup_write_problem(const char* path, char* reason, size_t reason_size);
// Room for its reason, which may name the folder.
constexpr size_t kBackupProblemBytes = kPathLimit + 1 + kFileReasonBytes;

// The writer of the backup file: an atomic replacement, refused (0, errno EACCES)
// while describe_backup_write_problem finds the file cannot be written, and
// never over anything but a file of 8,192 bytes (a link is followed only to
// such a file, or to nothing in a folder that can be written).
int write_backup_snapshot(const char* path, const void* bytes, uint64_t length);
// The reason why the last write_backup_snapshot of path that failed did,
// found when it failed; 0 (and an empty reason) when none failed yet, or a
// write of another file failed since.
int last_backup_write_failure(const char* path, char* reason, size_t reason_size);

// Runs at most one job at a time on a thread of its own.
struct RecompWorker;
typedef void (*RecompJob)(void* argument);

RecompWorker* recomp_worker_create();
// Waits for the previous job, then runs job(argument) on a new thread (on the
// caller for a null handle or when no thread can be launched).
void recomp_worker_start(RecompWorker* worker, RecompJob job, void* argument);
int recomp_worker_busy(RecompWorker* worker);
void recomp_worker_wait(RecompWorker* worker);
void recomp_worker_destroy(RecompWorker* worker);

// (path, bytes, length) -> 1 written, 0 failed.
typedef int (*SnapshotWriteFn)(const char* path, const void* bytes, uint64_t length);

struct SnapshotWriter {
  RecompWorker* worker;  // created on the first write; may stay null
  SnapshotWriteFn writer;
  char* path;
  uint64_t length;
  uint8_t* committed;    // copy the file on disk is known to hold
  uint8_t* pending;      // copy being written
  uint32_t in_flight;
  uint32_t job_result;
  // The last write failed: the file keeps the committed copy and pending
  // holds what could not be written, which is not tried again until the
  // content changes (or a flush asks for it).
  uint32_t failed;
  uint32_t worker_created;
  uint32_t failures;     // writes that failed so far; a later success keeps them counted
  int job_error;         // errno of the write in flight when it failed
  int error;             // errno of the last failed write (0 when unknown)
};

SnapshotWriter* snapshot_writer_create(const char* path, const uint8_t* initial, uint64_t length,
                                       SnapshotWriteFn writer);
// 1 unless the last write failed (0 also for a null writer).
int snapshot_writer_poll(SnapshotWriter* writer);
// 1 unchanged or write started, 0 previous write still running (nothing
// started), -1 the write started here failed at once, or the bytes are those
// whose write failed last (not tried again).
int snapshot_writer_submit(SnapshotWriter* writer, const uint8_t* bytes);
// Writes the bytes unless the file holds them already, also after failures;
// 1 when the file holds them.
int snapshot_writer_flush(SnapshotWriter* writer, const uint8_t* bytes);
// Writes that failed so far (0 for a null writer).
uint32_t snapshot_writer_failures(const SnapshotWriter* writer);
// 1 when no write ever failed; always frees the writer.
int snapshot_writer_close(SnapshotWriter* writer);
void snapshot_writer_job(void* writer);
