// The QA control over a real loopback connection against a machine record:
// every command and refusal text, the frame gating of pause and step, state
// that outlives a client, the reply budget, the inspect reply read back by a
// strict JSON reader, and the HTTP and capture-name refusals.
#include "services/qa_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/machine.h"
#include "services/line_server.h"
#include "services/tests/json_reader.h"
#include "services/tests/loopback_client.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Shared by every test here. The callbacks compare their pointers with its address, and the Qa
// fixture zeroes it before each test. The QaControlObject tests use it with whatever an earlier
// test left in it.
Machine machine;

// What the two callbacks saw, and how capture() should answer. SetUp puts a fresh one in place, so
// each fixture test starts with empty lists and captures that succeed.
struct Calls {
  std::vector<std::string> writes;  // "space offset byte"
  std::vector<std::string> captures;
  int capture_result = 1;
  const char* capture_reason = nullptr;  // handed to qa_capture_refused when failing
};
Calls calls;

// Its result is ignored: a logger that reports a failure changes no reply.
int log_write(void* user, const char* space, uint32_t offset, const uint8_t* bytes, size_t count) {
  // The user pointer is the fifth argument of qa_control_create, handed back unchanged. One write
  // command stores one byte, so bytes[0] is the whole payload.
  EXPECT_EQ(user, &machine);
  EXPECT_EQ(count, 1u);
  // The byte is promoted to int, so it is logged in decimal: 0xAB becomes "171".
  calls.writes.push_back(std::string(space) + " " + std::to_string(offset) + " " + std::to_string(bytes[0]));
  return -1;
}

// Stands in for the host's picture writer. It fails in two ways: with a reason, handed over before
// the 0 is returned, or silently when capture_reason is null, which leaves the control to word the
// error itself.
int capture(void* user, const char* path, Machine* m) {
  EXPECT_EQ(user, &machine);
  EXPECT_EQ(m, &machine);
  calls.captures.push_back(path);
  if (!calls.capture_result && calls.capture_reason) qa_capture_refused(calls.capture_reason);
  return calls.capture_result;
}

// One control and one connected client per test, both driven by the test's own thread. A command
// sent is answered only when something calls qa_poll, so each wait for a reply passes poller()
// along.
class Qa : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&machine, 0, sizeof(machine));
    // The work RAM is an array outside the Machine, so clearing the machine does not reach it.
    std::memset(work_ram, 0, sizeof(work_ram));
    calls = Calls{};
    char message[512] = {};
    // Port 0 lets the system pick a free port, which qa_port then reports, so that test runs side
    // by side do not collide.
    qa = qa_control_create(&machine, 0, log_write, ::capture, &machine, message, sizeof(message), nullptr);
    ASSERT_NE(qa, nullptr) << message;
    client = std::make_unique<LoopbackClient>(qa_port(qa));
    // Holds before any poll: the kernel completes the connection for a listening socket, and the
    // control takes it up in a later qa_poll.
    ASSERT_TRUE(client->connected());
  }
  // Also runs when an ASSERT in SetUp failed. The client pointer may be empty and qa null then;
  // qa_control_destroy accepts null.
  void TearDown() override {
    client.reset();
    qa_control_destroy(qa);
  }

  std::function<void()> poller() {
    return [this] { qa_poll(qa); };
  }

  // Sends the text and returns what arrived once `replies` lines came back.
  std::string ask(const std::string& text, size_t replies = 1) {
    // The whole text is sent before the first poll, by a blocking send. It must therefore fit into
    // the socket buffers: nothing reads the other end until await_lines starts to poll.
    EXPECT_TRUE(client->send_text(text));
    return client->await_lines(poller(), replies);
  }

  // The new connection is made while the old client still exists; the old one closes when the
  // pointer is replaced. The next polls thus find both the end of the old connection and a new one
  // waiting.
  void reconnect() {
    client = std::make_unique<LoopbackClient>(qa_port(qa));
    ASSERT_TRUE(client->connected());
  }

  // Owned by the fixture: created in SetUp, released in TearDown. Tests also reach into its fields
  // directly, to check state or to take a callback away.
  QaControl* qa = nullptr;
  std::unique_ptr<LoopbackClient> client;
};

// One text covers each way a read can fail: unknown space, bad number, range past the end, more
// than 1024 bytes, or a wrong argument count.
const std::string kRead = "{\"ok\":false,\"error\":\"bad space, range, or read length\"}\n";
const std::string kWrite = "{\"ok\":false,\"error\":\"bad space, offset, or byte value\"}\n";
const std::string kPad = "{\"ok\":false,\"error\":\"pad expects port 0..1 and mask 0..0xfff\"}\n";
const std::string kPause = "{\"ok\":false,\"error\":\"pause expects 0 or 1\"}\n";
const std::string kStep = "{\"ok\":false,\"error\":\"step count must be 1..100000\"}\n";
// For a count that is legal by itself but does not fit on top of the steps already queued; kStep
// is for a count that is never legal.
const std::string kFull = "{\"ok\":false,\"error\":\"step queue full (limit 100000)\"}\n";
// Also the answer to a wrong number of arguments. kCaptureName needs exactly one name, which is
// then turned down for its form.
const std::string kCapture = "{\"ok\":false,\"error\":\"capture callback unavailable or path missing\"}\n";
const std::string kCaptureName = "{\"ok\":false,\"error\":\"capture path must be a plain file name\"}\n";
const std::string kUnknown = "{\"ok\":false,\"error\":\"unknown command\"}\n";
const std::string kOk = "{\"ok\":true}\n";

TEST_F(Qa, CommandsAndRefusalTexts) {
  machine.frame_counter = 1234;
  // Status prints the full 32 bits in decimal, 0x01FF0010 as 33488912, whereas inspect cuts a pc
  // to 24 bits of hex.
  machine.cd_machine.main_context.pc = 0x01FF0010;
  machine.cd_machine.sub_context.pc = 0x1000;
  machine.z80.registers.pc = 0x0123;
  work_ram[0xFFFF] = 0x4E;
  // Offset 16 is read below as octal 020 and as hex 0X10, so both prefixes must lead to the same
  // byte.
  machine.cd_hardware.prg_ram[16] = 0x75;
  machine.cd_hardware.prg_ram[17] = 0x0A;
  const std::string status =
      "{\"ok\":true,\"frames\":1234,\"main_pc\":33488912,\"sub_pc\":4096,\"z80_pc\":291,\"result\":\"ok\","
      "\"paused\":false}\n";
  // Numbers may be decimal, hex with 0x, or octal with a leading 0; a sign, a fraction, trailing
  // letters or a bare 0x are refused. A range may end exactly at the end of a space: a read of
  // length 0 at 0x10000 of ram is fine, while length 0 at 0x10001 or length 2 at 0xFFFF is not.
  const struct {
    const char* line;
    std::string reply;
  } cases[] = {
      {"status", status},
      {" \t status\r\t", status},
      {"STATUS", kUnknown},
      {"stat", kUnknown},
      {"status now", "{\"ok\":false,\"error\":\"status takes no arguments\"}\n"},
      {"inspect 1", "{\"ok\":false,\"error\":\"inspect takes no arguments\"}\n"},
      {"read ram 0xFFFF 1", "{\"ok\":true,\"data\":\"4e\"}\n"},
      {"read prg 020 2", "{\"ok\":true,\"data\":\"750a\"}\n"},
      {"read prg 0X10 0", "{\"ok\":true,\"data\":\"\"}\n"},
      {"read ram 0x10000 0", "{\"ok\":true,\"data\":\"\"}\n"},
      {"read z80 8191 1", "{\"ok\":true,\"data\":\"00\"}\n"},
      {"read ram 0xFFFF 2", kRead},
      {"read ram 0x10001 0", kRead},
      {"read prg 0 1025", kRead},
      {"read vram 0 1", kRead},
      {"read ram 0 1 2", kRead},
      {"read ram 0", kRead},
      {"read ram +1 1", kRead},
      {"read ram -0 1", kRead},
      {"read ram 12k 1", kRead},
      {"read ram 0x 1", kRead},
      {"read ram 1.5 1", kRead},
      {"read ram 99999999999999999999 1", kRead},
      {"write z80 0 256", kWrite},
      {"write ram 0x10000 1", kWrite},
      {"write word 0x40000 1", kWrite},
      {"write ram 0 1 2", kWrite},
      {"write ram 0", kWrite},
      {"write", kWrite},
      {"write ram -1 1", kWrite},
      {"pad 1 0xfff", kOk},
      {"pad 0 4096", kPad},
      {"pad 2 0", kPad},
      {"pad 0", kPad},
      {"pad 0 1 1", kPad},
      {"pause 2", kPause},
      {"pause +1", kPause},
      {"pause -0", kPause},
      {"pause 1x", kPause},
      {"pause 1 1", kPause},
      {"pause", kPause},
      {"step 0", kStep},
      {"step 100001", kStep},
      {"step 1 2", kStep},
      {"step x", kStep},
      {"quit now", "{\"ok\":false,\"error\":\"quit takes no arguments\"}\n"},
      {"capture", kCapture},
      {"capture a b", kCapture},
  };
  // The cases share one connection, so a refusal must also leave the client connected for the next
  // line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(std::string(c.line) + "\n"), c.reply);
  }
  // None of the refusals changed anything.
  EXPECT_EQ(qa->paused, 0u);
  EXPECT_EQ(qa->queued_steps, 0u);
  EXPECT_EQ(qa->quit, 0u);
  EXPECT_EQ(qa_pad_mask(qa, 0), 0);
  // "pad 1 0xfff" is the one accepted command in the list that changes state. Its mask is kept in
  // the control and also reaches the machine's bus.
  EXPECT_EQ(qa_pad_mask(qa, 1), 0xFFF);
  EXPECT_EQ(machine.genesis_bus.pad[1], 0xFFF);
  EXPECT_TRUE(calls.writes.empty());
  EXPECT_TRUE(calls.captures.empty());
}

// Four lines go out and two replies come back. A reply to a blank line would arrive first and
// break the comparison.
TEST_F(Qa, BlankLinesGetNoReplyAndLinesKeepTheirOrder) {
  EXPECT_EQ(ask(" \t\r \n\nquit x\npause 1\n", 2),
            "{\"ok\":false,\"error\":\"quit takes no arguments\"}\n{\"ok\":true,\"paused\":true}\n");
}

// Status knows fewer names than the wait_result of inspect: 5 and 7 are plain "error" here, like
// the unknown 99, but "no_wait_handler" and "unsupported" there.
TEST_F(Qa, RunResultNames) {
  const struct {
    uint32_t result;
    const char* name;
  } cases[] = {{0, "ok"}, {1, "miss"}, {2, "stopped"}, {3, "bus_error"}, {4, "address_error"},
               {5, "error"}, {6, "reentered"}, {7, "error"}, {99, "error"}};
  for (const auto& c : cases) {
    machine.run_result = c.result;
    const std::string reply = ask("status\n");
    EXPECT_NE(reply.find(std::string("\"result\":\"") + c.name + "\""), std::string::npos) << reply;
  }
}

// The offsets are the first sizes' edges where that matters: 0xFFFF and 8191 are the last bytes of
// ram and z80. The value 017 is octal and must be stored as 15.
TEST_F(Qa, WritesStoreTheByteAndReachTheLogger) {
  const struct {
    const char* line;
    uint8_t* byte;
    uint8_t value;
    const char* logged;
  } cases[] = {
      {"write prg 0x10 0xAB", &machine.cd_hardware.prg_ram[0x10], 0xAB, "prg 16 171"},
      {"write ram 0xFFFF 017", &work_ram[0xFFFF], 15, "ram 65535 15"},
      {"write word 5 0x7F", &machine.cd_hardware.word_ram[5], 0x7F, "word 5 127"},
      {"write z80 8191 255", &machine.genesis_bus.z80_ram[8191], 255, "z80 8191 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared per case, so that the comparison below proves exactly one logger call for each
    // write.
    calls.writes.clear();
    EXPECT_EQ(ask(std::string(c.line) + "\n"), kOk);
    EXPECT_EQ(*c.byte, c.value);
    EXPECT_EQ(calls.writes, std::vector<std::string>{c.logged});
  }
  // Byte 5 still holds 0x7F from the loop, so reading two bytes from offset 4 gives "127f".
  machine.cd_hardware.word_ram[4] = 0x12;
  machine.cd_hardware.gate.memory_mode = 4;  // the mode does not matter
  EXPECT_EQ(ask("read word 4 2\n"), "{\"ok\":true,\"data\":\"127f\"}\n");
  // 1024 bytes is the longest read allowed; each byte takes two hex digits, so the data is 2048
  // characters long.
  std::string digits;
  for (int i = 0; i < 1024; ++i) digits += "00";
  EXPECT_EQ(ask("read prg 0x40000 1024\n"), "{\"ok\":true,\"data\":\"" + digits + "\"}\n");
}

// The cases build on each other, so their order matters. A step pauses and adds to the queue,
// "pause 0" empties it, and a refused step leaves it alone: after "step 100000" one more step is
// refused and 100000 stay queued.
TEST_F(Qa, PauseAndStepGateTheFrames) {
  const struct {
    const char* line;
    std::string reply;
    uint32_t paused;
    uint64_t queued;
  } cases[] = {
      {"step", "{\"ok\":true,\"queued\":1}\n", 1, 1},
      {"pause 0", "{\"ok\":true,\"paused\":false}\n", 0, 0},
      {"step 100000", "{\"ok\":true,\"queued\":100000}\n", 1, 100000},
      {"step 1", kFull, 1, 100000},
      {"step 0", kStep, 1, 100000},
      {"step 100001", kStep, 1, 100000},
      {"step 1 1", kStep, 1, 100000},
      {"pause 0x1", "{\"ok\":true,\"paused\":true}\n", 1, 100000},
      {"pause 0", "{\"ok\":true,\"paused\":false}\n", 0, 0},
      {"pause 01", "{\"ok\":true,\"paused\":true}\n", 1, 0},
      {"step 3", "{\"ok\":true,\"queued\":3}\n", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(std::string(c.line) + "\n"), c.reply);
    EXPECT_EQ(qa->paused, c.paused);
    EXPECT_EQ(qa->queued_steps, c.queued);
  }
  // Three frames run, then none.
  std::string runs;
  // While paused, each call that returns 1 uses up one queued step. The three steps from the last
  // case give three R, and the control then stays paused with an empty queue.
  for (int i = 0; i < 5; ++i) runs += qa_should_run_frame(qa) ? 'R' : '-';
  EXPECT_EQ(runs, "RRR--");
  EXPECT_TRUE(qa_is_paused(qa));
  // A pause with 1 keeps the queue, the host's toggle to running drops it.
  ask("step 2\n");
  ask("pause 1\n");
  EXPECT_EQ(qa->queued_steps, 2u);
  qa_set_paused(qa, 0);
  EXPECT_EQ(qa->queued_steps, 0u);
  // Running freely needs no queued step.
  EXPECT_EQ(qa_should_run_frame(qa), 1);
}

// Pads, pause, queue and the quit request belong to the control and not to the connection. Quit is
// answered like any command and only raises a flag for the host to read.
TEST_F(Qa, StateOutlivesTheClient) {
  ASSERT_EQ(ask("pad 0 0x10\npad 1 0x80\nstep 3\nquit\n", 4), "{\"ok\":true}\n{\"ok\":true}\n{\"ok\":true,\"queued\":3}\n{\"ok\":true}\n");
  client->disconnect();
  // There is no reply to wait for after a disconnect, so a fixed number of polls gives the control
  // the chance to notice it.
  for (int i = 0; i < 50; ++i) qa_poll(qa);
  reconnect();
  EXPECT_NE(ask("status\n").find("\"paused\":true"), std::string::npos);
  EXPECT_EQ(qa_pad_mask(qa, 0), 0x10);
  EXPECT_EQ(qa_pad_mask(qa, 1), 0x80);
  // There are two ports, 0 and 1; any other index reads as no buttons.
  EXPECT_EQ(qa_pad_mask(qa, 2), 0);
  EXPECT_EQ(qa_quit_requested(qa), 1);
  // Still 3 after many polls: qa_poll does not use up steps, qa_should_run_frame does.
  EXPECT_EQ(qa->queued_steps, 3u);
}

TEST_F(Qa, CaptureCallsTheHostWithAPlainName) {
  EXPECT_EQ(ask("capture shot.ppm\n"), kOk);
  // A failed capture says why: the host's reason, or a plain one when it
  // gave none; the name and the reason are JSON text.
  calls.capture_result = 0;
  // A leading dot is allowed; the name gets as far as the host, which fails without a reason.
  EXPECT_EQ(ask("capture .hidden\n"), "{\"ok\":false,\"error\":\".hidden: the picture could not be written\"}\n");
  calls.capture_reason = "it is a symbolic link";
  EXPECT_EQ(ask("capture link.ppm\n"), "{\"ok\":false,\"error\":\"link.ppm: it is a symbolic link\"}\n");
  calls.capture_reason = "a \"quoted\\ reason\t";
  EXPECT_EQ(ask("capture q\"x.ppm\n"),
            "{\"ok\":false,\"error\":\"q\\\"x.ppm: a \\\"quoted\\\\ reason\\u0009\"}\n");
  calls.capture_reason = nullptr;
  calls.capture_result = 1;
  EXPECT_EQ(ask("capture shot.ppm\n"), kOk);  // no reason left over from before
  // The host receives the name as it was typed; escaping happens only in the reply.
  EXPECT_EQ(calls.captures, (std::vector<std::string>{"shot.ppm", ".hidden", "link.ppm", "q\"x.ppm", "shot.ppm"}));
  calls.captures.clear();
  // Refused are names with a slash, a lone dot, and two dots in a row anywhere, hence "x..ppm"
  // too. None of them reaches the callback.
  for (const char* name : {"../shot.ppm", "..", ".", "a/b.ppm", "/tmp/shot.ppm", "x..ppm", "dir/", "..."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ask(std::string("capture ") + name + "\n"), kCaptureName);
  }
  EXPECT_TRUE(calls.captures.empty());
  // A missing callback gives the same text as a missing path, even though this name is fine.
  qa->capture = nullptr;
  EXPECT_EQ(ask("capture shot.ppm\n"), kCapture);
}

// The logger is looked for before the arguments are parsed, so a bare "write" and a nonsense one
// get this text and not kWrite. A write that could not be logged must not be stored either.
TEST_F(Qa, WithoutWriteLoggerEveryWriteIsRefused) {
  qa->write_logger = nullptr;
  for (const char* line : {"write", "write ram 0 1", "write nonsense"})
    EXPECT_EQ(ask(std::string(line) + "\n"), "{\"ok\":false,\"error\":\"write logger unavailable\"}\n");
  EXPECT_EQ(work_ram[0], 0);
}

// A web page can reach a loopback port: such a client is closed at once,
// with one log line, and nothing it sent runs.
TEST_F(Qa, HttpLookingLinesCloseTheClient) {
  // Request lines and header lines both count. "quit HTTP/1.1" starts with a real command and is
  // still refused, and a header is recognised in lower case and without a blank after the colon.
  const char* requests[] = {"GET / HTTP/1.1",  "POST /quit HTTP/1.1", "PUT /x HTTP/1.0", "OPTIONS * HTTP/1.1",
                            "HEAD / HTTP/1.1", "DELETE /a HTTP/1.1", "quit HTTP/1.1",   "Host: 127.0.0.1:4000",
                            "User-Agent: Mozilla/5.0", "content-type:text/plain"};
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    // The previous request got its client closed, so each one needs a new connection.
    reconnect();
    CaptureStderr();
    // The commands travel in the same send as the request, so they may already be waiting when the
    // first line is refused. They must be dropped with it.
    EXPECT_TRUE(client->send_text(std::string(request) + "\r\nquit\nstep 5\n"));
    EXPECT_TRUE(client->await_close(poller()));
    // The comparison is exact, so a second log line, for instance one for the lines that follow,
    // would fail here.
    EXPECT_EQ(GetCapturedStderr(), "[SARVO-QA] closed a client whose line looks like an HTTP request\n");
    EXPECT_EQ(client->received(), "");
    EXPECT_EQ(qa->quit, 0u);
    EXPECT_EQ(qa->queued_steps, 0u);
  }
  // Commands that only resemble one are served.
  reconnect();
  // A method name alone, a word that only begins like one, and a colon inside an argument are not
  // enough to be taken for HTTP.
  const struct {
    const char* line;
    std::string reply;
  } served[] = {{"GET", kUnknown}, {"gets /", kUnknown}, {"capture a:b", kOk}, {"capture http:x", kOk}};
  for (const auto& s : served) EXPECT_EQ(ask(std::string(s.line) + "\n"), s.reply) << s.line;
}

TEST_F(Qa, ReplyBudgetOverflowClosesTheClient) {
  std::string reads;
  for (int i = 0; i < 15; ++i) reads += "read prg 0 1024\n";
  // One reply is 19 characters up to the data, 2048 digits, two closing characters and a line
  // feed: 2070. Fifteen make 31,050 bytes, which fit into 32,768; sixteen make 33,120.
  EXPECT_EQ(ask(reads, 15).size(), 15u * 2070u);
  reads += "read prg 0 1024\n";  // 16 x 2,070 bytes do not fit into 32 KiB
  EXPECT_TRUE(client->send_text(reads));
  EXPECT_TRUE(client->await_close(poller()));
  // Replies that had fitted before the overflow are dropped along with the client, so it never
  // sees a partial batch.
  EXPECT_EQ(client->received(), "");
  // The listener stays: the harness may connect again.
  reconnect();
  EXPECT_EQ(ask("pad 0 1\n"), kOk);
}

TEST_F(Qa, ReplyPiecesOfTheirLimit) {
  EXPECT_EQ(ask("pause 0\n"), "{\"ok\":true,\"paused\":false}\n");  // the client is connected now
  // The longest single piece is 32,767 characters; one more is refused.
  const std::string longest(32767, 'a'), too_long(32768, 'a');
  EXPECT_EQ(qa_reply(qa, "%s", longest.c_str()), 1);
  std::string got;
  // The text has no line feed, so await_lines could not tell when it is complete. Poll and read by
  // hand until the length is reached; the bound of 2000 rounds ends the loop if it never is.
  for (int i = 0; i < 2000 && got.size() < longest.size(); ++i) {
    qa_poll(qa);
    client->drain();
    got = client->received();
  }
  EXPECT_EQ(got, longest);
  // Emptied so that the last check can show that nothing of the refused text was sent.
  client->received().clear();
  EXPECT_EQ(qa_reply(qa, "%s", too_long.c_str()), 0);
  // The client is dropped within qa_reply itself, without another poll. After that even a
  // one-character reply returns 0.
  EXPECT_FALSE(line_server_has_client(qa->server));
  EXPECT_EQ(qa_reply(qa, "%s", "x"), 0);
  EXPECT_TRUE(client->await_close(poller()));
  EXPECT_EQ(client->received(), "");
}

TEST(QaControlObject, CreationFailuresAndNullControl) {
  char message[512] = {};
  EXPECT_EQ(qa_control_create(nullptr, 0, nullptr, nullptr, nullptr, message, sizeof(message), nullptr), nullptr);
  EXPECT_STREQ(message, "machine is null");
  // Both callbacks may be null; the control is created all the same.
  QaControl* first = qa_control_create(&machine, 0, nullptr, nullptr, nullptr, message, sizeof(message), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(qa_port(first), 0);
  // The first control still holds this port, so the second one cannot listen on it.
  EXPECT_EQ(qa_control_create(&machine, qa_port(first), nullptr, nullptr, nullptr, message, sizeof(message), nullptr),
            nullptr);
  EXPECT_STREQ(message, "loopback transport failed");
  qa_control_destroy(first);

  // Without a control the host runs each frame; the other queries answer 0, and the calls after
  // them simply return.
  EXPECT_EQ(qa_should_run_frame(nullptr), 1);
  EXPECT_EQ(qa_port(nullptr), 0);
  EXPECT_EQ(qa_pad_mask(nullptr, 0), 0);
  EXPECT_EQ(qa_quit_requested(nullptr), 0);
  EXPECT_EQ(qa_is_paused(nullptr), 0);
  qa_poll(nullptr);
  qa_set_paused(nullptr, 1);
  qa_control_destroy(nullptr);

  // Filled without a terminator, so that a stray write would show. With size 0 nothing may be
  // written; with size 8 the text is cut to seven characters and a terminating zero.
  char eight[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  format_error_text(eight, 0, "%s", "allocation failed");
  EXPECT_EQ(eight[0], 'x');
  format_error_text(nullptr, 8, "%s", "allocation failed");
  format_error_text(eight, sizeof(eight), "%s", "allocation failed");
  EXPECT_STREQ(eight, "allocat");
}

// Not a fixture test: a fixture's own control and client would add sockets to the count.
TEST(QaControlObject, NoDescriptorOutlivesTheControl) {
  const int before = open_socket_count();
  char message[512] = {};
  QaControl* qa = qa_control_create(&machine, 0, nullptr, nullptr, nullptr, message, sizeof(message), nullptr);
  ASSERT_NE(qa, nullptr);
  for (int round = 0; round < 5; ++round) {
    // Two clients at once, and b never sends anything. Both close at the end of the round, and
    // whatever the control holds for them must be gone once it is destroyed.
    LoopbackClient a(qa_port(qa)), b(qa_port(qa));
    // Zero lines are awaited, so this makes one poll and one read, then returns.
    EXPECT_EQ(a.await_lines([qa] { qa_poll(qa); }, 0), "");
    ASSERT_TRUE(a.send_text("status\n"));
    EXPECT_EQ(a.await_lines([qa] { qa_poll(qa); }, 1).substr(0, 11), "{\"ok\":true,");
  }
  qa_control_destroy(qa);
  EXPECT_EQ(open_socket_count(), before);
}

// ---- inspect ----

class QaInspect : public Qa {
 protected:
  // The inspect reply, which must be one line of strictly valid JSON.
  JsonValue inspect() {
    const std::string reply = ask("inspect\n");
    // The first line feed must be the last character, so the reply is a single line.
    EXPECT_EQ(reply.find('\n'), reply.size() - 1);
    JsonValue v;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // one.
    EXPECT_TRUE(JsonReader::parse(reply, &v)) << reply;
    return v;
  }
};

// The fields get values that mostly differ from each other, so a field printed under the wrong key
// shows up. Some are wider than their printed form, to check the cut.
TEST_F(QaInspect, ReportsTheMachineInItsOrder) {
  Machine& m = machine;
  CdMachine& cd = m.cd_machine;
  m.frame_counter = 77;
  m.genesis_time = 123456789012ull;
  cd.hardware_time = 98765;
  cd.main_context.pc = 0xFF123456;  // printed as 24 bits
  cd.main_context.sr = 0x2704;
  // Register 7 is the one checked later: d[7] is 77777777 and a[7] is A0000007.
  for (int i = 0; i < 8; ++i) cd.main_context.d[i] = 0x11111111u * i, cd.sub_context.a[i] = 0xA0000000u + i;
  cd.main_context.stopped = 1;
  cd.main_context.irq_pins = 6;
  // A code in the machine, but a true or false in the reply: any value other than 0 reads as true.
  cd.main_context.fault = 3;
  cd.main_context.fault_address = 0x01ABCDEF;
  cd.main_context.opcode = 0x4E75;
  cd.main_context.exception_vector = 30;
  cd.irq_accepted[0][6] = 500;
  cd.irq_accepted[1][2] = 9;
  cd.irq_level[1] = 2;
  cd.irq_vector[1] = 26;
  cd.irq_entry_pc[1] = 0x1234;
  cd.irq_target_pc[1] = 0xFF5678;
  m.hint_pending = 1;
  m.vint_pending = 0;
  cd.main_irq_level = 6;
  m.vdp.regs[0] = 0x14;
  m.vdp.regs[1] = 0x74;
  m.vdp.scanline = 225;
  m.vdp.vint_pending = 1;
  cd.busy[1] = 1;
  cd.waits = 42;
  cd.wait_address = 0xFFA12003;
  cd.wait_cpu = 1;
  cd.wait_result = 5;
  GateArray& g = m.cd_hardware.gate;
  g.main_control = 3;
  g.prg_bank = 2;
  g.write_protect = 8;
  // 29 is binary 11101: bit 2 selects split_1m, bit 0 sets RET, and bit 1, DMNA, is clear.
  g.memory_mode = 29;
  g.irq_mask = 0x7E;
  g.irq_pending = 4;
  g.commands[0] = 0xBEEF;
  g.statuses[7] = 0x0A0B;
  g.flags[0] = 1;
  g.flags[1] = 2;
  m.cd_hardware.cdc.active = 1;
  m.cd_hardware.cdc.dbc = 0x7FF;
  m.cd_hardware.cdc.decoder_irq_clocks = 1000;
  m.cd_hardware.cdd.lba = -150;
  m.cd_hardware.cdd.seek_target = 4500;
  m.cd_hardware.cdd.tray_open = 1;
  m.cd_hardware.cdd.cycles = 5555;
  m.cd_hardware.transfer.address = 0x7FFFE;
  m.cd_hardware.transfer.words = 1024;
  m.cd_hardware.stamp.operations = 3;
  m.z80.registers.pc = 0x0ABC;
  m.z80.registers.iff1 = 1;
  m.z80.registers.interrupt_mode = 1;
  m.z80.irq_pending = 1;

  const JsonValue v = inspect();
  // The vectors are compared element by element, so the order of the keys is checked as well as
  // their presence.
  EXPECT_EQ(v.keys, (std::vector<std::string>{"ok", "frames", "bus_clock", "device_clock", "cpus", "interrupts",
                                               "scheduler", "gate_array", "cdc", "cdd", "dma", "stamp",
                                               "cdd_submissions", "z80"}));
  EXPECT_TRUE(v["ok"].boolean);
  EXPECT_EQ(v["frames"].u64(), 77u);
  EXPECT_EQ(v["bus_clock"].u64(), 123456789012ull);
  EXPECT_EQ(v["device_clock"].u64(), 98765u);
  const JsonValue& main = v["cpus"]["main"];
  EXPECT_EQ(v["cpus"].keys, (std::vector<std::string>{"main", "sub"}));
  EXPECT_EQ(main.keys, (std::vector<std::string>{"pc", "sr", "d", "a", "stopped", "irq_pins", "fault",
                                                  "fault_address", "fault_opcode", "exception_vector"}));
  EXPECT_EQ(main["pc"].text, "123456");
  EXPECT_EQ(main["sr"].text, "2704");
  EXPECT_EQ(main["d"][7].text, "77777777");
  EXPECT_EQ(v["cpus"]["sub"]["a"][7].text, "A0000007");
  EXPECT_TRUE(main["stopped"].boolean);
  EXPECT_EQ(main["irq_pins"].u64(), 6u);
  EXPECT_TRUE(main["fault"].boolean);
  EXPECT_FALSE(v["cpus"]["sub"]["fault"].boolean);
  EXPECT_EQ(main["fault_address"].text, "ABCDEF");
  EXPECT_EQ(main["fault_opcode"].text, "4E75");
  EXPECT_EQ(main["exception_vector"].u64(), 30u);
  const JsonValue& irq = v["interrupts"];
  EXPECT_EQ(irq["accepted"][0][6].u64(), 500u);
  EXPECT_EQ(irq["accepted"][1][2].u64(), 9u);
  EXPECT_EQ(irq["accepted"][1].items.size(), 8u);
  // Index 0 was left at zero, and an address keeps its six digits even then.
  EXPECT_EQ(irq["last"][0]["entry_pc"].text, "000000");
  EXPECT_EQ(irq["last"][1]["vector"].u64(), 26u);
  EXPECT_EQ(irq["last"][1]["target_pc"].text, "FF5678");
  EXPECT_EQ(irq["host"]["irq4"].u64(), 1u);
  EXPECT_EQ(irq["host"]["main_level"].u64(), 6u);
  EXPECT_EQ(irq["vdp"]["reg1"].u64(), 0x74u);
  EXPECT_EQ(irq["vdp"]["scanline"].u64(), 225u);
  const JsonValue& sched = v["scheduler"];
  EXPECT_EQ(sched["busy"][1].u64(), 1u);
  EXPECT_EQ(sched["waits"].u64(), 42u);
  EXPECT_EQ(sched["wait_address"].text, "A12003");
  EXPECT_EQ(sched["wait_result"].text, "no_wait_handler");
  const JsonValue& ga = v["gate_array"];
  EXPECT_EQ(ga["memory_mode"].u64(), 29u);
  EXPECT_EQ(ga["word_ram_owner"].text, "split_1m");
  EXPECT_TRUE(ga["word_ram_ret"].boolean);
  EXPECT_FALSE(ga["word_ram_dmna"].boolean);
  EXPECT_EQ(ga["commands"][0].text, "BEEF");
  EXPECT_EQ(ga["statuses"][7].text, "0A0B");
  EXPECT_EQ(ga["flags"][1].u64(), 2u);
  EXPECT_TRUE(v["cdc"]["active"].boolean);
  EXPECT_EQ(v["cdc"]["dbc"].u64(), 0x7FFu);
  EXPECT_EQ(v["cdd"]["lba"].i64(), -150);
  EXPECT_EQ(v["cdd"]["seek_target"].i64(), 4500);
  EXPECT_TRUE(v["cdd"]["tray_open"].boolean);
  EXPECT_EQ(v["dma"]["address"].text, "7FFFE");
  EXPECT_EQ(v["stamp"]["operations"].u64(), 3u);
  EXPECT_EQ(v["z80"]["pc"].text, "0ABC");
  EXPECT_TRUE(v["z80"]["iff1"].boolean);
  EXPECT_FALSE(v["z80"]["iff2"].boolean);
  const JsonValue& log = v["cdd_submissions"];
  // With nothing logged the event list is empty, but the pending packet still shows its ten
  // digits.
  EXPECT_EQ(log["total"].u64(), 0u);
  EXPECT_EQ(log["pending_packet"].text, "0000000000");
  EXPECT_TRUE(log["events"].items.empty());
  // Blanks after the command word are no argument.
  EXPECT_EQ(ask("inspect \t\r\n").substr(0, 21), "{\"ok\":true,\"frames\":7");
}

TEST_F(QaInspect, WordRamOwnerAndWaitResultNames) {
  // Bit 2 of the mode means split_1m; without it, bit 0 picks main or sub. RET follows bit 0 and
  // DMNA bit 1 in either case.
  const struct {
    uint8_t mode;
    const char* owner;
    bool m1, ret, dmna;
  } modes[] = {{0, "sub", false, false, false}, {1, "main", false, true, false}, {2, "sub", false, false, true},
               {3, "main", false, true, true},  {4, "split_1m", true, false, false}, {29, "split_1m", true, true, false}};
  for (const auto& c : modes) {
    machine.cd_hardware.gate.memory_mode = c.mode;
    // Kept as a copy: the value returned by inspect() is gone after this statement, and a
    // reference into it would dangle.
    const JsonValue ga = inspect()["gate_array"];
    EXPECT_EQ(ga["word_ram_owner"].text, c.owner);
    EXPECT_EQ(ga["word_ram_1m"].boolean, c.m1);
    EXPECT_EQ(ga["word_ram_ret"].boolean, c.ret);
    EXPECT_EQ(ga["word_ram_dmna"].boolean, c.dmna);
  }
  const char* names[] = {"ok", "miss", "stopped", "bus_error", "address_error", "no_wait_handler", "reentered",
                         "unsupported", "error"};
  for (uint32_t code = 0; code < 9; ++code) {
    machine.cd_machine.wait_result = code;
    EXPECT_EQ(inspect()["scheduler"]["wait_result"].text, names[code]);
  }
}

// The log is a ring of 64 slots with a running total. Each slot is marked with its own number, so
// the clocks in the reply tell which slot came first and which last.
TEST_F(QaInspect, CommandLogShowsTheLast64OldestFirst) {
  CdMachine& cd = machine.cd_machine;
  for (uint32_t slot = 0; slot < 64; ++slot) {
    cd.cdd_log[slot].clock = 1000 + slot;
    cd.cdd_log[slot].pc = 0xAB000000 | slot;
    cd.cdd_log[slot].lba = -static_cast<int32_t>(slot);
    // Ten bytes must print as ten characters, one digit each, so the 0x10 set in each byte has no
    // place in the packet text.
    for (int k = 0; k < 10; ++k) cd.cdd_log[slot].packet[k] = static_cast<uint8_t>(0x10 | (slot + k));
  }
  for (uint8_t k = 0; k < 10; ++k) machine.cd_hardware.cdd.latched_command[k] = k;
  const struct {
    uint64_t total;
    size_t shown;
    uint64_t first_slot;
    // Once the ring has wrapped, the oldest entry is in slot total % 64 and the newest just before
    // it. For 200 these are slots 8 and 7, with clocks 1008 and 1007.
    uint64_t last_slot;
  } cases[] = {{1, 1, 0, 0}, {64, 64, 0, 63}, {65, 64, 1, 0}, {200, 64, 200 % 64, 199 % 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    cd.cdd_log_count = c.total;
    const JsonValue log = inspect()["cdd_submissions"];
    EXPECT_EQ(log["total"].u64(), c.total);
    EXPECT_EQ(log["pending_packet"].text, "0123456789");
    const auto& events = log["events"].items;
    ASSERT_EQ(events.size(), c.shown);
    EXPECT_EQ(events.front()["clock"].u64(), 1000 + c.first_slot);
    EXPECT_EQ(events.back()["clock"].u64(), 1000 + c.last_slot);
    EXPECT_EQ(events.front()["pc"].text.size(), 6u);
    EXPECT_EQ(events.back()["lba"].i64(), -static_cast<int64_t>(c.last_slot));
    EXPECT_EQ(events.front()["packet"].text.size(), 10u);
    EXPECT_EQ(events.front().keys, (std::vector<std::string>{"clock", "deadline", "pc", "status", "lba", "packet"}));
  }
}

// Every number at its widest (and every name at its longest): at most
// 11,162 bytes, well inside the 32 KiB reply budget.
TEST_F(QaInspect, WidestReplyFitsTheBudget) {
  // All bits set gives unsigned fields their largest value and so their most digits. The lines
  // below correct the fields for which that is not the longest text.
  std::memset(&machine, 0xFF, sizeof(machine));
  Machine& m = machine;
  // Flags are cleared because "false" is one character longer than "true".
  for (CpuContext* c : {&m.cd_machine.main_context, &m.cd_machine.sub_context}) c->stopped = c->fault = 0;
  m.cd_machine.wait_result = 5;  // "no_wait_handler"
  // 252 still has three digits; its bit 2 gives the longest owner name, and its two low bits are
  // clear for "false".
  m.cd_hardware.gate.memory_mode = 0xFC;  // "split_1m", RET and DMNA clear
  CdcDecoder& cdc = m.cd_hardware.cdc;
  cdc.active = cdc.end = 0;
  CddDrive& cdd = m.cd_hardware.cdd;
  cdd.command_pending = cdd.unsupported_command = cdd.motor_started = cdd.tray_open = cdd.track_skip_active = 0;
  // All bits set would read as -1 here; INT32_MIN takes eleven characters.
  cdd.lba = cdd.seek_target = INT32_MIN;
  m.cd_hardware.transfer.active = m.cd_hardware.transfer.address_valid = 0;
  m.cd_hardware.stamp.busy = 0;
  for (CddCommandLogEntry& e : m.cd_machine.cdd_log) e.lba = INT32_MIN;
  Z80Registers& z = m.z80.registers;
  z.halted = z.iff1 = z.iff2 = 0;
  const std::string reply = ask("inspect\n");
  // An exact size, so a change in the reply's keys or number formats shows up here and the limit
  // can be worked out again.
  EXPECT_EQ(reply.size(), 11161u);
  EXPECT_LE(reply.size(), 11162u);
  JsonValue v;
  EXPECT_TRUE(JsonReader::parse(reply, &v));
  EXPECT_EQ(v["cdd_submissions"]["events"].items.size(), 64u);
}

}  // namespace
