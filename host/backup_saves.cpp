// The game's saves while it runs.
#include "host/backup_saves.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/file_checks.h"
#include "host/frame_presenter.h"

// Carries the running game's backup RAM to its file, through the snapshot writer when there is one
// and otherwise by a write on the calling thread. Either route counts its failures;
// tell_new_failure compares that count with told after a poll or submit and reports when it has
// moved. backup_saves_start sets the fields the others read, so it comes first, and
// backup_saves_finish closes the writer, so it comes last.
const char kBackupWriteFailedToast[] = "Could not write the game's save";

namespace {

uint32_t failures_of(const BackupSaves* b) {
  return b->writer ? snapshot_writer_failures(b->writer) : b->direct_failures;
}

// Why the last write failed, as found when it failed; else what is wrong
// with the file or its folder now, else the system's reason of the write.
void failure_reason(const BackupSaves* b, char* reason, size_t reason_size) {
  if (last_backup_write_failure(b->path, reason, reason_size)) return;
  if (describe_backup_write_problem(b->path, reason, reason_size)) return;
  const int error = b->writer ? b->writer->error : b->direct_error;
  std::snprintf(reason, reason_size, "%s", error ? std::strerror(error) : "it cannot be written");
}

void tell_new_failure(BackupSaves* b) {
  const uint32_t failures = failures_of(b);
  // Several failures since the last call give one message: with told at 1 and a count of 3, told
  // becomes 3 and the player reads one line.
  if (failures == b->told) return;
  b->told = failures;
  char reason[kBackupProblemBytes];
  failure_reason(b, reason, sizeof(reason));
  std::fprintf(stderr,
               "Backup write failed; previous save retained (%s: %s); the game goes on and tries again at its next "
               "save\n",
               shown_path(b->path).c_str(), reason);
  if (b->presenter) b->presenter->show_status_message(kBackupWriteFailedToast, 0);
}

// Direct writes: 1 when the file now holds ram.
int write_directly(BackupSaves* b, const uint8_t* ram) {
  if (write_backup_ram_file(b->path, ram) == 0) {
    std::memcpy(b->committed, ram, kBackupRamFileSize);
    // The file has moved on, so content refused earlier counts as new again: if A was refused and
    // B then written, a return to A is tried.
    b->refused_valid = 0;
    return 1;
  }
  b->direct_error = errno;
  std::memcpy(b->refused, ram, kBackupRamFileSize);
  b->refused_valid = 1;
  ++b->direct_failures;
  return 0;
}

}  // namespace

void backup_saves_start(BackupSaves* b, SnapshotWriter* writer, const char* path, uint8_t* committed,
                        FramePresenter* presenter) {
  b->writer = writer;
  b->path = path;
  b->presenter = presenter;
  b->committed = committed;
  b->refused_valid = 0;
  b->direct_failures = 0;
  b->direct_error = 0;
  b->told = 0;
}

void backup_saves_poll(BackupSaves* b) {
  // Without a writer, backup_saves_submit has already told of its own failure.
  if (!b->writer) return;
  snapshot_writer_poll(b->writer);
  tell_new_failure(b);
}

void backup_saves_submit(BackupSaves* b, const uint8_t* ram) {
  if (b->writer) {
    // The result is not needed here: while a write runs nothing starts, and the next submit
    // compares the RAM afresh.
    snapshot_writer_submit(b->writer, ram);
  } else if (b->committed && std::memcmp(ram, b->committed, kBackupRamFileSize) != 0 &&
             !(b->refused_valid && std::memcmp(ram, b->refused, kBackupRamFileSize) == 0)) {
    write_directly(b, ram);
  }
  tell_new_failure(b);
}

int backup_saves_finish(BackupSaves* b, const uint8_t* ram, int write_last, char* line, size_t line_size) {
  if (line && line_size) line[0] = 0;
  int current = 1;  // the file holds the game's last save
  if (b->writer) {
    if (write_last) {
      snapshot_writer_flush(b->writer, ram);
    } else if (b->writer->in_flight) {
      // Once the thread has been joined the writer is no longer busy, so the poll collects the
      // result and committed is up to date.
      recomp_worker_wait(b->writer->worker);
      snapshot_writer_poll(b->writer);
    }
    current = std::memcmp(ram, b->writer->committed, kBackupRamFileSize) == 0;
  } else if (b->committed) {
    current = std::memcmp(ram, b->committed, kBackupRamFileSize) == 0;
    if (!current && write_last) current = write_directly(b, ram);
  }
  const uint32_t failures = failures_of(b);
  char reason[kBackupProblemBytes] = "";
  if (failures) failure_reason(b, reason, sizeof(reason));
  const char* writes = failures == 1 ? "write" : "writes";
  // Closing frees the writer together with its committed copy and last error, so the comparison,
  // the count and the reason are all taken before this.
  snapshot_writer_close(b->writer);
  b->writer = nullptr;
  if (!failures) return 1;
  if (line && line_size) {
    if (current)
      std::snprintf(line, line_size,
                    "Backup RAM file %s holds the game's last save, but %u %s of it failed during the run (the last: "
                    "%s)",
                    shown_path(b->path).c_str(), failures, writes, reason);
    else
      std::snprintf(line, line_size,
                    "Backup write failed; previous save retained: the game's last save is not in %s (%u failed %s, "
                    "the last: %s)",
                    shown_path(b->path).c_str(), failures, writes, reason);
  }
  return 0;
}
