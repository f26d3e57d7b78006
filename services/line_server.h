// A small line-based TCP server on 127.0.0.1: it accepts clients, reads
// their input without blocking, cuts it into LF-ended lines and hands each
// line to a raw line handler or to a registry of named commands; replies are
// queued per client and written out with non-blocking sends. Everything runs
// on the thread that calls line_server_poll, inside which all callbacks run.
#pragma once

#include <cstddef>
#include <cstdint>

struct LineServer;

// (user, server, line): the raw line handler; it answers every line itself.
typedef void (*LineHandler)(void* user, LineServer* server, const char* line);
// (user, server, argument): a registered command.
typedef void (*LineCommandHandler)(void* user, LineServer* server, const char* argument);
// (user, server, message): the server's error callback for line errors.
typedef void (*LineErrorCallback)(void* user, LineServer* server, const char* message);
// (user, message): a client's error reporter.
typedef void (*LineClientErrorCallback)(void* user, const char* message);
// (user): one-shot notice once a client's replies have been written.
typedef void (*LineDrainCallback)(void* user);

constexpr uint32_t kLineServerSlots = 8;
constexpr uint64_t kDefaultLineLimit = 8191;
constexpr uint64_t kDefaultReplyLimit = 67108864;  // 64 MiB
constexpr uint64_t kMaxLineLimit = 16777216;       // 16 MiB
constexpr uint64_t kRecvChunk = 4096;
constexpr uint64_t kSendChunk = 65536;

struct LineClient {
  int32_t fd;  // -1: free slot
  // Connection state, zeroed when the client is accepted and when it is closed.
  char* line;
  uint64_t line_length;
  uint64_t line_capacity;
  uint8_t* reply;
  uint64_t reply_length;
  uint64_t reply_sent;
  uint64_t bytes_queued;
  uint64_t bytes_sent;
  uint32_t reply_failed;
  uint32_t discarding;
  uint64_t line_limit;   // 0 stands for 8191
  uint64_t reply_limit;  // 0 stands for 64 MiB
  LineClientErrorCallback error_callback;
  void* error_user;
  // Close requests and the drain notice.
  uint32_t closing;
  uint32_t close_after_flush;
  LineDrainCallback drain_callback;
  void* drain_user;
  uint64_t drain_mark;
};

struct LineCommand {
  LineCommand* next;
  char* name;
  LineCommandHandler handler;
  void* user;
};

struct LineServer {
  int32_t listen_fd;
  uint16_t port;
  LineClient clients[kLineServerSlots];
  uint32_t max_clients;
  LineClient* current;
  LineCommand* commands;
  LineHandler line_handler;
  void* line_handler_user;
  uint64_t line_limit;
  uint64_t reply_limit;
  LineErrorCallback error_callback;
  void* error_user;
};

// ---- listener, clients and line input ----

// Listens on 127.0.0.1 at the port (0: any free port); null on any failure.
LineServer* line_server_open(uint16_t port);
void line_server_close(LineServer* server);
uint16_t line_server_port(const LineServer* server);
bool line_server_set_max_clients(LineServer* server, uint32_t count);
bool line_server_set_limits(LineServer* server, uint64_t line_limit, uint64_t reply_limit,
                            LineErrorCallback error_callback, void* error_user);
bool line_server_set_line_handler(LineServer* server, LineHandler handler, void* user);
// One non-blocking pass: accept, then service every connected slot.
bool line_server_poll(LineServer* server);
void line_server_forward_error(void* server, const char* message);
// One client's input step: flush, read once, frame, flush. 1 keep, 0 close.
int line_client_receive(LineClient* client, LineServer* server);
// Frames received bytes into lines and dispatches each complete one (the
// part of line_client_receive after the read). 1 keep, 0 close.
int line_client_take_input(LineClient* client, LineServer* server, const uint8_t* bytes, size_t count);
// Puts a freshly accepted socket into a slot with the server's settings.
void line_client_attach(LineClient* client, LineServer* server, int fd);

// ---- replies, client control and command registry ----

bool line_server_send(LineServer* server, const void* bytes, uint64_t length);
bool line_server_send_line(LineServer* server, const char* text);
bool line_server_has_client(const LineServer* server);
void line_server_close_client(LineServer* server);
void line_server_close_client_after_flush(LineServer* server);
bool line_server_set_drain_callback(LineServer* server, LineDrainCallback callback, void* user);
uint64_t line_server_pending_reply_bytes(const LineServer* server);
bool line_server_register_command(LineServer* server, const char* name, LineCommandHandler handler, void* user);
void line_server_dispatch_line(LineServer* server, char* line);
void line_client_append_reply(LineClient* client, const void* bytes, uint64_t length);
int line_client_flush(LineClient* client, int fd);
