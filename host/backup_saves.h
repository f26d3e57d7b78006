// The game's saves while it runs: the backup RAM goes to its file every 60
// frames, through the snapshot writer (or written directly when there is
// none). A write that fails never ends the game: the player is told once (a
// line on stderr and, in a window, a status message that the menu shows as
// its toast and the window title carries), the game's next save tries again,
// and the end of the run says what the file holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/backup_file.h"

class FramePresenter;

// The status message of a save that could not be written.
extern const char kBackupWriteFailedToast[];

struct BackupSaves {
  SnapshotWriter* writer;     // null: each save is written directly
  const char* path;
  FramePresenter* presenter;  // null headless: the stderr line alone tells
  uint8_t* committed;         // direct writes: what the file holds
  uint8_t refused[kBackupRamFileSize];  // direct writes: the content whose write failed last
  int refused_valid;
  uint32_t direct_failures;
  int direct_error;
  uint32_t told;  // failed writes the player was told of
};

// committed: the backup RAM as read at the start (the file holds it).
void backup_saves_start(BackupSaves* saves, SnapshotWriter* writer, const char* path, uint8_t* committed,
                        FramePresenter* presenter);
// Tells of a write that failed since the last call; once per loop iteration.
void backup_saves_poll(BackupSaves* saves);
// The game's backup RAM, every 60 frames: a changed content is written (in
// the background with the writer); content whose write failed is not tried
// again until it changes.
void backup_saves_submit(BackupSaves* saves, const uint8_t* ram);
// The end of the run: after a normal end (write_last) the backup RAM is
// written unless the file holds it already, failures or not; the writer is
// closed. 1 when no write failed during the run; else 0 with the run's last
// line in `line`: what the file holds and how many writes failed.
int backup_saves_finish(BackupSaves* saves, const uint8_t* ram, int write_last, char* line, size_t line_size);
