// The game's saves while it runs, as the frame loop drives them: every 60
// frames the backup RAM is handed over; a failed write is told once (a line
// on stderr and the presenter's status message, which the menu shows as its
// toast), the game goes on, its next save tries again, and the end of the
// run says what the file holds.
#include "host/backup_saves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "host/frame_presenter.h"
#include "tests/support/temp_dir.h"

namespace {

class RecordingPresenter : public FramePresenter {
 public:
  int handle_event(const SDL_Event&) override { return 0; }
  int show(const uint32_t*, uint32_t, uint32_t, uint32_t) override { return 1; }
  void show_status_message(const char* text, int close_menu) override {
    messages.push_back(text);
    EXPECT_EQ(close_menu, 0) << "a failed save leaves the menu as it is";
  }
  std::vector<std::string> messages;
};

// A writer that fails (as on a full disk) while asked to.
std::atomic<bool> disk_full{false};
std::atomic<int> writes{0};
int fake_write(const char*, const void*, uint64_t) {
  ++writes;
  if (disk_full) errno = ENOSPC;
  return disk_full ? 0 : 1;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class BackupSavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("game.brm");
    committed_.assign(kBackupRamFileSize, 0x11);
    ram_ = committed_;
    disk_full = false;
    writes = 0;
  }
  void TearDown() override { chmod(dir_.path().c_str(), 0755); }

  // One loop iteration's poll after the background write ended.
  void settle() {
    if (saves_.writer) recomp_worker_wait(saves_.writer->worker);
    backup_saves_poll(&saves_);
  }
  void save(uint8_t value) { ram_[0] = value; }

  TestTempDir dir_{"saves"};
  std::string path_;
  std::vector<uint8_t> committed_, ram_;
  BackupSaves saves_{};
  RecordingPresenter presenter_;
};

TEST_F(BackupSavesTest, AFailedSaveIsToldOnceAndTheNextSaveTriesAgain) {
  backup_saves_start(&saves_, snapshot_writer_create(path_.c_str(), committed_.data(), kBackupRamFileSize, fake_write),
                     path_.c_str(), committed_.data(), &presenter_);
  ASSERT_NE(saves_.writer, nullptr);
  testing::internal::CaptureStderr();
  backup_saves_submit(&saves_, ram_.data());  // nothing saved yet: nothing written
  settle();
  EXPECT_EQ(writes, 0);

  disk_full = true;
  save(1);
  backup_saves_submit(&saves_, ram_.data());
  settle();
  for (int frame = 0; frame < 5; ++frame) {  // the same content every 60 frames: not again
    backup_saves_submit(&saves_, ram_.data());
    settle();
  }
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(presenter_.messages, std::vector<std::string>{kBackupWriteFailedToast});

  save(2);  // the game's next save, on a disk with room again
  disk_full = false;
  backup_saves_submit(&saves_, ram_.data());
  settle();
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(presenter_.messages.size(), 1u);

  char line[4096 + 512];
  EXPECT_EQ(backup_saves_finish(&saves_, ram_.data(), 1, line, sizeof(line)), 0);
  EXPECT_EQ(writes, 2);  // the file holds the last save: no last write
  EXPECT_EQ(saves_.writer, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "Backup write failed; previous save retained (" + path_ +
                              ": No space left on device); the game goes on and tries again at its next save\n"),
            1u)
      << err;
  EXPECT_EQ(std::string(line), "Backup RAM file " + path_ +
                                   " holds the game's last save, but 1 write of it failed during the run (the last: "
                                   "No space left on device)");
}

TEST_F(BackupSavesTest, ALastWriteThatFailsSaysTheSaveIsNotInTheFile) {
  backup_saves_start(&saves_, snapshot_writer_create(path_.c_str(), committed_.data(), kBackupRamFileSize, fake_write),
                     path_.c_str(), committed_.data(), nullptr);
  disk_full = true;
  save(7);  // saved after the last submit
  char line[4096 + 512];
  testing::internal::CaptureStderr();
  EXPECT_EQ(backup_saves_finish(&saves_, ram_.data(), 1, line, sizeof(line)), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the last line alone tells
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(std::string(line), "Backup write failed; previous save retained: the game's last save is not in " + path_ +
                                   " (1 failed write, the last: No space left on device)");
}

TEST_F(BackupSavesTest, WithoutFailuresTheEndSaysNothing) {
  for (int direct = 0; direct < 2; ++direct) {
    SCOPED_TRACE(direct);
    SnapshotWriter* writer =
        direct ? nullptr : snapshot_writer_create(path_.c_str(), committed_.data(), kBackupRamFileSize, fake_write);
    backup_saves_start(&saves_, writer, path_.c_str(), committed_.data(), &presenter_);
    save(static_cast<uint8_t>(3 + direct));
    backup_saves_submit(&saves_, ram_.data());
    settle();
    char line[64] = "x";
    EXPECT_EQ(backup_saves_finish(&saves_, ram_.data(), 1, line, sizeof(line)), 1);
    EXPECT_STREQ(line, "");
    EXPECT_TRUE(presenter_.messages.empty());
  }
  EXPECT_EQ(writes, 1);  // through the writer; the direct write went to the file itself
  std::vector<uint8_t> file(kBackupRamFileSize);
  ASSERT_EQ(read_backup_ram_file(path_.c_str(), file.data()), 0);
  EXPECT_EQ(file, ram_);
}

// Without a writer each save is written on the spot, by the same rules: the
// folder made read-only (its owner's write bit counts, also for root) fails
// the save, the same content is not tried again, the end tries once more.
TEST_F(BackupSavesTest, DirectWritesIntoAReadOnlyFolderKeepTheFile) {
  ASSERT_EQ(write_backup_ram_file(path_.c_str(), committed_.data()), 0);
  backup_saves_start(&saves_, nullptr, path_.c_str(), committed_.data(), &presenter_);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  testing::internal::CaptureStderr();
  save(9);
  backup_saves_submit(&saves_, ram_.data());
  backup_saves_submit(&saves_, ram_.data());
  EXPECT_EQ(presenter_.messages, std::vector<std::string>{kBackupWriteFailedToast});
  char line[4096 + 512];
  EXPECT_EQ(backup_saves_finish(&saves_, ram_.data(), 1, line, sizeof(line)), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string reason = "its folder " + dir_.path() + " is read-only (its owner may not write it)";
  EXPECT_EQ(err, "Backup write failed; previous save retained (" + path_ + ": " + reason +
                     "); the game goes on and tries again at its next save\n");
  EXPECT_EQ(std::string(line), "Backup write failed; previous save retained: the game's last save is not in " + path_ +
                                   " (2 failed writes, the last: " + reason + ")");
  std::vector<uint8_t> file(kBackupRamFileSize);
  ASSERT_EQ(read_backup_ram_file(path_.c_str(), file.data()), 0);
  EXPECT_EQ(file, std::vector<uint8_t>(kBackupRamFileSize, 0x11));
}

}  // namespace
