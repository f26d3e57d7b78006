// A test client of the loopback line server: a real TCP connection to
// 127.0.0.1, written with blocking sends and read without blocking, so that
// one test thread can alternate between the client and polls of the server.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

class LoopbackClient {
 public:
  static constexpr int kPatienceMs = 60000;

  explicit LoopbackClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackClient() { disconnect(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool send_text(const std::string& text) {
    size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == text.size();
  }

  // Takes whatever has arrived; false once the server has closed the
  // connection (what arrived before is still appended).
  bool drain() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      closed_ = true;  // end of the stream, or a reset
      return false;
    }
  }

  // Polls (through `poll`) and reads until `lines` line feeds have arrived,
  // the server closed the connection, or the time passed (by default a
  // minute: only a server that hangs takes that long, on a loaded machine
  // too).
  std::string await_lines(const std::function<void()>& poll, size_t lines, int timeout_ms = kPatienceMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      poll();
      drain();
      if (closed_ || count_lines() >= lines) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::string out = received_;
    received_.clear();
    return out;
  }

  // Polls until the server has closed the connection (or the time passed).
  bool await_close(const std::function<void()>& poll, int timeout_ms = kPatienceMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      poll();
      drain();
      if (!closed_) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return closed_;
  }

  bool closed() const { return closed_; }
  std::string& received() { return received_; }
  int fd() const { return fd_; }

 private:
  size_t count_lines() const {
    size_t n = 0;
    for (char c : received_) n += c == '\n';
    return n;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// Open sockets of a process (this one by default), counted in /proc. Other
// descriptors come and go with the program's own files (its start-up reads
// its executable on a thread of its own).
inline int open_socket_count(pid_t pid = 0) {
  const std::string folder = pid > 0 ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      char target[64];
      const ssize_t length = readlink((folder + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
      if (length > 0 && std::string(target, size_t(length)).rfind("socket:", 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}
