// Command line of the program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/file_checks.h"
#include "host/startup.h"

// Turns the command line into RunOptions and a table of scripted pad presses, and reads two
// environment switches. parse_command_line walks the arguments once, trying flags first and then
// options that take the next argument; checks that involve several options wait until the walk is
// over. It returns -1 when the line was accepted, 0 after printing the help and 2 after a refusal.
// The pad table is global: parsing refills it and pad_script_mask reads it for a given frame, so
// parsing has to come first.
PadScriptEntry pad_script[kPadScriptCapacity];
uint32_t pad_script_count = 0;

const char kUsageText[] =
    "SarvoRecomp --bios <owned BIOS> --disc <verified SGCD> [--disc-image-sha256 <expected complete image>] "
    "[--backup file] [--settings file] [--headless --frames N --mute] [--pad frame:duration:mask] "
    "[--dump directory] [--wav file] [--debug-port N [--start-paused]]\n";

const char kHelpText[] =
    "\n"
    "Options:\n"
    "  --bios FILE                the console firmware (US Model 1 v1.10, 131,072 bytes)\n"
    "  --disc FILE                the game disc as an SGCDIMG1 image\n"
    "  --disc-image-sha256 HEX    the SHA-256 the whole image file must have (64 hex digits)\n"
    "  --backup FILE              the backup RAM file with the game's saves; save states go to a\n"
    "                             \"states\" folder beside it (default: sarvo.brm beside the program)\n"
    "  --settings FILE            the settings file of windowed runs\n"
    "                             (default: sarvo-settings.ini beside the program)\n"
    "  --mute                     no sound\n"
    "  --headless                 no window, no sound, no live input; needs --frames\n"
    "  --frames N                 stop when the game reaches frame N (0: no limit)\n"
    "  --scripted-input-only      only --pad and the QA control press buttons\n"
    "  --pad FRAME:LENGTH:MASK    hold the buttons of MASK for LENGTH frames from FRAME\n"
    "                             (0x1 up, 0x2 down, 0x4 left, 0x8 right, 0x10 B, 0x20 C,\n"
    "                             0x40 A, 0x80 Start, 0x100 X, 0x200 Y, 0x400 Z, 0x800 Mode)\n"
    "  --dump FOLDER              write the machine's memories into FOLDER at the end\n"
    "  --wav FILE                 record the sound output as a WAV file\n"
    "  --motion-log FILE          log the game's motion frame by frame\n"
    "  --motion-ram               with --motion-log: each record carries the main RAM\n"
    "  --debug-port N             the QA control on 127.0.0.1:N (0: any free port)\n"
    "  --start-paused             hold the first frame (needs --debug-port)\n"
    "  --view-width 320           headless runs only; changes nothing else\n"
    "  --help, -h                 print this list and exit\n"
    "\n"
    "Numbers are decimal, 0x hexadecimal or 0 octal. scripts/run.sh builds the program for\n"
    "your firmware and disc and keeps your saves and settings in a data folder of your own.\n";

namespace {

// Decimal digits only; 1 with the value when at least one digit was read and
// nothing overflowed. *end points after the digits.
int parse_decimal(const char* text, uint64_t* out, const char** end) {
  uint64_t v = 0;
  const char* p = text;
  // An empty string or a leading non-digit is refused with *out and *end untouched.
  if (*p < '0' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tested before multiplying, because v * 10 + d could wrap. With d = 5 the limit is
    // 1844674407370955161; that v still passes and gives 18446744073709551615, the largest 64-bit
    // value.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  *out = v;
  *end = p;
  return 1;
}

// Accepts both letter cases and gives -1 for anything else, so a caller must test the sign before
// joining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int decode_digest(const char* text, uint8_t out[32]) {
  // With the length fixed first, the loop can read text[0] to text[63] without passing the end.
  if (std::strlen(text) != 64) return 0;
  for (int i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 0xA7. A bad digit later
    // on leaves the bytes before it already written.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 1;
}

// Looks the argument up in a table that pairs names with int members of RunOptions, so another
// flag without a value needs only a row here. Giving a flag twice changes nothing.
bool is_flag(const char* arg, RunOptions* o) {
  static const struct {
    const char* name;
    int RunOptions::*field;
  } flags[] = {{"--headless", &RunOptions::headless},     {"--scripted-input-only", &RunOptions::scripted_input_only},
               {"--mute", &RunOptions::mute},             {"--start-paused", &RunOptions::start_paused},
               {"--motion-ram", &RunOptions::motion_ram}};
  for (const auto& f : flags)
    if (!std::strcmp(arg, f.name)) {
      o->*f.field = 1;
      return true;
    }
  return false;
}

// A refused option value: one line with the option, the value and what was
// expected. Returns 0, the refusal of take_value.
int refuse_value(const char* name, const char* value, const char* reason) {
  std::fprintf(stderr, "%s \"%s\": %s\n", name, shown_path(value).c_str(), reason);
  return 0;
}

const char kNumberExpected[] = "expected an unsigned number (decimal, 0x hexadecimal or 0 octal)";

// -1 not a value option, 0 refused (exit 2; the reason is printed), 1 taken.
int take_value(const char* name, const char* value, RunOptions* o) {
  struct PathOption {
    const char* name;
    const char* RunOptions::*field;
  };
  static const PathOption paths[] = {
      {"--bios", &RunOptions::firmware_path},          {"--disc", &RunOptions::disc_path},
      {"--disc-image-sha256", &RunOptions::expected_digest_text},
      {"--backup", &RunOptions::backup_path},          {"--settings", &RunOptions::settings_path},
      {"--dump", &RunOptions::dump_folder},            {"--wav", &RunOptions::wav_path},
      {"--motion-log", &RunOptions::motion_log_path},
  };
  for (const PathOption& p : paths)
    if (!std::strcmp(name, p.name)) {
      // Stores the pointer, not a copy, so the argument text must live as long as the options.
      // When an option is repeated the last value stays.
      o->*p.field = value;
      return 1;
    }
  if (!std::strcmp(name, "--debug-port")) {
    uint64_t v = 0;
    if (!parse_unsigned_arg(value, &v)) return refuse_value(name, value, kNumberExpected);
    if (v > 65535) return refuse_value(name, value, "the port must be 0 to 65535");
    o->debug_port = v;
    // Port 0 is a real request, so this mark is what tells it from an absent option; the
    // --start-paused check relies on it.
    o->debug_port_given = 1;
    return 1;
  }
  if (!std::strcmp(name, "--frames")) {
    if (!parse_unsigned_arg(value, &o->frame_limit)) return refuse_value(name, value, kNumberExpected);
    return 1;
  }
  if (!std::strcmp(name, "--view-width")) {
    uint64_t v = 0;
    if (!parse_unsigned_arg(value, &v)) return refuse_value(name, value, kNumberExpected);
    if (v != 320) return refuse_value(name, value, "only 320 is accepted");
    o->view_width = v;
    o->view_width_given = 1;
    return 1;
  }
  if (!std::strcmp(name, "--pad")) {
    // The room is checked before parsing and the count grows only after a good entry, so a refused
    // one takes no slot.
    if (pad_script_count >= kPadScriptCapacity) return refuse_value(name, value, "at most 128 --pad entries");
    PadScriptEntry e{};
    const char* reason = nullptr;
    if (!parse_pad_entry(value, &e, &reason)) return refuse_value(name, value, reason);
    pad_script[pad_script_count++] = e;
    return 1;
  }
  // An unknown name gives -1 and leaves the message to the caller; 0 means the refusal has already
  // been printed.
  return -1;
}

}  // namespace

int parse_unsigned_arg(const char* text, uint64_t* out) {
  // Only a leading digit is accepted: strtoull would also take blanks and a
  // sign after them (" -1" would become a huge value).
  if (!text || *text < '0' || *text > '9') return 0;
  // strtoull reports overflow through errno but does not clear it, so an old ERANGE would refuse a
  // good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // Base 0 lets the prefix choose the notation: "0x1F" is 31 and "010" is 8. The whole text must
  // be used up, so "08" is refused because octal reading stops at the 8.
  if (errno == ERANGE || !end || *end) return 0;
  *out = v;
  return 1;
}

// Checks all parts before writing *out, so a refusal leaves the entry as it was; reason may be
// null. "600:10:0x80" holds Start in frames 600 to 609.
int parse_pad_entry(const char* text, PadScriptEntry* out, const char** reason) {
  auto refuse = [&](const char* why) {
    if (reason) *reason = why;
    return 0;
  };
  const char* syntax = "expected frame:duration:mask (decimal frame and duration, mask in C notation)";
  if (!text) return refuse(syntax);
  uint64_t frame = 0, duration = 0;
  const char* p = text;
  // parse_decimal leaves p on the character after the digits, which must be the colon.
  // parse_unsigned_arg would not do here: it demands the end of the text and would read "010" as 8
  // instead of 10.
  if (!parse_decimal(p, &frame, &p) || *p != ':') return refuse(syntax);
  ++p;
  if (!parse_decimal(p, &duration, &p) || *p != ':') return refuse(syntax);
  ++p;
  uint64_t mask = 0;
  if (!parse_unsigned_arg(p, &mask)) return refuse(syntax);
  if (duration == 0) return refuse("the duration must be at least 1 frame");
  if (mask > 0xFFF) return refuse("the mask must be at most 0xFFF");
  // Written as a subtraction so that the test itself cannot wrap.
  if (frame > UINT64_MAX - duration) return refuse("frame + duration is too large");
  out->start_frame = frame;
  out->duration = duration;
  out->mask = static_cast<PadMask>(mask);
  return 1;
}

int parse_command_line(int argc, char** argv, RunOptions* o) {
  *o = RunOptions{};
  // The reset of *o does not reach this global table; without this line a second parse would add
  // to the entries of the first.
  pad_script_count = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Help ends the walk at once, even when required options are missing. A word taken as a value
    // never gets here: in "--wav --help" it is the file name.
    if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
      std::fputs(kUsageText, stdout);
      std::fputs(kHelpText, stdout);
      return 0;
    }
    if (is_flag(arg, o)) continue;
    int taken = -1;
    // The last argument has no value to take, so taken stays -1 and it is reported like an unknown
    // name.
    if (i + 1 < argc) taken = take_value(arg, argv[i + 1], o);
    if (taken < 0) {
      std::fprintf(stderr, "Unknown/incomplete option: %s\n", shown_path(arg).c_str());
      return 2;
    }
    if (taken == 0) return 2;
    // Steps over the value just used, in addition to the loop's own step.
    ++i;
  }
  if (!o->firmware_path || !o->disc_path || (o->headless && o->frame_limit == 0) ||
      (o->start_paused && !o->debug_port_given)) {
    std::fputs(kUsageText, stderr);
    // What was missing, unless nothing at all was given.
    const char* missing = !o->firmware_path && !o->disc_path ? "--bios and --disc are required"
                          : !o->firmware_path                ? "--bios is required"
                          : !o->disc_path                    ? "--disc is required"
                          : o->headless && o->frame_limit == 0 ? "--headless needs --frames with a number above 0"
                                                               : "--start-paused needs --debug-port";
    if (argc > 1) std::fprintf(stderr, "%s\n", missing);
    return 2;
  }
  if (o->expected_digest_text) {
    if (!decode_digest(o->expected_digest_text, o->expected_digest)) {
      std::fprintf(stderr, "Expected disc image SHA-256 must be exactly 64 hex digits\n");
      return 2;
    }
    o->expected_digest_given = 1;
  }
  // Tested after the walk, so it does not matter which of the two options came first.
  if (!o->headless && o->view_width_given) {
    std::fprintf(stderr, "--view-width is a headless QA override; use the Graphics menu in a window.\n");
    return 2;
  }
  return -1;
}

PadMask pad_script_mask(uint64_t frame) {
  PadMask mask = 0;
  for (uint32_t i = 0; i < pad_script_count; ++i) {
    const PadScriptEntry& e = pad_script[i];
    // The first comparison keeps the subtraction from wrapping. Entries that overlap are combined,
    // so their buttons are held together.
    if (e.start_frame <= frame && frame - e.start_frame < e.duration) mask |= e.mask;
  }
  return mask;
}


// On unless the variable is exactly "0"; unset, empty or "00" leave it on.
int media_prefetch_enabled() {
  const char* v = std::getenv("GENESIS_CD_MEDIA_PREFETCH");
  return !(v && !std::strcmp(v, "0"));
}

// Looks at the first character only, so "00" turns this off while unset or empty leaves it on.
int game_thread_allowed() {
  const char* v = std::getenv("SARVO_GAME_THREAD");
  return !(v && v[0] == '0');
}
