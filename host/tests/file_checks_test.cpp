// The checks on the files a run reads and writes.
#include "host/file_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

class FileChecks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TestTempDir dir_{"file-checks"};
};

TEST_F(FileChecks, ProblemsAreTheSystemsReasonOrTheSize) {
  const std::string eight = put("eight.bin", "12345678");
  struct Case {
    std::string path;
    uint64_t size;
    const char* reason;
  };
  const Case cases[] = {
      {eight, 8, ""},
      {eight, 0, ""},
      {eight, 9, "8 bytes, not 9"},
      {dir_.file("none.bin"), 8, "No such file or directory"},
      {dir_.path(), 8, "Is a directory"},
      {"/dev/null", 0, "not a regular file"},
      {"", 0, "no path given"},
  };
  for (const Case& c : cases) {
    char reason[kFileReasonBytes] = "unchanged";
    describe_file_problem(c.path.c_str(), c.size, reason, sizeof(reason));
    EXPECT_STREQ(reason, c.reason) << c.path;
  }
}

TEST_F(FileChecks, SameFileByIdentityOrByPath) {
  const std::string a = put("a.bin", "x"), b = put("b.bin", "x");
  ASSERT_EQ(link(a.c_str(), dir_.file("hard.bin").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), dir_.file("soft.bin").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  struct Case {
    std::string first, second;
    int same;
  };
  const Case cases[] = {
      {a, a, 1},
      {a, b, 0},                                    // equal bytes, two files
      {a, dir_.file("hard.bin"), 1},                // one file, two names
      {a, dir_.file("soft.bin"), 1},                // a link to it
      {a, dir_.file("sub/../a.bin"), 1},
      {dir_.file("new.wav"), dir_.file("sub/../new.wav"), 1},  // neither exists: the same place
      {dir_.file("new.wav"), dir_.file("new.ini"), 0},
      {a, dir_.file("a.bin.missing"), 0},
      {"", a, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_file(c.first.c_str(), c.second.c_str()), c.same) << c.first << " " << c.second;
  // Relative paths from the current folder.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
  ASSERT_EQ(chdir(dir_.file("sub").c_str()), 0);
  EXPECT_EQ(same_file("../a.bin", a.c_str()), 1);
  EXPECT_EQ(same_file("../new.wav", dir_.file("new.wav").c_str()), 1);
  EXPECT_EQ(same_file("new.wav", dir_.file("new.wav").c_str()), 0);
  ASSERT_EQ(chdir(here), 0);
}

TEST_F(FileChecks, ExamineReadsTheHeadOfRegularFiles) {
  uint8_t head[4] = {};
  uint64_t size = 99;
  EXPECT_EQ(examine_file(put("w.wav", "RIFF....").c_str(), head, sizeof(head), &size), 1);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "RIFF");
  EXPECT_EQ(examine_file(put("short", "ab").c_str(), head, sizeof(head), &size), 1);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(examine_file(dir_.file("none").c_str(), head, sizeof(head), &size), 0);
  EXPECT_EQ(examine_file(dir_.path().c_str(), head, sizeof(head), &size), 2);
}

TEST_F(FileChecks, FilesAreOpenedWithoutWaiting) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  errno = 0;
  EXPECT_EQ(open_regular_file(fifo.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(open_regular_file(dir_.path().c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  const int fd = open_regular_file(put("r.bin", "abc").c_str());
  ASSERT_GE(fd, 0);
  close(fd);

  struct Case {
    std::string path;
    const char* reason;
  };
  const std::string read_only = put("ro.wav", "RIFF");
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  const Case cases[] = {
      {fifo, "it is not a regular file"},
      {"/dev/full", "it is not a regular file"},
      {dir_.path(), "Is a directory"},
      {read_only, "it is read-only (its owner may not write it)"},
      {dir_.file("none/x.wav"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    char reason[kFileReasonBytes] = "unchanged";
    EXPECT_EQ(open_output_file(c.path.c_str(), reason, sizeof(reason)), -1) << c.path;
    EXPECT_STREQ(reason, c.reason) << c.path;
  }
  EXPECT_EQ(slurp(read_only), "RIFF");
  const std::string kept = put("out.wav", "RIFF kept");
  const int out = open_output_file(kept.c_str(), nullptr, 0);
  ASSERT_GE(out, 0);
  close(out);
  EXPECT_EQ(slurp(kept), "RIFF kept");  // not emptied by the open
}

// A file the program writes into a folder replaces only an earlier file of
// its own kind (or an empty one) that is a regular file of one link its
// owner may write; a link is never followed.
TEST_F(FileChecks, FolderFilesReplaceOnlyTheirOwnKind) {
  const std::string outside = put("outside.bin", std::string(8, 'o'));
  ASSERT_EQ(mkdir(dir_.file("d").c_str(), 0755), 0);
  const auto in = [this](const std::string& name) { return dir_.file("d/" + name); };
  std::ofstream(in("earlier"), std::ios::binary) << "P6\n12345";
  std::ofstream(in("empty"), std::ios::binary) << "";
  std::ofstream(in("other"), std::ios::binary) << "P5\n12345";
  std::ofstream(in("short"), std::ios::binary) << "P6\n1";
  std::ofstream(in("read-only"), std::ios::binary) << "P6\n12345";
  ASSERT_EQ(chmod(in("read-only").c_str(), 0444), 0);
  ASSERT_EQ(symlink(outside.c_str(), in("link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("missing").c_str(), in("dangling").c_str()), 0);
  ASSERT_EQ(link(outside.c_str(), in("hard").c_str()), 0);
  std::ofstream(dir_.file("empty-outside"), std::ios::binary) << "";
  ASSERT_EQ(link(dir_.file("empty-outside").c_str(), in("empty-hard").c_str()), 0);
  ASSERT_EQ(mkfifo(in("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(in("folder").c_str(), 0755), 0);

  static const uint8_t ppm[3] = {'P', '6', '\n'};
  const FolderFileKind kind = {8, ppm, 3, "a PPM picture"};
  struct Case {
    const char* name;
    const char* reason;  // empty: opened and emptied
  };
  const Case cases[] = {
      {"earlier", ""},
      {"empty", ""},
      {"new", ""},
      {"other", "it is not a PPM picture"},
      {"short", "it holds 4 bytes, not 8"},
      {"read-only", "it is read-only (its owner may not write it)"},
      {"link", "it is a symbolic link"},
      {"dangling", "it is a symbolic link"},
      {"hard", "it has 2 links (another name shares its bytes)"},
      {"empty-hard", "it has 2 links (another name shares its bytes)"},
      {"fifo", "it is not a regular file"},
      {"folder", "Is a directory"},
  };
  const int folder = open(dir_.file("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  for (const Case& c : cases) {
    char reason[kFileReasonBytes] = "unchanged";
    const int fd = open_folder_file(folder, c.name, kind, reason, sizeof(reason));
    EXPECT_STREQ(reason, c.reason) << c.name;
    EXPECT_EQ(fd >= 0, c.reason[0] == '\0') << c.name;
    if (fd < 0) continue;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << c.name;
    close(fd);
  }
  close(folder);
  EXPECT_EQ(slurp(outside), std::string(8, 'o'));
  EXPECT_EQ(slurp(in("read-only")), "P6\n12345");
  EXPECT_EQ(slurp(in("other")), "P5\n12345");
  struct stat st;
  EXPECT_NE(lstat(dir_.file("missing").c_str(), &st), 0) << "made through the dangling link";
}

TEST_F(FileChecks, CopiesAreKeptUnderFreeNamesOnly) {
  const std::string path = put("s.ini", "my notes");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  put("s.ini.bak-2", "taken");
  char kept[4200], reason[kFileReasonBytes];
  ASSERT_EQ(keep_copy_beside(path.c_str(), kept, sizeof(kept), reason, sizeof(reason)), 1) << reason;
  EXPECT_EQ(std::string(kept), path + ".bak");
  ASSERT_EQ(keep_copy_beside(path.c_str(), kept, sizeof(kept), reason, sizeof(reason)), 1) << reason;
  EXPECT_EQ(std::string(kept), path + ".bak-3");
  EXPECT_EQ(slurp(path + ".bak"), "my notes");
  EXPECT_EQ(slurp(path + ".bak-2"), "taken");
  EXPECT_EQ(slurp(path + ".bak-3"), "my notes");
  EXPECT_EQ(slurp(path), "my notes");
  struct stat st;
  ASSERT_EQ(stat((path + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the copy keeps the original's permissions

  EXPECT_EQ(keep_copy_beside(dir_.file("none").c_str(), kept, sizeof(kept), reason, sizeof(reason)), 0);
  EXPECT_STREQ(reason, "No such file or directory");
}

}  // namespace
