// Atomic file replacement.
#include "host/atomic_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/file_checks.h"

namespace {

void release(AtomicFileStream* stream) {
  if (stream->file) std::fclose(stream->file);
  if (stream->temporary_exists) std::remove(stream->temporary);
  std::free(stream->temporary);
  std::free(stream->target);
  std::free(stream);
}

}  // namespace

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
  // the program (the rename below would replace it whatever its permissions).
  const std::string resolved = resolve_replace_target(target, kind, reason, reason_size);
  if (resolved.empty()) return nullptr;
  AtomicFileStream* stream = static_cast<AtomicFileStream*>(std::calloc(1, sizeof(AtomicFileStream)));
  if (!stream) return nullptr;
  stream->expected_size = expected_size;
  stream->target = strdup(resolved.c_str());
  size_t temp_size = stream->target ? resolved.size() + 64 : 0;
  stream->temporary = stream->target ? static_cast<char*>(std::malloc(temp_size)) : nullptr;
  if (!stream->temporary) {
    release(stream);
    return nullptr;
  }
  for (unsigned i = 0; i < 16; ++i) {
    std::snprintf(stream->temporary, temp_size, "%s.tmp-%lu-%p-%u", stream->target,
                  static_cast<unsigned long>(getpid()), static_cast<void*>(stream), i);
    errno = 0;
    stream->file = std::fopen(stream->temporary, "wbx");
    if (stream->file) {
      stream->temporary_exists = 1;
      return stream;
    }
    if (errno != EEXIST) break;
  }
  const int error = errno;
  set_reason(reason, reason_size, std::strerror(error ? error : EEXIST));
  release(stream);
  errno = error;
  return nullptr;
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
    if (std::rename(stream->temporary, stream->target) == 0) {
      stream->temporary_exists = 0;
    } else {
      ok = 0;
    }
  }
  release(stream);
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
