// Checks on the files a run reads and writes.
#include "host/file_checks.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void set_reason(char* reason, size_t size, const char* text) {
  if (reason && size) std::snprintf(reason, size, "%s", text);
}

// A descriptor opened without waiting waits again from here on, as any other.
void clear_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// The absolute form of a path that need not exist: its folder resolved by
// realpath when that folder exists, else the path as given (made absolute
// with the current folder).
std::string absolute_path(const char* path) {
  std::string p = path;
  const size_t slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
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
  return absolute_path(a) == absolute_path(b);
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

void describe_replace_problem(const struct stat& st, char* reason, size_t reason_size) {
  set_reason(reason, reason_size, "");
  if (S_ISDIR(st.st_mode))
    set_reason(reason, reason_size, std::strerror(EISDIR));
  else if (!S_ISREG(st.st_mode))
    set_reason(reason, reason_size, "it is not a regular file");
  else if (!(st.st_mode & S_IWUSR))
    set_reason(reason, reason_size, "it is read-only (its owner may not write it)");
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

int open_output_file(const char* path, char* reason, size_t reason_size) {
  set_reason(reason, reason_size, "");
  if (!path || !path[0]) {
    set_reason(reason, reason_size, "no path given");
    return -1;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A FIFO without a reader refuses a writer that does not wait.
    set_reason(reason, reason_size, errno == ENXIO ? "it is not a regular file" : std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    set_reason(reason, reason_size, std::strerror(errno));
    close(fd);
    return -1;
  }
  char problem[kFileReasonBytes];
  describe_replace_problem(st, problem, sizeof(problem));
  if (problem[0]) {
    set_reason(reason, reason_size, problem);
    close(fd);
    errno = S_ISREG(st.st_mode) ? EACCES : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  clear_nonblock(fd);
  return fd;
}

namespace {

// Why a file of `st` in a folder is not one the program may replace by its
// own file of `kind`; head holds its first bytes. Empty when it may.
void describe_folder_problem(const struct stat& st, const uint8_t* head, const FolderFileKind& kind, char* reason,
                             size_t reason_size) {
  if (S_ISLNK(st.st_mode)) {
    set_reason(reason, reason_size, "it is a symbolic link");
    return;
  }
  describe_replace_problem(st, reason, reason_size);
  if (reason[0]) return;
  if (st.st_nlink != 1) {
    std::snprintf(reason, reason_size, "it has %llu links (another name shares its bytes)",
                  static_cast<unsigned long long>(st.st_nlink));
  } else if (st.st_size == 0) {
    return;
  } else if (kind.size && static_cast<uint64_t>(st.st_size) != kind.size) {
    std::snprintf(reason, reason_size, "it holds %llu bytes, not %llu", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(kind.size));
  } else if (kind.magic && (!head || std::memcmp(head, kind.magic, kind.magic_size) != 0)) {
    std::snprintf(reason, reason_size, "it is not %s", kind.what ? kind.what : "a file of this kind");
  }
}

}  // namespace

int open_folder_file(int folder, const char* name, const FolderFileKind& kind, char* reason, size_t reason_size) {
  char local[kFileReasonBytes];
  if (!reason || !reason_size) {
    reason = local;
    reason_size = sizeof(local);
  }
  set_reason(reason, reason_size, "");
  uint8_t head[16] = {};
  if (!name || !name[0] || kind.magic_size > sizeof(head)) {
    set_reason(reason, reason_size, std::strerror(EINVAL));
    return -1;
  }
  // The reason is found before opening, where a link or a FIFO is still
  // what the name holds; the open checks the file it got once more.
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    describe_folder_problem(st, nullptr, FolderFileKind{kind.size, nullptr, 0, nullptr}, reason, reason_size);
    if (reason[0]) return -1;
  } else if (errno != ENOENT) {
    set_reason(reason, reason_size, std::strerror(errno));
    return -1;
  }
  const int fd = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    set_reason(reason, reason_size, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return -1;
  }
  bool ok = fstat(fd, &st) == 0;
  if (!ok) set_reason(reason, reason_size, std::strerror(errno));
  if (ok && kind.magic && st.st_size > 0 &&
      pread(fd, head, kind.magic_size, 0) != static_cast<ssize_t>(kind.magic_size))
    std::memset(head, 0, sizeof(head));
  if (ok) describe_folder_problem(st, head, kind, reason, reason_size);
  ok = ok && !reason[0];
  if (ok && ftruncate(fd, 0) != 0) {
    set_reason(reason, reason_size, std::strerror(errno));
    ok = false;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  clear_nonblock(fd);
  return fd;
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
