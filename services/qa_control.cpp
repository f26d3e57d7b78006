// The QA control object: its transport, the state the commands change and
// the frame loop reads, and the one reply primitive.
#include "services/qa_control.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "services/line_server.h"

namespace {

// Gives qa_reply_error the void signature of LineErrorCallback; user is the QaControl set in
// qa_control_create.
void on_transport_error(void* user, LineServer* server, const char* message) {
  qa_reply_error(user, server, message);
}

}  // namespace

// Text that does not fit is cut and still ends in NUL. A null buffer is allowed, so callers may
// pass none.
void format_error_text(char* buffer, size_t size, const char* format, ...) {
  if (!buffer || size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, size, format, args);
  va_end(args);
}

QaControl* qa_control_create(Machine* machine, uint16_t port, QaWriteLogger write_logger, QaCaptureCallback capture,
                             void* user_data, char* message, size_t message_size, AudioPipeline*) {
  if (!machine) {
    format_error_text(message, message_size, "%s", "machine is null");
    return nullptr;
  }
  QaControl* qa = static_cast<QaControl*>(std::calloc(1, sizeof(QaControl)));
  if (!qa) {
    format_error_text(message, message_size, "%s", "allocation failed");
    return nullptr;
  }
  qa->machine = machine;
  qa->write_logger = write_logger;
  qa->capture = capture;
  qa->user_data = user_data;
  qa->server = line_server_open(port);
  if (qa->server && line_server_set_limits(qa->server, kQaLineLimit, kQaReplyLimit, on_transport_error, qa) &&
      line_server_set_line_handler(qa->server, qa_handle_line, qa)) {
    qa->port = line_server_port(qa->server);
    return qa;
  }
  format_error_text(message, message_size, "%s", "loopback transport failed");
  // Accepts null, so this path serves both a failed open and a refused setting.
  line_server_close(qa->server);
  std::free(qa);
  return nullptr;
}

void qa_control_destroy(QaControl* qa) {
  if (!qa) return;
  // The server goes first, because its callbacks hold qa as their user pointer.
  line_server_close(qa->server);
  std::free(qa);
}

uint16_t qa_port(const QaControl* qa) { return qa ? qa->port : 0; }

void qa_poll(QaControl* qa) {
  if (qa) line_server_poll(qa->server);
}

// Asking uses up a step, so call it once per frame. After "step 3" it returns 1 three times, then
// 0 until more steps or a resume.
int qa_should_run_frame(QaControl* qa) {
  if (!qa || !qa->paused) return 1;
  if (qa->queued_steps == 0) return 0;
  --qa->queued_steps;
  return 1;
}

int qa_quit_requested(const QaControl* qa) { return qa ? static_cast<int>(qa->quit) : 0; }

uint16_t qa_pad_mask(const QaControl* qa, unsigned port) { return qa && port < 2 ? qa->pad_masks[port] : 0; }

// Same effect as the pause command: resuming discards the queued steps.
void qa_set_paused(QaControl* qa, int paused) {
  if (!qa) return;
  qa->paused = paused != 0;
  if (!paused) qa->queued_steps = 0;
}

int qa_is_paused(const QaControl* qa) { return qa ? static_cast<int>(qa->paused) : 0; }

int qa_reply(QaControl* qa, const char* format, ...) {
  if (!line_server_has_client(qa->server)) return 0;
  char text[kQaReplyLimit];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // vsnprintf returns the full length, so n at or above the buffer size means a cut text. The
  // client is then closed rather than sent a partial reply.
  if (n < 0 || static_cast<uint64_t>(n) >= sizeof(text) || !line_server_send(qa->server, text, static_cast<uint64_t>(n))) {
    line_server_close_client(qa->server);
    return 0;
  }
  return 1;
}

// The message goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
int qa_reply_error(void* user, LineServer*, const char* message) {
  return qa_reply(static_cast<QaControl*>(user), "{\"ok\":false,\"error\":\"%s\"}\n", message);
}
