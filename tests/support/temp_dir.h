// Temporary files of the tests. Every test keeps them in a folder of its own
// under the test run's folder: TMPDIR, which CTest sets to one folder per
// test run (checked empty and removed when the run ends), else /tmp. The
// folder and everything in it go when the TestTempDir does, whether the test
// passed or failed.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// The folder of this test run's temporary files.
inline std::string test_temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir && dir[0] ? dir : "/tmp";
}

// A new, empty file under the run's folder (mkstemp); its path, or an empty
// text when it cannot be made. The caller removes it.
inline std::string make_test_temp_file(const char* prefix, int* fd_out = nullptr) {
  std::string pattern = test_temp_root() + "/sarvo-" + prefix + "-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return {};
  if (fd_out) {
    *fd_out = fd;
  } else {
    close(fd);
  }
  return pattern;
}

class TestTempDir {
 public:
  explicit TestTempDir(const char* prefix = "test") {
    std::string pattern = test_temp_root() + "/sarvo-" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TestTempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
