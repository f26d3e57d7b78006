/*
 * Saves and loads machine states with at most one write in flight. save_slot captures on the
 * calling thread and fills slot_writer, slot_write_thread seals and writes the image, and a later
 * call joins the thread and turns the outcome into a message. The two threads share slot_writer
 * without a lock: while writer is set, the path, image, write_ok and problem are left to the
 * writing thread, and done says when it has finished. set_states_folder must succeed before a slot
 * can be saved or read.
 */
#include "services/state_slots.h"

#include <SDL2/SDL.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/file_checks.h"
#include "services/build_fingerprint.h"
#include "services/save_state.h"

SlotWriter slot_writer;

namespace {

// With the 18 characters of "/sarvo_state_N.bin" the longest path has 4081, which fits the
// 4200-byte buffers. Callers with such a buffer can therefore ignore the result of format_path.
constexpr size_t kLongestFolder = 4063;

bool slot_in_range(int slot) { return slot >= 1 && slot <= 9; }

// Whether the whole path fit.
bool format_path(char* out, size_t size, int slot) {
  const int n = std::snprintf(out, size, "%s/sarvo_state_%d.bin", slot_writer.folder, slot);
  return n > 0 && static_cast<size_t>(n) < size;
}

void copy_text(char* buffer, size_t size, const char* text) {
  if (buffer && size) std::snprintf(buffer, size, "%s", text);
}

// Joins the pending write and records its report.
void join_write() {
  SlotWriter& w = slot_writer;
  // Waiting comes first: only after it may the image be freed and write_ok and problem be read.
  // The slot number is still that of the joined write, because save_slot joins before it sets a
  // new one.
  SDL_WaitThread(w.writer, nullptr);
  w.writer = nullptr;
  std::free(w.image);
  w.image = nullptr;
  std::snprintf(w.message, sizeof(w.message), w.write_ok == 1 ? "State %d saved" : "Could not save state %d",
                w.slot);
  if (w.write_ok == 1) {
    w.message_state = 1;
  } else {
    w.message_state = -1;
    std::fprintf(stderr, "[SARVO-SLOTS] write failed: %s\n", shown_path(w.path).c_str());
    if (w.problem[0]) std::fprintf(stderr, "[SARVO-SLOTS] %s: %s\n", shown_path(w.path).c_str(), w.problem);
  }
}

bool write_finished() { return SDL_AtomicGet(&slot_writer.done) == 1; }

}  // namespace

int set_states_folder(const char* backup_path) {
  SlotWriter& w = slot_writer;
  w.folder_set = 0;
  if (!backup_path) return 0;
  const char* slash = std::strrchr(backup_path, '/');
  // Without a slash the folder is "states" in the working directory; "/a/b.brm" gives a dir of 2
  // and "/a/states".
  const size_t dir = slash ? static_cast<size_t>(slash - backup_path) : 0;
  if (dir + std::strlen("/states") > kLongestFolder) return 0;
  if (slash)
    std::snprintf(w.folder, sizeof(w.folder), "%.*s/states", static_cast<int>(dir), backup_path);
  else
    std::snprintf(w.folder, sizeof(w.folder), "states");
  w.folder_set = 1;
  start_fingerprint_thread();
  return 1;
}

const char* states_folder() { return slot_writer.folder_set ? slot_writer.folder : ""; }

int slot_file_path(int slot, char* out, size_t size) {
  if (!slot_writer.folder_set || !slot_in_range(slot) || !out || size == 0) return 0;
  return format_path(out, size, slot);
}

int slot_exists(int slot) {
  if (!slot_writer.folder_set || !slot_in_range(slot)) return 0;
  char path[4200];
  format_path(path, sizeof(path), slot);
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

int read_slot_file(int slot, uint8_t** image, uint64_t* size) {
  *image = nullptr;
  *size = 0;
  if (!slot_writer.folder_set || !slot_in_range(slot)) return SLOT_FAILED;
  char path[4200];
  format_path(path, sizeof(path), slot);
  // Opened without waiting: a FIFO put at the slot's name is not read.
  FILE* f = open_regular_stream(path);
  // Only a missing file counts as an empty slot; any other reason for not opening it is a failure.
  if (!f) return errno == ENOENT ? SLOT_EMPTY : SLOT_FAILED;
  struct stat st;
  int result = SLOT_FAILED;
  uint8_t* bytes = nullptr;
  size_t length = 0;
  // Type and size are taken from the open stream, so they describe the very file that is read even
  // if the name is replaced meanwhile.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    result = SLOT_FAILED;
  } else if ((length = size_t(st.st_size)) == 0) {
    result = SLOT_EMPTY;
  } else if (length > kSlotFileLimit) {
    result = SLOT_DAMAGED;
  } else if (!(bytes = static_cast<uint8_t*>(std::malloc(length)))) {
    // An allocation failure and a short read are both reported as failed, not as damaged, and
    // leave *image null, so the caller has nothing to free.
    result = SLOT_FAILED;
  } else if (std::fread(bytes, 1, length, f) != length) {
    std::free(bytes);
    result = SLOT_FAILED;
  } else {
    *image = bytes;
    *size = uint64_t(length);
    result = SLOT_DONE;
  }
  std::fclose(f);
  return result;
}

int save_slot(Machine* machine, int slot) {
  SlotWriter& w = slot_writer;
  if (!w.folder_set || !slot_in_range(slot)) return SLOT_FAILED;
  char path[4200];
  format_path(path, sizeof(path), slot);
  // The path was built in a local buffer because w.path may still be in use by the previous write.
  // That write is joined here before any field of w is changed.
  finish_slot_write(1);
  if (mkdir(w.folder, 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "[SARVO-SLOTS] cannot create %s: %s\n", shown_path(w.folder).c_str(), std::strerror(errno));
    return SLOT_FAILED;
  }
  uint8_t* image = nullptr;
  uint64_t size = 0;
  // The checksum of the image is left to the writer.
  const StateStatus status = capture_state_unsealed(machine, &image, &size);
  if (status == STATE_NOT_AT_FRAME_BOUNDARY) return SLOT_NOT_NOW;
  if (status != STATE_OK) return SLOT_FAILED;
  std::memcpy(w.path, path, sizeof(w.path));
  w.slot = slot;
  w.image = image;
  w.image_size = size;
  w.write_ok = 0;
  // Cleared before the thread starts; a 1 left from the previous write would make this one look
  // finished at once.
  SDL_AtomicSet(&w.done, 0);
  w.writer = SDL_CreateThread(slot_write_thread, "sarvo-state-write", nullptr);
  if (w.writer) return SLOT_SAVING;
  // When no thread can be created the write is done here, and the result goes back directly. No
  // message is queued for poll_slot_message in that case.
  slot_write_thread(nullptr);
  std::free(w.image);
  w.image = nullptr;
  return w.write_ok ? SLOT_DONE : SLOT_FAILED;
}

int slot_write_thread(void*) {
  SlotWriter& w = slot_writer;
  // The image was captured unsealed, so this must come before the write.
  seal_state_image(w.image, w.image_size);
  // Only over an earlier state (a link in the folder is written through to
  // the file it names, which must be a state too).
  static const FileKind kind = {0, kStateMagic, sizeof(kStateMagic), "a save state", nullptr};
  w.write_ok = write_file_atomic_checked(w.path, w.image, w.image_size, &kind, w.problem, sizeof(w.problem)) ? 1 : 0;
  // Set last, since a reader that sees 1 takes write_ok and problem as final.
  SDL_AtomicSet(&w.done, 1);
  return 0;
}

void finish_slot_write(int force) {
  if (!slot_writer.writer) return;
  if (force || write_finished()) join_write();
}

int poll_slot_message(char* buffer, size_t size) {
  SlotWriter& w = slot_writer;
  if (w.writer && write_finished()) join_write();
  if (w.message_state == 0) return 0;
  copy_text(buffer, size, w.message);
  const int state = w.message_state;
  // Each outcome is reported once, and it is used up even when the buffer is null.
  w.message_state = 0;
  return state;
}

void wait_slot_write() { finish_slot_write(1); }

int slot_result_of(int state_status) {
  switch (state_status) {
    case STATE_OK: return SLOT_DONE;
    case STATE_NOT_AT_FRAME_BOUNDARY: return SLOT_NOT_NOW;
    case STATE_OTHER_VERSION: return SLOT_OTHER_VERSION;
    case STATE_DAMAGED: return SLOT_DAMAGED;
    default: return SLOT_FAILED;
  }
}

int load_slot(Machine* machine, int slot) {
  // Only a pending write to this same slot is waited for, so that the load gets the new state; a
  // write to another slot goes on.
  if (slot_writer.writer && slot_writer.slot == slot) finish_slot_write(1);
  uint8_t* image = nullptr;
  uint64_t size = 0;
  const int read = read_slot_file(slot, &image, &size);
  if (read != SLOT_DONE) return read;
  const StateStatus status = restore_state(machine, image, size);
  std::free(image);
  return slot_result_of(status);
}

void slot_message(int result, int slot, int saving, char* buffer, size_t size) {
  if (!buffer || !size) return;
  switch (result) {
    case SLOT_DONE: std::snprintf(buffer, size, saving ? "State %d saved" : "State %d loaded", slot); break;
    case SLOT_SAVING: std::snprintf(buffer, size, "Saving state %d...", slot); break;
    case SLOT_EMPTY: std::snprintf(buffer, size, "Slot %d is empty", slot); break;
    case SLOT_OTHER_VERSION: std::snprintf(buffer, size, "State %d was made by another version", slot); break;
    case SLOT_DAMAGED: std::snprintf(buffer, size, "State %d is damaged", slot); break;
    case SLOT_NOT_NOW: copy_text(buffer, size, "Not now, try again"); break;
    default: std::snprintf(buffer, size, saving ? "Could not save state %d" : "Could not load state %d", slot);
  }
}
