// What the tests of the program in a real window share: a temporary folder,
// running the X tools (xdotool, ImageMagick's import), the program started
// in the background, and screenshots of its window.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace window_harness {

using Clock = std::chrono::steady_clock;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/sarvo-window-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a tool found on PATH to its end; its exit code (-1 when it could not be
// started) and standard output.
struct ToolRun {
  int exit_code = -1;
  std::string out;
};

inline ToolRun run_tool(std::vector<std::string> args) {
  char out_path[] = "/tmp/sarvo-tool-out-XXXXXX";
  const int out_fd = mkstemp(out_path);
  ToolRun run;
  if (out_fd < 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = c_strings(args);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  run.out = read_file(out_path);
  unlink(out_path);
  return run;
}

// The test program started in the background with its output in files; it is
// ended (SIGKILL) and reaped by the destructor when the test did not stop it.
class Program {
 public:
  Program(const char* program, const std::vector<std::string>& args, const std::vector<std::string>& env_changes,
          const std::string& out_path, const std::string& err_path) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& change : env_changes) {
      const std::string name = change.substr(0, change.find('=')) + "=";
      std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
      if (change.find('=') != std::string::npos) env.push_back(change);
    }
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = c_strings(argv_strings), envp = c_strings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  // SIGTERM, which SDL turns into a quit request, then waits up to the time
  // given; the exit code, or -1 when the program did not end in time.
  int stop(std::chrono::milliseconds patience) {
    if (pid_ > 0) kill(pid_, SIGTERM);
    for (const auto end = Clock::now() + patience; running() && Clock::now() < end;) sleep_ms(20);
    return running() ? -1 : exit_code_;
  }
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xFFRRGGBB
};

// A binary PPM (P6, maxval 255) as ImageMagick writes it.
inline bool parse_ppm(const std::string& bytes, Shot* shot) {
  int w = 0, h = 0, maxval = 0, used = 0;
  if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &used) != 3 || maxval != 255 || w <= 0 ||
      h <= 0)
    return false;
  const size_t start = static_cast<size_t>(used) + 1;  // one white-space byte ends the header
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (bytes.size() < start + 3 * count) return false;
  shot->width = w;
  shot->height = h;
  shot->pixels.resize(count);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + start);
  for (size_t i = 0; i < count; ++i, p += 3) shot->pixels[i] = 0xFF000000u | p[0] << 16 | p[1] << 8 | p[2];
  return true;
}

// The window as it is on the X display now.
inline bool grab_window(const std::string& window, const std::string& ppm_path, Shot* shot) {
  if (run_tool({"import", "-silent", "-window", window, "-depth", "8", "ppm:" + ppm_path}).exit_code != 0) return false;
  return parse_ppm(read_file(ppm_path), shot);
}

// Waits for a condition, polling every 50 ms; true when it came in time.
template <typename Condition>
inline bool wait_for(std::chrono::milliseconds patience, Condition condition) {
  for (const auto end = Clock::now() + patience;; sleep_ms(50)) {
    if (condition()) return true;
    if (Clock::now() >= end) return false;
  }
}

// The program's own window once it is on the screen ("" when the program
// ended or no window came within 20 seconds).
inline std::string find_program_window(Program& program) {
  std::string window;
  const bool found = wait_for(std::chrono::seconds(20), [&] {
    if (!program.running()) return true;
    const ToolRun search = run_tool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                     std::to_string(program.pid()), "--name", "^Sarvo: Duskwater$"});
    window = search.out.substr(0, search.out.find('\n'));
    return search.exit_code == 0 && !window.empty();
  });
  return found && program.running() ? window : std::string();
}

}  // namespace window_harness
