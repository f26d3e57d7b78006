// Atomic file replacement.
#include "host/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

char* absolute_path(const char* target) {
  if (target[0] == '/') return strdup(target);
  size_t size = 256;
  char* directory = nullptr;
  for (;;) {
    char* grown = static_cast<char*>(std::realloc(directory, size));
    if (!grown) {
      std::free(directory);
      return nullptr;
    }
    directory = grown;
    if (getcwd(directory, size)) break;
    if (errno != ERANGE || size > (SIZE_MAX / 4)) {
      std::free(directory);
      return nullptr;
    }
    size *= 2;
  }
  size_t dir_length = std::strlen(directory);
  bool has_slash = dir_length > 0 && directory[dir_length - 1] == '/';
  size_t total = dir_length + (has_slash ? 0 : 1) + std::strlen(target) + 1;
  char* path = static_cast<char*>(std::malloc(total));
  if (path) std::snprintf(path, total, "%s%s%s", directory, has_slash ? "" : "/", target);
  std::free(directory);
  return path;
}

void release(AtomicFileStream* stream) {
  if (stream->file) std::fclose(stream->file);
  if (stream->temporary_exists) std::remove(stream->temporary);
  std::free(stream->temporary);
  std::free(stream->target);
  std::free(stream);
}

}  // namespace

AtomicFileStream* atomic_file_open(const char* target, uint64_t expected_size) {
  if (!target || !target[0]) return nullptr;
  AtomicFileStream* stream = static_cast<AtomicFileStream*>(std::calloc(1, sizeof(AtomicFileStream)));
  if (!stream) return nullptr;
  stream->expected_size = expected_size;
  stream->target = absolute_path(target);
  // A file its owner may not write stays as it is, whoever runs the program
  // (the rename below would replace it whatever its permissions).
  struct stat st;
  if (stream->target && stat(stream->target, &st) == 0 && !(st.st_mode & S_IWUSR)) {
    release(stream);
    errno = EACCES;
    return nullptr;
  }
  size_t temp_size = stream->target ? std::strlen(stream->target) + 64 : 0;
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
  release(stream);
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
  if (!path || !path[0] || (!bytes && length)) return 0;
  AtomicFileStream* stream = atomic_file_open(path, length);
  if (!stream) return 0;
  // A failed write marks the stream failed; the commit then only discards it.
  atomic_file_write(stream, bytes, length);
  return atomic_file_commit(stream);
}

int write_file_replace(const char* path, const void* bytes, uint64_t length) {
  return write_file_atomic(path, bytes, length);
}

int write_whole_file(const char* path, const void* bytes, uint64_t length) {
  return write_file_atomic(path, bytes, length);
}
