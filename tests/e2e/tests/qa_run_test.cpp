// The QA control of the running test program, driven over its socket the
// way a harness does: the port read back from the program's own line,
// pause and single steps, memory reads and writes with their trace, pad
// masks seen in captured pictures, inspect parsed as JSON, state that
// outlives its client, twenty clients at once, a port in use and requests
// from a web page.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qa_session.h"
#include "tests/support/sanitized.h"

namespace {

std::vector<std::string> qa_args(const TestTempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--bios",     E2E_FIRMWARE, "--disc",   E2E_DISC,        "--backup",
                                   dir.file("b.brm"), "--headless", "--frames", "1000000000", "--debug-port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The picture of a capture: PPM header and one pixel.
struct Ppm {
  std::string header;
  uint32_t rgb(uint32_t x, uint32_t y) const {
    const size_t at = header.size() + (static_cast<size_t>(y) * 320 + x) * 3;
    if (at + 3 > bytes.size()) return 0xFFFFFFFF;
    return uint32_t(uint8_t(bytes[at])) << 16 | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint8_t(bytes[at + 2]);
  }
  std::string bytes;
};

Ppm read_ppm(const std::string& path) {
  Ppm p;
  p.bytes = read_text_file(path);
  p.header = p.bytes.substr(0, 15);
  return p;
}

TEST(QaRun, DrivesAPausedProgramStepByStep) {
  TestTempDir dir("qa");
  RunningProgram program(qa_args(dir, {"--start-paused", "--dump", dir.file("dump")}), dir);
  const uint16_t port = program.port();
  ASSERT_NE(port, 0) << program.err();
  QaLink qa(port);
  ASSERT_TRUE(qa.connected());
  const JsonValue status = qa.ask_json("status");
  EXPECT_EQ(status["frames"].u64(), 0u);
  EXPECT_TRUE(status["paused"].boolean);
  EXPECT_EQ(status["result"].text, "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(qa.frames(), 0u);  // paused: no frame runs
  ASSERT_TRUE(qa.step(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(qa.frames(), 3u);  // exactly three, then still again

  // inspect: one line of valid JSON that agrees with status.
  const std::string reply = qa.ask("inspect");
  JsonValue v;
  ASSERT_TRUE(JsonReader::parse(reply, &v)) << reply;
  const JsonValue now = qa.ask_json("status");
  EXPECT_EQ(v["frames"].u64(), 3u);
  EXPECT_EQ(v["cpus"]["main"]["pc"].hex(), now["main_pc"].u64() & 0xFFFFFF);
  EXPECT_EQ(v["cpus"]["main"]["sr"].text, "2700");  // the console program runs with interrupts masked
  EXPECT_GT(v["bus_clock"].u64(), 0u);
  EXPECT_EQ(v["z80"]["pc"].hex(), now["z80_pc"].u64());
  EXPECT_EQ(v["interrupts"]["vdp"]["reg1"].u64(), 0x44u);
  // The same reply through python's json module, when python is there.
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    const std::string file = dir.file("inspect.json");
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(reply.c_str(), f);
    std::fclose(f);
    const std::string command = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                "print(d[\"frames\"], d[\"cpus\"][\"main\"][\"pc\"], len(d))' " + file;
    FILE* p = popen(command.c_str(), "r");
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(line), "3 " + v["cpus"]["main"]["pc"].text + " 14\n");
  }

  // Memory: a write shows in the trace and reads back.
  EXPECT_EQ(qa.ask("write ram 0x100 0xAB"), "{\"ok\":true}\n");
  EXPECT_EQ(qa.ask("read ram 0x100 1"), "{\"ok\":true,\"data\":\"ab\"}\n");
  EXPECT_NE(program.out().find("QA write frame=3 space=ram offset=100 bytes=AB\n"), std::string::npos);

  // The pad mask reaches the program: its first bar turns yellow while B is held.
  EXPECT_EQ(qa.ask("pad 0 0x10"), "{\"ok\":true}\n");
  ASSERT_TRUE(qa.step(3));
  EXPECT_EQ(qa.ask("capture held.ppm"), "{\"ok\":true}\n");
  EXPECT_EQ(qa.ask("pad 0 0"), "{\"ok\":true}\n");
  ASSERT_TRUE(qa.step(3));
  EXPECT_EQ(qa.ask("capture plain.ppm"), "{\"ok\":true}\n");
  const Ppm held = read_ppm(dir.file("dump/held.ppm")), plain = read_ppm(dir.file("dump/plain.ppm"));
  EXPECT_EQ(held.header, "P6\n320 224\n255\n");
  EXPECT_EQ(held.bytes.size(), 15u + 320u * 224u * 3u);
  EXPECT_EQ(held.rgb(40, 100) & 0xE0E0E0, 0xE0E000u);
  EXPECT_EQ(plain.rgb(40, 100) & 0xE0E0E0, 0xE00000u);
  EXPECT_EQ(held.rgb(120, 100), plain.rgb(120, 100));

  // Captures stay inside the dump folder and replace only captures.
  EXPECT_EQ(qa.ask("capture ../escape.ppm"),
            "{\"ok\":false,\"error\":\"capture path must be a plain file name\"}\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("escape.ppm")));
  std::filesystem::create_symlink(dir.file("b.brm"), dir.file("dump/link.ppm"));
  EXPECT_EQ(qa.ask("capture link.ppm"), "{\"ok\":false,\"error\":\"link.ppm: it is a symbolic link\"}\n");
  EXPECT_EQ(qa.ask("capture held.ppm"), "{\"ok\":true}\n");
  // The names the dump at exit writes are the dump's: a capture there would
  // make it fail.
  for (const std::string name : {"main-ram.bin", "vram.bin", "backup-ram.bin", "frame.argb"})
    EXPECT_EQ(qa.ask("capture " + name),
              "{\"ok\":false,\"error\":\"" + name + ": the dump at exit writes a file of that name\"}\n");

  EXPECT_EQ(qa.ask("quit"), "{\"ok\":true}\n");
  EXPECT_EQ(program.wait(), 0) << program.err();
  EXPECT_NE(program.out().find("Sarvo frames=9 "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("dump/main-ram.bin")));
}

TEST(QaRun, WithoutDumpFolderCaptureIsRefused) {
  TestTempDir dir("qa");
  RunningProgram program(qa_args(dir, {"--start-paused"}), dir);
  const uint16_t port = program.port();
  ASSERT_NE(port, 0) << program.err();
  QaLink qa(port);
  EXPECT_EQ(qa.ask("capture shot.ppm"),
            "{\"ok\":false,\"error\":\"capture callback unavailable or path missing\"}\n");
  EXPECT_EQ(qa.ask("quit"), "{\"ok\":true}\n");
  EXPECT_EQ(program.wait(), 0);
}

TEST(QaRun, PausePadStepAndQuitSurviveDisconnects) {
  TestTempDir dir("qa");
  RunningProgram program(qa_args(dir, {"--dump", dir.file("dump")}), dir);
  const uint16_t port = program.port();
  ASSERT_NE(port, 0) << program.err();
  {
    QaLink first(port);
    EXPECT_EQ(first.ask("pause 1"), "{\"ok\":true,\"paused\":true}\n");
    EXPECT_EQ(first.ask("pad 0 16"), "{\"ok\":true}\n");
  }
  uint64_t frames = 0;
  {
    QaLink second(port);
    const JsonValue status = second.ask_json("status");
    EXPECT_TRUE(status["paused"].boolean);
    frames = status["frames"].u64();
    ASSERT_TRUE(second.client().send_text("step 4\n"));  // and gone before the reply
  }
  QaLink third(port);
  for (int i = 0; i < 1000 && third.frames() < frames + 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(third.frames(), frames + 4);
  EXPECT_EQ(third.ask("capture held.ppm"), "{\"ok\":true}\n");
  EXPECT_EQ(read_ppm(dir.file("dump/held.ppm")).rgb(40, 100) & 0xE0E0E0, 0xE0E000u);  // still held
  ASSERT_TRUE(third.client().send_text("quit\n"));
  third.client().disconnect();
  EXPECT_EQ(program.wait(), 0) << program.err();
}

// Twenty clients at once, a hundred commands each (twenty in the sanitizer
// build), one client served at a time while the game runs on. The listener
// keeps eight connections waiting; the kernel lets a client beyond them wait
// about half a minute, so all of them must be served well within that.
TEST(QaRun, TwentyClientsAtOnce) {
  constexpr int kClients = 20;
  constexpr int kCommands = kSanitized ? 20 : 100;  // a multiple of 5
  TestTempDir dir("qa");
  RunningProgram program(qa_args(dir), dir);
  const uint16_t port = program.port();
  ASSERT_NE(port, 0) << program.err();
  const int sockets = program.socket_count();
  uint64_t frames_before = 0;
  {
    QaLink probe(port);
    frames_before = probe.frames();
  }
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      QaLink qa(port);
      if (!qa.connected()) return;
      for (int i = 0; i < kCommands; ++i) {
        std::string line, expect;
        switch (i % 5) {
          case 0: line = "status", expect = "{\"ok\":true,\"frames\":"; break;
          case 1: line = "read z80 " + std::to_string(i) + " 4", expect = "{\"ok\":true,\"data\":\""; break;
          case 2: line = "write z80 " + std::to_string(4096 + c) + " " + std::to_string(i), expect = "{\"ok\":true}\n"; break;
          case 3: line = "bogus " + std::to_string(i), expect = "{\"ok\":false,\"error\":\"unknown command\"}\n"; break;
          default:
            line = i % 10 == 4 ? "read ram 0x10000 1" : "pad 1 " + std::to_string(i);
            expect = i % 10 == 4 ? "{\"ok\":false,\"error\":\"bad space, range, or read length\"}\n" : "{\"ok\":true}\n";
        }
        const std::string reply = qa.ask(line);
        if (reply.compare(0, expect.size(), expect) == 0 && reply.back() == '\n' &&
            std::count(reply.begin(), reply.end(), '\n') == 1)
          ++answered;
        else
          ++wrong;
      }
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kCommands);
  EXPECT_EQ(wrong.load(), 0);
  QaLink last(port);
  const uint64_t after = last.frames();
  EXPECT_GT(after, frames_before);
  // The frames go on (a busy machine may give the program no time for a
  // while: the frame count is asked again until it moves).
  EXPECT_TRUE(eventually([&] { return last.frames() > after; }));
  EXPECT_EQ(count_of(program.out(), "QA write frame="), size_t(kClients * kCommands / 5));
  // Each client's last write: the value kCommands - 3 at 4096 + c.
  char last_value[3];
  std::snprintf(last_value, sizeof last_value, "%02x", kCommands - 3);
  std::string written;
  for (int c = 0; c < kClients; ++c) written += last_value;
  const JsonValue read = last.ask_json("read z80 4096 " + std::to_string(kClients));
  EXPECT_EQ(read["data"].text, written);
  // Every client's socket was closed again; only the last one is open.
  EXPECT_EQ(program.socket_count_reaching(sockets + 1), sockets + 1);
  EXPECT_EQ(last.ask("quit"), "{\"ok\":true}\n");
  EXPECT_EQ(program.wait(), 0) << program.err();
}

TEST(QaRun, NoDescriptorLeftBehindByClients) {
  TestTempDir dir("qa");
  RunningProgram program(qa_args(dir), dir);
  const uint16_t port = program.port();
  ASSERT_NE(port, 0) << program.err();
  const int before = program.socket_count();
  for (int round = 0; round < 30; ++round) {
    QaLink qa(port);
    EXPECT_EQ(qa.ask("status").substr(0, 11), "{\"ok\":true,");
  }
  EXPECT_EQ(program.socket_count_reaching(before), before);
  QaLink qa(port);
  EXPECT_EQ(qa.ask("quit"), "{\"ok\":true}\n");
  EXPECT_EQ(program.wait(), 0);
}

TEST(QaRun, PortInUseEndsTheStart) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
  TestTempDir dir("qa");
  const ProgramRun run = run_program({"--bios", E2E_FIRMWARE, "--disc", E2E_DISC, "--backup", dir.file("b.brm"),
                                      "--headless", "--frames", "5", "--debug-port", std::to_string(ntohs(a.sin_port))});
  close(holder);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("QA control: loopback transport failed\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("QA control listening"), std::string::npos);
}

// A web page in a local browser can send requests to a loopback port.
TEST(QaRun, RequestsFromAWebPageAreShutOut) {
  TestTempDir dir("qa");
  RunningProgram program(qa_args(dir), dir);
  const uint16_t port = program.port();
  ASSERT_NE(port, 0) << program.err();
  const char* requests[] = {
      "POST /quit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nquit\n",
      "GET /?cmd=quit HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n",
  };
  int n = 0;
  for (const char* request : requests) {
    LoopbackClient web(port);
    ASSERT_TRUE(web.send_text(request));
    EXPECT_TRUE(web.await_close([] {}));
    EXPECT_EQ(web.received(), "");
    EXPECT_EQ(count_of(program.err(), "[SARVO-QA] closed a client whose line looks like an HTTP request\n"), ++n);
  }
  EXPECT_TRUE(program.running());
  QaLink qa(port);
  EXPECT_EQ(qa.ask("quit"), "{\"ok\":true}\n");
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
