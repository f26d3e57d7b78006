// Checks on the files a run reads and writes.
#include "host/file_checks.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

void set_reason(char* reason, size_t size, const char* text) {
  if (reason && size) std::snprintf(reason, size, "%s", text);
}

namespace {

// A descriptor opened without waiting waits again from here on, as any other.
void clear_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// The absolute form of a path that need not exist: its folder resolved by
// realpath when that folder exists, else the path as given (made absolute
// with the current folder).
std::string absolute_path(const char* path) {
  std::string p = path;
  const size_t slash = p.rfind('/');
  const std::string folder = path_folder(p);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved)) {
    std::string out = resolved;
    if (out.empty() || out.back() != '/') out += '/';
    return out + name;
  }
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/" + p : p;
}

// Copies the open file `in` into the new file `out`; 0 with errno on failure.
int copy_contents(int in, int out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (!write_all(out, buffer, static_cast<size_t>(n))) return 0;
  }
  return fsync(out) == 0;
}

}  // namespace

void describe_file_problem(const char* path, uint64_t size, char* reason, size_t reason_size) {
  set_reason(reason, reason_size, "");
  struct stat st;
  if (!path || !path[0]) {
    set_reason(reason, reason_size, "no path given");
  } else if (stat(path, &st) != 0) {
    set_reason(reason, reason_size, std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    set_reason(reason, reason_size, std::strerror(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    set_reason(reason, reason_size, "not a regular file");
  } else if (size != 0 && static_cast<uint64_t>(st.st_size) != size) {
    char text[64];
    std::snprintf(text, sizeof(text), "%llu bytes, not %llu", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(size));
    set_reason(reason, reason_size, text);
  } else {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      set_reason(reason, reason_size, std::strerror(errno));
    } else {
      close(fd);
    }
  }
}

int same_file(const char* a, const char* b) {
  if (!a || !b || !a[0] || !b[0]) return 0;
  struct stat sa, sb;
  const bool has_a = stat(a, &sa) == 0, has_b = stat(b, &sb) == 0;
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (has_a || has_b) return 0;
  const std::string place = resolve_link_chain(a);
  return !place.empty() && place == resolve_link_chain(b);
}

int examine_file(const char* path, uint8_t* head, size_t count, uint64_t* size) {
  if (size) *size = 0;
  if (!path || !path[0]) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISREG(st.st_mode)) return 2;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (!head || count == 0) return 1;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < count) {
    const ssize_t n = read(fd, head + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const int saved = errno;
  close(fd);
  if (got < count && static_cast<uint64_t>(st.st_size) > got) {
    errno = saved ? saved : EIO;
    return -1;
  }
  return 1;
}

int write_all(int fd, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t done = 0; done < length;) {
    const ssize_t n = write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return 1;
}

int write_and_close(int fd, const void* bytes, size_t length, char* reason, size_t reason_size) {
  const bool written = write_all(fd, bytes, length);
  if (!written) set_reason(reason, reason_size, std::strerror(errno));
  if (close(fd) != 0 && written) {
    set_reason(reason, reason_size, std::strerror(errno));
    return 0;
  }
  return written;
}

namespace {

// 0 when the user running the program may write the file of st, found at
// name in folder: it is the user's, or the kernel's access check grants
// write; else the errno of the refusal.
int write_refusal(int folder, const char* name, const struct stat& st) {
  if (st.st_uid == geteuid()) return 0;
  return faccessat(folder, name, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// The name of the user uid, or "user UID".
std::string user_name(uid_t uid) {
  struct passwd entry, *found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_name[0])
    return found->pw_name;
  return "user " + std::to_string(uid);
}

}  // namespace

void describe_replace_problem(int folder, const char* name, const struct stat& st, char* reason,
                              size_t reason_size) {
  set_reason(reason, reason_size, "");
  if (S_ISDIR(st.st_mode)) {
    set_reason(reason, reason_size, std::strerror(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    set_reason(reason, reason_size, "it is not a regular file");
  } else if (!(st.st_mode & S_IWUSR)) {
    set_reason(reason, reason_size, "it is read-only (its owner may not write it)");
  } else if (const int error = write_refusal(folder, name, st)) {
    const std::string text = error == EACCES || error == EPERM
                                 ? "it belongs to " + user_name(st.st_uid) + " and you may not write it"
                                 : std::string("it cannot be written (") + std::strerror(error) + ")";
    set_reason(reason, reason_size, text.c_str());
  }
}

int open_regular_file(const char* path) {
  if (!path || !path[0]) {
    errno = ENOENT;
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  const int got = fstat(fd, &st);
  if (got != 0 || !S_ISREG(st.st_mode)) {
    const int error = got != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = error;
    return -1;
  }
  // Reads of a regular file never wait; the flag is cleared all the same.
  clear_nonblock(fd);
  return fd;
}

std::FILE* open_regular_stream(const char* path) {
  const int fd = open_regular_file(path);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "rb");
  if (!stream) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

namespace {
const uint8_t kPpmMagic[3] = {'P', '6', '\n'};
}  // namespace
const FileKind kPpmPictureKind = {0, kPpmMagic, sizeof(kPpmMagic), "a PPM picture", nullptr};

namespace {

// The length of the number of conversion `type` ('d', 'u' or 'f' with
// `decimals` places) that text begins with, as printf writes it; 0 when it
// begins with none, and then *cut tells that the text ends inside what may
// be one.
size_t number_length(char type, int decimals, const char* text, size_t length, bool* cut) {
  auto digit = [&](size_t i) { return i < length && text[i] >= '0' && text[i] <= '9'; };
  size_t i = type != 'u' && length > 0 && text[0] == '-' ? 1 : 0;
  *cut = i == length;
  if (*cut) return 0;
  if (type == 'f') {
    for (const char* word : {"nan", "inf"}) {
      size_t k = 0;
      while (word[k] && i + k < length && text[i + k] == word[k]) ++k;
      if (!word[k]) return i + k;
      *cut = k > 0 && i + k == length;
      if (*cut) return 0;
    }
  }
  const size_t first = i;
  if (text[i] == '0')
    ++i;
  else
    while (digit(i)) ++i;
  // printf writes no leading zeros, and no "-0" for an integer.
  if (i == first || (type == 'd' && first == 1 && text[1] == '0')) return 0;
  if (type != 'f' || decimals == 0) return i;
  if (i == length || text[i] != '.') {
    *cut = i == length;
    return 0;
  }
  ++i;
  for (int d = 0; d < (decimals < 0 ? 6 : decimals); ++d, ++i) {
    *cut = i == length;
    if (!digit(i)) return 0;
  }
  return i;
}

}  // namespace

LineMatch match_line(const char* format, const char* text, size_t length) {
  if (!format || (!text && length)) return LineMatch::kNo;
  size_t at = 0;
  for (const char* f = format; *f;) {
    if (at == length) return LineMatch::kBeginning;
    if (f[0] == '%' && f[1] != '%') {
      int decimals = -1;
      if (f[1] == '.' && f[2] >= '0' && f[2] <= '9') {
        decimals = f[2] - '0';
        f += 2;
      }
      ++f;
      while (*f == 'l') ++f;
      const char type = *f ? *f++ : 0;
      if (type != 'd' && type != 'u' && type != 'f') return LineMatch::kNo;
      bool cut = false;
      const size_t n = number_length(type, decimals, text + at, length - at, &cut);
      if (cut) return LineMatch::kBeginning;
      if (n == 0) return LineMatch::kNo;
      at += n;
      continue;
    }
    if (f[0] == '%') ++f;  // "%%"
    if (text[at] != *f) return LineMatch::kNo;
    ++at;
    ++f;
  }
  return at == length ? LineMatch::kWhole : LineMatch::kNo;
}

namespace {

// ---- the run's files ----

struct RunFile {
  bool input;  // read by the run: no writer replaces it, not even under its label
  std::string label;
  std::string given;     // the path as it was noted
  std::string resolved;  // resolve_link_chain of it: the place, when nothing is there
};
std::mutex run_files_mutex;
std::deque<RunFile> run_files;  // labels stay where they are while files are added

bool same_identity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The label of a run file not noted under self that is the file of `st`
// (when given) or, when nothing is there, the place `where`; null when none.
const char* run_file_conflict(const struct stat* st, const std::string& where, const char* self) {
  std::lock_guard<std::mutex> lock(run_files_mutex);
  for (const RunFile& f : run_files) {
    if (self && !f.input && f.label == self) continue;
    struct stat fs;
    const bool exists = stat(f.given.c_str(), &fs) == 0;
    if (st ? exists && same_identity(*st, fs) : !exists && !where.empty() && f.resolved == where)
      return f.label.c_str();
  }
  return nullptr;
}

void say_run_file(const char* other, char* reason, size_t reason_size) {
  std::snprintf(reason, reason_size, "it is the file given with %s", other);
}

constexpr size_t kHeadBytes = 16;

// Whether head begins with the kind's magic (the bits of its mask).
bool magic_matches(const FileKind& kind, const uint8_t* head) {
  for (size_t i = 0; i < kind.magic_size; ++i) {
    const uint8_t mask = kind.mask ? kind.mask[i] : 0xFF;
    if ((head[i] & mask) != (kind.magic[i] & mask)) return false;
  }
  return true;
}

// What was read of an existing file to judge its kind.
struct FileHead {
  uint8_t bytes[kHeadBytes];  // its first kind.magic_size bytes (zeros past its end)
  bool own_text;              // a text kind: every line of it is one of the kind's
};

// Why the existing entry of `st`, at name in folder, must not be replaced by
// a new file of `kind` written under self; head is what was read of it (null
// when it was not read yet: the magic and the text are not judged). Links
// and link counts are refused only with check_links. Empty when it may.
void describe_existing(int folder, const char* name, const struct stat& st, const FileHead* head,
                       const FileKind& kind, const char* self, bool check_links, char* reason, size_t reason_size) {
  set_reason(reason, reason_size, "");
  if (S_ISLNK(st.st_mode)) {
    set_reason(reason, reason_size, "it is a symbolic link");
  } else if (!S_ISREG(st.st_mode)) {
    describe_replace_problem(folder, name, st, reason, reason_size);
  } else if (const char* other = run_file_conflict(&st, "", self)) {
    // Named before a read-only firmware is called read-only: the clearer reason.
    say_run_file(other, reason, reason_size);
  } else if (describe_replace_problem(folder, name, st, reason, reason_size), reason[0]) {
    return;
  } else if (check_links && st.st_nlink != 1) {
    std::snprintf(reason, reason_size, "it has %llu links (another name shares its bytes)",
                  static_cast<unsigned long long>(st.st_nlink));
  } else if (st.st_size == 0) {
    return;
  } else if (kind.size && static_cast<uint64_t>(st.st_size) != kind.size) {
    std::snprintf(reason, reason_size, "it holds %llu bytes, not %llu", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(kind.size));
  } else if (head && (kind.text ? !head->own_text : kind.magic && !magic_matches(kind, head->bytes))) {
    std::snprintf(reason, reason_size, "it is not %s", kind.what ? kind.what : "a file of this kind");
  }
}

// The longest line of a text file the program writes, newline included.
constexpr size_t kLongestTextLine = 4096;

// Whether the open file reads as lines of `text`, read from its start in
// chunks without waiting: the first the header when the kind has one, each
// other one of the kind's lines, a last one without its newline the
// beginning of one. The reading stops at the first line that is none.
bool reads_as_text(int fd, const TextLines& text) {
  char line[kLongestTextLine];
  size_t used = 0;
  bool first = true;
  auto judge = [&](bool whole) {
    const char* const* formats = text.lines;
    size_t count = text.line_count;
    if (first && text.header) {
      formats = &text.header;
      count = 1;
    }
    first = false;
    for (size_t i = 0; i < count; ++i) {
      const LineMatch m = match_line(formats[i], line, used);
      if (m == LineMatch::kWhole || (!whole && m == LineMatch::kBeginning)) return true;
    }
    return false;
  };
  char chunk[16384];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, chunk, sizeof(chunk), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    at += n;
    for (ssize_t i = 0; i < n; ++i) {
      if (used == sizeof(line)) return false;
      line[used++] = chunk[i];
      if (chunk[i] != '\n') continue;
      if (!judge(true)) return false;
      used = 0;
    }
  }
  return used == 0 || judge(false);
}

// What decides the kind of the open file into head: its first
// kind.magic_size bytes, or whether it reads as the kind's text; head, or
// null when the kind has neither.
const FileHead* read_head(int fd, const FileKind& kind, FileHead* head) {
  std::memset(head->bytes, 0, kHeadBytes);
  head->own_text = false;
  if (kind.text) {
    head->own_text = reads_as_text(fd, *kind.text);
    return head;
  }
  if (!kind.magic) return nullptr;
  size_t got = 0;
  while (got < kind.magic_size) {
    const ssize_t n = pread(fd, head->bytes + got, kind.magic_size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return head;
}

// The head of the regular file of `st` at path, read without waiting and
// without following a link; null when there is nothing to judge or the file
// cannot be read.
const FileHead* read_head_at(const char* path, const struct stat& st, const FileKind& kind, FileHead* head) {
  if ((!kind.magic && !kind.text) || !S_ISREG(st.st_mode) || st.st_size == 0) return nullptr;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const FileHead* got = read_head(fd, kind, head);
  close(fd);
  return got;
}

// A path no file is written at: none given, or longer than kPathLimit
// (errno ENAMETOOLONG). True with the reason.
bool path_refused(const char* path, char* reason, size_t reason_size) {
  if (!path || !path[0]) {
    set_reason(reason, reason_size, "no path given");
    return true;
  }
  if (std::strlen(path) <= kPathLimit) return false;
  char text[64];
  std::snprintf(text, sizeof(text), "the path is longer than %zu characters", kPathLimit);
  set_reason(reason, reason_size, text);
  errno = ENAMETOOLONG;
  return true;
}

// Why a new file of kind, written under label, must not be put at path,
// found without opening anything (see describe_existing for check_links).
void describe_place(const char* path, const char* label, const FileKind& kind, bool check_links, char* reason,
                    size_t reason_size) {
  set_reason(reason, reason_size, "");
  if (path_refused(path, reason, reason_size)) return;
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT) {
      set_reason(reason, reason_size, std::strerror(errno));
    } else if (const char* other = run_file_conflict(nullptr, resolve_link_chain(path), label)) {
      say_run_file(other, reason, reason_size);
    }
    return;
  }
  FileHead head;
  describe_existing(AT_FDCWD, path, st, read_head_at(path, st, kind, &head), kind, label, check_links, reason,
                    reason_size);
}

// Opens name in the folder for a new file of kind written under self.
int open_in_folder(int folder, const char* name, const FileKind& kind, const char* self, char* reason,
                   size_t reason_size) {
  char local[kFileReasonBytes];
  if (!reason || !reason_size) {
    reason = local;
    reason_size = sizeof(local);
  }
  set_reason(reason, reason_size, "");
  if (!name || !name[0] || kind.magic_size > kHeadBytes) {
    set_reason(reason, reason_size, std::strerror(EINVAL));
    return -1;
  }
  // What the name holds is judged before it is opened, while a link or a
  // FIFO is still what it is; the open checks the file it got once more.
  struct stat before;
  bool created = false;
  int fd;
  if (fstatat(folder, name, &before, AT_SYMLINK_NOFOLLOW) == 0) {
    describe_existing(folder, name, before, nullptr, kind, self, true, reason, reason_size);
    if (reason[0]) return -1;
    fd = openat(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } else if (errno == ENOENT) {
    fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    created = true;
  } else {
    set_reason(reason, reason_size, std::strerror(errno));
    return -1;
  }
  if (fd < 0) {
    set_reason(reason, reason_size, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return -1;
  }
  struct stat now;
  FileHead head;
  if (fstat(fd, &now) != 0) {
    set_reason(reason, reason_size, std::strerror(errno));
  } else if (!created && !same_identity(before, now)) {
    set_reason(reason, reason_size, "it was replaced while it was opened");
  } else {
    describe_existing(folder, name, now, now.st_size > 0 ? read_head(fd, kind, &head) : nullptr, kind, self, true,
                      reason, reason_size);
  }
  if (!reason[0] && !created && ftruncate(fd, 0) != 0) set_reason(reason, reason_size, std::strerror(errno));
  if (reason[0]) {
    close(fd);
    // A file made here and then refused (it is a run file that did not
    // exist yet) is taken away again.
    if (created) unlinkat(folder, name, 0);
    return -1;
  }
  clear_nonblock(fd);
  return fd;
}

// open_in_folder in the folder at path; -1 with the reason also when the
// folder cannot be opened.
int open_in_folder_at(const char* folder, const char* name, const FileKind& kind, const char* self, char* reason,
                      size_t reason_size) {
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    set_reason(reason, reason_size, std::strerror(errno));
    return -1;
  }
  const int fd = open_in_folder(dir, name, kind, self, reason, reason_size);
  close(dir);
  return fd;
}

}  // namespace

void note_run_file(const char* label, const char* path, int input) {
  if (!label || !path || !path[0]) return;
  {
    // A writer that opens its file again (the start-up noted it already)
    // adds nothing: every later check would look at the file twice.
    std::lock_guard<std::mutex> lock(run_files_mutex);
    for (const RunFile& f : run_files)
      if (f.input == (input != 0) && f.label == label && f.given == path) return;
  }
  RunFile f{input != 0, label, path, resolve_link_chain(path)};
  std::lock_guard<std::mutex> lock(run_files_mutex);
  run_files.push_back(std::move(f));
}

void forget_run_files() {
  std::lock_guard<std::mutex> lock(run_files_mutex);
  run_files.clear();
}

const char* run_file_label(const char* path) {
  if (!path) return nullptr;
  std::lock_guard<std::mutex> lock(run_files_mutex);
  for (const RunFile& f : run_files)
    if (!f.input && f.given == path) return f.label.c_str();
  return nullptr;
}

const char* run_file_at(const char* path, const char* self) {
  if (!path || !path[0]) return nullptr;
  struct stat st;
  if (stat(path, &st) == 0) return run_file_conflict(&st, "", self);
  return errno == ENOENT ? run_file_conflict(nullptr, resolve_link_chain(path), self) : nullptr;
}

void describe_output_problem(const char* path, const char* label, const FileKind& kind, char* reason,
                             size_t reason_size) {
  describe_place(path, label, kind, true, reason, reason_size);
}

int open_output_file(const char* path, const char* label, const FileKind& kind, char* reason, size_t reason_size) {
  set_reason(reason, reason_size, "");
  if (path_refused(path, reason, reason_size)) return -1;
  const char* slash = std::strrchr(path, '/');
  const std::string folder = path_folder(path);
  const char* name = slash ? slash + 1 : path;
  if (!name[0]) {
    set_reason(reason, reason_size, std::strerror(EISDIR));
    errno = EISDIR;
    return -1;
  }
  const int fd = open_in_folder_at(folder.c_str(), name, kind, label, reason, reason_size);
  if (fd < 0) {
    errno = EINVAL;
    return -1;
  }
  if (label) note_run_file(label, path);
  return fd;
}

std::FILE* open_output_stream(const char* path, const char* label, const FileKind& kind, char* reason,
                              size_t reason_size) {
  const int fd = open_output_file(path, label, kind, reason, reason_size);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "wb");
  if (!stream) {
    set_reason(reason, reason_size, std::strerror(errno));
    close(fd);
  }
  return stream;
}

int open_folder_file(const char* folder, const char* name, const FileKind& kind, char* reason, size_t reason_size) {
  return open_in_folder_at(folder, name, kind, nullptr, reason, reason_size);
}

std::string path_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string resolve_link_chain(const char* path) {
  if (!path || !path[0]) {
    errno = ENOENT;
    return "";
  }
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == 40) {
      errno = ELOOP;
      return "";
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), target, sizeof(target));
    if (n < 0) return "";
    if (static_cast<size_t>(n) >= sizeof(target)) {
      errno = ENAMETOOLONG;
      return "";
    }
    std::string next(target, static_cast<size_t>(n));
    if (next.empty() || next[0] != '/') {
      const size_t slash = p.rfind('/');
      next = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + next;
    }
    p = next;
  }
  std::string resolved = absolute_path(p.c_str());
  if (resolved.size() > kPathLimit) {
    errno = ENAMETOOLONG;
    return "";
  }
  return resolved;
}

std::string resolve_replace_target(const char* target, const FileKind* kind, char* reason, size_t reason_size) {
  char local[kFileReasonBytes];
  if (!reason || !reason_size) {
    reason = local;
    reason_size = sizeof(local);
  }
  set_reason(reason, reason_size, "");
  if (path_refused(target, reason, reason_size)) return "";
  std::string resolved = resolve_link_chain(target);
  if (resolved.empty()) {
    const int error = errno;
    set_reason(reason, reason_size, error == ENAMETOOLONG ? long_path_reason().c_str() : std::strerror(error));
    errno = error;
    return "";
  }
  const FileKind any = {0, nullptr, 0, nullptr, nullptr};
  describe_place(resolved.c_str(), run_file_label(target), kind ? *kind : any, false, reason, reason_size);
  if (!reason[0]) return resolved;
  struct stat st;
  const bool not_writable = stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                            (!(st.st_mode & S_IWUSR) || write_refusal(AT_FDCWD, resolved.c_str(), st));
  errno = not_writable ? EACCES : EINVAL;
  return "";
}

std::string long_path_reason() {
  return "its full path (links resolved) is longer than " + std::to_string(kPathLimit) + " characters";
}

std::string said_through_link(const char* path, const std::string& reason) {
  struct stat st;
  if (!path || lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return reason;
  char target[PATH_MAX];
  const ssize_t n = readlink(path, target, sizeof(target) - 1);
  target[n > 0 ? n : 0] = 0;
  return "it is a symbolic link to " + shown_path(target) + ", which " +
         (reason.compare(0, 3, "it ") == 0 ? reason.substr(3) : reason);
}

namespace {

// The length of the UTF-8 sequence that text begins with (of `left` bytes),
// and its code point; 0 when it begins with none: a byte that begins no
// sequence, a sequence cut short, an overlong form, a surrogate or a code
// point above U+10FFFF.
size_t utf8_sequence(const unsigned char* text, size_t left, uint32_t* code) {
  const unsigned char c = text[0];
  size_t length;
  uint32_t value, lowest;
  if (c < 0x80) {
    *code = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2, value = c & 0x1F, lowest = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, value = c & 0x0F, lowest = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, value = c & 0x07, lowest = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (text[i] & 0x3F);
  }
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

// Whether a terminal would act on the code point rather than show it: a
// C1 control, or a mark that turns the direction of the text that follows.
bool acts_on_terminal(uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string shown_path(const char* path) {
  if (!path) return "(none)";
  std::string shown;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
  for (size_t left = std::strlen(path); left > 0;) {
    uint32_t code = 0;
    const size_t length = utf8_sequence(p, left, &code);
    char escaped[16];
    if (length == 0 || code < 0x20 || code == 0x7F) {
      const char* named = *p == '\n' ? "\\n" : *p == '\t' ? "\\t" : *p == '\r' ? "\\r" : nullptr;
      if (!named) std::snprintf(escaped, sizeof(escaped), "\\x%02X", *p);
      shown += named ? named : escaped;
      ++p;
      --left;
      continue;
    }
    if (code == '\\') {
      shown += "\\\\";
    } else if (acts_on_terminal(code)) {
      std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(code));
      shown += escaped;
    } else {
      shown.append(reinterpret_cast<const char*>(p), length);
    }
    p += length;
    left -= length;
  }
  return shown;
}

void say_file_refused(const char* label, const char* path, const char* reason) {
  std::fprintf(stderr, "%s %s: %s\n", label ? label : "", shown_path(path).c_str(), reason ? reason : "");
}

void say_output_refused(const char* label, const char* path, const char* reason) {
  std::fprintf(stderr, "%s %s: %s; the run goes on without it\n", label ? label : "", shown_path(path).c_str(),
               reason ? reason : "");
}

std::FILE* open_optional_output(const char* path, const char* label, const FileKind& kind) {
  char reason[kFileReasonBytes];
  std::FILE* stream = open_output_stream(path, label, kind, reason, sizeof(reason));
  if (!stream) say_output_refused(label, path, reason);
  return stream;
}

int output_log_open(OutputLog* log, const char* path, const char* label, const FileKind& kind) {
  output_log_close(log);
  log->file = open_optional_output(path, label, kind);
  if (!log->file) return 0;
  log->label = label ? label : "";
  log->path = path;
  return 1;
}

void output_log_write(OutputLog* log, const void* bytes, size_t length) {
  if (!log->file) return;
  errno = 0;
  if (std::fwrite(bytes, 1, length, log->file) == length) return;
  const int error = errno ? errno : EIO;
  // What the stream still holds is not written either.
  __fpurge(log->file);
  std::fclose(log->file);
  log->file = nullptr;
  std::fprintf(stderr, "%s %s: %s; the log ends here and the run goes on\n", log->label,
               shown_path(log->path.c_str()).c_str(), std::strerror(error));
}

void output_log_printf(OutputLog* log, const char* format, ...) {
  if (!log->file) return;
  char line[512];
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(line)) return output_log_write(log, line, static_cast<size_t>(n));
  std::string longer(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(longer.data(), longer.size(), format, args);
  va_end(args);
  output_log_write(log, longer.data(), static_cast<size_t>(n));
}

void output_log_close(OutputLog* log) {
  if (!log->file) return;
  const bool failed = std::ferror(log->file) != 0;
  errno = 0;
  const bool closed = std::fclose(log->file) == 0;
  const int error = errno ? errno : EIO;
  log->file = nullptr;
  if (failed || !closed)
    std::fprintf(stderr, "%s %s: %s; the log is incomplete\n", log->label, shown_path(log->path.c_str()).c_str(),
                 closed ? "a write failed" : std::strerror(error));
}

int keep_copy_beside(const char* path, char* kept, size_t kept_size, char* reason, size_t reason_size) {
  set_reason(reason, reason_size, "");
  const int in = open_regular_file(path);
  if (in < 0) {
    set_reason(reason, reason_size, std::strerror(errno));
    return 0;
  }
  struct stat st;
  const mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0644;
  int error = EEXIST;
  for (int i = 1; i <= 99 && error == EEXIST; ++i) {
    char name[PATH_MAX];
    const int n = i == 1 ? std::snprintf(name, sizeof(name), "%s.bak", path)
                         : std::snprintf(name, sizeof(name), "%s.bak-%d", path, i);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
      error = ENAMETOOLONG;
      break;
    }
    const int out = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      error = errno;
      continue;
    }
    // Made writable for the copy (whatever the umask), then given the
    // original's permission bits.
    const int copied = copy_contents(in, out) && fchmod(out, mode) == 0;
    error = copied ? 0 : (errno ? errno : EIO);
    if (close(out) != 0 && copied) error = errno;
    if (error != 0) {
      unlink(name);
      break;
    }
    close(in);
    if (kept && kept_size) std::snprintf(kept, kept_size, "%s", name);
    return 1;
  }
  close(in);
  set_reason(reason, reason_size, std::strerror(error ? error : EEXIST));
  return 0;
}
