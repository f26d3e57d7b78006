// Diagnostic logs and dumps.
#include "host/logs.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/file_checks.h"
#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "services/qa_control.h"

namespace {

// The put functions store the low byte first whatever the host's byte order, so logs have one
// layout: 0x1234 becomes 34 12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Unsigned decimal environment value; 0 when unset or not a number.
uint64_t env_unsigned(const char* name) {
  const char* v = std::getenv(name);
  // strtoull would accept leading spaces and a sign, and would turn -1 into a huge number, so the
  // first character must be a digit.
  if (!v || *v < '0' || *v > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  // Overflow sets errno and trailing text leaves end short of the terminator. Both give 0, as for
  // "10x".
  return errno == 0 && end && *end == 0 ? n : 0;
}

// An empty value counts as unset, so a variable can be switched off without removing it.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// What an earlier file must hold for each log to replace it.
const uint8_t kRamLogMagic[8] = {'S', 'A', 'R', 'R', 'A', 'M', '1', 0};
const uint8_t kSubRamMagic[4] = {'S', 'S', 'R', '1'};
const uint8_t kRamDiffMagic[4] = {'S', 'R', 'D', '1'};
// Serves twice: as the first line of a new CD log and as the mark by which an earlier one is
// recognized.
const char kCdLogHeader[] = "frame,status,lba,seeking,data_sectors,cdda_sectors,pic_changed,width\n";
// cd_log_frame prints with this same format, so the rows written and the rows accepted in an
// earlier file cannot drift apart. The order must match the header's columns.
constexpr char kCdLogRow[] = "%llu,%u,%d,%d,%llu,%llu,%d,%u\n";
const char* const kCdLogRows[] = {kCdLogRow};
const TextLines kCdLogText = {kCdLogHeader, kCdLogRows, 1};
const char* const kTimingLines[] = {kTimingFrameLine, kTimingAudioLine, kTimingPresentLine};
// The header entry is null because the timing log starts without a heading; its line formats
// identify it instead.
const TextLines kTimingText = {nullptr, kTimingLines, 3};
const FileKind kRamLogKind = {0, kRamLogMagic, sizeof(kRamLogMagic), "a RAM log", nullptr};
const FileKind kSubRamKind = {0, kSubRamMagic, sizeof(kSubRamMagic), "a sub-RAM log", nullptr};
const FileKind kRamDiffKind = {0, kRamDiffMagic, sizeof(kRamDiffMagic), "a RAM diff log", nullptr};
const FileKind kCdLogKind = {0, nullptr, 0, "a CD log", nullptr, &kCdLogText};
const FileKind kTimingKind = {0, nullptr, 0, "a timing log", nullptr, &kTimingText};

uint16_t hscroll_word(const Vdp& vdp) {
  // The low six bits of register 13 select the scroll table in 1024-byte steps: 0x3C gives 0xF000.
  // The largest address, 0xFC00, still lies inside the 64 KB of VRAM, and words are stored high
  // byte first.
  const uint32_t a = (vdp.regs[13] & 0x3Fu) * 1024u;
  return static_cast<uint16_t>(vdp.vram[a] << 8 | vdp.vram[a + 1]);
}

// ---- motion log ----
struct MotionLog {
  // Null while no log is open, which makes motion_log_frame return at once.
  FILE* file = nullptr;
  int with_ram = 0;
  // Stays set until the next successful open, and makes motion_log_close report failure.
  int write_error = 0;
  int error = 0;  // errno of the first failed write
  // Frames between snapshots; 0 turns them off.
  uint64_t snap_every = 0;
  // Frames with a lower counter are not recorded.
  uint64_t from = 0;
  // Kept after closing, because say_motion_log_failed names the file then. It is also the stem of
  // the snapshot names.
  char path[kPathLimit + 1] = {};
} motion;

// The first failed write is told at once; no record is written after it.
void motion_write(const void* p, size_t n) {
  if (motion.write_error) return;
  if (std::fwrite(p, 1, n, motion.file) == n) return;
  motion.write_error = 1;
  // A short write need not set errno, so EIO stands in when it is 0.
  motion.error = errno ? errno : EIO;
  std::fprintf(stderr, "--motion-log %s: %s; no more records are written\n", shown_path(motion.path).c_str(),
               std::strerror(motion.error));
}

// ---- RAM log ----
struct RamLog {
  // Set once the environment was consulted, so the lookup and a failed open are not repeated on
  // each frame.
  int checked = 0;
  OutputLog log;
} ram_log;

// ---- start-up logs ----
// Each stops at its first failed write, with one line that names it.
struct DiagnosticLogs {
  OutputLog ram_diff;
  // The two shadows hold the memories as they were at the last diff record. They exist only while
  // the RAM diff log is in use and are owned here.
  uint8_t* prg_shadow = nullptr;
  uint8_t* word_shadow = nullptr;
  // Kept between frames so that its storage is reused instead of allocated anew for each record.
  std::vector<uint8_t> diff_record;
  OutputLog sub_ram;
  OutputLog timing;
  OutputLog cd;
  // Running totals at the previous row; the CD log prints the difference to them.
  uint64_t cd_last_sectors = 0;
  uint64_t cd_last_audio = 0;
} logs;

// Compares one memory with its shadow in 64-byte blocks, appending entries.
void diff_region(const uint8_t* now, uint8_t* shadow, size_t size, uint32_t location_base, uint32_t* count) {
  // The size must be a multiple of 64, since whole blocks are compared and copied.
  for (size_t block = 0; block < size; block += 64) {
    if (std::memcmp(now + block, shadow + block, 64) == 0) continue;
    int changed = 0;
    for (size_t i = 0; i < 64; ++i) changed += now[block + i] != shadow[block + i];
    // A block with more than 8 changed bytes adds no entries, which keeps bulk loads out of the
    // log. Its shadow is still updated, so 9 bytes changed together are not reported in a later
    // frame either.
    if (changed <= 8) {
      // The count runs on across both memories of a record, so the limit of 65536 entries applies
      // to their sum.
      for (size_t i = 0; i < 64 && *count < 65536; ++i) {
        if (now[block + i] == shadow[block + i]) continue;
        // An entry is the 32-bit location followed by the new value; the old value is not stored.
        uint8_t entry[5];
        put32(entry, static_cast<uint32_t>(location_base + block + i));
        entry[4] = now[block + i];
        logs.diff_record.insert(logs.diff_record.end(), entry, entry + 5);
        ++*count;
      }
    }
    // Done for each block that differs, recorded or not, so the next frame is compared with this
    // one.
    std::memcpy(shadow + block, now + block, 64);
  }
}

}  // namespace

// Hashes the visible pixels row by row, each as four bytes with the low one first, so the result
// does not depend on the host. Sizes are cut to the 512x240 array, and a null picture gives the
// starting value.
uint64_t picture_hash(const uint32_t (*rows)[512], uint32_t width, uint32_t height) {
  uint64_t h = kPictureHashBasis;
  if (!rows) return h;
  const uint32_t w = width < 512 ? width : 512, lines = height < 240 ? height : 240;
  for (uint32_t y = 0; y < lines; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t b[4];
      put32(b, rows[y][x]);
      h = fnv1a(b, 4, h);
    }
  return h;
}

uint64_t vram_hash(const uint8_t* vram) { return fnv1a(vram, 65536, kPictureHashBasis); }

namespace {
const uint8_t kMotionLogMagic[8] = {'S', 'A', 'R', 'M', 'O', 'T', '1', 0};
const FileKind kMotionLogKind = {0, kMotionLogMagic, sizeof(kMotionLogMagic), "a motion log", nullptr};
}  // namespace

int motion_log_open(const char* path, int with_ram, char* reason, size_t reason_size) {
  // There is one motion log at a time, so an earlier one is finished before its state is
  // overwritten.
  if (motion.file) motion_log_close();
  // Refused, never cut: the start-up names the reason.
  motion.file = open_output_stream(path, "--motion-log", kMotionLogKind, reason, reason_size);
  if (!motion.file) return 0;
  motion.with_ram = with_ram != 0;
  motion.write_error = 0;
  motion.error = 0;
  motion.snap_every = env_unsigned("SARVO_MOTION_SNAP_EVERY");
  motion.from = env_unsigned("SARVO_MOTION_FROM");
  std::snprintf(motion.path, sizeof(motion.path), "%s", path);
  // Checked once at the start with the usual six-digit number, 11 added characters in all. A path
  // that is too long costs the snapshots but not the log itself.
  if (motion.snap_every && std::strlen(path) + std::strlen("-000000.ppm") > kPathLimit) {
    std::fprintf(stderr, "SARVO_MOTION_SNAP_EVERY: the snapshot names %s-NNNNNN.ppm would be longer than %zu "
                 "characters; no snapshots are written\n", shown_path(path).c_str(), kPathLimit);
    motion.snap_every = 0;
  }
  // Sixteen bytes: the magic, the record size at 8, the RAM flag at 10 and the same flag as a
  // 32-bit value at 12. A reader needs the flag to know whether a RAM image follows each record.
  uint8_t header[16] = {};
  std::memcpy(header, kMotionLogMagic, sizeof(kMotionLogMagic));
  put16(header + 8, kMotionRecordBytes);
  header[10] = static_cast<uint8_t>(motion.with_ram);
  header[11] = 0;
  put32(header + 12, static_cast<uint32_t>(motion.with_ram));
  motion_write(header, sizeof(header));
  // After a failed header write the result is 0 but the file stays open, until motion_log_close or
  // the next motion_log_open closes it.
  return !motion.write_error;
}

void motion_log_frame(Machine* m) {
  if (!motion.file || !m || m->frame_counter < motion.from) return;
  const Vdp& vdp = m->vdp;
  // The fields follow each other without gaps, the last hash ending at byte 1792. Readers depend
  // on these offsets, so a new field changes the format.
  uint8_t r[kMotionRecordBytes];
  put32(r, static_cast<uint32_t>(m->frame_counter));
  put16(r + 4, static_cast<uint16_t>(m->picture_width));
  put16(r + 6, static_cast<uint16_t>(m->picture_height));
  std::memcpy(r + 8, vdp.regs, 24);
  for (int i = 0; i < 40; ++i) put16(r + 32 + 2 * i, vdp.vsram[i]);
  // Four bytes for each of 224 lines. Even from the highest table address, 0xFC00, the copy ends
  // at 0xFF80 and needs no wrap.
  std::memcpy(r + 112, vdp.vram + (vdp.regs[13] & 0x3Fu) * 1024u, 896);
  // In the 40-cell mode the lowest address bit of the sprite table is ignored. Register value 0x7D
  // gives 0xF800 there and 0xFA00 in the 32-cell mode.
  const uint32_t mask = (vdp.regs[12] & 1) ? 0x7E : 0x7F;
  const uint32_t sprites = (vdp.regs[5] & mask) * 512u;
  // 80 sprites of 8 bytes. A table that starts at 0xFE00 would run past the end of VRAM, so the
  // address wraps.
  for (uint32_t i = 0; i < 640; ++i) r[1008 + i] = vdp.vram[(sprites + i) & 0xFFFF];
  for (int i = 0; i < 64; ++i) put16(r + 1648 + 2 * i, vdp.cram[i]);
  put64(r + 1776, picture_hash(m->pixels.pixels, m->picture_width, m->picture_height));
  put64(r + 1784, vram_hash(vdp.vram));
  motion_write(r, sizeof(r));
  if (motion.with_ram) motion_write(work_ram, sizeof(work_ram));
  // Goes by the frame counter, not by records written: a value of 60 takes frames 0, 60, 120 and
  // so on, as far as they are logged.
  if (motion.snap_every && m->frame_counter % motion.snap_every == 0) {
    char path[4200];
    const int n = std::snprintf(path, sizeof(path), "%s-%06u.ppm", motion.path,
                                static_cast<unsigned>(m->frame_counter));
    if (n > 0 && static_cast<size_t>(n) < sizeof(path)) {
      const uint32_t w = m->picture_width < 512 ? m->picture_width : 512;
      const uint32_t h = m->picture_height < 240 ? m->picture_height : 240;
      char reason[kFileReasonBytes];
      if (!write_ppm_picture(path, m->pixels.pixels, w, h, reason, sizeof(reason))) {
        std::fprintf(stderr, "SARVO_MOTION_SNAP_EVERY %s: %s; no more snapshots are written\n",
                     shown_path(path).c_str(), reason);
        // Only the snapshots stop after a failure; the records go on.
        motion.snap_every = 0;
      }
    }
  }
}

// Returns 1 if no log was open or if all of it reached the file. The result of fclose matters
// because buffered bytes may be written only then.
int motion_log_close() {
  if (!motion.file) return 1;
  errno = 0;
  const int closed = std::fclose(motion.file) == 0;
  // An earlier write error is kept, since it is the cause worth reporting.
  if (!closed && !motion.write_error) motion.error = errno ? errno : EIO;
  motion.file = nullptr;
  return closed && !motion.write_error;
}

void say_motion_log_failed() {
  std::fprintf(stderr, "Motion log write failed: %s: %s\n", shown_path(motion.path).c_str(),
               std::strerror(motion.error ? motion.error : EIO));
}

// Opens its log on the first call instead of at start-up, so the header is written just before the
// first frame's record.
void ram_log_frame(Machine* m) {
  if (!ram_log.checked) {
    ram_log.checked = 1;
    const char* path = env_text("SARVO_RAMLOG");
    if (path && output_log_open(&ram_log.log, path, "SARVO_RAMLOG", kRamLogKind)) {
      uint8_t header[16];
      std::memcpy(header, kRamLogMagic, sizeof(kRamLogMagic));
      // The offset and length of the logged slice go into the header, so a reader can work out the
      // size of each record.
      put32(header + 8, kRamLogOffset);
      put32(header + 12, kRamLogBytes);
      std::fprintf(stderr, "[SARVO-RAMLOG] Main RAM $FF%04X-$FFFFFF every frame -> %s\n", kRamLogOffset,
                   shown_path(path).c_str());
      output_log_write(&ram_log.log, header, sizeof(header));
    }
  }
  if (!ram_log.log.file || !m) return;
  uint8_t head[8];
  // Each record is an 8-byte head with frame number, width and two zero bytes, then the slice of
  // work RAM.
  put32(head, static_cast<uint32_t>(m->frame_counter));
  put16(head + 4, static_cast<uint16_t>(m->picture_width));
  put16(head + 6, 0);
  output_log_write(&ram_log.log, head, sizeof(head));
  output_log_write(&ram_log.log, work_ram + kRamLogOffset, kRamLogBytes);
}

void ram_log_close() {
  output_log_close(&ram_log.log);
  // Lets a later frame read the environment variable again and start a new log.
  ram_log.checked = 0;
}

// The four logs are independent: one that cannot be opened does not keep the others from starting.
// The machine must not be null when the RAM diff log is asked for.
void open_diagnostic_logs(Machine* m) {
  if (const char* path = env_text("SARVO_RAMDIFF")) {
    if (output_log_open(&logs.ram_diff, path, "SARVO_RAMDIFF", kRamDiffKind)) {
      // Allocated without exceptions, so a lack of memory costs this log and not the program.
      logs.prg_shadow = new (std::nothrow) uint8_t[sizeof(m->cd_hardware.prg_ram)];
      logs.word_shadow = new (std::nothrow) uint8_t[sizeof(m->cd_hardware.word_ram)];
      if (logs.prg_shadow && logs.word_shadow) {
        // Starting from the present contents, the first record holds just what changed after
        // opening rather than both whole memories.
        std::memcpy(logs.prg_shadow, m->cd_hardware.prg_ram, sizeof(m->cd_hardware.prg_ram));
        std::memcpy(logs.word_shadow, m->cd_hardware.word_ram, sizeof(m->cd_hardware.word_ram));
        std::fprintf(stderr, "[SARVO] RAM diff log -> %s\n", shown_path(path).c_str());
      } else {
        // It is both shadows or none. The log is closed as well, because ram_diff_log_frame tests
        // the file and not the shadows; deleting a null pointer does nothing.
        delete[] logs.prg_shadow;
        delete[] logs.word_shadow;
        logs.prg_shadow = logs.word_shadow = nullptr;
        output_log_close(&logs.ram_diff);
      }
    }
  }
  if (const char* path = env_text("SARVO_SUBRAMLOG")) {
    if (output_log_open(&logs.sub_ram, path, "SARVO_SUBRAMLOG", kSubRamKind))
      std::fprintf(stderr, "[SARVO] Sub RAM log -> %s\n", shown_path(path).c_str());
  }
  if (const char* path = env_text("SARVO_TIMING_LOG")) {
    if (output_log_open(&logs.timing, path, "SARVO_TIMING_LOG", kTimingKind))
      std::fprintf(stderr, "[SARVO-PRESENT] timing log -> %s\n", shown_path(path).c_str());
  }
  if (const char* path = env_text("SARVO_CD_LOG")) {
    if (output_log_open(&logs.cd, path, "SARVO_CD_LOG", kCdLogKind)) {
      output_log_write(&logs.cd, kCdLogHeader, std::strlen(kCdLogHeader));
      logs.cd_last_sectors = 0;
      logs.cd_last_audio = 0;
      std::fprintf(stderr, "[SARVO-CD] disc log -> %s\n", shown_path(path).c_str());
    }
  }
}

void cd_log_frame(Machine* m, int picture_changed) {
  if (!logs.cd.file || !m) return;
  const CdHardware& hw = m->cd_hardware;
  char row[160];
  // The sector columns are differences: a total of 103 after 100 on the previous row prints 3. The
  // first row counts from 0.
  const int n = std::snprintf(row, sizeof(row), kCdLogRow, static_cast<unsigned long long>(m->frame_counter),
                              static_cast<unsigned>(hw.cdd.status), static_cast<int>(hw.cdd.lba),
                              hw.cdd.status == CDD_SEEKING ? 1 : 0,
                              static_cast<unsigned long long>(hw.sectors_read - logs.cd_last_sectors),
                              static_cast<unsigned long long>(hw.audio_sectors - logs.cd_last_audio),
                              picture_changed ? 1 : 0, static_cast<unsigned>(m->picture_width));
  // The longest possible row has 101 characters, so it fits the buffer and n is its real length.
  output_log_write(&logs.cd, row, static_cast<size_t>(n));
  logs.cd_last_sectors = hw.sectors_read;
  logs.cd_last_audio = hw.audio_sectors;
}

void sub_ram_log_frame(Machine* m, uint32_t battle_screen_frames) {
  if (!logs.sub_ram.file || !m) return;
  // The magic is repeated in front of each record, as this log has no file header.
  uint8_t head[16] = {'S', 'S', 'R', '1'};
  put32(head + 4, static_cast<uint32_t>(m->frame_counter));
  put32(head + 8, battle_screen_frames);
  // Both scroll values are cut to 10 bits, so other bits in those words do not reach the log.
  put16(head + 12, hscroll_word(m->vdp) & 0x3FF);
  put16(head + 14, m->vdp.vsram[0] & 0x3FF);
  output_log_write(&logs.sub_ram, head, sizeof(head));
  output_log_write(&logs.sub_ram, m->cd_hardware.prg_ram + kSubRamLogOffset, 8192);
}

void ram_diff_log_frame(Machine* m, uint32_t battle_screen_frames) {
  if (!logs.ram_diff.file || !m) return;
  // Reserves the 20-byte head; the entries are appended behind it and their count is not known
  // yet.
  logs.diff_record.assign(20, 0);
  uint8_t* head = logs.diff_record.data();
  std::memcpy(head, "SRD1", 4);
  put32(head + 4, static_cast<uint32_t>(m->frame_counter));
  put32(head + 8, battle_screen_frames);
  put16(head + 12, hscroll_word(m->vdp) & 0x3FF);
  put16(head + 14, m->vdp.vsram[0] & 0x3FF);
  uint32_t count = 0;
  diff_region(m->cd_hardware.prg_ram, logs.prg_shadow, sizeof(m->cd_hardware.prg_ram), 0, &count);
  // The added 0x800000 tells word RAM from program RAM in one location field: offset 0x10 is
  // logged as 0x800010.
  diff_region(m->cd_hardware.word_ram, logs.word_shadow, sizeof(m->cd_hardware.word_ram), 0x800000, &count);
  // The data pointer is fetched again because appending entries may have moved the vector's
  // storage and left head dangling. A frame without changes still writes its head, with count 0.
  put32(logs.diff_record.data() + 16, count);
  output_log_write(&logs.ram_diff, logs.diff_record.data(), logs.diff_record.size());
}

// Null tells callers that no timing log is open.
OutputLog* timing_log() { return logs.timing.file ? &logs.timing : nullptr; }

uint64_t timing_now_us() {
  const uint64_t c = SDL_GetPerformanceCounter(), f = SDL_GetPerformanceFrequency();
  // Whole seconds and the rest are converted apart, because c * 1000000 could overflow 64 bits.
  // With f = 1000000000 and c = 2500000000 this is 2000000 + 500000 microseconds.
  return (c / f) * 1000000ull + (c % f) * 1000000ull / f;
}

void close_diagnostic_logs() {
  output_log_close(&logs.cd);
  output_log_close(&logs.sub_ram);
  output_log_close(&logs.ram_diff);
  output_log_close(&logs.timing);
  // ram_diff_log_frame relies on the shadows while its log is open, so the log is closed first.
  // The pointers are cleared so that a second call frees nothing twice.
  delete[] logs.prg_shadow;
  delete[] logs.word_shadow;
  logs.prg_shadow = logs.word_shadow = nullptr;
}

namespace {

// The names of the dump folder's files, in the order they are written.
const char* const kDumpNames[] = {"main-ram.bin", "sub-prg.bin", "word-ram.bin", "backup-ram.bin", "z80-ram.bin",
                                  "vram.bin",     "vdp-registers.bin", "cram9.be16", "vsram.be16", "frame.argb"};

}  // namespace

int write_dump_file(const char* folder, const char* name, const void* bytes, size_t length, char* reason,
                    size_t reason_size) {
  set_reason(reason, reason_size, "");
  // The 1 counts the slash between folder and name. A null argument is reported with the same
  // reason.
  if (!folder || !name || std::strlen(folder) + 1 + std::strlen(name) > kPathLimit) {
    set_reason(reason, reason_size, std::strerror(ENAMETOOLONG));
    return 0;
  }
  const int fd = open_folder_file(folder, name, FileKind{length, nullptr, 0, nullptr, nullptr}, reason, reason_size);
  return fd >= 0 && write_and_close(fd, bytes, length, reason, reason_size);
}

int write_dump_folder(const char* folder, Machine* m) {
  // An existing folder is used; anything else of that name is left alone.
  struct stat st;
  if (mkdir(folder, 0777) != 0 && (errno != EEXIST || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))) {
    // If the name exists but is no folder, "File exists" would mislead, so the reason becomes
    // ENOTDIR. A failed stat keeps its own error.
    const int error = errno == EEXIST ? ENOTDIR : errno;
    std::fprintf(stderr, "Cannot create dump folder %s\n", shown_path(folder).c_str());
    say_file_refused("--dump", folder, std::strerror(error));
    return 0;
  }
  const Vdp& vdp = m->vdp;
  // Colours and vertical scroll are converted to high byte first, as the be16 names say: 0x0EEE is
  // written as 0E EE.
  uint8_t cram[128], vsram[80];
  for (int i = 0; i < 64; ++i) {
    cram[2 * i] = static_cast<uint8_t>(vdp.cram[i] >> 8);
    cram[2 * i + 1] = static_cast<uint8_t>(vdp.cram[i]);
  }
  for (int i = 0; i < 40; ++i) {
    vsram[2 * i] = static_cast<uint8_t>(vdp.vsram[i] >> 8);
    vsram[2 * i + 1] = static_cast<uint8_t>(vdp.vsram[i]);
  }
  // Always the full 512x240 array, 491520 bytes, whatever the picture size. Without a picture it
  // stays zero. Each pixel is stored low byte first, so blue comes first.
  std::vector<uint8_t> frame(240 * 512 * 4);
  const FramePixels* pixels = machine_frame_pixels(m);
  for (size_t i = 0; pixels && i < 240 * 512; ++i) put32(&frame[4 * i], (&pixels->pixels[0][0])[i]);
  const struct {
    const char* name;
    const void* bytes;
    size_t length;
  } files[] = {
      {kDumpNames[0], work_ram, sizeof(work_ram)},
      {kDumpNames[1], m->cd_hardware.prg_ram, sizeof(m->cd_hardware.prg_ram)},
      {kDumpNames[2], m->cd_hardware.word_ram, sizeof(m->cd_hardware.word_ram)},
      {kDumpNames[3], m->cd_hardware.backup_ram, sizeof(m->cd_hardware.backup_ram)},
      {kDumpNames[4], m->genesis_bus.z80_ram, sizeof(m->genesis_bus.z80_ram)},
      {kDumpNames[5], vdp.vram, sizeof(vdp.vram)},
      {kDumpNames[6], vdp.regs, sizeof(vdp.regs)},
      {kDumpNames[7], cram, sizeof(cram)},
      {kDumpNames[8], vsram, sizeof(vsram)},
      {kDumpNames[9], frame.data(), frame.size()},
  };
  // Keeps the two tables the same length. kDumpNames also reserves these names in
  // open_capture_file, so a new dump file belongs in both.
  static_assert(sizeof(files) / sizeof(files[0]) == sizeof(kDumpNames) / sizeof(kDumpNames[0]));
  int ok = 1;
  for (const auto& f : files) {
    char reason[kFileReasonBytes];
    // A file that fails is reported and the rest are still written; the result is then 0.
    if (write_dump_file(folder, f.name, f.bytes, f.length, reason, sizeof(reason))) continue;
    std::fprintf(stderr, "Cannot write dump file %s/%s: %s\n", shown_path(folder).c_str(), f.name, reason);
    ok = 0;
  }
  return ok;
}

namespace {

const char* capture_folder = nullptr;

// PPM (P6) into an open stream, which is closed; 1 when all was written.
int write_ppm_stream(FILE* f, const uint32_t (*rows)[512], uint32_t width, uint32_t height) {
  // The callers cut width and height to the 512x240 array; the loops below do not check them.
  bool ok = std::fprintf(f, "P6\n%u %u\n255\n", width, height) > 0;
  for (uint32_t y = 0; ok && y < height; ++y)
    for (uint32_t x = 0; ok && x < width; ++x) {
      const uint32_t p = rows[y][x];
      // The top byte, alpha, is dropped: 0xFF102030 is written as 10 20 30.
      const uint8_t rgb[3] = {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
      ok = std::fwrite(rgb, 1, 3, f) == 3;
    }
  // fclose stands first so that it also runs after a failed write. Its own failure counts, since
  // the last buffered bytes are written there.
  return (std::fclose(f) == 0) && ok;
}

// PPM (P6) into the emptied descriptor, which is closed; 1 when all was written.
int write_ppm_fd(int fd, const uint32_t (*rows)[512], uint32_t width, uint32_t height) {
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    // The stream takes over the descriptor only if fdopen succeeds, so it must be closed here.
    close(fd);
    return 0;
  }
  return write_ppm_stream(f, rows, width, height);
}

}  // namespace

int write_ppm_picture(const char* path, const uint32_t (*rows)[512], uint32_t width, uint32_t height, char* reason,
                      size_t reason_size) {
  // Preset for the null picture that returns on the next line.
  set_reason(reason, reason_size, "no picture");
  if (!rows) return 0;
  const int fd = open_output_file(path, nullptr, kPpmPictureKind, reason, reason_size);
  if (fd < 0) return 0;
  // Cleared so that an old error is not reported for this write; if it is still 0 after a failure,
  // EIO is given.
  errno = 0;
  if (write_ppm_fd(fd, rows, width, height)) return 1;
  set_reason(reason, reason_size, std::strerror(errno ? errno : EIO));
  return 0;
}

// Keeps the pointer and not a copy, so the string must outlive the captures. Null makes
// open_capture_file refuse them.
void set_capture_folder(const char* folder) { capture_folder = folder; }

// Returns an open descriptor that the caller must close, or -1 with the reason filled in.
int open_capture_file(const char* folder, const char* name, char* reason, size_t reason_size) {
  set_reason(reason, reason_size, "");
  if (!folder) {
    set_reason(reason, reason_size, "no capture folder");
    return -1;
  }
  // Names are tested before the folder is made, so a refused capture leaves nothing on disk.
  if (!qa_capture_name_ok(name)) {
    set_reason(reason, reason_size, "not a plain file name");
    return -1;
  }
  // The dump at exit writes these names into the same folder; a capture
  // there would make that dump fail.
  for (const char* dump : kDumpNames)
    if (!std::strcmp(name, dump)) {
      set_reason(reason, reason_size, "the dump at exit writes a file of that name");
      return -1;
    }
  if (mkdir(folder, 0777) != 0 && errno != EEXIST) {
    set_reason(reason, reason_size, std::strerror(errno));
    return -1;
  }
  return open_folder_file(folder, name, kPpmPictureKind, reason, reason_size);
}

// The path is just a file name inside the capture folder. Returns 1 when the picture was written;
// otherwise it passes the reason to qa_capture_refused and returns 0.
int qa_write_screenshot(void*, const char* path, Machine* m) {
  const FramePixels* pixels = m ? machine_frame_pixels(m) : nullptr;
  if (!pixels) {
    qa_capture_refused("there is no picture yet");
    return 0;
  }
  const uint32_t w = m->picture_width < 512 ? m->picture_width : 512;
  const uint32_t h = m->picture_height < 240 ? m->picture_height : 240;
  char reason[kFileReasonBytes];
  const int fd = open_capture_file(capture_folder, path, reason, sizeof(reason));
  if (fd < 0) {
    qa_capture_refused(reason);
    return 0;
  }
  errno = 0;
  // write_ppm_fd closes the descriptor whether or not it succeeds, so there is nothing left to
  // release here.
  if (write_ppm_fd(fd, pixels->pixels, w, h)) return 1;
  qa_capture_refused(errno ? std::strerror(errno) : "the picture could not be written");
  return 0;
}

int qa_trace_write(void* machine, const char* space, uint32_t offset, const uint8_t* bytes, size_t count) {
  const Machine* m = static_cast<const Machine*>(machine);
  std::printf("QA write frame=%llu space=%s offset=%X bytes=",
              static_cast<unsigned long long>(m ? m->frame_counter : 0), space ? space : "", offset);
  // Two hex digits per byte without separators, so 0A FF prints as 0AFF. Null bytes give an empty
  // field.
  for (size_t i = 0; bytes && i < count; ++i) std::printf("%02X", bytes[i]);
  std::printf("\n");
  // Flushed per line, so a program reading the output through a pipe sees each write at once.
  std::fflush(stdout);
  return 0;
}
