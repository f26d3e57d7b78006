// Backup RAM file (exactly 8,192 bytes, no header) and the background
// snapshot writer that keeps it up to date while the game runs.
#pragma once

#include <cstdint>

constexpr uint64_t kBackupRamFileSize = 8192;

// 0 read, 1 no such file, 2 any other failure (destination untouched).
int read_backup_ram_file(const char* path, uint8_t* destination);
// 0 written, 2 failed. Writes 8,192 bytes atomically.
int write_backup_ram_file(const char* path, const uint8_t* bytes);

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
  uint32_t failed;       // sticky
  uint32_t worker_created;
};

SnapshotWriter* snapshot_writer_create(const char* path, const uint8_t* initial, uint64_t length,
                                       SnapshotWriteFn writer);
// 1 while no write has failed.
int snapshot_writer_poll(SnapshotWriter* writer);
// 1 unchanged or write started, 0 previous write still running, -1 failed.
int snapshot_writer_submit(SnapshotWriter* writer, const uint8_t* bytes);
// 1 when the file holds these bytes.
int snapshot_writer_flush(SnapshotWriter* writer, const uint8_t* bytes);
// 1 when no write failed; always frees the writer.
int snapshot_writer_close(SnapshotWriter* writer);
void snapshot_writer_job(void* writer);
