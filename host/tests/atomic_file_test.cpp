#include "host/atomic_file.h"
#include "host/backup_file.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// A fresh folder per test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }
  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const std::string& file, const std::string& data) {
    std::ofstream(file, std::ios::binary) << data;
  }
  TestTempDir temp_{"atomic"};
  std::string dir_;
};

using AtomicFile = TempDir;

TEST_F(AtomicFile, ReplacesTheTargetAndLeavesNoTemporary) {
  put(path("t.bin"), "old content");
  ASSERT_EQ(write_whole_file(path("t.bin").c_str(), "new", 3), 1);
  EXPECT_EQ(slurp(path("t.bin")), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"t.bin"});
  ASSERT_EQ(write_file_replace(path("empty").c_str(), nullptr, 0), 1);
  EXPECT_EQ(slurp(path("empty")), "");
}

TEST_F(AtomicFile, RefusesBadArguments) {
  EXPECT_EQ(write_file_atomic(nullptr, "x", 1), 0);
  EXPECT_EQ(write_file_atomic("", "x", 1), 0);
  EXPECT_EQ(write_file_atomic(path("t").c_str(), nullptr, 1), 0);
  EXPECT_TRUE(entries().empty());
}

TEST_F(AtomicFile, RelativePathIsResolvedAgainstTheWorkingFolder) {
  ASSERT_EQ(mkdir(path("saves").c_str(), 0755), 0);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  AtomicFileStream* stream = atomic_file_open("saves/x.brm", 2);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::string(stream->target), dir_ + "/saves/x.brm");
  EXPECT_EQ(std::string(stream->temporary).rfind(dir_ + "/saves/x.brm.tmp-", 0), 0u);
  EXPECT_EQ(atomic_file_write(stream, "ok", 2), 1);
  EXPECT_EQ(atomic_file_commit(stream), 1);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(slurp(path("saves/x.brm")), "ok");
}

TEST_F(AtomicFile, MissingFolderFailsAndCreatesNothing) {
  EXPECT_EQ(write_whole_file(path("nowhere/t.bin").c_str(), "x", 1), 0);
  EXPECT_TRUE(entries().empty());
}

TEST_F(AtomicFile, WritingBeyondTheAnnouncedSizeFailsAndKeepsTheTarget) {
  put(path("t.bin"), "old");
  AtomicFileStream* stream = atomic_file_open(path("t.bin").c_str(), 4);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(atomic_file_write(stream, "abc", 3), 1);
  EXPECT_EQ(atomic_file_write(stream, "de", 2), 0);
  EXPECT_EQ(atomic_file_write(stream, "d", 1), 0);  // sticky
  EXPECT_EQ(atomic_file_commit(stream), 0);
  EXPECT_EQ(slurp(path("t.bin")), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"t.bin"});
}

TEST_F(AtomicFile, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  // A non-empty folder at the target cannot be replaced by a file.
  ASSERT_EQ(mkdir(path("t.bin").c_str(), 0755), 0);
  put(path("t.bin/inside"), "keep");
  EXPECT_EQ(write_whole_file(path("t.bin").c_str(), "new", 3), 0);
  EXPECT_EQ(slurp(path("t.bin/inside")), "keep");
  EXPECT_EQ(entries(), std::vector<std::string>{"t.bin"});
}

TEST_F(AtomicFile, AFileItsOwnerMayNotWriteIsKept) {
  // Checked on the mode bits, so that it holds for root too (as the tests
  // run here), whom the kernel would let replace it.
  put(path("t.bin"), "read-only");
  ASSERT_EQ(chmod(path("t.bin").c_str(), 0444), 0);
  errno = 0;
  EXPECT_EQ(write_whole_file(path("t.bin").c_str(), "new", 3), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(slurp(path("t.bin")), "read-only");
  EXPECT_EQ(entries(), std::vector<std::string>{"t.bin"});
  ASSERT_EQ(chmod(path("t.bin").c_str(), 0644), 0);
  EXPECT_EQ(write_whole_file(path("t.bin").c_str(), "new", 3), 1);
  EXPECT_EQ(slurp(path("t.bin")), "new");
}

TEST_F(AtomicFile, DiskFullMidwayLeavesTheOldFileIntact) {
  // The child process may write only 4 KiB per file: the 8 KiB write fails
  // part of the way through, as on a full disk.
  const std::string old_content(8192, 'o');
  put(path("backup.brm"), old_content);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<uint8_t> fresh(8192, 'n');
    _exit(write_whole_file(path("backup.brm").c_str(), fresh.data(), fresh.size()) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(slurp(path("backup.brm")), old_content);
  EXPECT_EQ(entries(), std::vector<std::string>{"backup.brm"});
}

TEST_F(AtomicFile, ReaderSeesOldOrNewNeverAMixture) {
  const std::string a(8192, 'a'), b(8192, 'b');
  put(path("t.bin"), a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::string target = path("t.bin");
  std::thread reader_thread([&] {
    while (!stop) {
      std::string content = slurp(target);
      ++reads;
      if (content != a && content != b) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string& next = (i & 1) ? a : b;
    ASSERT_EQ(write_whole_file(target.c_str(), next.data(), next.size()), 1);
  }
  stop = true;
  reader_thread.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
}

// A new version keeps what the old file's owner chose: its permission bits
// whatever the umask, and its owner and group (root may give them); a file
// made new follows the umask.
TEST_F(AtomicFile, TheNewVersionKeepsThePermissionsAndOwner) {
  const struct {
    mode_t mode;   // of the existing file; 0: none exists
    mode_t umask;
    mode_t after;
  } cases[] = {{0600, 022, 0600}, {0640, 022, 0640}, {0644, 077, 0644}, {0660, 002, 0660},
               {0700, 022, 0700}, {0, 022, 0644},    {0, 077, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.mode << " umask " << c.umask);
    const std::string file = path("kept.bin");
    std::remove(file.c_str());
    if (c.mode) {
      put(file, "old");
      ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    }
    const mode_t old_umask = umask(c.umask);
    const int written = write_whole_file(file.c_str(), "new", 3);
    umask(old_umask);
    ASSERT_EQ(written, 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(slurp(file), "new");
  }
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  const std::string file = path("theirs.bin");
  put(file, "old");
  ASSERT_EQ(chown(file.c_str(), 4321, 4322), 0);
  ASSERT_EQ(write_whole_file(file.c_str(), "new", 3), 1);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

// Every name the system takes can be written: the temporary beside a name
// of up to 255 characters, or in a folder whose path nearly fills the
// system's limit, still fits.
TEST_F(AtomicFile, EveryNameThatFitsCanBeWritten) {
  std::string deep = dir_;
  while (deep.size() < 4000) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  for (const std::string& folder : {dir_, deep})
    for (size_t length : {1, 200, 208, 209, 230, 250, 255}) {
      const std::string file = folder + "/" + std::string(length, 'n');
      if (file.size() > kPathLimit) continue;
      SCOPED_TRACE(testing::Message() << "name of " << length << " in a folder of " << folder.size());
      ASSERT_EQ(write_whole_file(file.c_str(), "one", 3), 1) << std::strerror(errno);
      ASSERT_EQ(write_whole_file(file.c_str(), "two", 3), 1) << std::strerror(errno);
      EXPECT_EQ(slurp(file), "two");
      std::remove(file.c_str());
    }
  EXPECT_EQ(entries().size(), 1u);  // the deep folder, and nothing beside the files
}

// At the start, the temporaries a killed save left beside a file are taken
// away: only files named as that file's temporaries, of a process that no
// longer runs; anything else stays.
TEST_F(AtomicFile, LeftoversOfKilledSavesAreRemoved) {
  const std::string dead = "4190000";  // above any process id a test machine runs
  const std::string me = std::to_string(getpid()), parent = std::to_string(getppid());
  const std::string long_name(250, 'L');
  const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  const std::string long_stem = atomic_temporary_prefix(folder, long_name.c_str(), 4190000);
  close(folder);
  ASSERT_LE(long_stem.size() + 21, 255u);
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"b.brm.tmp-" + dead + "-0x55d0c0ffee10-0", true},
      {"b.brm.tmp-" + dead + "-0x7f3a-15", true},
      {long_stem + "0x55d0c0ffee10-3", true},
      {"b.brm.tmp-" + me + "-0x55d0c0ffee10-0", false},      // this process's own
      {"b.brm.tmp-" + parent + "-0x55d0c0ffee10-0", false},  // a process that runs
      {"b.brm.tmp-" + dead + "-0x55d0c0ffee10-0.txt", false},
      {"b.brm.tmp-" + dead + "-notes", false},
      {"b.brm.tmp-notes", false},
      {"b.brm.tmp-" + dead + "-0x55d0c0ffee10-", false},
      {"c.brm.tmp-" + dead + "-0x55d0c0ffee10-0", false},  // another file's
      {"xb.brm.tmp-" + dead + "-0x55d0c0ffee10-0", false},
  };
  for (const auto& c : cases) put(path(c.name), "partial");
  const std::string linked = "b.brm.tmp-" + dead + "-0x1234-1";
  ASSERT_EQ(symlink("notes.txt", path(linked).c_str()), 0);  // a link is never a temporary
  put(path("b.brm"), std::string(8192, 'b'));
  std::string removed;
  EXPECT_EQ(remove_abandoned_temporaries(path("b.brm").c_str(), &removed), 2);
  EXPECT_TRUE(removed == cases[0].name + ", " + cases[1].name || removed == cases[1].name + ", " + cases[0].name)
      << removed;
  EXPECT_EQ(remove_abandoned_temporaries(path(long_name).c_str(), &removed), 1);
  for (const auto& c : cases) EXPECT_EQ(access(path(c.name).c_str(), F_OK) != 0, c.removed) << c.name;
  struct stat st;
  EXPECT_EQ(lstat(path(linked).c_str(), &st), 0);
  // Through a link, beside the file it leads to.
  ASSERT_EQ(mkdir(path("saves").c_str(), 0755), 0);
  put(path("saves/game.brm.tmp-" + dead + "-0xabc-0"), "partial");
  ASSERT_EQ(symlink("saves/game.brm", path("game.brm").c_str()), 0);
  EXPECT_EQ(remove_abandoned_temporaries(path("game.brm").c_str(), &removed), 1);
  EXPECT_EQ(remove_abandoned_temporaries(path("none/b.brm").c_str(), &removed), -1);
}

// ---------------------------------------------------------------------------

using BackupFile = TempDir;

TEST_F(BackupFile, RoundTrip) {
  std::vector<uint8_t> ram(kBackupRamFileSize);
  for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(write_backup_ram_file(path("b.brm").c_str(), ram.data()), 0);
  EXPECT_EQ(slurp(path("b.brm")).size(), kBackupRamFileSize);
  std::vector<uint8_t> back(kBackupRamFileSize, 0);
  ASSERT_EQ(read_backup_ram_file(path("b.brm").c_str(), back.data()), 0);
  EXPECT_EQ(back, ram);
}

TEST_F(BackupFile, SizeRuleAndErrors) {
  struct Case {
    const char* name;
    long size;  // -1: missing, -2: a folder
    int expected;
  };
  const Case cases[] = {
      {"exact", 8192, 0}, {"short", 8191, 2}, {"long", 8193, 2},
      {"empty", 0, 2},    {"missing", -1, 1}, {"folder", -2, 2}, {"FIFO", -3, 2},
  };
  for (const Case& c : cases) {
    std::string file = path(c.name);
    if (c.size >= 0) put(file, std::string(static_cast<size_t>(c.size), 'x'));
    if (c.size == -2) {
      ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    }
    if (c.size == -3) {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);  // without a writer: refused, not waited on
    }
    std::vector<uint8_t> destination(kBackupRamFileSize, 0x55);
    EXPECT_EQ(read_backup_ram_file(file.c_str(), destination.data()), c.expected) << c.name;
    if (c.expected != 0) {
      EXPECT_EQ(destination, std::vector<uint8_t>(kBackupRamFileSize, 0x55)) << c.name;
    }
  }
  uint8_t buffer[kBackupRamFileSize];
  EXPECT_EQ(read_backup_ram_file(nullptr, buffer), 2);
  EXPECT_EQ(read_backup_ram_file("", buffer), 2);
  EXPECT_EQ(read_backup_ram_file(path("exact").c_str(), nullptr), 2);
  EXPECT_EQ(write_backup_ram_file(path("b").c_str(), nullptr), 2);
  EXPECT_EQ(write_backup_ram_file(path("nowhere/b").c_str(), buffer), 2);
}

// ---------------------------------------------------------------------------

// A writer that records its calls and can be made to fail or to block.
struct FakeWriter {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<bool> fail{false};
  static inline SDL_sem* hold = nullptr;  // when set, each write waits for a post
  static inline std::string last;
  static int write(const char* path, const void* bytes, uint64_t length) {
    (void)path;
    if (hold) SDL_SemWait(hold);
    ++calls;
    last.assign(static_cast<const char*>(bytes), length);
    if (fail) errno = ENOSPC;
    return fail ? 0 : 1;
  }
  static void reset() {
    calls = 0;
    fail = false;
    hold = nullptr;
    last.clear();
  }
};

using SnapshotWriterTest = TempDir;

TEST_F(SnapshotWriterTest, CreateRefusesBadArguments) {
  uint8_t bytes[4] = {};
  EXPECT_EQ(snapshot_writer_create(nullptr, bytes, 4, FakeWriter::write), nullptr);
  EXPECT_EQ(snapshot_writer_create("", bytes, 4, FakeWriter::write), nullptr);
  EXPECT_EQ(snapshot_writer_create("p", nullptr, 4, FakeWriter::write), nullptr);
  EXPECT_EQ(snapshot_writer_create("p", bytes, 0, FakeWriter::write), nullptr);
  EXPECT_EQ(snapshot_writer_create("p", bytes, 4, nullptr), nullptr);
  EXPECT_EQ(snapshot_writer_create("p", bytes, (UINT64_C(1) << 63) - 40, FakeWriter::write), nullptr);
  EXPECT_EQ(snapshot_writer_poll(nullptr), 0);
  EXPECT_EQ(snapshot_writer_submit(nullptr, bytes), -1);
  EXPECT_EQ(snapshot_writer_flush(nullptr, bytes), 0);
  EXPECT_EQ(snapshot_writer_close(nullptr), 1);
}

TEST_F(SnapshotWriterTest, WritesOnlyChangedContentOneAtATime) {
  FakeWriter::reset();
  SDL_sem* hold = SDL_CreateSemaphore(0);
  std::string a(16, 'a'), b(16, 'b'), c(16, 'c');
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  SnapshotWriter* writer = snapshot_writer_create("p", bytes(a), 16, FakeWriter::write);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(snapshot_writer_submit(writer, bytes(a)), 1);  // unchanged: no write
  FakeWriter::hold = hold;
  EXPECT_EQ(snapshot_writer_submit(writer, bytes(b)), 1);  // write starts, blocks
  EXPECT_EQ(snapshot_writer_submit(writer, bytes(c)), 0);  // still running: nothing started
  SDL_SemPost(hold);
  while (recomp_worker_busy(writer->worker)) SDL_Delay(1);
  EXPECT_EQ(snapshot_writer_poll(writer), 1);
  EXPECT_EQ(FakeWriter::calls, 1);
  EXPECT_EQ(FakeWriter::last, b);
  EXPECT_EQ(snapshot_writer_submit(writer, bytes(b)), 1);  // same as committed: no write
  EXPECT_EQ(FakeWriter::calls, 1);
  FakeWriter::hold = nullptr;
  EXPECT_EQ(snapshot_writer_flush(writer, bytes(c)), 1);
  EXPECT_EQ(FakeWriter::calls, 2);
  EXPECT_EQ(FakeWriter::last, c);
  EXPECT_EQ(snapshot_writer_close(writer), 1);
  SDL_DestroySemaphore(hold);
}

// A failed write ends nothing: the file keeps the last content written, the
// same bytes are not tried again on every submit, the next change (the
// game's next save) is, and so is the flush at the end. The failures stay
// counted for the end of the run.
TEST_F(SnapshotWriterTest, AFailedWriteIsTriedAgainAtTheNextChangeAndAtTheFlush) {
  FakeWriter::reset();
  std::string a(8, 'a'), b(8, 'b'), c(8, 'c'), d(8, 'd');
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  auto settle = [](SnapshotWriter* w) {
    recomp_worker_wait(w->worker);
    return snapshot_writer_poll(w);
  };
  SnapshotWriter* writer = snapshot_writer_create("p", bytes(a), 8, FakeWriter::write);
  ASSERT_NE(writer, nullptr);
  FakeWriter::fail = true;
  const int result = snapshot_writer_submit(writer, bytes(b));
  EXPECT_TRUE(result == 1 || result == -1);
  EXPECT_EQ(settle(writer), 0);
  EXPECT_EQ(snapshot_writer_failures(writer), 1u);
  EXPECT_EQ(writer->error, ENOSPC);
  EXPECT_EQ(FakeWriter::calls, 1);

  EXPECT_EQ(snapshot_writer_submit(writer, bytes(b)), -1);  // the content that failed: not again
  EXPECT_EQ(FakeWriter::calls, 1);
  EXPECT_EQ(snapshot_writer_submit(writer, bytes(a)), 1);  // what the file holds: nothing to write
  EXPECT_EQ(FakeWriter::calls, 1);
  snapshot_writer_submit(writer, bytes(c));  // the next save: tried, fails again
  EXPECT_EQ(settle(writer), 0);
  EXPECT_EQ(FakeWriter::calls, 2);
  EXPECT_EQ(snapshot_writer_failures(writer), 2u);

  FakeWriter::fail = false;
  EXPECT_EQ(snapshot_writer_submit(writer, bytes(d)), 1);  // and the one after succeeds
  EXPECT_EQ(settle(writer), 1);
  EXPECT_EQ(FakeWriter::calls, 3);
  EXPECT_EQ(FakeWriter::last, d);
  EXPECT_EQ(snapshot_writer_flush(writer, bytes(d)), 1);  // the file holds it: no write
  EXPECT_EQ(FakeWriter::calls, 3);
  EXPECT_EQ(snapshot_writer_failures(writer), 2u);
  EXPECT_EQ(snapshot_writer_close(writer), 0);  // some writes failed on the way

  // The flush tries again what failed last, and says whether it is written.
  FakeWriter::reset();
  writer = snapshot_writer_create("p", bytes(a), 8, FakeWriter::write);
  FakeWriter::fail = true;
  snapshot_writer_submit(writer, bytes(b));
  EXPECT_EQ(settle(writer), 0);
  EXPECT_EQ(snapshot_writer_flush(writer, bytes(b)), 0);
  EXPECT_EQ(FakeWriter::calls, 2);
  FakeWriter::fail = false;
  EXPECT_EQ(snapshot_writer_flush(writer, bytes(b)), 1);
  EXPECT_EQ(FakeWriter::calls, 3);
  EXPECT_EQ(FakeWriter::last, b);
  EXPECT_EQ(snapshot_writer_poll(writer), 1);
  EXPECT_EQ(snapshot_writer_close(writer), 0);
  EXPECT_EQ(snapshot_writer_failures(nullptr), 0u);
}

TEST_F(SnapshotWriterTest, BackupEverySixtyFramesThroughTheAtomicWriter) {
  // The frame loop submits the backup RAM every 60 frames; the file follows
  // the content and is only rewritten when it changed.
  std::vector<uint8_t> ram(kBackupRamFileSize, 0);
  const std::string file = path("game.brm");
  ASSERT_EQ(write_backup_ram_file(file.c_str(), ram.data()), 0);
  SnapshotWriter* writer = snapshot_writer_create(file.c_str(), ram.data(), ram.size(), write_whole_file);
  ASSERT_NE(writer, nullptr);
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  int started = 0;
  for (int frame = 1; frame <= 600; ++frame) {
    if (frame == 130) ram[100] = 0xAB;  // the game saves
    if (frame == 400) ram[8191] = 0xCD;
    if (frame % 60 == 0) {
      const bool changed = std::memcmp(ram.data(), writer->committed, ram.size()) != 0;
      int r = snapshot_writer_submit(writer, ram.data());
      ASSERT_GE(r, 0);
      if (changed && r == 1) ++started;
      recomp_worker_wait(writer->worker);  // keep the test deterministic
      snapshot_writer_poll(writer);
    }
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(snapshot_writer_close(writer), 1);
  std::vector<uint8_t> back(kBackupRamFileSize);
  ASSERT_EQ(read_backup_ram_file(file.c_str(), back.data()), 0);
  EXPECT_EQ(back, ram);
  EXPECT_EQ(entries(), std::vector<std::string>{"game.brm"});
}

TEST(RecompWorker, NullHandleRunsOnTheCaller) {
  int runs = 0;
  recomp_worker_start(nullptr, [](void* a) { ++*static_cast<int*>(a); }, &runs);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(recomp_worker_busy(nullptr), 0);
  recomp_worker_wait(nullptr);
  recomp_worker_destroy(nullptr);
  RecompWorker* worker = recomp_worker_create();
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(recomp_worker_busy(worker), 0);
  recomp_worker_start(worker, [](void* a) { ++*static_cast<int*>(a); }, &runs);
  recomp_worker_start(worker, [](void* a) { ++*static_cast<int*>(a); }, &runs);  // waits for the first
  recomp_worker_wait(worker);
  EXPECT_EQ(runs, 3);
  recomp_worker_destroy(worker);
}

}  // namespace
