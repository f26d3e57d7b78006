// The loopback line server: listener, client slots, line framing, reply
// buffers and the command registry.
#include "services/line_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Errors after which the same call is tried again on a later poll. EINTR is among them, so an
// interrupted recv or send does not cost a client its connection.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Adds O_NONBLOCK to the flags read first, so the descriptor's other status flags are kept.
bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Frees the buffers and zeroes the connection state (line .. error_user).
void reset_connection(LineClient* c) {
  std::free(c->line);
  std::free(c->reply);
  c->line = nullptr;
  c->line_length = c->line_capacity = 0;
  c->reply = nullptr;
  c->reply_length = c->reply_sent = 0;
  c->bytes_queued = c->bytes_sent = 0;
  c->reply_failed = c->discarding = 0;
  c->line_limit = c->reply_limit = 0;
  c->error_callback = nullptr;
  c->error_user = nullptr;
}

// Closes at once: unsent replies and an unfinished line are dropped. A drain callback still
// waiting is not called, because line_client_attach clears it before the slot is used again.
void close_slot(LineServer* s, LineClient* c) {
  if (c->fd != -1) close(c->fd);
  c->fd = -1;
  c->closing = 0;
  reset_connection(c);
  s->current = nullptr;
}

// A client marked closing keeps its descriptor until line_server_poll closes the slot, but counts
// as gone here.
bool client_active(const LineClient* c) { return c->fd != -1 && !c->closing; }

// The client that the send and close operations address.
LineClient* target_client(LineServer* s) {
  // Inside a callback this is the client being served; outside a poll it is the lowest connected
  // slot, however many are connected.
  if (s->current) return s->current;
  for (uint32_t i = 0; i < s->max_clients; ++i)
    if (s->clients[i].fd != -1) return &s->clients[i];
  return nullptr;
}

uint64_t effective_line_limit(const LineClient* c) { return c->line_limit ? c->line_limit : kDefaultLineLimit; }

// Makes room for `needed` bytes in the line buffer: 8 KiB at first, then
// doubling, never beyond the line limit and its NUL; false when it cannot.
bool reserve_line(LineClient* c, uint64_t needed) {
  if (c->line_capacity >= needed) return true;
  const uint64_t cap = effective_line_limit(c) + 1;
  uint64_t size = c->line ? c->line_capacity : 8192;
  while (size < needed && size <= cap / 2) size *= 2;
  // The cap is taken when doubling cannot reach the need or starts above the cap. A limit of 20000
  // gives a cap of 20001: 8192 doubles to 16384, which is more than half the cap, so the next step
  // is 20001. A limit of 100 gives 101 bytes at once.
  if (size < needed || size > cap) size = cap;
  if (size < needed) return false;
  // On failure realloc leaves the old block alone, so c->line stays valid and reset_connection
  // still frees it.
  char* grown = static_cast<char*>(std::realloc(c->line, size));
  if (!grown) return false;
  c->line = grown;
  c->line_capacity = size;
  return true;
}

// A line error: reported once, then the rest of the line is dropped. False
// when the client has no reporter and must be closed.
bool line_error(LineClient* c, const char* message) {
  if (!c->error_callback) return false;
  c->error_callback(c->error_user, message);
  c->line_length = 0;
  c->discarding = 1;
  return true;
}

// line_server_dispatch_line answers "capabilities" before it searches the registry, so a command
// of that name could not be reached. The narrow character set keeps out the space that ends a
// name, and lets send_capabilities quote names without JSON escaping.
bool valid_command_name(const char* name) {
  if (!*name || !std::strcmp(name, "capabilities")) return false;
  for (const char* p = name; *p; ++p) {
    const char ch = *p;
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '_';
    if (!ok) return false;
  }
  return true;
}

void send_capabilities(LineServer* s) {
  // 32 covers the 16 fixed bytes, NUL included; each name adds two quotes and a comma. Names "a"
  // and "bc" give 32 + 4 + 5 = 41 for a text of 23 characters and its NUL.
  uint64_t size = 32;
  for (const LineCommand* e = s->commands; e; e = e->next) size += std::strlen(e->name) + 3;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    // The reply is lost, so the client is marked failed and line_client_receive has it closed
    // instead of leaving it waiting.
    if (s->current) s->current->reply_failed = 1;
    return;
  }
  char* p = text;
  auto put = [&p](const char* piece) {
    const size_t n = std::strlen(piece);
    std::memcpy(p, piece, n);
    p += n;
  };
  put("{\"commands\":[");
  for (const LineCommand* e = s->commands; e; e = e->next) {
    if (e != s->commands) put(",");
    put("\"");
    put(e->name);
    put("\"");
  }
  put("]}");
  *p = 0;
  line_server_send_line(s, text);
  std::free(text);
}

}  // namespace

// ---- listener, clients and line input ----

LineServer* line_server_open(uint16_t port) {
  LineServer* s = static_cast<LineServer*>(std::calloc(1, sizeof(LineServer)));
  if (!s) return nullptr;
  // calloc leaves 0, which is a valid descriptor. The listener and the slots need -1 before a
  // failure below reaches line_server_close, which would otherwise close descriptor 0.
  s->listen_fd = -1;
  for (LineClient& c : s->clients) c.fd = -1;
  s->max_clients = 1;
  s->listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (s->listen_fd < 0 || !set_nonblocking(s->listen_fd) ||
      bind(s->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(s->listen_fd, 8) != 0 ||
      getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    line_server_close(s);
    return nullptr;
  }
  // getsockname has replaced the requested port with the bound one, which matters when port 0 let
  // the system choose.
  s->port = ntohs(address.sin_port);
  return s;
}

// Not to be called from a callback: line_server_poll goes on using the server after the callback
// returns.
void line_server_close(LineServer* s) {
  if (!s) return;
  if (s->listen_fd >= 0) close(s->listen_fd);
  for (LineClient& c : s->clients) {
    if (c.fd != -1) close(c.fd);
    c.fd = -1;
    reset_connection(&c);
  }
  for (LineCommand* e = s->commands; e;) {
    LineCommand* next = e->next;
    std::free(e->name);
    std::free(e);
    e = next;
  }
  std::free(s);
}

uint16_t line_server_port(const LineServer* s) { return s ? s->port : 0; }

bool line_server_set_max_clients(LineServer* s, uint32_t count) {
  if (!s || count < 1 || count > kLineServerSlots || line_server_has_client(s)) return false;
  s->max_clients = count;
  return true;
}

// The limits are copied into a client when it is accepted, so a change would not reach one already
// connected. Without an error callback, a line error closes the client.
bool line_server_set_limits(LineServer* s, uint64_t line_limit, uint64_t reply_limit, LineErrorCallback error_callback,
                            void* error_user) {
  if (!s || line_server_has_client(s)) return false;
  if (line_limit < 1 || line_limit > kMaxLineLimit || reply_limit < 1 || reply_limit > kDefaultReplyLimit) return false;
  s->line_limit = line_limit;
  s->reply_limit = reply_limit;
  s->error_callback = error_callback;
  s->error_user = error_user;
  return true;
}

bool line_server_set_line_handler(LineServer* s, LineHandler handler, void* user) {
  if (!s || !handler) return false;
  s->line_handler = handler;
  s->line_handler_user = user;
  return true;
}

// Adapts the client's reporter to the server's callback: line_client_attach stores the server as
// error_user, and this passes it on as the extra argument.
void line_server_forward_error(void* server, const char* message) {
  LineServer* s = static_cast<LineServer*>(server);
  if (s && s->error_callback) s->error_callback(s->error_user, s, message);
}

void line_client_attach(LineClient* c, LineServer* s, int fd) {
  c->fd = fd;
  c->closing = c->close_after_flush = 0;
  c->drain_callback = nullptr;
  c->drain_user = nullptr;
  c->drain_mark = 0;
  // Has to run before the limits and the reporter are set, because it clears them too.
  reset_connection(c);
  c->line_limit = s->line_limit;
  c->reply_limit = s->reply_limit;
  if (s->error_callback) {
    c->error_callback = line_server_forward_error;
    c->error_user = s;
  }
}

bool line_server_poll(LineServer* s) {
  // A set current means a callback of this server is running. A nested poll could close the slot
  // the outer one is still using.
  if (!s || s->current) return false;
  // An accept that fails for another reason than "nothing pending" (out of
  // descriptors, say) ends the accept step with a false result, but the
  // connected clients are still served: the failure may last, and they
  // must not wait for it to pass.
  bool accepted_all = true;
  for (uint32_t i = 0; i < s->max_clients; ++i) {
    LineClient* c = &s->clients[i];
    // With all slots taken nothing is accepted, and new connections wait in the listen queue.
    if (c->fd != -1) continue;
    const int fd = accept(s->listen_fd, nullptr, nullptr);
    if (fd < 0) {
      if (!would_block(errno)) accepted_all = false;
      break;
    }
    if (!set_nonblocking(fd)) {
      close(fd);
      accepted_all = false;
      break;
    }
    line_client_attach(c, s, fd);
  }
  for (uint32_t i = 0; i < s->max_clients; ++i) {
    LineClient* c = &s->clients[i];
    if (c->fd == -1) continue;
    s->current = c;
    // closing is tested before the receive for a request made since the last poll, and after it
    // for one made by a handler that the receive ran.
    if (c->closing || !line_client_receive(c, s) || c->closing) {
      close_slot(s, c);
      continue;
    }
    if (c->drain_callback && c->bytes_sent >= c->drain_mark) {
      const LineDrainCallback callback = c->drain_callback;
      // Cleared before the call, so that the callback can register the next one;
      // line_server_set_drain_callback refuses while one is set.
      c->drain_callback = nullptr;
      callback(c->drain_user);
      if (c->closing) {
        close_slot(s, c);
        continue;
      }
    }
    if (c->close_after_flush && c->reply_length == c->reply_sent) {
      close_slot(s, c);
      continue;
    }
    s->current = nullptr;
  }
  return accepted_all;
}

int line_client_take_input(LineClient* c, LineServer* s, const uint8_t* bytes, size_t count) {
  const uint64_t limit = effective_line_limit(c);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    if (b == '\n') {
      // This LF ends the dropped line, and the next byte starts a fresh one.
      if (c->discarding) {
        c->discarding = 0;
        c->line_length = 0;
        continue;
      }
      // Accepts CRLF as well: "ab\r\n" has length 3 at the LF, is cut to 2 and dispatched as "ab".
      if (c->line_length && c->line[c->line_length - 1] == '\r') --c->line_length;
      // Needed even for an empty line, since an LF as the first input finds no buffer to hold the
      // NUL.
      if (!reserve_line(c, c->line_length + 1)) return 0;
      c->line[c->line_length] = 0;
      if (c->line_length) line_server_dispatch_line(s, c->line);
      c->line_length = 0;
      continue;
    }
    if (c->discarding) continue;
    if (b == 0) {
      if (!line_error(c, "NUL byte in command line")) return 0;
    } else if (c->line_length == limit) {
      if (!line_error(c, "command line too long")) return 0;
    } else {
      // Room for this byte and the later NUL. The length is below the limit here, so the need
      // stays within the cap and only a failed allocation ends up here with 0.
      if (!reserve_line(c, c->line_length + 2)) return 0;
      c->line[c->line_length++] = static_cast<char>(b);
    }
  }
  return 1;
}

int line_client_receive(LineClient* c, LineServer* s) {
  if (c->reply_failed) return 0;
  if (!line_client_flush(c, c->fd)) return 0;
  // While replies are unsent nothing more is read, so a client that does not collect its replies
  // cannot make the queue grow with new commands.
  if (c->reply_length != 0) return 1;
  uint8_t buffer[kRecvChunk];
  const ssize_t n = recv(c->fd, buffer, sizeof(buffer), 0);
  // The peer has finished sending; a last line without LF is not dispatched.
  if (n == 0) return 0;
  if (n < 0) return would_block(errno) ? 1 : 0;
  if (!line_client_take_input(c, s, buffer, static_cast<size_t>(n))) return 0;
  if (c->reply_failed) return 0;
  return line_client_flush(c, c->fd);
}

// ---- replies, client control and command registry ----

void line_client_append_reply(LineClient* c, const void* bytes, uint64_t length) {
  const uint64_t limit = c->reply_limit ? c->reply_limit : kDefaultReplyLimit;
  // Written as a subtraction because the sum could wrap. With a limit of 100 and 20 bytes held, 90
  // more are refused, as 20 > 100 - 90. Bytes already sent count too until line_client_flush
  // empties the buffer.
  if ((!bytes && length) || length > limit || c->reply_length > limit - length) {
    c->reply_failed = 1;
    return;
  }
  if (length == 0) return;
  uint8_t* grown = static_cast<uint8_t*>(std::realloc(c->reply, c->reply_length + length));
  if (!grown) {
    c->reply_failed = 1;
    return;
  }
  c->reply = grown;
  std::memcpy(c->reply + c->reply_length, bytes, length);
  c->reply_length += length;
  c->bytes_queued += length;
}

int line_client_flush(LineClient* c, int fd) {
  while (c->reply_sent < c->reply_length) {
    uint64_t chunk = c->reply_length - c->reply_sent;
    if (chunk > kSendChunk) chunk = kSendChunk;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the process.
    const ssize_t n = send(fd, c->reply + c->reply_sent, chunk, MSG_NOSIGNAL);
    if (n > 0) {
      c->bytes_sent += static_cast<uint64_t>(n);
      c->reply_sent += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return 0;
    // A full socket buffer is no failure: reply_sent marks where the next poll resumes.
    return would_block(errno) ? 1 : 0;
  }
  std::free(c->reply);
  c->reply = nullptr;
  // bytes_queued and bytes_sent run on over the connection, because drain_mark is measured against
  // them.
  c->reply_length = c->reply_sent = 0;
  return 1;
}

// True means queued, not sent; the bytes go out in a later line_client_flush.
bool line_server_send(LineServer* s, const void* bytes, uint64_t length) {
  if (!s) return false;
  LineClient* c = target_client(s);
  if (!c || c->closing || (!bytes && length) || c->reply_failed) return false;
  line_client_append_reply(c, bytes, length);
  return !c->reply_failed;
}

bool line_server_send_line(LineServer* s, const char* text) {
  if (!s) return false;
  LineClient* c = target_client(s);
  if (!c || !text || c->closing || c->reply_failed) return false;
  line_client_append_reply(c, text, std::strlen(text));
  if (c->reply_failed) return false;
  line_client_append_reply(c, "\n", 1);
  return !c->reply_failed;
}

bool line_server_has_client(const LineServer* s) {
  if (!s) return false;
  if (s->current) return client_active(s->current);
  for (uint32_t i = 0; i < s->max_clients; ++i)
    if (client_active(&s->clients[i])) return true;
  return false;
}

// Only sets a mark, so the LineClient stays valid for the code up the call stack until the poll
// closes it. It does not wait for unsent replies.
void line_server_close_client(LineServer* s) {
  if (!s) return;
  if (LineClient* c = target_client(s)) c->closing = 1;
}

void line_server_close_client_after_flush(LineServer* s) {
  if (!s) return;
  if (LineClient* c = target_client(s)) c->close_after_flush = 1;
}

bool line_server_set_drain_callback(LineServer* s, LineDrainCallback callback, void* user) {
  if (!s || !callback || !s->current || s->current->drain_callback) return false;
  LineClient* c = s->current;
  c->drain_callback = callback;
  c->drain_user = user;
  // With 500 bytes queued so far and 200 sent, the notice comes once bytes_sent reaches 500, even
  // if replies queued later are still waiting.
  c->drain_mark = c->bytes_queued;
  return true;
}

uint64_t line_server_pending_reply_bytes(const LineServer* s) {
  if (!s) return 0;
  uint64_t pending = 0;
  for (uint32_t i = 0; i < s->max_clients; ++i) pending += s->clients[i].reply_length - s->clients[i].reply_sent;
  return pending;
}

bool line_server_register_command(LineServer* s, const char* name, LineCommandHandler handler, void* user) {
  if (!s || !name || !handler || !valid_command_name(name)) return false;
  for (const LineCommand* e = s->commands; e; e = e->next)
    if (!std::strcmp(e->name, name)) return false;
  LineCommand* entry = static_cast<LineCommand*>(std::calloc(1, sizeof(LineCommand)));
  const size_t length = std::strlen(name);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (!entry || !copy) {
    std::free(entry);
    std::free(copy);
    return false;
  }
  std::memcpy(copy, name, length + 1);
  entry->name = copy;
  entry->handler = handler;
  entry->user = user;
  // New entries go to the front, so send_capabilities lists the newest command first.
  entry->next = s->commands;
  s->commands = entry;
  return true;
}

void line_server_dispatch_line(LineServer* s, char* line) {
  if (!s || !line) return;
  const LineClient* c = s->current;
  // Lines left in the same received block after a close request are dropped here.
  if (!c || c->closing || c->close_after_flush) return;
  if (s->line_handler) {
    s->line_handler(s->line_handler_user, s, line);
    return;
  }
  // Splits in place, so the line must be writable: "add  5 6" becomes "add" and "5 6". Without a
  // space the argument is the empty string at the line's end, not null.
  char* argument = std::strchr(line, ' ');
  if (argument) {
    *argument++ = 0;
    while (*argument == ' ') ++argument;
  } else {
    argument = line + std::strlen(line);
  }
  if (!std::strcmp(line, "capabilities")) {
    send_capabilities(s);
    return;
  }
  for (const LineCommand* e = s->commands; e; e = e->next)
    if (!std::strcmp(e->name, line)) {
      e->handler(e->user, s, argument);
      return;
    }
  line_server_send_line(s, "{\"error\":\"unsupported command\"}");
}
