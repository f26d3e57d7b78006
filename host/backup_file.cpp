// Backup RAM file and its background snapshot writer.
#include "host/backup_file.h"

#include "host/atomic_file.h"
#include "host/file_checks.h"

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int read_backup_ram_file(const char* path, uint8_t* destination) {
  if (!path || !path[0] || !destination) return 2;
  errno = 0;
  // Opened without waiting: a FIFO or a device at the path is refused.
  FILE* file = open_regular_stream(path);
  if (!file) return errno == ENOENT ? 1 : 2;
  uint8_t buffer[kBackupRamFileSize];
  size_t n = std::fread(buffer, 1, sizeof buffer, file);
  bool ok = n == sizeof buffer;
  if (ok) {
    uint8_t extra;
    ok = std::fread(&extra, 1, 1, file) == 0 && std::feof(file);
  }
  if (std::ferror(file)) ok = false;
  if (std::fclose(file) != 0) ok = false;
  if (!ok) return 2;
  std::memcpy(destination, buffer, sizeof buffer);
  return 0;
}

int write_backup_ram_file(const char* path, const uint8_t* bytes) {
  if (!bytes) return 2;
  return write_file_replace(path, bytes, kBackupRamFileSize) ? 0 : 2;
}

// ---------------------------------------------------------------------------

struct RecompWorker {
  SDL_Thread* thread;   // null when no job was launched
  SDL_atomic_t done;    // the launched job has ended
  RecompJob job;
  void* argument;
};

namespace {

int recomp_worker_body(void* data) {
  RecompWorker* worker = static_cast<RecompWorker*>(data);
  worker->job(worker->argument);
  SDL_AtomicSet(&worker->done, 1);
  return 0;
}

}  // namespace

RecompWorker* recomp_worker_create() {
  return static_cast<RecompWorker*>(std::calloc(1, sizeof(RecompWorker)));
}

void recomp_worker_wait(RecompWorker* worker) {
  if (!worker || !worker->thread) return;
  SDL_WaitThread(worker->thread, nullptr);
  worker->thread = nullptr;
}

void recomp_worker_start(RecompWorker* worker, RecompJob job, void* argument) {
  if (!job) return;
  if (!worker) {
    job(argument);
    return;
  }
  recomp_worker_wait(worker);
  worker->job = job;
  worker->argument = argument;
  SDL_AtomicSet(&worker->done, 0);
  worker->thread = SDL_CreateThread(recomp_worker_body, "sarvo-backup-write", worker);
  if (!worker->thread) job(argument);
}

int recomp_worker_busy(RecompWorker* worker) {
  if (!worker || !worker->thread) return 0;
  return SDL_AtomicGet(&worker->done) ? 0 : 1;
}

void recomp_worker_destroy(RecompWorker* worker) {
  recomp_worker_wait(worker);
  std::free(worker);
}

// ---------------------------------------------------------------------------

namespace {

void collect(SnapshotWriter* writer) {
  recomp_worker_wait(writer->worker);
  writer->in_flight = 0;
  if (!writer->job_result) {
    writer->failed = 1;
  } else {
    uint8_t* written = writer->pending;
    writer->pending = writer->committed;
    writer->committed = written;
  }
}

void start_write(SnapshotWriter* writer, const uint8_t* bytes) {
  if (!writer->worker_created) {
    writer->worker = recomp_worker_create();
    writer->worker_created = 1;
  }
  std::memcpy(writer->pending, bytes, static_cast<size_t>(writer->length));
  writer->in_flight = 1;
  writer->job_result = 0;
  recomp_worker_start(writer->worker, snapshot_writer_job, writer);
}

}  // namespace

void snapshot_writer_job(void* argument) {
  SnapshotWriter* writer = static_cast<SnapshotWriter*>(argument);
  writer->job_result = writer->writer(writer->path, writer->pending, writer->length) ? 1 : 0;
}

SnapshotWriter* snapshot_writer_create(const char* path, const uint8_t* initial, uint64_t length,
                                       SnapshotWriteFn write_fn) {
  if (!path || !path[0] || !initial || !write_fn || length == 0) return nullptr;
  if (length > (UINT64_C(1) << 63) - 41) return nullptr;
  uint64_t total = sizeof(SnapshotWriter) + 2 * length;
  if (total > SIZE_MAX) return nullptr;
  SnapshotWriter* writer = static_cast<SnapshotWriter*>(std::calloc(1, static_cast<size_t>(total)));
  if (!writer) return nullptr;
  writer->path = strdup(path);
  if (!writer->path) {
    std::free(writer);
    return nullptr;
  }
  uint8_t* storage = reinterpret_cast<uint8_t*>(writer + 1);
  writer->writer = write_fn;
  writer->length = length;
  writer->committed = storage;
  writer->pending = storage + length;
  std::memcpy(writer->committed, initial, static_cast<size_t>(length));
  std::memcpy(writer->pending, initial, static_cast<size_t>(length));
  return writer;
}

int snapshot_writer_poll(SnapshotWriter* writer) {
  if (!writer) return 0;
  if (writer->in_flight && !recomp_worker_busy(writer->worker)) collect(writer);
  return writer->failed ? 0 : 1;
}

int snapshot_writer_submit(SnapshotWriter* writer, const uint8_t* bytes) {
  if (!writer || !bytes) return -1;
  if (writer->in_flight) {
    if (recomp_worker_busy(writer->worker)) return writer->failed ? -1 : 0;
    collect(writer);
  }
  if (writer->failed) return -1;
  if (std::memcmp(bytes, writer->committed, static_cast<size_t>(writer->length)) == 0) return 1;
  start_write(writer, bytes);
  return snapshot_writer_poll(writer) ? 1 : -1;
}

int snapshot_writer_flush(SnapshotWriter* writer, const uint8_t* bytes) {
  if (!writer || !bytes) return 0;
  if (writer->in_flight) collect(writer);
  if (writer->failed) return 0;
  if (std::memcmp(bytes, writer->committed, static_cast<size_t>(writer->length)) != 0) {
    start_write(writer, bytes);
    collect(writer);
  }
  return writer->failed ? 0 : 1;
}

int snapshot_writer_close(SnapshotWriter* writer) {
  if (!writer) return 1;
  if (writer->in_flight) collect(writer);
  recomp_worker_destroy(writer->worker);
  int ok = writer->failed ? 0 : 1;
  std::free(writer->path);
  std::free(writer);
  return ok;
}
