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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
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
    const ProgramRun run = run_program_within(RunLimits{std::chrono::seconds(30)}, a);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(run.err, "--backup " + expand(c.backup) + ": " + expand(c.line) + "\n");
    EXPECT_EQ(contents(work_), before);
  }
}

// A full disk (a file-size limit below the file's 8,192 bytes): every save
// fails and is told once, each new save is tried once, the run goes on to its
// frame limit, the last write at the end fails too, and the last line and the
// exit code say so. The file keeps its old bytes; no temporary is left.
TEST_F(BackupWrites, AFullDiskNeverEndsTheGame) {
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed ? "windowed" : "headless");
    std::vector<std::string> a = args(backup_, 300, {100, 200});
    std::vector<std::string> env;
    if (windowed) {
      a.insert(a.end(), {"--settings", work_ + "/s.ini"});
      env = {"SDL_VIDEODRIVER=offscreen", "SNG_TEST_HIDDEN=1", "ASAN_OPTIONS=detect_leaks=0", "SDL_AUDIODRIVER=dummy"};
    } else {
      a.push_back("--headless");
    }
    const ProgramRun run = run_program_within(RunLimits{std::chrono::seconds(60), kBackupBytes - 1}, a, env);
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.out.find("Sarvo frames=300 "), std::string::npos) << run.out;
    const std::vector<std::string> lines = lines_of(run.err);
    const std::string told = "Backup write failed; previous save retained (" + backup_ +
                             ": File too large); the game goes on and tries again at its next save";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), told), 2) << run.err;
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
  const auto within = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  ASSERT_TRUE(qa.step(150));  // the save at frame 100 goes to the file at frame 120
  ASSERT_TRUE(within([&] { return read_bytes(backup_) != original_backup(); }));
  const std::vector<uint8_t> first = read_bytes(backup_);
  ASSERT_EQ(first.size(), kBackupBytes);
  EXPECT_TRUE(std::equal(first.begin() + 2, first.end(), original_backup().begin() + 2));

  ASSERT_EQ(chmod(saves_.c_str(), 0555), 0);
  ASSERT_TRUE(qa.step(100));  // the save at frame 200 fails at frame 240
  const std::string told = "Backup write failed; previous save retained (" + backup_ + ": its folder " + saves_ +
                           " is read-only (its owner may not write it)); the game goes on and tries again at its "
                           "next save\n";
  ASSERT_TRUE(within([&] { return program.err().find(told) != std::string::npos; })) << program.err();
  EXPECT_EQ(read_bytes(backup_), first);

  ASSERT_EQ(chmod(saves_.c_str(), 0755), 0);
  ASSERT_TRUE(qa.step(130));  // the save at frame 300 is tried at frame 360, while the game runs
  ASSERT_TRUE(within([&] { return read_bytes(backup_) != first; }));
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

}  // namespace
