// Backup RAM file and its background snapshot writer.
#include "host/backup_file.h"

#include "host/atomic_file.h"
#include "host/file_checks.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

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
  return write_backup_snapshot(path, bytes, kBackupRamFileSize) ? 0 : 2;
}

int describe_backup_write_problem(const char* path, char* reason, size_t reason_size) {
  const auto say = [&](int kind, const std::string& text) {
    set_reason(reason, reason_size, text.c_str());
    return kind;
  };
  say(0, "");
  if (!path || !path[0]) return say(2, std::strerror(ENOENT));
  // Every new version is written at the absolute path of the file (links
  // resolved), which must fit the system's limit.
  const std::string absolute = resolve_link_chain(path);
  if (absolute.empty()) {
    return say(2, errno == ENAMETOOLONG ? long_path_reason() : std::strerror(errno));
  }
  // A link is written through: the file at the end of its links (the one
  // the atomic writer replaces) and that file's folder are the ones that
  // count.
  struct stat st;
  const bool link = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
  const std::string file = link ? absolute : path;
  if (link && lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return say(2, std::strerror(errno));
    return say(2, said_through_link(path, "it does not exist"));
  }
  if (stat(file.c_str(), &st) == 0) {
    char problem[kFileReasonBytes];
    describe_replace_problem(AT_FDCWD, file.c_str(), st, problem, sizeof(problem));
    // Only a file made read-only can be made writable by the user; a file
    // of another user's stays the other user's.
    const int kind = S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) ? 1 : 2;
    if (problem[0]) return say(kind, said_through_link(path, problem));
    // The start reads the file as exactly 8,192 bytes; a file of another
    // size put in its place (or at the end of a link put there) is not the
    // backup and is never replaced.
    if (static_cast<uint64_t>(st.st_size) != kBackupRamFileSize) {
      char text[96];
      std::snprintf(text, sizeof(text), "it holds %llu bytes, not %llu, so it is not a backup file",
                    static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(kBackupRamFileSize));
      return say(2, said_through_link(path, text));
    }
  } else if (errno != ENOENT) {
    return say(2, std::strerror(errno));
  }
  // The new version is made beside the file and renamed over it.
  const std::string folder = path_folder(file), shown = shown_path(folder.c_str());
  if (stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return say(2, "its folder " + shown + " does not exist");
    return say(2, "its folder " + shown + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return say(2, "its folder " + shown + " is not a folder");
  if (!(st.st_mode & S_IWUSR)) return say(1, "its folder " + shown + " is read-only (its owner may not write it)");
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return say(1, "its folder " + shown + " cannot be written (" + std::strerror(errno) + ")");
  return 0;
}

namespace {

std::mutex failure_mutex;
std::string failure_path;
char failure_text[kBackupProblemBytes];

// The reason why the last write of path that failed did.
void keep_failure(const char* path, const char* reason) {
  std::lock_guard<std::mutex> lock(failure_mutex);
  failure_path = path;
  std::snprintf(failure_text, sizeof(failure_text), "%s", reason);
}

}  // namespace

int write_backup_snapshot(const char* path, const void* bytes, uint64_t length) {
  // Checked as at the start, at every save: what is at the path now may not
  // be what was there when the game started.
  char reason[kBackupProblemBytes];
  if (describe_backup_write_problem(path, reason, sizeof(reason)) != 0) {
    keep_failure(path, reason);
    errno = EACCES;
    return 0;
  }
  static const FileKind kBackupKind = {kBackupRamFileSize, nullptr, 0, "a backup file", nullptr};
  char why[kFileReasonBytes] = "";
  errno = 0;
  if (write_file_atomic_checked(path, bytes, length, &kBackupKind, why, sizeof(why))) return 1;
  const int error = errno ? errno : EIO;
  keep_failure(path, why[0] ? why : std::strerror(error));
  errno = error;
  return 0;
}

int last_backup_write_failure(const char* path, char* reason, size_t reason_size) {
  std::lock_guard<std::mutex> lock(failure_mutex);
  const bool kept = path && failure_path == path;
  set_reason(reason, reason_size, kept ? failure_text : "");
  return kept && failure_text[0] != 0;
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

// A failed write keeps its bytes in the pending copy: the same content is
// not tried again by submit.
void collect(SnapshotWriter* writer) {
  recomp_worker_wait(writer->worker);
  writer->in_flight = 0;
  if (!writer->job_result) {
    writer->failed = 1;
    ++writer->failures;
    writer->error = writer->job_error;
  } else {
    writer->failed = 0;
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
  writer->failed = 0;  // the bytes that failed are gone from pending
  writer->in_flight = 1;
  writer->job_result = 0;
  writer->job_error = 0;
  recomp_worker_start(writer->worker, snapshot_writer_job, writer);
}

}  // namespace

void snapshot_writer_job(void* argument) {
  SnapshotWriter* writer = static_cast<SnapshotWriter*>(argument);
  errno = 0;
  writer->job_result = writer->writer(writer->path, writer->pending, writer->length) ? 1 : 0;
  if (!writer->job_result) writer->job_error = errno;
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
    if (recomp_worker_busy(writer->worker)) return 0;
    collect(writer);
  }
  const size_t length = static_cast<size_t>(writer->length);
  if (std::memcmp(bytes, writer->committed, length) == 0) return 1;
  // What failed last is tried again only once the content changes: the
  // game's next save, not every submit of the same bytes.
  if (writer->failed && std::memcmp(bytes, writer->pending, length) == 0) return -1;
  start_write(writer, bytes);
  return snapshot_writer_poll(writer) ? 1 : -1;
}

int snapshot_writer_flush(SnapshotWriter* writer, const uint8_t* bytes) {
  if (!writer || !bytes) return 0;
  if (writer->in_flight) collect(writer);
  const size_t length = static_cast<size_t>(writer->length);
  if (std::memcmp(bytes, writer->committed, length) != 0) {
    start_write(writer, bytes);
    collect(writer);
  }
  return std::memcmp(bytes, writer->committed, length) == 0 ? 1 : 0;
}

uint32_t snapshot_writer_failures(const SnapshotWriter* writer) { return writer ? writer->failures : 0; }

int snapshot_writer_close(SnapshotWriter* writer) {
  if (!writer) return 1;
  if (writer->in_flight) collect(writer);
  recomp_worker_destroy(writer->worker);
  int ok = writer->failures ? 0 : 1;
  std::free(writer->path);
  std::free(writer);
  return ok;
}
