// Program entry: the command line, the identity tests of the two user files,
// the start-up that wires every service around the one Machine, and the small
// adapters installed into the disc reader and the CD machine.
#pragma once

#include <cstdint>

#include "host/gamepad.h"

struct DiscImage;
struct ImageRegistry;
struct PrefetchOps;

constexpr uint32_t kFirmwareFileBytes = 131072;
constexpr uint32_t kHostPathBytes = 4096;
constexpr uint32_t kPadScriptCapacity = 128;

// The parsed command line; every field starts zero or null.
struct RunOptions {
  const char* firmware_path;
  const char* disc_path;
  const char* expected_digest_text;
  const char* backup_path;
  const char* settings_path;
  const char* dump_folder;
  const char* wav_path;
  const char* motion_log_path;
  uint64_t frame_limit;  // 0 = none
  uint64_t view_width;
  uint64_t debug_port;
  int debug_port_given;
  int view_width_given;
  int headless;
  int scripted_input_only;
  int mute;
  int start_paused;
  int motion_ram;
  uint8_t expected_digest[32];
  int expected_digest_given;
};

struct PadScriptEntry {
  uint64_t start_frame;
  uint64_t duration;
  PadMask mask;
};

extern PadScriptEntry pad_script[kPadScriptCapacity];
extern uint32_t pad_script_count;
extern uint8_t firmware_image[kFirmwareFileBytes];
extern uint8_t backup_committed[8192];

// The usage line printed for a missing required option.
extern const char kUsageText[];
// What --help (or -h) prints after the usage line: every option.
extern const char kHelpText[];

// Unsigned number in C base-0 notation (decimal, 0x hexadecimal, leading-0
// octal). 1 on success (value written), 0 for null, empty, signed, partial or
// overflowing text.
int parse_unsigned_arg(const char* text, uint64_t* out);
// One --pad value "frame:duration:mask"; 1 and the entry on success, 0 with
// what was wrong in *reason (when reason is not null).
int parse_pad_entry(const char* text, PadScriptEntry* out, const char** reason = nullptr);
// Reads the command line into options and pad_script. Returns -1 to go on,
// or the exit code: 2 after printing what the refusal prints, 0 after
// printing the help (--help or -h, wherever it stands as an option).
int parse_command_line(int argc, char** argv, RunOptions* options);

// Environment switches: read-ahead of the disc reader (off only for
// GENESIS_CD_MEDIA_PREFETCH=0) and game frames on a worker thread (off when
// SARVO_GAME_THREAD begins with 0).
int media_prefetch_enabled();
int game_thread_allowed();

// The OR of the scripted pad masks active at this frame counter.
PadMask pad_script_mask(uint64_t frame);

// Identity of the user's files against this build's qualified ones.
int bios_is_qualified(const uint8_t* bytes, uint64_t length);
int disc_is_qualified(const uint8_t* payload_digest);
// The digest of the image's header and track table (disc_image_table_digest)
// against the qualified disc's; 1 also when this build does not know it.
int disc_table_is_qualified(const uint8_t* table_digest);

// The program's code images (one registry library is linked per program).
const ImageRegistry* image_registry();

// Adapters installed into the CD machine and the disc reader.
int read_media_sector(void* disc_image, int32_t lba, uint8_t* destination);
void on_media_invalidate(void* disc_image);
void* prefetch_worker_create();
int prefetch_worker_try_submit(void* worker, void (*job)(void*), void* argument);
int prefetch_worker_busy(void* worker);
void prefetch_worker_destroy(void* worker);
extern const PrefetchOps kPrefetchOps;

// The whole program: start-up, frame loop and shutdown; returns the exit code.
int sarvo_main(int argc, char** argv);
