// The loopback line server on real sockets: binding, line framing and its
// errors, one client at a time, the reply budget and what happens when it
// overflows, flushing against a full socket, the client-control operations
// and the command registry.
#include "services/line_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "services/tests/loopback_client.h"

namespace {

// Drives a real server from the test's own thread: nothing is accepted, read or written until a
// test polls, so the tests alternate client calls with polls and control the order of events. The
// server's callbacks append to a shared recorder, whose optional hook lets a test send, close or
// inspect from inside the handler. Waiting loops are bounded, so a server that stops responding
// fails a test instead of hanging it. Many tests read the server's slots directly, where a
// descriptor of -1 marks a free slot.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  std::function<void(LineServer*, const char*)> on_line;
};

// The line is copied into the recorder before the hook runs, so it is on record even if the hook
// closes the client.
void record_line(void* user, LineServer* s, const char* line) {
  Recorder* r = static_cast<Recorder*>(user);
  r->lines.push_back(line);
  if (r->on_line) r->on_line(s, line);
}

void record_error(void* user, LineServer*, const char* message) {
  static_cast<Recorder*>(user)->errors.push_back(message);
}

class LineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 asks the system for a free port, so tests running side by side do not collide;
    // clients learn it from line_server_port.
    server = line_server_open(0);
    ASSERT_NE(server, nullptr);
  }
  // Runs before the fixture's members are destroyed, so the recorder outlives the server that
  // holds a pointer to it.
  void TearDown() override { line_server_close(server); }

  // The QA settings: 2,047-byte lines, 32 KiB replies, errors recorded.
  void configure(uint64_t line_limit = 2047, uint64_t reply_limit = 32768) {
    // Call this before a client is accepted, since limits are refused while one is active.
    ASSERT_TRUE(line_server_set_limits(server, line_limit, reply_limit, record_error, &recorder));
    ASSERT_TRUE(line_server_set_line_handler(server, record_line, &recorder));
  }

  std::function<void()> poller() {
    return [this] { line_server_poll(server); };
  }

  // Sends one chunk and polls until the server has read all of it (nothing
  // unacknowledged on the client's side, nothing unread on the server's),
  // so that each chunk arrives in reads of its own; or until the server has
  // closed the client.
  void deliver(LoopbackClient& c, const std::string& chunk) {
    ASSERT_TRUE(c.send_text(chunk));
    // A descriptor of -1 can mean "not accepted yet" or "already closed"; this flag tells the two
    // apart.
    bool seen = false;
    for (int i = 0; i < 20000; ++i) {
      line_server_poll(server);
      const LineClient& slot = server->clients[0];
      if (slot.fd == -1) {
        // If accepting, reading and closing all happened within one poll, seen is still false, and
        // only the client's side can show the close.
        if (seen || !c.drain()) return;  // closed by the server
      } else {
        seen = true;
        // Both counts are needed: bytes still in flight leave the server's unread count at 0,
        // while bytes acknowledged but not yet read leave the client's unsent count at 0.
        int unsent = 0, unread = 0;
        if (ioctl(c.fd(), TIOCOUTQ, &unsent) == 0 && unsent == 0 && ioctl(slot.fd, FIONREAD, &unread) == 0 &&
            unread == 0)
          return;
      }
      usleep(100);
    }
    ADD_FAILURE() << "the server did not read the chunk";
  }

  // Polls until slot i holds a client.
  void await_slot(int i) {
    // At most 20,000 rounds with 100 microseconds of sleep each, so a failure shows after a few
    // seconds.
    for (int k = 0; k < 20000 && server->clients[i].fd == -1; ++k) {
      line_server_poll(server);
      usleep(100);
    }
    ASSERT_NE(server->clients[i].fd, -1);
  }

  // Polls until the server has closed and freed the first slot.
  void await_free_slot() {
    for (int i = 0; i < 20000 && server->clients[0].fd != -1; ++i) {
      line_server_poll(server);
      usleep(100);
    }
    EXPECT_EQ(server->clients[0].fd, -1);
  }

  LineServer* server = nullptr;
  Recorder recorder;
};

TEST_F(LineServerTest, BindsAFreePortAndRefusesATakenOne) {
  EXPECT_NE(line_server_port(server), 0);
  // The fixture's server still listens on that port, so a second open must fail.
  EXPECT_EQ(line_server_open(line_server_port(server)), nullptr);
  EXPECT_EQ(line_server_port(nullptr), 0);
  EXPECT_FALSE(line_server_poll(nullptr));
}

TEST_F(LineServerTest, FramesLinesAndReportsLineErrorsOnce) {
  configure();
  const std::string x2047(2047, 'x');
  // Each chunk is delivered separately, so a case decides where the reads split. The limit counts
  // the bytes before the LF, including a CR that would be dropped: 2,047 bytes plus CR make 2,048
  // and are refused. With 2,047 bytes plus a NUL the line is over the limit too, yet the NUL is
  // what gets reported. The "ok" after a bad line shows that framing recovers at the next LF.
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
  } cases[] = {
      {"CR LF", {"abc\r\n"}, {"abc"}, {}},
      {"one CR dropped", {"abc\r\r\n"}, {"abc\r"}, {}},
      {"empty lines", {"\n", "\r\n"}, {}, {}},
      {"inner CR kept", {"a\rb\n"}, {"a\rb"}, {}},
      {"split over reads", {"ab", "c\r", "\nd", "ef\n"}, {"abc", "def"}, {}},
      {"several lines in one read", {"one\ntwo\nthree\n"}, {"one", "two", "three"}, {}},
      {"2,047 bytes", {x2047 + "\n"}, {x2047}, {}},
      {"2,048 bytes", {x2047 + "y\nok\n"}, {"ok"}, {"command line too long"}},
      {"2,047 bytes and CR LF", {x2047 + "\r\nok\n"}, {"ok"}, {"command line too long"}},
      {"long line over several reads", {std::string(5000, 'z'), std::string(5000, 'z') + "\nok\n"}, {"ok"},
       {"command line too long"}},
      {"NUL", {std::string("a\0b\nok\n", 7)}, {"ok"}, {"NUL byte in command line"}},
      {"NUL at the limit", {x2047 + std::string("\0\n", 2)}, {}, {"NUL byte in command line"}},
      {"many NULs, one report", {std::string("\0\0\0\n", 4)}, {}, {"NUL byte in command line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place: the server keeps the recorder's address, so the object must not be
    // replaced by another.
    recorder = Recorder{};
    LoopbackClient client(line_server_port(server));
    ASSERT_TRUE(client.connected());
    for (const std::string& chunk : c.chunks) deliver(client, chunk);
    EXPECT_EQ(recorder.lines, c.lines);
    EXPECT_EQ(recorder.errors, c.errors);
    // 2,047 bytes and one more; even the 10,000-byte line must not grow the buffer, as the excess
    // is discarded and not stored.
    EXPECT_LE(server->clients[0].line_capacity, 2048u);
    client.disconnect();
    // The next case needs the first slot again, because deliver watches only that one.
    await_free_slot();
  }
}

TEST_F(LineServerTest, WithoutLimitsOrReporterLineErrorsCloseTheClient) {
  ASSERT_TRUE(line_server_set_line_handler(server, record_line, &recorder));
  // With no limits set, 8,191 bytes still make a line and 8,192 do not. The last two inputs have
  // no LF, so the close comes as soon as the bad byte is read, not at the end of the line.
  const struct {
    std::string input;
    bool closed;
  } cases[] = {
      {std::string(8191, 'a') + "\n", false},
      {std::string(8192, 'a'), true},
      {std::string("ab\0", 3), true},
  };
  for (const auto& c : cases) {
    LoopbackClient client(line_server_port(server));
    deliver(client, c.input);
    if (c.closed) {
      EXPECT_TRUE(client.await_close(poller()));
      EXPECT_EQ(server->clients[0].fd, -1);
    } else {
      // Only the first case reaches the handler, so the count is exactly 1.
      ASSERT_EQ(recorder.lines.size(), 1u);
      EXPECT_EQ(recorder.lines.back().size(), 8191u);
      EXPECT_EQ(server->clients[0].line_capacity, 8192u);
      client.disconnect();
    }
    await_free_slot();
  }
}

TEST_F(LineServerTest, ServesOneClientAtATime) {
  configure();
  LoopbackClient first(line_server_port(server));
  // Wait until the first client holds the slot; otherwise the order of acceptance would be left to
  // chance.
  await_slot(0);
  LoopbackClient second(line_server_port(server));
  // The kernel completes the connection and buffers the bytes while it waits in the listen queue,
  // so this succeeds although the server has not accepted it.
  ASSERT_TRUE(second.send_text("from second\n"));
  deliver(first, "from first\n");
  // Extra polls give the server every chance to serve the second client wrongly before the check.
  for (int i = 0; i < 20; ++i) line_server_poll(server);
  EXPECT_EQ(recorder.lines, std::vector<std::string>{"from first"});
  first.disconnect();
  // The first is closed in a service step; the second is accepted at the
  // next poll and read in that same poll.
  for (int i = 0; i < 20000 && recorder.lines.size() < 2; ++i) {
    line_server_poll(server);
    usleep(100);
  }
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"from first", "from second"}));
}

// Out of descriptors, a waiting connection cannot be accepted: the poll
// says so, and still serves the client that is already connected.
TEST_F(LineServerTest, AFailingAcceptLeavesConnectedClientsServed) {
  configure();
  // Two slots, so that the server has room for the second client and only the lack of descriptors
  // stops it.
  ASSERT_TRUE(line_server_set_max_clients(server, 2));
  LoopbackClient first(line_server_port(server));
  await_slot(0);
  LoopbackClient second(line_server_port(server));
  // Connected before the descriptors run out, since a client needs one of its own.
  ASSERT_TRUE(second.connected());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered, which keeps the filling loop short and lets the old value be
  // restored without privileges.
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;  // every free descriptor below the limit
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  // Saved at once, because later calls may overwrite errno.
  const int open_errno = errno;

  ASSERT_TRUE(first.send_text("still served\n"));
  bool result = true;
  for (int i = 0; i < 20000 && recorder.lines.empty(); ++i) {
    // The loop ends with the poll that delivered the line, so result shows that this same poll
    // also reported the failed accept.
    result = line_server_poll(server);
    usleep(100);
  }
  // Descriptors and limit are restored before the expectations, so a failing check does not leave
  // later tests starved.
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(open_errno, EMFILE);
  EXPECT_FALSE(result);
  EXPECT_EQ(recorder.lines, std::vector<std::string>{"still served"});
  EXPECT_EQ(server->clients[1].fd, -1);
  await_slot(1);  // accepted once descriptors are free again
}

TEST_F(LineServerTest, ReplyBudgetOverflowClosesAndDropsTheQueuedReply) {
  configure();
  // The budget is 32,768 bytes: "fill" queues 32,700, so 68 more land exactly on the limit and 69
  // would make 32,769.
  recorder.on_line = [](LineServer* s, const char* line) {
    const std::string word = line;
    if (word == "fill") {
      EXPECT_TRUE(line_server_send(s, (std::string(32699, 'f') + "\n").data(), 32700));
    }
    if (word == "68") {
      EXPECT_TRUE(line_server_send(s, (std::string(67, 'g') + "\n").data(), 68));
    }
    if (word == "69") {
      EXPECT_FALSE(line_server_send(s, std::string(69, 'g').data(), 69));
      // One byte would still fit into the remaining 68, but after an overflow the client refuses
      // further output.
      EXPECT_FALSE(line_server_send(s, "h", 1));  // refused from now on
      EXPECT_FALSE(line_server_send_line(s, "h"));
    }
  };
  {
    LoopbackClient exact(line_server_port(server));
    ASSERT_TRUE(exact.send_text("fill\n68\n"));
    // All 32,768 bytes arrive, so the limit itself is allowed.
    EXPECT_EQ(exact.await_lines(poller(), 2).size(), 32768u);
  }
  await_free_slot();
  LoopbackClient over(line_server_port(server));
  // Sent as one piece so that "69" is handled while the reply to "fill" is still queued; had that
  // been flushed first, the client would have received it.
  ASSERT_TRUE(over.send_text("fill\n69\nafter\n"));
  EXPECT_TRUE(over.await_close(poller()));
  EXPECT_EQ(over.received(), "");  // nothing of the queued reply was written
  EXPECT_EQ(recorder.lines.back(), "after");  // still framed and dispatched
}

TEST_F(LineServerTest, SendOperationsOnTheirLimits) {
  configure(2047, 100);
  recorder.on_line = [](LineServer* s, const char* line) {
    const std::string word = line;
    if (word == "null") {
      EXPECT_TRUE(line_server_send(s, nullptr, 0));
      // A null pointer with a length is refused as a bad argument and, as the next two checks
      // show, does not count as an overflow.
      EXPECT_FALSE(line_server_send(s, nullptr, 5));
      EXPECT_EQ(s->current->reply_failed, 0u);
      EXPECT_EQ(s->current->reply_length, 0u);
    }
    if (word == "exact") {
      EXPECT_TRUE(line_server_send(s, std::string(40, 'a').data(), 40));
      // 40 + 60 fill the budget of 100, and the LF would be byte 101. The text stays queued, so
      // the length reads 100, but the reply is marked as failed.
      EXPECT_FALSE(line_server_send_line(s, std::string(60, 'b').c_str()));  // the text fits, its LF does not
      EXPECT_EQ(s->current->reply_length, 100u);
      EXPECT_EQ(s->current->reply_failed, 1u);
    }
  };
  LoopbackClient c(line_server_port(server));
  deliver(c, "null\n");
  ASSERT_TRUE(c.send_text("exact\n"));
  EXPECT_TRUE(c.await_close(poller()));
  // Even the 100 bytes that fitted are dropped, so a client never sees a truncated reply.
  EXPECT_EQ(c.received(), "");
}

TEST_F(LineServerTest, ClientWithAPendingReplyIsNotRead) {
  // The reply limit is raised so that 8 MiB can be queued at all.
  configure(2047, kDefaultReplyLimit);
  // Meant to exceed what the socket buffers hold, so that part of the reply stays in the server.
  // The handler captures it by reference.
  const std::string big(8 << 20, 'r');
  recorder.on_line = [&big](LineServer* s, const char* line) {
    if (std::string(line) == "big") line_server_send(s, big.data(), big.size());
  };
  LoopbackClient c(line_server_port(server));
  deliver(c, "big\n");
  // Guards the premise: with nothing pending, the rest of the test would prove nothing.
  ASSERT_GT(line_server_pending_reply_bytes(server), 0u);
  ASSERT_TRUE(c.send_text("next\n"));
  for (int i = 0; i < 20; ++i) line_server_poll(server);
  EXPECT_EQ(recorder.lines, std::vector<std::string>{"big"});
  size_t got = 0;
  // Reading on the client's side makes room in the socket, each poll writes more, and "next" is
  // dispatched once the reply is gone.
  for (int i = 0; i < 20000 && recorder.lines.size() < 2; ++i) {
    c.drain();
    got += c.received().size();
    // Cleared after counting, so that no byte is counted twice.
    c.received().clear();
    line_server_poll(server);
  }
  // When the loop ends the server has written everything, but the last bytes may still sit in the
  // client's socket.
  c.drain();
  got += c.received().size();
  EXPECT_EQ(got, big.size());
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"big", "next"}));
  // A fully sent reply gives up its buffer, so null here also means that nothing is pending.
  EXPECT_EQ(server->clients[0].reply, nullptr);
}

TEST(LineClientFlush, KeepsWhatTheSocketCannotTakeForLater) {
  int pair[2];
  // Non-blocking, so a full socket makes the flush stop and an empty one ends the recv loops below
  // instead of blocking the test.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  LineClient c{};
  c.fd = pair[0];
  const std::string bytes(4 << 20, 'q');
  line_client_append_reply(&c, bytes.data(), bytes.size());
  // 1 means that the connection is still usable, even though only part of the 4 MiB was written.
  EXPECT_EQ(line_client_flush(&c, pair[0]), 1);
  EXPECT_GT(c.reply_sent, 0u);
  EXPECT_LT(c.reply_sent, bytes.size());
  // Equal only because this is the first flush of a new client.
  EXPECT_EQ(c.bytes_sent, c.reply_sent);
  std::string got;
  char buffer[65536];
  // Each round empties the peer's side and then flushes again; the reply pointer becomes null when
  // the last byte has been written.
  while (c.reply) {
    ssize_t n;
    while ((n = recv(pair[1], buffer, sizeof(buffer), 0)) > 0) got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(line_client_flush(&c, pair[0]), 1);
  }
  // The final flush may have left bytes in the socket after the last read.
  ssize_t n;
  while ((n = recv(pair[1], buffer, sizeof(buffer), 0)) > 0) got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(c.reply_length, 0u);
  // Counts what was ever queued, so sending does not reduce it, unlike reply_length.
  EXPECT_EQ(c.bytes_queued, bytes.size());
  close(pair[1]);
  line_client_append_reply(&c, "x", 1);
  EXPECT_EQ(line_client_flush(&c, pair[0]), 0);  // the peer has gone
  close(pair[0]);
  // The failed flush leaves the buffer with the client, and no server is there to release it.
  std::free(c.reply);
}

TEST_F(LineServerTest, CloseRequestsAndDrainNotice) {
  configure();
  int drained = 0;
  recorder.on_line = [&drained](LineServer* s, const char* line) {
    const std::string word = line;
    // The handler already runs inside a poll, so a nested one must be refused and not re-enter the
    // loop.
    EXPECT_FALSE(line_server_poll(s));  // no nested poll
    if (word == "later") {
      line_server_send_line(s, "bye");
      line_server_close_client_after_flush(s);
      // The delayed close keeps the client in place so that "bye" can still go out.
      EXPECT_TRUE(line_server_has_client(s));
    }
    if (word == "drain") {
      EXPECT_TRUE(line_server_send_line(s, "queued"));
      EXPECT_TRUE(line_server_set_drain_callback(s, [](void* u) { ++*static_cast<int*>(u); }, &drained));
      // A second registration in the same command is refused; the count of 1 below comes from the
      // first.
      EXPECT_FALSE(line_server_set_drain_callback(s, [](void*) {}, nullptr));
    }
    if (word == "now") {
      // Closes at once: within the same handler the client is already gone and sends are refused.
      line_server_close_client(s);
      EXPECT_FALSE(line_server_has_client(s));
      EXPECT_FALSE(line_server_send(s, "x", 1));
    }
  };
  {
    LoopbackClient c(line_server_port(server));
    ASSERT_TRUE(c.send_text("drain\n"));
    EXPECT_EQ(c.await_lines(poller(), 1), "queued\n");
    EXPECT_EQ(drained, 1);
    // Both lines go in one send, so "ignored" is likely to be buffered already when the close is
    // requested; it must not be dispatched.
    ASSERT_TRUE(c.send_text("later\nignored\n"));
    EXPECT_TRUE(c.await_close(poller()));
    EXPECT_EQ(c.received(), "bye\n");
  }
  LoopbackClient c(line_server_port(server));
  ASSERT_TRUE(c.send_text("now\nignored\n"));
  EXPECT_TRUE(c.await_close(poller()));
  // Neither "ignored" line appears, so both kinds of close stop the framing of what follows.
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"drain", "later", "now"}));
}

TEST_F(LineServerTest, SettersRefuseWhileAClientIsActive) {
  EXPECT_FALSE(line_server_set_limits(server, 0, 10, nullptr, nullptr));
  EXPECT_FALSE(line_server_set_limits(server, kMaxLineLimit + 1, 10, nullptr, nullptr));
  EXPECT_FALSE(line_server_set_limits(server, 10, kDefaultReplyLimit + 1, nullptr, nullptr));
  EXPECT_FALSE(line_server_set_limits(server, 10, 0, nullptr, nullptr));
  EXPECT_TRUE(line_server_set_limits(server, kMaxLineLimit, kDefaultReplyLimit, nullptr, nullptr));
  EXPECT_FALSE(line_server_set_max_clients(server, 0));
  EXPECT_FALSE(line_server_set_max_clients(server, 9));
  EXPECT_FALSE(line_server_set_line_handler(server, nullptr, nullptr));
  LoopbackClient c(line_server_port(server));
  await_slot(0);
  // The same values are accepted at the end of the test, so the connected client is the reason for
  // this refusal.
  EXPECT_FALSE(line_server_set_limits(server, 10, 10, nullptr, nullptr));
  EXPECT_FALSE(line_server_set_max_clients(server, 2));
  line_server_close_client(server);  // outside a poll: the first open slot
  EXPECT_TRUE(line_server_set_max_clients(server, 2));
  EXPECT_TRUE(line_server_set_limits(server, 10, 10, nullptr, nullptr));
}

TEST_F(LineServerTest, SendsOutsideAPollGoToTheFirstOpenSlot) {
  ASSERT_TRUE(line_server_set_max_clients(server, 2));
  LoopbackClient a(line_server_port(server));
  // Waiting after each connection fixes the slots: a takes slot 0 and b slot 1.
  await_slot(0);
  LoopbackClient b(line_server_port(server));
  await_slot(1);
  a.disconnect();
  // Leaves a gap at slot 0 with b still in slot 1, so the send has to skip the free slot.
  await_free_slot();
  EXPECT_TRUE(line_server_send_line(server, "to b"));
  // Four characters and the LF; no poll has run since the send, so all 5 bytes are still queued.
  EXPECT_EQ(line_server_pending_reply_bytes(server), 5u);
  EXPECT_EQ(b.await_lines(poller(), 1), "to b\n");
}

// Records the argument it was given, so a test can see how the line was split as well as that the
// command ran.
void ping(void* user, LineServer* s, const char* argument) {
  static_cast<Recorder*>(user)->lines.push_back(argument);
  line_server_send_line(s, "pong");
}

TEST_F(LineServerTest, CommandRegistryAndCapabilities) {
  EXPECT_TRUE(line_server_register_command(server, "ping", ping, &recorder));
  EXPECT_TRUE(line_server_register_command(server, "Mix-3_ok", ping, &recorder));
  // Refused in turn: a name already registered, an empty one, the built-in command, and names with
  // a dot, a space, a slash or non-ASCII bytes.
  for (const char* bad : {"ping", "", "capabilities", "a.b", "a b", "a/b", "\xC3\xA9"})
    EXPECT_FALSE(line_server_register_command(server, bad, ping, &recorder)) << bad;
  EXPECT_FALSE(line_server_register_command(server, "x", nullptr, nullptr));
  // The name ends at the first space, the spaces after it are skipped, and those inside the
  // argument are kept: "ping   a  b" passes "a  b". A leading space or a tab is not a separator,
  // and case matters. The capabilities reply is in byte order and not in order of registration, so
  // "Mix-3_ok" precedes "ping".
  const struct {
    const char* line;
    const char* reply;
    const char* argument;  // seen by ping, or null
  } cases[] = {
      {"ping", "pong\n", ""},
      {"ping   a  b", "pong\n", "a  b"},
      {"  ping", "{\"error\":\"unsupported command\"}\n", nullptr},
      {"PING", "{\"error\":\"unsupported command\"}\n", nullptr},
      {"ping\tx", "{\"error\":\"unsupported command\"}\n", nullptr},
      {"capabilities anything", "{\"commands\":[\"Mix-3_ok\",\"ping\"]}\n", nullptr},
  };
  LoopbackClient c(line_server_port(server));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    // Cleared for each case, so an unsupported command must leave the list empty.
    recorder.lines.clear();
    ASSERT_TRUE(c.send_text(std::string(k.line) + "\n"));
    EXPECT_EQ(c.await_lines(poller(), 1), k.reply);
    EXPECT_EQ(recorder.lines, k.argument ? std::vector<std::string>{k.argument} : std::vector<std::string>{});
  }
}

TEST(LineServerRegistry, EmptyCapabilitiesAndRawHandlerTakesEverything) {
  LineServer* s = line_server_open(0);
  ASSERT_NE(s, nullptr);
  LoopbackClient c(line_server_port(s));
  ASSERT_TRUE(c.send_text("capabilities\n"));
  EXPECT_EQ(c.await_lines([s] { line_server_poll(s); }, 1), "{\"commands\":[]}\n");
  Recorder r;
  // Unlike the limits, the handler can be set while a client is connected.
  ASSERT_TRUE(line_server_set_line_handler(s, record_line, &r));
  // The same line as before, now passed to the raw handler and no longer answered by the built-in
  // command.
  ASSERT_TRUE(c.send_text("capabilities\n"));
  for (int i = 0; i < 20000 && r.lines.empty(); ++i) {
    line_server_poll(s);
    usleep(100);
  }
  EXPECT_EQ(r.lines, std::vector<std::string>{"capabilities"});
  // Closed by hand, as this test does not use the fixture, and while the recorder it points to
  // still exists.
  line_server_close(s);
}

}  // namespace
