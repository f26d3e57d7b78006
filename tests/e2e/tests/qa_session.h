// The test program running in the background with its QA control, and a
// client that talks to it one command at a time.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "services/tests/json_reader.h"
#include "services/tests/loopback_client.h"

// The test program in the background with its output in files of the
// folder, as the QA tests watch it.
class RunningProgram : public BackgroundProgram {
 public:
  RunningProgram(const std::vector<std::string>& args, const TestTempDir& dir,
                 const std::vector<std::string>& env = {})
      : RunningProgram(args, env, dir.file("stdout.txt"), dir.file("stderr.txt")) {}

  // The port from the program's "QA control listening on 127.0.0.1:%u"
  // line; 0 when it did not come within a minute (a start-up that hangs) or
  // the program ended.
  uint16_t port() {
    unsigned port = 0;
    eventually([&] {
      const std::string text = out();
      const size_t at = text.find("QA control listening on 127.0.0.1:");
      char end = 0;
      if (at != std::string::npos &&
          std::sscanf(text.c_str() + at, "QA control listening on 127.0.0.1:%u%c", &port, &end) == 2 && end == '\n' &&
          port > 0 && port < 65536)
        return true;
      port = 0;
      return !running();
    });
    return static_cast<uint16_t>(port);
  }

  int wait(int seconds = 30) { return BackgroundProgram::wait(std::chrono::seconds(seconds)); }

  // Open sockets of the program.
  int socket_count() const { return open_socket_count(pid()); }
  // The count once it is `expected`, else the last one seen in a minute
  // (the program closes a client at its next poll, which a busy machine may
  // hold back).
  int socket_count_reaching(int expected) const {
    int n = -1;
    eventually([&] { return (n = socket_count()) == expected; });
    return n;
  }

  std::string out() const { return read_text_file(out_path_); }
  std::string err() const { return read_text_file(err_path_); }

 private:
  RunningProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
                 const std::string& err)
      : BackgroundProgram(args, env, out, err), out_path_(out), err_path_(err) {}

  std::string out_path_, err_path_;
};

// One connection to the running program's QA control.
class QaLink {
 public:
  explicit QaLink(uint16_t port, int timeout_ms = LoopbackClient::kPatienceMs)
      : client_(port), timeout_ms_(timeout_ms) {}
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
