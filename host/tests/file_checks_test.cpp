// The checks on the files a run reads and writes.
#include "host/file_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(FileChecks, CopiesAreKeptUnderFreeNamesOnly) {
  const std::string path = put("s.ini", "my notes");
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

  EXPECT_EQ(keep_copy_beside(dir_.file("none").c_str(), kept, sizeof(kept), reason, sizeof(reason)), 0);
  EXPECT_STREQ(reason, "No such file or directory");
}

}  // namespace
