// What the atomic writer replaces: a target given as a symbolic link is
// written through to the file at the end of its links (the temporary file
// beside that file) and the link stays a link; the file it ends at must be
// missing or a regular file its owner and the user may write, none of the
// run's files noted under another label, and of the caller's kind when one
// is given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/atomic_file.h"
#include "host/backup_file.h"
#include "host/file_checks.h"
#include "host/game_settings.h"
#include "tests/support/another_user.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class AtomicTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    forget_run_files();
  }
  void TearDown() override { forget_run_files(); }
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every entry of the folder and below, with links as "-> target".
  std::string listing() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      out += e.path().lexically_relative(dir_.path()).string();
      if (e.is_symlink()) out += " -> " + fs::read_symlink(e.path()).string();
      out += "\n";
    }
    return out;
  }
  TestTempDir dir_{"atomic-targets"};
};

TEST_F(AtomicTargets, ALinkIsWrittenThroughAndStaysALink) {
  put("dots/s.ini", "volume=40\n");
  ASSERT_EQ(symlink("dots/s.ini", dir_.file("s.ini").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("s.ini").c_str(), dir_.file("chain.ini").c_str()), 0);
  ASSERT_EQ(symlink("../dots/new.ini", dir_.file("dots/dangling.ini").c_str()), 0);
  ASSERT_EQ(write_whole_file(dir_.file("chain.ini").c_str(), "volume=50\n", 10), 1);
  EXPECT_EQ(slurp(dir_.file("dots/s.ini")), "volume=50\n");
  // A link to a file not made yet makes that file.
  ASSERT_EQ(write_whole_file(dir_.file("dots/dangling.ini").c_str(), "new\n", 4), 1);
  EXPECT_EQ(slurp(dir_.file("dots/new.ini")), "new\n");
  // No temporary file is left anywhere, and the links are as they were.
  EXPECT_EQ(listing().find(".tmp-"), std::string::npos) << listing();
  EXPECT_EQ(fs::read_symlink(dir_.file("s.ini")), "dots/s.ini");
  EXPECT_EQ(fs::read_symlink(dir_.file("chain.ini")), dir_.file("s.ini"));
  EXPECT_EQ(fs::read_symlink(dir_.file("dots/dangling.ini")), "../dots/new.ini");
}

TEST_F(AtomicTargets, RefusesWhatItMayNotReplace) {
  const std::string firmware = put("fw.bin", "firmware"), backup = put("game.brm", "backup");
  const std::string notes = put("notes.txt", "my notes"), read_only = put("ro.bin", "kept");
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fw.bin", dir_.file("fw-link").c_str()), 0);
  ASSERT_EQ(symlink("ro.bin", dir_.file("ro-link").c_str()), 0);
  ASSERT_EQ(symlink("loop-b", dir_.file("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", dir_.file("loop-b").c_str()), 0);
  note_run_file("--bios", firmware.c_str(), 1);
  note_run_file("--backup", backup.c_str());
  note_run_file("--settings", dir_.file("s.ini").c_str());  // not made yet
  static const uint8_t state[8] = {'S', 'A', 'R', 'S', 'T', '0', '1', 0};
  const FileKind kind = {0, state, sizeof(state), "a save state", nullptr};
  struct Case {
    std::string path;
    const FileKind* kind;
    const char* reason;
  };
  const Case cases[] = {
      {firmware, nullptr, "it is the file given with --bios"},
      {dir_.file("fw-link"), nullptr, "it is the file given with --bios"},
      {dir_.path() + "/./s.ini", nullptr, "it is the file given with --settings"},
      {read_only, nullptr, "it is read-only (its owner may not write it)"},
      {dir_.file("ro-link"), nullptr, "it is read-only (its owner may not write it)"},
      {dir_.file("fifo"), nullptr, "it is not a regular file"},
      {dir_.path(), nullptr, "Is a directory"},
      {dir_.file("loop-a"), nullptr, "Too many levels of symbolic links"},
      {notes, &kind, "it is not a save state"},
      {dir_.path() + "/" + std::string(kPathLimit, 'x'), nullptr, "the path is longer than 4095 characters"},
  };
  const std::string before = listing();
  for (const Case& c : cases) {
    char reason[kFileReasonBytes] = "unchanged";
    EXPECT_EQ(write_file_atomic_checked(c.path.c_str(), "new", 3, c.kind, reason, sizeof(reason)), 0) << c.path;
    EXPECT_STREQ(reason, c.reason) << c.path;
  }
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(slurp(firmware), "firmware");
  EXPECT_EQ(slurp(read_only), "kept");
  EXPECT_EQ(slurp(notes), "my notes");

  // Each writer replaces its own file: the backup writer its backup file
  // (found by the path it was given; never an input given so), and a state
  // only an earlier state.
  ASSERT_EQ(write_whole_file(backup.c_str(), "saved", 5), 1);
  EXPECT_EQ(slurp(backup), "saved");
  EXPECT_EQ(write_whole_file(firmware.c_str(), "saved", 5), 0);
  const std::string earlier = put("states/sarvo_state_1.bin", std::string(reinterpret_cast<const char*>(state), 8));
  ASSERT_EQ(write_file_atomic_checked(earlier.c_str(), state, sizeof(state), &kind, nullptr, 0), 1);
  ASSERT_EQ(write_file_atomic_checked(dir_.file("states/sarvo_state_2.bin").c_str(), state, 8, &kind, nullptr, 0), 1);
}

// A file of another user in a folder anyone may write (no sticky bit, so
// the rename into it would succeed and make the file the user's) is never
// replaced: not by the writer, not through a link, not as the backup or the
// settings; a file its owner made read-only is refused as ever, and a file
// the kernel lets the user write, or the user's own, is written.
TEST_F(AtomicTargets, AFileOfAnotherUserIsNeverTakenOver) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string theirs = put("theirs.bin", "theirs"), shared = put("shared.bin", "shared");
  const std::string read_only = put("ro.bin", "kept"), settings = put("s.ini", "volume=40\n");
  const std::string backup = put("b.brm", std::string(kBackupRamFileSize, 'b'));
  for (const std::string& file : {theirs, settings, backup}) ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(symlink("theirs.bin", dir_.file("to-theirs").c_str()), 0);
  ASSERT_EQ(symlink("b.brm", dir_.file("to-backup").c_str()), 0);
  // (shared.bin stays the user's own where the tests give files away: the
  // kernel's grant is shown by root's file to nobody.)
  AnotherUser user({theirs, read_only, settings, backup});
  if (!user.skip_reason().empty()) GTEST_SKIP() << user.skip_reason();
  const std::string owner = AnotherUser::owner_of(theirs);
  const std::string refused = "it belongs to " + owner + " and you may not write it";
  const struct {
    std::string path;
    std::string result;  // "1", or "0", errno and the reason
  } cases[] = {
      {theirs, "0 EACCES " + refused},
      {dir_.file("to-theirs"), "0 EACCES " + refused},
      {read_only, "0 EACCES it is read-only (its owner may not write it)"},
      {shared, "1"},
      {dir_.file("mine.bin"), "1"},
  };
  const std::string got = user.run(
      [&] {
        std::string out;
        for (const auto& c : cases) {
          char reason[kFileReasonBytes] = "";
          errno = 0;
          const int written = write_file_atomic_checked(c.path.c_str(), "new", 3, nullptr, reason, sizeof(reason));
          out += written ? "1\n" : std::string("0 ") + (errno == EACCES ? "EACCES " : "other ") + reason + "\n";
        }
        // Written again by the user: the new file is the user's own now.
        out += std::to_string(write_whole_file(dir_.file("mine.bin").c_str(), "again", 5)) + "\n";
        GameSettings block;
        settings_set_defaults(&block);
        out += "settings " + std::to_string(settings_save_file(settings.c_str(), &block)) + " " +
               settings_save_problem() + "\n";
        char reason[kBackupProblemBytes];
        for (const std::string& path : {backup, dir_.file("to-backup")})
          out += "backup " + std::to_string(describe_backup_write_problem(path.c_str(), reason, sizeof(reason))) +
                 " " + reason + "\n";
        out += "backup save " + std::to_string(write_backup_snapshot(backup.c_str(), "x", 1)) + "\n";
        return out;
      },
      {dir_.path()});
  if (!user.skip_reason().empty()) GTEST_SKIP() << user.skip_reason();
  std::string expected;
  for (const auto& c : cases) expected += c.result + "\n";
  expected += "1\nsettings 0 " + refused + "\nbackup 2 " + refused +
              "\nbackup 2 it is a symbolic link to b.brm, which belongs to " + owner +
              " and you may not write it\nbackup save 0\n";
  EXPECT_EQ(got, expected);
  EXPECT_EQ(slurp(theirs), "theirs");
  EXPECT_EQ(slurp(read_only), "kept");
  EXPECT_EQ(slurp(settings), "volume=40\n");
  EXPECT_EQ(slurp(backup), std::string(kBackupRamFileSize, 'b'));
  EXPECT_EQ(slurp(shared), "new");
  EXPECT_EQ(slurp(dir_.file("mine.bin")), "again");
  for (const std::string& file : {theirs, read_only, settings, backup}) EXPECT_EQ(AnotherUser::owner_of(file), owner);
  EXPECT_EQ(listing().find(".tmp-"), std::string::npos) << listing();
}

}  // namespace
