// Files of another user, for the tests of what the program may not replace.
// Run as root, the tests act as the unprivileged user nobody in a child
// process that takes that identity (setuid), so that the files root made
// are another user's; run as a user who may give a file away (chown), they
// give the files to nobody (or, run as nobody, to the user below) and act as
// themselves. When they can do neither, or nobody cannot reach the tests'
// folders, skip_reason() says why.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

class AnotherUser {
 public:
  static constexpr uid_t kNobody = 65534;

  // The files, made by the tests, become another user's where that takes a
  // chown.
  explicit AnotherUser(const std::vector<std::string>& files) {
    if (geteuid() == 0) {
      // The child's TMPDIR: the tests' helpers make their files there.
      if (scratch_.path().empty() || chmod(scratch_.path().c_str(), 0777) != 0)
        skip_reason_ = "no folder for the files of the other user";
      return;
    }
    // Given away to nobody, or by nobody to the user below.
    const uid_t other = geteuid() == kNobody ? kNobody - 1 : kNobody;
    for (const std::string& file : files)
      if (chown(file.c_str(), other, static_cast<gid_t>(-1)) != 0) {
        skip_reason_ = "acting as another user needs root (a child process becomes nobody) or the right to give a "
                       "file away (chown " + file + ": " + std::strerror(errno) + ")";
        return;
      }
  }

  // Empty when the tests can act as another user.
  const std::string& skip_reason() const { return skip_reason_; }

  // The name of the owner of the file at path, as the system knows it.
  static std::string owner_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "(none)";
    const passwd* entry = getpwuid(st.st_uid);
    return entry ? entry->pw_name : "user " + std::to_string(st.st_uid);
  }

  // What body gives back, run by a user who is not the files' owner: in a
  // child process as nobody (its TMPDIR a folder nobody may write), or in
  // this process. Empty, with skip_reason() set, when nobody cannot reach
  // one of `reached` (a folder above them that only root may enter). body
  // must not use the test's assertions: in the child they would go unseen.
  std::string run(const std::function<std::string()>& body, const std::vector<std::string>& reached = {}) {
    if (!skip_reason_.empty()) return "";
    if (geteuid() != 0) return body();
    int channel[2];
    if (pipe(channel) != 0) return "(no pipe)";
    const pid_t child = fork();
    if (child == 0) {
      close(channel[0]);
      std::string result;
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
        result = "S cannot become nobody: " + std::string(std::strerror(errno));
      } else {
        setenv("TMPDIR", scratch_.path().c_str(), 1);
        std::vector<std::string> places = reached;
        places.push_back(scratch_.path());
        for (const std::string& path : places)
          if (result.empty() && access(path.c_str(), F_OK) != 0)
            result = "S nobody cannot reach " + path + ": " + std::strerror(errno);
        if (result.empty()) result = "R" + body();
      }
      for (size_t done = 0; done < result.size();) {
        const ssize_t n = write(channel[1], result.data() + done, result.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      _exit(0);
    }
    close(channel[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof(buffer))) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "(the child as nobody did not end well)";
    if (got.rfind("S", 0) == 0) {
      skip_reason_ = got.substr(2);
      return "";
    }
    return got.empty() ? "(no result)" : got.substr(1);
  }

 private:
  std::string skip_reason_;
  TestTempDir scratch_{"another-user"};
};
