// The QA control: a test harness connects to 127.0.0.1 at the --debug-port
// port and sends one text command per line (status, inspect, read, write,
// pad, pause, step, quit, capture); every line gets one JSON reply line. The
// control holds what the commands change and the frame loop reads: the two
// QA pad masks, the pause flag, the queued single steps and the quit flag.
// Everything runs on the main thread, between frames.
#pragma once

#include <cstddef>
#include <cstdint>

struct Machine;
struct AudioPipeline;
struct LineServer;
struct CpuContext;

// (user, space name, offset, bytes as they now stand, count); the result is
// ignored.
typedef int (*QaWriteLogger)(void* user, const char* space, uint32_t offset, const uint8_t* bytes, size_t count);
// (user, file name, machine) -> nonzero when the picture was written.
typedef int (*QaCaptureCallback)(void* user, const char* path, Machine* machine);

constexpr uint64_t kQaLineLimit = 2047;
constexpr uint64_t kQaReplyLimit = 0x8000;
constexpr uint64_t kQaStepLimit = 100000;
constexpr uint32_t kQaReadLimit = 1024;

struct QaControl {
  LineServer* server;
  uint16_t port;
  Machine* machine;
  QaWriteLogger write_logger;
  QaCaptureCallback capture;
  void* user_data;
  uint16_t pad_masks[2];
  uint64_t queued_steps;
  uint32_t paused;
  uint32_t quit;
};

QaControl* qa_control_create(Machine* machine, uint16_t port, QaWriteLogger write_logger, QaCaptureCallback capture,
                             void* user_data, char* message, size_t message_size, AudioPipeline* pipeline);
void qa_control_destroy(QaControl* qa);
uint16_t qa_port(const QaControl* qa);
void qa_poll(QaControl* qa);
int qa_should_run_frame(QaControl* qa);
int qa_quit_requested(const QaControl* qa);
uint16_t qa_pad_mask(const QaControl* qa, unsigned port);
void qa_set_paused(QaControl* qa, int paused);
int qa_is_paused(const QaControl* qa);

// Queues one printf-style reply piece for the client being served; 1 queued,
// 0 not (no client, or the client is now marked for closing).
int qa_reply(QaControl* qa, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The transport's error callback: answers {"ok":false,"error":message}.
int qa_reply_error(void* user, LineServer* server, const char* message);
void format_error_text(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The command interpreter: one line of the client being served.
void qa_handle_line(void* qa, LineServer* server, const char* line);
// The inspect reply. `words` is the line's word splitting placed after the
// command word (strtok_r's save pointer); null stands for no further word.
void qa_write_inspect_json(QaControl* qa, char** words = nullptr);
void qa_write_cpu_json(QaControl* qa, const char* name, const CpuContext* cpu);

// 1 when a capture file name is a plain name inside the capture folder: not
// empty, not ".", no '/' and no "..".
int qa_capture_name_ok(const char* name);
// A capture callback that fails says why here (called from the callback);
// the reason goes into the command's refusal reply.
void qa_capture_refused(const char* reason);
// 1 when a line looks like an HTTP request line or header (a web page
// talking to the socket); such a client is closed unheard.
int qa_line_looks_like_http(const char* line);
