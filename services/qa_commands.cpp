// The QA command interpreter: one reply line for every line that holds a
// word; a refused command changes nothing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/machine.h"
#include "services/line_server.h"
#include "services/qa_control.h"

namespace {

constexpr char kBlanks[] = " \t\r";

// The fixed replies carry their own LF, because qa_reply sends its text through line_server_send,
// which adds none.
const char kTooLong[] = "{\"ok\":false,\"error\":\"command line too long\"}\n";
const char kUnknown[] = "{\"ok\":false,\"error\":\"unknown command\"}\n";
const char kStatusRefused[] = "{\"ok\":false,\"error\":\"status takes no arguments\"}\n";
const char kReadRefused[] = "{\"ok\":false,\"error\":\"bad space, range, or read length\"}\n";
const char kNoWriteLogger[] = "{\"ok\":false,\"error\":\"write logger unavailable\"}\n";
const char kWriteRefused[] = "{\"ok\":false,\"error\":\"bad space, offset, or byte value\"}\n";
const char kPadRefused[] = "{\"ok\":false,\"error\":\"pad expects port 0..1 and mask 0..0xfff\"}\n";
const char kPauseRefused[] = "{\"ok\":false,\"error\":\"pause expects 0 or 1\"}\n";
const char kStepRefused[] = "{\"ok\":false,\"error\":\"step count must be 1..100000\"}\n";
const char kStepQueueFull[] = "{\"ok\":false,\"error\":\"step queue full (limit 100000)\"}\n";
const char kQuitRefused[] = "{\"ok\":false,\"error\":\"quit takes no arguments\"}\n";
const char kCaptureRefused[] = "{\"ok\":false,\"error\":\"capture callback unavailable or path missing\"}\n";
const char kCaptureName[] = "{\"ok\":false,\"error\":\"capture path must be a plain file name\"}\n";
const char kOk[] = "{\"ok\":true}\n";

// The trailing space makes a method match only as a whole word: "GET /" matches, "GETTER" does
// not.
const char* const kHttpMethods[] = {"GET ", "POST ", "PUT ", "DELETE ", "HEAD ", "OPTIONS ", "PATCH ", "CONNECT ",
                                    "TRACE "};

// One fixed reply text.
void reply_text(QaControl* qa, const char* text) { qa_reply(qa, "%s", text); }

// Continues the strtok_r scan that qa_handle_line began, with its position in *words. Runs of
// blanks count as one separator, so a word is not empty; null means the line is used up.
char* next_word(char** words) { return strtok_r(nullptr, kBlanks, words); }

// An unsigned number in C notation (decimal, 0x hexadecimal, leading-0
// octal), the whole word; a word that does not start with a digit (a sign)
// is refused.
bool parse_number(const char* word, uint64_t* out) {
  if (!word || *word < '0' || *word > '9') return false;
  // strtoull reports overflow only through errno, so it is cleared first. "0x10" gives 16 and
  // "010" gives 8; "12a" is refused because end stops at the 'a'.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(word, &end, 0);
  if (errno != 0 || !end || *end) return false;
  *out = v;
  return true;
}

struct MemorySpace {
  const char* name;
  uint8_t* bytes;
  uint64_t size;
};

// The size comes from the array itself, so callers can check offsets against it. The entry points
// into live memory: a write through bytes changes the running machine.
bool find_space(Machine* m, const char* name, MemorySpace* out) {
  const MemorySpace spaces[] = {
      {"ram", work_ram, sizeof(work_ram)},
      {"prg", m->cd_hardware.prg_ram, sizeof(m->cd_hardware.prg_ram)},
      {"word", m->cd_hardware.word_ram, sizeof(m->cd_hardware.word_ram)},
      {"z80", m->genesis_bus.z80_ram, sizeof(m->genesis_bus.z80_ram)},
  };
  for (const MemorySpace& s : spaces)
    if (!std::strcmp(name, s.name)) {
      *out = s;
      return true;
    }
  return false;
}

const char* run_result_name(uint32_t result) {
  static const char* const kNames[] = {"ok", "miss", "stopped", "bus_error", "address_error", "error", "reentered"};
  // Results 0 to 6 index the table; a larger value reads as "error" instead of running past its
  // end.
  return result < 7 ? kNames[result] : "error";
}

const char* json_bool(uint32_t flag) { return flag ? "true" : "false"; }

void command_status(QaControl* qa, char** words) {
  if (next_word(words)) return reply_text(qa, kStatusRefused);
  const Machine* m = qa->machine;
  qa_reply(qa, "{\"ok\":true,\"frames\":%llu,\"main_pc\":%u,\"sub_pc\":%u,\"z80_pc\":%u,\"result\":\"%s\",\"paused\":%s}\n",
           static_cast<unsigned long long>(m->frame_counter), m->cd_machine.main_context.pc,
           m->cd_machine.sub_context.pc, static_cast<unsigned>(m->z80.registers.pc), run_result_name(m->run_result),
           json_bool(qa->paused));
}

// Everything is checked before the first byte of the reply, since an error could not be reported
// once the JSON has begun. The answer is then queued in pieces that together form one line.
void command_read(QaControl* qa, char** words) {
  const char* space_word = next_word(words);
  const char* offset_word = next_word(words);
  const char* length_word = next_word(words);
  uint64_t offset = 0, length = 0;
  MemorySpace space{};
  if (!space_word || !offset_word || !length_word || !parse_number(offset_word, &offset) ||
      !parse_number(length_word, &length) || !find_space(qa->machine, space_word, &space) || offset > space.size)
    return reply_text(qa, kReadRefused);
  // Cannot wrap, as offset <= size was checked above. An offset equal to the size passes with
  // length 0 only; 10 bytes before the end, a length of 11 is refused.
  const uint64_t room = space.size - offset;
  if (length > (room < kQaReadLimit ? room : kQaReadLimit) || next_word(words)) return reply_text(qa, kReadRefused);
  qa_reply(qa, "%s", "{\"ok\":true,\"data\":\"");
  for (uint64_t i = 0; i < length; ++i) {
    // A failed qa_reply marks the client closing, so the loop stops there instead of formatting
    // the remaining bytes for nobody.
    if (!line_server_has_client(qa->server)) break;
    qa_reply(qa, "%02x", space.bytes[offset + i]);
  }
  qa_reply(qa, "%s", "\"}\n");
}

void command_write(QaControl* qa, char** words) {
  const char* space_word = next_word(words);
  const char* offset_word = next_word(words);
  const char* byte_word = next_word(words);
  // Tested before the arguments, so without a logger even a malformed write gets this answer.
  if (!qa->write_logger) return reply_text(qa, kNoWriteLogger);
  uint64_t offset = 0, value = 0;
  MemorySpace space{};
  if (!space_word || !offset_word || !byte_word || !parse_number(offset_word, &offset) ||
      !parse_number(byte_word, &value) || value > 255 || !find_space(qa->machine, space_word, &space) ||
      offset >= space.size || next_word(words))
    return reply_text(qa, kWriteRefused);
  uint8_t* byte = &space.bytes[offset];
  *byte = static_cast<uint8_t>(value);
  // Called after the store, so the logger sees the new value through the pointer.
  qa->write_logger(qa->user_data, space_word, static_cast<uint32_t>(offset), byte, 1);
  reply_text(qa, kOk);
}

void command_pad(QaControl* qa, char** words) {
  const char* port_word = next_word(words);
  const char* mask_word = next_word(words);
  uint64_t port = 0, mask = 0;
  if (!port_word || !mask_word || !parse_number(port_word, &port) || !parse_number(mask_word, &mask) || port > 1 ||
      mask > 0xFFF || next_word(words))
    return reply_text(qa, kPadRefused);
  // Kept here for qa_pad_mask as well as handed to the machine. The check port <= 1 above also
  // keeps this index inside the array.
  qa->pad_masks[port] = static_cast<uint16_t>(mask);
  machine_set_pad(qa->machine, static_cast<unsigned>(port), static_cast<uint16_t>(mask));
  reply_text(qa, kOk);
}

void command_pause(QaControl* qa, char** words) {
  const char* value_word = next_word(words);
  uint64_t value = 0;
  if (!value_word || !parse_number(value_word, &value) || value > 1 || next_word(words))
    return reply_text(qa, kPauseRefused);
  qa->paused = static_cast<uint32_t>(value);
  // Steps left over from a pause would otherwise run at the next one.
  if (value == 0) qa->queued_steps = 0;
  qa_reply(qa, "{\"ok\":true,\"paused\":%s}\n", json_bool(qa->paused));
}

void command_step(QaControl* qa, char** words) {
  const char* count_word = next_word(words);
  // A bare "step" means one frame.
  uint64_t count = 1;
  if (count_word && (!parse_number(count_word, &count) || count < 1 || count > kQaStepLimit))
    return reply_text(qa, kStepRefused);
  if (count_word && next_word(words)) return reply_text(qa, kStepRefused);
  // The queue is kept at or below kQaStepLimit, so the subtraction cannot wrap. A count that does
  // not fit is refused whole, not cut down.
  if (count > kQaStepLimit - qa->queued_steps) return reply_text(qa, kStepQueueFull);
  // qa_should_run_frame uses up steps only while paused, so stepping a running machine pauses it
  // first.
  qa->paused = 1;
  qa->queued_steps += count;
  qa_reply(qa, "{\"ok\":true,\"queued\":%llu}\n", static_cast<unsigned long long>(count));
}

void command_quit(QaControl* qa, char** words) {
  if (next_word(words)) return reply_text(qa, kQuitRefused);
  // Only a flag that qa_quit_requested reports; it is set before the reply, so it holds even if
  // the reply cannot be sent.
  qa->quit = 1;
  reply_text(qa, kOk);
}

// Why the last capture failed, as its callback said.
char capture_problem[256];

// text as the inside of a JSON string: quotes and backslashes escaped,
// control characters as \u00XX.
void json_string_text(const char* text, char* out, size_t size) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && n + 7 < size; ++p) {
    if (*p == '"' || *p == '\\') {
      out[n++] = '\\';
      out[n++] = static_cast<char>(*p);
    } else if (*p < 0x20) {
      n += static_cast<size_t>(std::snprintf(out + n, size - n, "\\u%04x", *p));
    } else {
      out[n++] = static_cast<char>(*p);
    }
  }
  out[n] = '\0';
}

void command_capture(QaControl* qa, char** words) {
  const char* path = next_word(words);
  if (!path || !qa->capture || next_word(words)) return reply_text(qa, kCaptureRefused);
  if (!qa_capture_name_ok(path)) return reply_text(qa, kCaptureName);
  // Cleared first, so that a reason left by an earlier capture is not reported for this one. The
  // callback may set a new one through qa_capture_refused while it runs.
  capture_problem[0] = '\0';
  if (qa->capture(qa->user_data, path, qa->machine)) return reply_text(qa, kOk);
  // Six output characters for each input character, the worst case of json_string_text.
  char name[kQaLineLimit * 6 + 1], reason[sizeof(capture_problem) * 6 + 1];
  json_string_text(path, name, sizeof(name));
  json_string_text(capture_problem[0] ? capture_problem : "the picture could not be written", reason, sizeof(reason));
  qa_reply(qa, "{\"ok\":false,\"error\":\"%s: %s\"}\n", name, reason);
}

void command_inspect(QaControl* qa, char** words) { qa_write_inspect_json(qa, words); }

// run gets the scan position just after the command word and is itself responsible for refusing
// surplus words.
struct QaCommand {
  const char* name;
  void (*run)(QaControl* qa, char** words);
};

const QaCommand kCommands[] = {
    {"status", command_status}, {"inspect", command_inspect}, {"read", command_read},
    {"write", command_write},   {"pad", command_pad},         {"pause", command_pause},
    {"step", command_step},     {"quit", command_quit},       {"capture", command_capture},
};

}  // namespace

// For use from within the capture callback, as command_capture clears the text before that call. A
// longer reason is cut to 255 characters; null or empty leaves the general message in place.
void qa_capture_refused(const char* reason) {
  std::snprintf(capture_problem, sizeof(capture_problem), "%s", reason ? reason : "");
}

// Any ".." is refused, also inside a name such as "a..b".
int qa_capture_name_ok(const char* name) {
  return name && *name && std::strcmp(name, ".") != 0 && !std::strchr(name, '/') && !std::strstr(name, "..");
}

int qa_line_looks_like_http(const char* line) {
  if (!line) return 0;
  for (const char* method : kHttpMethods)
    if (!std::strncmp(line, method, std::strlen(method))) return 1;
  if (std::strstr(line, " HTTP/")) return 1;
  // A header: a field name of letters, digits and hyphens, then a colon.
  const char* p = line;
  while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-') ++p;
  // "Host: x" stops at the colon after four letters and counts as HTTP. A line that begins with a
  // colon does not, since no field name precedes it.
  return p != line && *p == ':';
}

void qa_handle_line(void* user, LineServer*, const char* line) {
  QaControl* qa = static_cast<QaControl*>(user);
  const size_t length = std::strlen(line);
  // Has to precede the memcpy below, whose target holds kQaLineLimit characters and the NUL.
  if (length > kQaLineLimit) return reply_text(qa, kTooLong);
  if (qa_line_looks_like_http(line)) {
    if (line_server_has_client(qa->server)) {
      std::fprintf(stderr, "[SARVO-QA] closed a client whose line looks like an HTTP request\n");
      // Once the client is marked closing, line_server_dispatch_line drops its remaining lines, so
      // commands further on in the same input, such as in a request body, are not run.
      line_server_close_client(qa->server);
    }
    return;
  }
  char copy[kQaLineLimit + 1];
  // strtok_r writes NULs into the text it splits, and the line is const here.
  std::memcpy(copy, line, length + 1);
  char* words = nullptr;
  const char* command = strtok_r(copy, kBlanks, &words);
  // A line of blanks alone gets no reply.
  if (!command) return;
  for (const QaCommand& c : kCommands)
    if (!std::strcmp(command, c.name)) return c.run(qa, &words);
  reply_text(qa, kUnknown);
}
