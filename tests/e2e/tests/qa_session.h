// The test program running in the background with its QA control, and a
// client that talks to it one command at a time.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "services/tests/json_reader.h"
#include "services/tests/loopback_client.h"

// A private folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/sarvo-qa-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// SarvoRecompTest started with the given arguments (and environment
// changes, as run_program takes them); stdout and stderr go to files in the
// folder. A program still running at the end is killed.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& args, const TempDir& dir, const std::vector<std::string>& env = {})
      : out_path_(dir / "stdout.txt"), err_path_(dir / "stderr.txt") {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    for (const std::string& change : env) {
      const std::string name = change.substr(0, change.find('=')) + "=";
      std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
      if (change.find('=') != std::string::npos) environment.push_back(change);
    }
    std::vector<std::string> argv_text{SARVO_TEST_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, SARVO_TEST_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The port from the program's "QA control listening on 127.0.0.1:%u"
  // line; 0 when it did not come within 20 seconds or the program ended.
  uint16_t port() {
    for (int i = 0; i < 2000 && running(); ++i) {
      const std::string text = out();
      const size_t at = text.find("QA control listening on 127.0.0.1:");
      unsigned port = 0;
      char end = 0;
      if (at != std::string::npos &&
          std::sscanf(text.c_str() + at, "QA control listening on 127.0.0.1:%u%c", &port, &end) == 2 && end == '\n' &&
          port > 0 && port < 65536)
        return static_cast<uint16_t>(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }

  // The exit code once the program has ended; -1 when it still runs after
  // the time given.
  int wait(int seconds = 30) {
    for (int i = 0; i < seconds * 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return running() ? -1 : exit_code_;
  }

  // Open descriptors of the program.
  int descriptor_count() const {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  }

  std::string out() const { return read_text_file(out_path_); }
  std::string err() const { return read_text_file(err_path_); }

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// One connection to the running program's QA control.
class QaLink {
 public:
  explicit QaLink(uint16_t port, int timeout_ms = 10000) : client_(port), timeout_ms_(timeout_ms) {}
  bool connected() const { return client_.connected(); }

  // Sends one command line and returns its reply line ("" when none came).
  std::string ask(const std::string& line) {
    if (!client_.send_text(line + "\n")) return "";
    return client_.await_lines([] {}, 1, timeout_ms_);
  }

  JsonValue ask_json(const std::string& line) {
    JsonValue v;
    JsonReader::parse(ask(line), &v);
    return v;
  }

  uint64_t frames() { return ask_json("status")["frames"].u64(); }

  // Runs `count` single steps of a paused program and waits until they ran.
  bool step(uint64_t count) {
    const uint64_t target = frames() + count;
    if (ask("step " + std::to_string(count)).find("\"ok\":true") == std::string::npos) return false;
    for (int i = 0; i < 2000; ++i) {
      const uint64_t now = frames();
      if (now >= target) return now == target;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  LoopbackClient& client() { return client_; }

 private:
  LoopbackClient client_;
  int timeout_ms_;
};
