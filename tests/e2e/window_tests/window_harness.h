// What the tests of the program in a real window share: running the X
// tools (xdotool, ImageMagick's import), the program in the background with
// a stop as a window manager would, its window and screenshots of it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tests/run_program.h"

namespace window_harness {

using Clock = std::chrono::steady_clock;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
  int out_fd = -1;
  const std::string out_path = make_test_temp_file("tool-out", &out_fd);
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
  unlink(out_path.c_str());
  return run;
}

// The test program in the background, which a test may also stop as a
// window manager would.
class Program : public BackgroundProgram {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env_changes,
          const std::string& out_path, const std::string& err_path)
      : BackgroundProgram(args, env_changes, out_path, err_path) {}
  // SIGTERM, which SDL turns into a quit request, then waits up to the time
  // given; the exit code, or -1 when the program did not end in time.
  int stop(std::chrono::milliseconds patience) {
    if (pid() > 0) kill(pid(), SIGTERM);
    return wait(patience);
  }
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

// Why this display cannot run the window tests; empty when it can.
inline std::string missing_tools() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !display[0]) return "no X display";
  if (run_tool({"xdotool", "version"}).exit_code != 0) return "xdotool is not installed";
  if (run_tool({"import", "-version"}).exit_code != 0) return "ImageMagick's import is not installed";
  return "";
}

// How long a test waits for what the program shows or writes: only a program
// that hangs takes longer, on a loaded machine too.
constexpr std::chrono::minutes kPatience{1};

// The program's own window once it is on the screen; empty when none came
// or the program ended.
inline std::string find_window(Program& program) {
  std::string window;
  const bool found = wait_for(kPatience, [&] {
    if (!program.running()) return true;
    const ToolRun search = run_tool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                     std::to_string(program.pid()), "--name", "^Sarvo: Duskwater$"});
    window = search.out.substr(0, search.out.find('\n'));
    return search.exit_code == 0 && !window.empty();
  });
  return found && program.running() ? window : std::string();
}

}  // namespace window_harness
