// The QA capture writes only into its folder: plain names, no symbolic links
// followed, and no file replaced that is not an earlier capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/logs.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class CaptureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    folder_ = root_ / "dump";
  }

  // Opens the name in the capture folder and writes a small capture; true
  // when the file was handed out.
  bool capture(const char* name) {
    const int fd = open_capture_file(folder_.c_str(), name);
    if (fd < 0) return false;
    const std::string ppm = "P6\n1 1\n255\nabc";
    EXPECT_EQ(write(fd, ppm.data(), ppm.size()), static_cast<ssize_t>(ppm.size()));
    close(fd);
    return true;
  }

  TestTempDir dir_{"capture"};
  fs::path root_, folder_;
};

TEST_F(CaptureFile, WritesPlainNamesIntoTheFolderOnly) {
  EXPECT_TRUE(capture("shot.ppm"));  // the folder is made on first use
  EXPECT_EQ(read_text(folder_ / "shot.ppm"), "P6\n1 1\n255\nabc");
  write_text(folder_ / "shot.ppm", "P6\n2 2\n255\n" + std::string(12, 'x'));
  EXPECT_TRUE(capture("shot.ppm"));  // an earlier capture is replaced whole
  EXPECT_EQ(read_text(folder_ / "shot.ppm"), "P6\n1 1\n255\nabc");

  write_text(root_ / "outside.ppm", "P6\nkeep");
  fs::create_symlink(root_ / "outside.ppm", folder_ / "link.ppm");
  fs::create_symlink(root_ / "missing.ppm", folder_ / "dangling.ppm");
  write_text(folder_ / "notes.txt", "hello");
  write_text(folder_ / "empty-ish.ppm", "P");
  fs::create_hard_link(root_ / "outside.ppm", folder_ / "hard.ppm");
  fs::create_directory(folder_ / "sub");
  ASSERT_EQ(mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  const char* refused[] = {"link.ppm", "dangling.ppm", "notes.txt", "empty-ish.ppm", "hard.ppm", "sub", "fifo",
                           "../outside.ppm", "sub/x.ppm", "/tmp/x.ppm", "..", ".", "", "a..b"};
  for (const char* name : refused) EXPECT_FALSE(capture(name)) << name;
  EXPECT_EQ(read_text(root_ / "outside.ppm"), "P6\nkeep");
  EXPECT_EQ(read_text(folder_ / "notes.txt"), "hello");
  EXPECT_EQ(read_text(folder_ / "empty-ish.ppm"), "P");
  EXPECT_FALSE(fs::exists(root_ / "missing.ppm"));
  EXPECT_FALSE(fs::exists(folder_ / "sub" / "x.ppm"));
  EXPECT_EQ(open_capture_file(nullptr, "shot.ppm"), -1);
  EXPECT_EQ(open_capture_file(folder_.c_str(), nullptr), -1);
}

TEST_F(CaptureFile, WithoutAFolderNothingIsWritten) {
  set_capture_folder(nullptr);
  EXPECT_EQ(qa_write_screenshot(nullptr, "shot.ppm", nullptr), 0);
  write_text(root_ / "file", "x");
  EXPECT_EQ(open_capture_file((root_ / "file").c_str(), "shot.ppm"), -1);  // the folder is a file
}

}  // namespace
