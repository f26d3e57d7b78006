// Atomic file replacement.
#include "host/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/file_checks.h"
#include "runtime/fnv.h"

namespace {

// Room after the name's part for "PID-ADDRESS-ATTEMPT": the widest process
// id and address and two digits.
constexpr size_t kTemporaryTailBytes = 20 + 1 + 18 + 1 + 2;

// The file name of the temporary after its folder.
const char* temporary_name(const AtomicFileStream* stream) {
  const char* slash = std::strrchr(stream->temporary, '/');
  return slash ? slash + 1 : stream->temporary;
}

void release(AtomicFileStream* stream) {
  if (stream->file) std::fclose(stream->file);
  if (stream->temporary_exists) unlinkat(stream->folder, temporary_name(stream), 0);
  if (stream->folder >= 0) close(stream->folder);
  std::free(stream->temporary);
  std::free(stream->target);
  std::free(stream);
}

// The longest file name the folder takes.
size_t name_limit(int folder) {
  const long limit = fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// The new version of the file of `old` gets its owner and group where the
// system allows (only root may give a file away; a group the user is in may
// be given) and its permission bits, before any byte goes into it.
void take_over_identity(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // The file stays the user's, in the user's group.
  }
  fchmod(fd, old.st_mode & 0777);
}

}  // namespace

std::string atomic_temporary_prefix(int folder, const char* name, unsigned long pid) {
  std::string stem = name ? name : "";
  const size_t limit = name_limit(folder);
  const size_t room = limit > kTemporaryTailBytes + 5 ? limit - kTemporaryTailBytes - 5 : 0;  // ".tmp-"
  if (stem.size() > room) {
    // Cut to leave room for "~" and eight hex digits of the whole name.
    char digest[10];
    std::snprintf(digest, sizeof(digest), "~%08x", static_cast<unsigned>(fnv1a(stem.data(), stem.size())));
    stem = stem.substr(0, room > 9 ? room - 9 : 0) + digest;
  }
  return stem + ".tmp-" + std::to_string(pid) + "-";
}

AtomicFileStream* atomic_file_open(const char* target, uint64_t expected_size) {
  return atomic_file_open_checked(target, expected_size, nullptr, nullptr, 0);
}

AtomicFileStream* atomic_file_open_checked(const char* target, uint64_t expected_size, const FileKind* kind,
                                           char* reason, size_t reason_size) {
  char local[kFileReasonBytes];
  if (!reason || !reason_size) {
    reason = local;
    reason_size = sizeof(local);
  }
  reason[0] = '\0';
  if (!target || !target[0]) return nullptr;
  // The file the chain of links ends at is the one replaced, checked as any
  // file the program writes: a read-only file stays as it is whoever runs
  // the program, and so does a file the user may not write (the rename below
  // would replace it whatever its permissions, and make it the user's).
  const std::string resolved = resolve_replace_target(target, kind, reason, reason_size);
  if (resolved.empty()) return nullptr;
  AtomicFileStream* stream = static_cast<AtomicFileStream*>(std::calloc(1, sizeof(AtomicFileStream)));
  if (!stream) return nullptr;
  stream->folder = -1;
  stream->expected_size = expected_size;
  stream->target = strdup(resolved.c_str());
  const size_t slash = resolved.rfind('/');
  const std::string folder = path_folder(resolved), name = resolved.substr(slash + 1);
  stream->folder = stream->target ? open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (stream->folder < 0) {
    const int error = stream->target ? errno : ENOMEM;
    set_reason(reason, reason_size, std::strerror(error));
    release(stream);
    errno = error;
    return nullptr;
  }
  // A new version of an existing file is made private first and given the
  // old one's identity; a new file is made as any other.
  struct stat old;
  const bool replaces =
      fstatat(stream->folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  const std::string prefix = atomic_temporary_prefix(stream->folder, name.c_str(), static_cast<unsigned long>(getpid()));
  const size_t temp_size = folder.size() + 1 + prefix.size() + kTemporaryTailBytes + 1;
  stream->temporary = static_cast<char*>(std::malloc(temp_size));
  if (!stream->temporary) {
    release(stream);
    errno = ENOMEM;
    return nullptr;
  }
  int error = EEXIST;
  for (unsigned i = 0; i < 16 && error == EEXIST; ++i) {
    std::snprintf(stream->temporary, temp_size, "%s/%s%p-%u", folder == "/" ? "" : folder.c_str(), prefix.c_str(),
                  static_cast<void*>(stream), i);
    const int fd = openat(stream->folder, temporary_name(stream),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replaces ? 0600 : 0666);
    if (fd < 0) {
      error = errno;
      continue;
    }
    stream->temporary_exists = 1;
    if (replaces) take_over_identity(fd, old);
    stream->file = fdopen(fd, "wb");
    if (stream->file) return stream;
    error = errno;
    close(fd);
  }
  set_reason(reason, reason_size, std::strerror(error));
  release(stream);
  errno = error;
  return nullptr;
}

namespace {

// The part of a temporary's name after "-PID-": the address of the stream
// record as printf's %p writes it, "-" and the attempt.
bool temporary_tail(const char* tail) {
  if (tail[0] != '0' || tail[1] != 'x') return false;
  const char* p = tail + 2;
  const char* digits = p;
  while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) ++p;
  if (p == digits || *p++ != '-') return false;
  digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  return p != digits && p - digits <= 2 && *p == 0;
}

// The process id of a temporary of the file whose temporaries begin with
// stem (up to and with ".tmp-"), or 0 when name is none of them.
unsigned long temporary_owner(const char* name, const std::string& stem) {
  if (std::strncmp(name, stem.c_str(), stem.size()) != 0) return 0;
  const char* p = name + stem.size();
  unsigned long pid = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + static_cast<unsigned long>(*p++ - '0');
  if (p == digits || *p++ != '-' || !temporary_tail(p)) return 0;
  return pid;
}

// A process of that id runs (or may: one of another user's).
bool process_runs(unsigned long pid) {
  if (pid > static_cast<unsigned long>(INT_MAX)) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

int remove_abandoned_temporaries(const char* target, std::string* removed) {
  if (removed) removed->clear();
  const std::string resolved = target && target[0] ? resolve_link_chain(target) : "";
  if (resolved.empty()) return -1;
  const int folder = open(path_folder(resolved).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const std::string name = resolved.substr(resolved.rfind('/') + 1);
  std::string stem = atomic_temporary_prefix(folder, name.c_str(), 0);
  stem.resize(stem.size() - 2);  // without "0-"
  const int scan = dup(folder);
  DIR* entries = scan >= 0 ? fdopendir(scan) : nullptr;
  if (!entries) {
    if (scan >= 0) close(scan);
    close(folder);
    return -1;
  }
  int count = 0;
  const unsigned long self = static_cast<unsigned long>(getpid());
  while (const dirent* e = readdir(entries)) {
    const unsigned long pid = temporary_owner(e->d_name, stem);
    if (pid == 0 || pid == self || process_runs(pid)) continue;
    // Only a regular file of this user (root: of anyone) is taken away.
    struct stat st;
    if (fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (geteuid() != 0 && st.st_uid != geteuid()) continue;
    if (unlinkat(folder, e->d_name, 0) != 0) continue;
    if (removed) *removed += (count ? ", " : "") + std::string(e->d_name);
    ++count;
  }
  closedir(entries);
  close(folder);
  return count;
}

int atomic_file_write(AtomicFileStream* stream, const void* bytes, uint64_t length) {
  if (!stream) return 0;
  if (stream->failed || (!bytes && length) || length > stream->expected_size - stream->written ||
      stream->written > stream->expected_size) {
    stream->failed = 1;
    return 0;
  }
  if (length && std::fwrite(bytes, 1, static_cast<size_t>(length), stream->file) != length) {
    stream->failed = 1;
    return 0;
  }
  stream->written += length;
  return 1;
}

int atomic_file_commit(AtomicFileStream* stream) {
  if (!stream) return 0;
  int ok = !stream->failed;
  if (ok && (std::fflush(stream->file) != 0 || std::ferror(stream->file))) ok = 0;
  if (ok && fsync(fileno(stream->file)) != 0) ok = 0;
  if (std::fclose(stream->file) != 0) ok = 0;
  stream->file = nullptr;
  if (ok) {
    const char* name = std::strrchr(stream->target, '/') + 1;
    if (renameat(stream->folder, temporary_name(stream), stream->folder, name) == 0) {
      stream->temporary_exists = 0;
    } else {
      ok = 0;
    }
  }
  const int error = errno;
  release(stream);
  errno = error;
  return ok;
}

int write_file_atomic(const char* path, const void* bytes, uint64_t length) {
  return write_file_atomic_checked(path, bytes, length, nullptr, nullptr, 0);
}

int write_file_atomic_checked(const char* path, const void* bytes, uint64_t length, const FileKind* kind,
                              char* reason, size_t reason_size) {
  if (reason && reason_size) reason[0] = '\0';
  if (!path || !path[0] || (!bytes && length)) return 0;
  AtomicFileStream* stream = atomic_file_open_checked(path, length, kind, reason, reason_size);
  if (!stream) return 0;
  // A failed write marks the stream failed; the commit then only discards it.
  atomic_file_write(stream, bytes, length);
  const int committed = atomic_file_commit(stream);
  if (!committed) set_reason(reason, reason_size, std::strerror(errno ? errno : EIO));
  return committed;
}

int write_file_replace(const char* path, const void* bytes, uint64_t length) {
  return write_file_atomic(path, bytes, length);
}

int write_whole_file(const char* path, const void* bytes, uint64_t length) {
  return write_file_atomic(path, bytes, length);
}
