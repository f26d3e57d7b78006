// Atomic file replacement: the new content goes into a temporary file beside
// the target, is synced and only then renamed over the target. Any failure
// leaves the target as it was.
#pragma once

#include <cstdint>
#include <cstdio>

struct AtomicFileStream {
  FILE* file;              // the open temporary file
  char* target;            // absolute path of the file to replace
  char* temporary;         // path of the temporary file
  uint64_t expected_size;  // bytes announced by the caller
  uint64_t written;
  uint32_t failed;            // sticky
  uint32_t temporary_exists;  // the temporary must be removed unless renamed
};

// Null when no temporary file can be created beside the target, and when
// the target is a file its owner may not write (EACCES).
AtomicFileStream* atomic_file_open(const char* target, uint64_t expected_size);
// 1 when all bytes were written; a failure is sticky.
int atomic_file_write(AtomicFileStream* stream, const void* bytes, uint64_t length);
// Syncs, closes and renames over the target; 1 on success. Always releases
// the stream and removes a temporary that did not become the target.
int atomic_file_commit(AtomicFileStream* stream);

// Replaces the file at path by exactly these bytes; 1 on success, 0 with the
// target unchanged otherwise.
int write_file_atomic(const char* path, const void* bytes, uint64_t length);
int write_file_replace(const char* path, const void* bytes, uint64_t length);
int write_whole_file(const char* path, const void* bytes, uint64_t length);
