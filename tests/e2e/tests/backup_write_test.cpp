// The backup file of the game's saves, on the test build in its busy mode
// (Start held at power-on), where the game saves while C is held: a backup
// file that could never be written is refused at the start; a save that
// cannot be written during play (a full disk, the folder made read-only)
// never ends the game: it is told, the next save tries again, the run goes
// on to its frame limit and its exit code and last line say what became of
// the saves. The backup file is always whole: the old 8,192 bytes or the
// new ones. The tests run as root here, where the kernel lets every write
// through: the owner's write bit of the folder counts all the same.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qa_session.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBackupBytes = 8192;

std::vector<uint8_t> original_backup() {
  std::vector<uint8_t> bytes(kBackupBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) lines.push_back(text.substr(p, e - p));
  return lines;
}

// How many lines of the text are the line.
long times_told(const std::string& text, const std::string& line) {
  const std::vector<std::string> lines = lines_of(text);
  return std::count(lines.begin(), lines.end(), line);
}

// Every entry under the folder (not through links) with its bytes, or what
// it is.
std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().lexically_relative(folder).string();
    if (e.is_symlink())
      entries[name] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      entries[name] = "folder " + std::to_string(static_cast<int>(e.status().permissions()));
    else
      entries[name] = read_text_file(e.path().string());
  }
  return entries;
}

// A path as the program's messages show it: a newline as \\n.
std::string shown(std::string path) {
  for (size_t p; (p = path.find('\n')) != std::string::npos;) path.replace(p, 1, "\\n");
  return path;
}

// A work folder with the folder "saves" that holds the backup file b.brm.
class BackupWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    work_ = fs::canonical(dir_.path()).string();
    saves_ = work_ + "/saves";
    backup_ = saves_ + "/b.brm";
    fs::create_directory(saves_);
    ASSERT_TRUE(write_bytes(backup_, original_backup()));
  }
  void TearDown() override { chmod(saves_.c_str(), 0755); }

  // The base arguments: busy mode, and the game saves at each of the frames.
  std::vector<std::string> args(const std::string& backup, uint64_t frames, const std::vector<int>& saves = {}) const {
    std::vector<std::string> a = {"--bios", E2E_FIRMWARE, "--disc", E2E_DISC, "--backup", backup,
                                  "--frames", std::to_string(frames), "--pad", "0:2:0x80"};
    for (int frame : saves) a.insert(a.end(), {"--pad", std::to_string(frame) + ":1:0x20"});
    return a;
  }
  std::string expand(std::string text) const {
    for (size_t p = text.find("$W"); p != std::string::npos; p = text.find("$W", p + work_.size()))
      text.replace(p, 2, work_);
    return text;
  }

  TestTempDir dir_{"backup"};
  std::string work_, saves_, backup_;
};

// A backup file that could never be written stops the start with the line
// that names it and says why, the way a read-only one does; nothing in the
// work folder changes and nothing is made.
TEST_F(BackupWrites, AFileThatCouldNeverBeWrittenIsRefusedAtTheStart) {
  const std::string kGiveAnother = ", so the game could not save; give another backup file";
  const std::string kMakeWritable = ", so the game could not save; make it writable or give another backup file";
  const std::string kReadOnlyFolder = "its folder $W/saves is read-only (its owner may not write it)";
  const struct {
    const char* name;
    const char* backup;
    void (*make)(const std::string& work);
    std::string line;
  } cases[] = {
      {"missing folder", "$W/nodir/b.brm", nullptr, "its folder $W/nodir does not exist" + kGiveAnother},
      // A newline in the path is shown escaped, on the one line.
      {"missing folder with a newline in its name", "$W/no\ndir/b.brm", nullptr,
       "its folder $W/no\\ndir does not exist" + kGiveAnother},
      {"dangling link", "$W/saves/link.brm",
       [](const std::string& w) { ASSERT_EQ(symlink("gone.brm", (w + "/saves/link.brm").c_str()), 0); },
       "it is a symbolic link to gone.brm, which does not exist" + kGiveAnother},
      {"read-only folder, new file", "$W/saves/new.brm",
       [](const std::string& w) { ASSERT_EQ(chmod((w + "/saves").c_str(), 0555), 0); }, kReadOnlyFolder + kMakeWritable},
      {"read-only folder, its file", "$W/saves/b.brm",
       [](const std::string& w) { ASSERT_EQ(chmod((w + "/saves").c_str(), 0555), 0); }, kReadOnlyFolder + kMakeWritable},
      // A link is judged by the file it leads to, in its own folder.
      {"link into a read-only folder", "$W/to-saves.brm",
       [](const std::string& w) {
         ASSERT_EQ(symlink("saves/b.brm", (w + "/to-saves.brm").c_str()), 0);
         ASSERT_EQ(chmod((w + "/saves").c_str(), 0555), 0);
       },
       kReadOnlyFolder + kMakeWritable},
      {"read-only file", "$W/saves/b.brm",
       [](const std::string& w) { ASSERT_EQ(chmod((w + "/saves/b.brm").c_str(), 0444), 0); },
       "it is read-only (its owner may not write it)" + kMakeWritable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chmod(saves_.c_str(), 0755);
    chmod(backup_.c_str(), 0644);
    fs::remove(work_ + "/saves/link.brm");
    fs::remove(work_ + "/to-saves.brm");
    if (c.make) c.make(work_);
    const auto before = contents(work_);
    std::vector<std::string> a = args(expand(c.backup), 3);
    a.push_back("--headless");
    const ProgramRun run = run_program_within(RunLimits{kRunHangTime}, a);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(run.err, "--backup " + shown(expand(c.backup)) + ": " + expand(c.line) + "\n");
    EXPECT_EQ(contents(work_), before);
  }
}

// A full disk (a file-size limit below the file's 8,192 bytes): every save
// fails and is told once, each new save is tried once, the run goes on to its
// frame limit, the last write at the end fails too, and the last line and the
// exit code say so. The file keeps its old bytes; no temporary is left. The
// run is driven frame by frame over the QA control, each save's failure told
// before the game goes on: a write runs in the background, and on a busy
// machine it may still run when the next save comes.
TEST_F(BackupWrites, AFullDiskNeverEndsTheGame) {
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed ? "windowed" : "headless");
    TestTempDir output("backup-full");
    std::vector<std::string> a = args(backup_, 300, {100, 200});
    a.insert(a.end(), {"--debug-port", "0", "--start-paused"});
    std::vector<std::string> env;
    if (windowed) {
      a.insert(a.end(), {"--settings", work_ + "/s.ini"});
      env = {"SDL_VIDEODRIVER=offscreen", "SNG_TEST_HIDDEN=1", "ASAN_OPTIONS=detect_leaks=0", "SDL_AUDIODRIVER=dummy"};
    } else {
      a.push_back("--headless");
    }
    std::optional<RunningProgram> program;
    {
      const FileSizeLimit limit(kBackupBytes - 1);  // the program takes it over
      program.emplace(a, output, env);
    }
    const uint16_t port = program->port();
    ASSERT_NE(port, 0) << program->err();
    QaLink qa(port);
    ASSERT_TRUE(qa.connected());
    const std::string told = "Backup write failed; previous save retained (" + backup_ +
                             ": File too large); the game goes on and tries again at its next save";
    ASSERT_TRUE(qa.step(150));  // the save at frame 100 is tried at frame 120
    ASSERT_TRUE(eventually([&] { return times_told(program->err(), told) == 1; })) << program->err();
    ASSERT_TRUE(qa.step(100));  // the save at frame 200 is tried at frame 240
    ASSERT_TRUE(eventually([&] { return times_told(program->err(), told) == 2; })) << program->err();
    EXPECT_EQ(qa.ask("pause 0"), "{\"ok\":true,\"paused\":false}\n");
    EXPECT_EQ(program->wait(), 4) << program->err();
    EXPECT_NE(program->out().find("Sarvo frames=300 "), std::string::npos) << program->out();
    EXPECT_EQ(times_told(program->err(), told), 2) << program->err();
    const std::vector<std::string> lines = lines_of(program->err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Backup write failed; previous save retained: the game's last save is not in " + backup_ +
                                " (3 failed writes, the last: File too large)");
    EXPECT_EQ(read_bytes(backup_), original_backup());
    EXPECT_EQ(fs::directory_iterator(saves_)->path().filename(), "b.brm");
    EXPECT_EQ(std::distance(fs::directory_iterator(saves_), fs::directory_iterator()), 1);
  }
}

// The folder made read-only while the game runs, driven frame by frame over
// the QA control: the first save is written, the second fails and is told
// while the file keeps the first, the folder is made writable again and the
// third save is written while the game runs; the run ends at its frame limit with exit code 4
// and a last line that says the file holds the last save.
TEST_F(BackupWrites, AFolderMadeReadOnlyDuringTheRun) {
  TestTempDir output("backup-run");
  std::vector<std::string> a = args(backup_, 400, {100, 200, 300});
  a.insert(a.end(), {"--headless", "--debug-port", "0", "--start-paused", "--dump", work_ + "/dump"});
  RunningProgram program(a, output);
  const uint16_t port = program.port();
  ASSERT_NE(port, 0) << program.err();
  QaLink qa(port);
  ASSERT_TRUE(qa.connected());

  ASSERT_TRUE(qa.step(150));  // the save at frame 100 goes to the file at frame 120
  ASSERT_TRUE(eventually([&] { return read_bytes(backup_) != original_backup(); }));
  const std::vector<uint8_t> first = read_bytes(backup_);
  ASSERT_EQ(first.size(), kBackupBytes);
  EXPECT_TRUE(std::equal(first.begin() + 2, first.end(), original_backup().begin() + 2));

  ASSERT_EQ(chmod(saves_.c_str(), 0555), 0);
  ASSERT_TRUE(qa.step(100));  // the save at frame 200 fails at frame 240
  const std::string told = "Backup write failed; previous save retained (" + backup_ + ": its folder " + saves_ +
                           " is read-only (its owner may not write it)); the game goes on and tries again at its "
                           "next save\n";
  ASSERT_TRUE(eventually([&] { return program.err().find(told) != std::string::npos; })) << program.err();
  EXPECT_EQ(read_bytes(backup_), first);

  ASSERT_EQ(chmod(saves_.c_str(), 0755), 0);
  ASSERT_TRUE(qa.step(130));  // the save at frame 300 is tried at frame 360, while the game runs
  ASSERT_TRUE(eventually([&] { return read_bytes(backup_) != first; }));
  const std::vector<uint8_t> third = read_bytes(backup_);
  EXPECT_EQ(qa.ask("pause 0"), "{\"ok\":true,\"paused\":false}\n");
  EXPECT_EQ(program.wait(), 4) << program.err();
  EXPECT_NE(program.out().find("Sarvo frames=400 "), std::string::npos);
  const std::vector<std::string> lines = lines_of(program.err());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), told.substr(0, told.size() - 1)), 1);
  ASSERT_FALSE(lines.empty());
  // The reason is the one found when the write failed, not what the folder
  // is at the end.
  EXPECT_EQ(lines.back(), "Backup RAM file " + backup_ +
                              " holds the game's last save, but 1 write of it failed during the run (the last: its "
                              "folder " + saves_ + " is read-only (its owner may not write it))");
  EXPECT_EQ(read_bytes(backup_), third);
  EXPECT_EQ(third, read_bytes(work_ + "/dump/backup-ram.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(saves_), fs::directory_iterator()), 1);
}

// What is at the backup's path is checked at every save as at the start:
// the file swapped during play for a link to a file of the user's, for a
// FIFO, a folder or a link to nothing, or its folder moved away, is never
// written through; the save fails with the reason found when it failed, and
// the game goes on. A link to a file of the backup's size is written
// through, as at the start.
TEST_F(BackupWrites, ABackupSwappedDuringPlayIsCheckedAtEachSave) {
  const std::string kNotes = "my notes\n";
  const struct {
    const char* name;
    void (*swap)(const std::string& saves);
    std::string reason;  // of the failed save; "" when the save is written through
  } cases[] = {
      {"a link to the user's notes",
       [](const std::string& saves) {
         fs::remove(saves + "/b.brm");
         ASSERT_EQ(symlink("../notes.txt", (saves + "/b.brm").c_str()), 0);
       },
       "it is a symbolic link to ../notes.txt, which holds 9 bytes, not 8192, so it is not a backup file"},
      {"the user's notes in its place",
       [](const std::string& saves) { fs::copy_file(saves + "/../notes.txt", saves + "/b.brm", fs::copy_options::overwrite_existing); },
       "it holds 9 bytes, not 8192, so it is not a backup file"},
      {"a FIFO",
       [](const std::string& saves) {
         fs::remove(saves + "/b.brm");
         ASSERT_EQ(mkfifo((saves + "/b.brm").c_str(), 0644), 0);
       },
       "it is not a regular file"},
      {"a folder",
       [](const std::string& saves) {
         fs::remove(saves + "/b.brm");
         fs::create_directory(saves + "/b.brm");
       },
       "Is a directory"},
      {"a link to nothing",
       [](const std::string& saves) {
         fs::remove(saves + "/b.brm");
         ASSERT_EQ(symlink("gone.brm", (saves + "/b.brm").c_str()), 0);
       },
       "it is a symbolic link to gone.brm, which does not exist"},
      {"its folder moved away", [](const std::string& saves) { fs::rename(saves, saves + "-moved"); },
       "its folder $W/saves does not exist"},
      {"a link to a file of the backup's size",
       [](const std::string& saves) {
         fs::remove(saves + "/b.brm");
         ASSERT_EQ(symlink("../other.brm", (saves + "/b.brm").c_str()), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(saves_ + "-moved");
    fs::remove_all(saves_);
    fs::create_directory(saves_);
    ASSERT_TRUE(write_bytes(backup_, original_backup()));
    ASSERT_TRUE(write_bytes(work_ + "/notes.txt", std::vector<uint8_t>(kNotes.begin(), kNotes.end())));
    ASSERT_TRUE(write_bytes(work_ + "/other.brm", std::vector<uint8_t>(kBackupBytes, 0x5A)));
    TestTempDir output("backup-swap");
    std::vector<std::string> a = args(backup_, 300, {100, 200});
    a.insert(a.end(), {"--headless", "--debug-port", "0", "--start-paused"});
    RunningProgram program(a, output);
    const uint16_t port = program.port();
    ASSERT_NE(port, 0) << program.err();
    QaLink qa(port);
    ASSERT_TRUE(qa.connected());
    ASSERT_TRUE(qa.step(150));  // the save at frame 100 is written at frame 120
    // The swap comes once that write is done (a slow disk may take longer
    // than the frames run): a rename still to come would undo it.
    ASSERT_TRUE(eventually([&] { return read_bytes(backup_) != original_backup(); }));
    c.swap(saves_);
    ASSERT_TRUE(qa.step(100));  // the save at frame 200 is tried at frame 240
    const std::string told = "Backup write failed; previous save retained (" + backup_ + ": " + expand(c.reason) +
                             "); the game goes on and tries again at its next save";
    // Its failure is told before the game goes on: the write runs in the
    // background and may outlast the frames left.
    if (!c.reason.empty()) {
      ASSERT_TRUE(eventually([&] { return times_told(program.err(), told) == 1; })) << program.err();
    }
    EXPECT_EQ(qa.ask("pause 0"), "{\"ok\":true,\"paused\":false}\n");
    const int exit_code = program.wait();
    const std::vector<std::string> lines = lines_of(program.err());
    EXPECT_EQ(read_text_file(work_ + "/notes.txt"), kNotes);
    if (c.reason.empty()) {
      EXPECT_EQ(exit_code, 0) << program.err();
      EXPECT_EQ(program.err().find("Backup write failed"), std::string::npos) << program.err();
      const std::vector<uint8_t> saved = read_bytes(work_ + "/other.brm");
      EXPECT_EQ(saved.size(), kBackupBytes);
      EXPECT_NE(saved, std::vector<uint8_t>(kBackupBytes, 0x5A));
      EXPECT_TRUE(fs::is_symlink(backup_));
    } else {
      EXPECT_EQ(exit_code, 4) << program.err();
      EXPECT_EQ(times_told(program.err(), told), 1) << program.err();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "Backup write failed; previous save retained: the game's last save is not in " +
                                  backup_ + " (2 failed writes, the last: " + expand(c.reason) + ")");
      EXPECT_EQ(read_bytes(work_ + "/other.brm"), std::vector<uint8_t>(kBackupBytes, 0x5A));
    }
  }
}

// A save replaces the file with one of the same permissions (and owner):
// a backup kept private stays private whatever the umask.
TEST_F(BackupWrites, TheSavedFileKeepsItsPermissions) {
  for (const mode_t mode : {0600, 0640, 0664}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    ASSERT_TRUE(write_bytes(backup_, original_backup()));
    ASSERT_EQ(chmod(backup_.c_str(), mode), 0);
    std::vector<std::string> a = args(backup_, 150, {100});
    a.push_back("--headless");
    const ProgramRun run = run_program_within(RunLimits{kRunHangTime}, a);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(read_bytes(backup_), original_backup());
    struct stat st;
    ASSERT_EQ(stat(backup_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// An output refused at the start (here each names the backup file) is none
// of the run's files: the game's saves are written as always.
TEST_F(BackupWrites, ARefusedOutputNeverBlocksTheSaves) {
  std::vector<std::string> a = args(backup_, 300, {100, 200});
  a.insert(a.end(), {"--headless", "--wav", backup_});
  const ProgramRun run = run_program_within(RunLimits{kRunHangTime}, a,
                                            {"SARVO_RAMLOG=" + backup_, "SARVO_CD_LOG=" + backup_});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = lines_of(run.err);
  for (const std::string& line :
       {"--wav " + backup_ + ": it is the file given with --backup; it is left as it is and the run goes on without "
                             "a WAV capture",
        "SARVO_RAMLOG " + backup_ + ": it is the file given with --backup; the run goes on without it",
        "SARVO_CD_LOG " + backup_ + ": it is the file given with --backup; the run goes on without it"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << run.err;
  EXPECT_EQ(run.err.find("Backup write failed"), std::string::npos) << run.err;
  const std::vector<uint8_t> saved = read_bytes(backup_);
  EXPECT_EQ(saved.size(), kBackupBytes);
  EXPECT_NE(saved, original_backup());
}

// A backup or settings file of any name the system takes is saved; one whose
// full path is longer than the system allows is refused at the start (the
// backup) or told once (the settings, which are still read).
TEST_F(BackupWrites, LongNamesAreSavedOrToldAtTheStart) {
  const std::string name(250, 'b'), settings_name(250, 's');
  {
    SCOPED_TRACE("names of 250 characters");
    ASSERT_TRUE(write_bytes(saves_ + "/" + name, original_backup()));
    std::vector<std::string> a = args(saves_ + "/" + name, 150, {100});
    a.insert(a.end(), {"--settings", saves_ + "/" + settings_name});
    const ProgramRun run = run_program_within(
        RunLimits{kRunHangTime}, a,
        {"SDL_VIDEODRIVER=offscreen", "SNG_TEST_HIDDEN=1", "ASAN_OPTIONS=detect_leaks=0", "SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(read_bytes(saves_ + "/" + name), original_backup());
    EXPECT_TRUE(fs::exists(saves_ + "/" + settings_name));
    EXPECT_EQ(run.err.find("Could not save"), std::string::npos) << run.err;
  }
  // A working folder so deep that the names given relative to it are longer
  // than 4,095 characters once made absolute.
  std::string deep = work_;
  while (deep.size() < 3900) {
    deep += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  // Its files are reached through the folder (their own paths are too long).
  const int folder = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  const auto backup_in_deep = [&] {
    std::vector<uint8_t> bytes(kBackupBytes + 1);
    const int fd = openat(folder, name.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? read(fd, bytes.data(), bytes.size()) : -1;
    if (fd >= 0) close(fd);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  };
  {
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, original_backup().data(), kBackupBytes), static_cast<ssize_t>(kBackupBytes));
    close(fd);
  }
  const std::string too_long = ", so the game could not save; give another backup file";
  {
    SCOPED_TRACE("a backup whose full path is too long");
    std::vector<std::string> a = args(name, 150, {100});
    a.push_back("--headless");
    const ProgramRun run = run_program_within(RunLimits{kRunHangTime}, a, {}, deep);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(run.err, "--backup " + name + ": its full path (links resolved) is longer than 4095 characters" +
                           too_long + "\n");
    EXPECT_EQ(backup_in_deep(), original_backup());
  }
  {
    SCOPED_TRACE("settings whose full path is too long");
    const ProgramRun run = run_program_within(
        RunLimits{kRunHangTime},
        {"--bios", E2E_FIRMWARE, "--disc", E2E_DISC, "--backup", backup_, "--frames", "3", "--settings", settings_name},
        {"SDL_VIDEODRIVER=offscreen", "SNG_TEST_HIDDEN=1", "ASAN_OPTIONS=detect_leaks=0", "SDL_AUDIODRIVER=dummy"},
        deep);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.err);
    const std::string told = "Settings file " + settings_name +
                             " cannot be saved (its full path (links resolved) is longer than 4095 characters); the "
                             "game uses it and saves no change to it";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), told), 1) << run.err;
    EXPECT_NE(faccessat(folder, settings_name.c_str(), F_OK, 0), 0);
  }
  close(folder);
}

}  // namespace
