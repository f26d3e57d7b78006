// Runs the test build of the program as a child process and collects its
// exit code, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

extern char** environ;

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// This process's environment with the changes applied: NAME=VALUE entries
// are added (replacing the variable), "NAME" alone removes it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('=')) + "=";
    std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    if (change.find('=') != std::string::npos) environment.push_back(change);
  }
  return environment;
}

// Starts the test program with stdout and stderr going to the two files
// (created or emptied) and the environment changed as environment_with
// takes it; the process id, or -1. With own_group it leads a process group
// of its own with SIGINT and SIGTERM at their defaults, as a shell starts a
// command in a terminal (kill(-pid, SIGINT) is then Ctrl-C).
inline pid_t spawn_test_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                const std::string& out_path, const std::string& err_path,
                                const std::string& work_dir = "", bool own_group = false) {
  std::vector<std::string> argv_text{SARVO_TEST_PROGRAM}, environment = environment_with(env);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The program meets a file-size limit with SIGXFSZ at its default, as a
  // shell starts it: it must see to the signal itself (the test process
  // ignores it while it hands a limit over).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    sigset_t none;
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  if (posix_spawn(&pid, SARVO_TEST_PROGRAM, &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Bounds of one run of the program.
struct RunLimits {
  // The run is ended (SIGKILL) when it has not ended by then; its exit code
  // is then -1. Zero: no bound.
  std::chrono::milliseconds time{0};
  // The largest file the program may write (RLIMIT_FSIZE), zero for no
  // bound: the program gets SIGXFSZ at its default, as from a shell.
  rlim_t file_size = 0;
};

// Polls `done` until it holds; false when it still does not after a minute.
// What a running program or its background work brings about comes well
// within that unless it hangs, on a busy machine too.
inline bool eventually(const std::function<bool()>& done) {
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !done() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// The bound of a run that ends by itself (at its frame limit, or refused at
// the start): only one that hangs reaches it. A run of seconds takes ten
// times as long in the sanitizer build on a busy machine.
constexpr std::chrono::minutes kRunHangTime{2};

// env: as environment_with takes it.
inline ProgramRun run_program_within(const RunLimits& limits, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env = {}, const std::string& work_dir = "") {
  const std::string out_path = make_test_temp_file("run-out");
  const std::string err_path = make_test_temp_file("run-err");
  ProgramRun run;
  pid_t pid;
  {
    // The child takes the limit over; the parent has it only while it spawns.
    std::optional<FileSizeLimit> limit;
    if (limits.file_size) limit.emplace(limits.file_size);
    pid = spawn_test_program(args, env, out_path, err_path, work_dir);
  }
  if (pid > 0) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + limits.time;
    bool ended = false;
    while (!ended) {
      const pid_t got = waitpid(pid, &status, limits.time.count() ? WNOHANG : 0);
      ended = got == pid || got < 0;
      if (!ended && std::chrono::steady_clock::now() >= end) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended) run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.out = read_text_file(out_path);
  run.err = read_text_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return run;
}

inline ProgramRun run_program(const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}, const std::string& work_dir = "") {
  return run_program_within(RunLimits{}, args, env, work_dir);
}

// The test program started in the background with its output in files; it
// is ended (SIGKILL) and reaped by the destructor when it still runs.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& out_path, const std::string& err_path)
      : pid_(spawn_test_program(args, env, out_path, err_path)) {}
  ~BackgroundProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  int exit_code() const { return exit_code_; }
  // The exit code once the program has ended; -1 when it still runs after
  // the time given.
  int wait(std::chrono::milliseconds patience) {
    for (const auto end = std::chrono::steady_clock::now() + patience;
         running() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return running() ? -1 : exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

inline bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  const std::string text = read_text_file(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}
