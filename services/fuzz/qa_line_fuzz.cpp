// libFuzzer target for the QA control's input: bytes as a client sends them,
// cut into reads of a size taken from the first byte, go through the line
// framing and the command interpreter of a QA control on a zeroed machine.
// Checks: every reply line is strict JSON with "ok" first, the line and
// reply buffers keep their limits, the QA state keeps its bounds, and the
// capture callback only ever sees plain file names.
//
// It links only the QA sources; the two machine symbols they use are here.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/machine.h"
#include "services/line_server.h"
#include "services/qa_control.h"
#include "services/tests/json_reader.h"

uint8_t work_ram[65536];

void machine_set_pad(Machine* m, unsigned port, uint16_t word) {
  if (m && port < 2) m->genesis_bus.pad[port] = word & 0x0FFF;
}

namespace {

Machine machine;

int ignore_write(void*, const char*, uint32_t, const uint8_t*, size_t) { return 0; }

int check_capture(void*, const char* path, Machine*) {
  if (!qa_capture_name_ok(path)) std::abort();
  return path[0] & 1;
}

struct Harness {
  QaControl* qa = nullptr;
  int pair[2] = {-1, -1};

  Harness() {
    char message[512];
    qa = qa_control_create(&machine, 0, ignore_write, check_capture, nullptr, message, sizeof(message), nullptr);
    if (!qa || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
    // The HTTP refusal logs a line per client; keep the fuzzer's output readable.
    stderr = std::fopen("/dev/null", "w");
  }
};

// Every complete reply line must parse; the partial tail stays for later.
void check_replies(std::string* pending, const LineClient& c) {
  pending->append(reinterpret_cast<const char*>(c.reply), c.reply_length);
  size_t end;
  while ((end = pending->find('\n')) != std::string::npos) {
    const std::string line = pending->substr(0, end);
    pending->erase(0, end + 1);
    JsonValue v;
    if (!JsonReader::parse(line, &v) || v.kind != JsonValue::Object || v.keys.empty() ||
        v.keys[0] != "ok" || v.values[0].kind != JsonValue::Bool)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  QaControl* qa = h.qa;
  LineServer* server = qa->server;
  qa->paused = qa->quit = 0;
  qa->queued_steps = 0;
  qa->pad_masks[0] = qa->pad_masks[1] = 0;
  LineClient* c = &server->clients[0];
  line_client_attach(c, server, h.pair[0]);

  const size_t chunk = 1 + data[0] % 64 * 67;  // 1 .. 4,222 bytes a read
  std::string pending;
  for (size_t at = 1; at < size && c->fd != -1; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    server->current = c;
    const int keep = line_client_take_input(c, server, data + at, n) && !c->reply_failed && !c->closing;
    server->current = nullptr;
    if (c->line_length > kQaLineLimit || c->line_capacity > kQaLineLimit + 1 || c->reply_length > kQaReplyLimit ||
        qa->queued_steps > kQaStepLimit || qa->pad_masks[0] > 0xFFF || qa->pad_masks[1] > 0xFFF ||
        (qa->queued_steps && !qa->paused))
      std::abort();
    if (!keep) break;
    check_replies(&pending, *c);  // as if the flush had sent everything
    std::free(c->reply);
    c->reply = nullptr;
    c->reply_length = c->reply_sent = 0;
  }
  // Free the slot's buffers and leave the socket pair for the next input.
  line_client_attach(c, server, -1);
  return 0;
}
