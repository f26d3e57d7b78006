// Checks on the files a run reads and writes: which file a path names, what
// an existing file holds, and why a file cannot be used, in words for the
// messages. They keep the program from replacing a file of another kind.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kFileReasonBytes = 256;

// Why path cannot be read as a file of exactly `size` bytes (of any size when
// size is 0): the system's reason ("No such file or directory", "Is a
// directory", "Permission denied"), or "N bytes, not M". Empty when nothing
// is wrong.
void describe_file_problem(const char* path, uint64_t size, char* reason, size_t reason_size);

// 1 when a and b name one file: the same device and inode when both exist,
// the same absolute path when neither does.
int same_file(const char* a, const char* b);

// What is at path: 0 nothing, 1 a regular file (its size and up to `count`
// first bytes are read into head), 2 something else (a folder, a device), -1
// it cannot be examined (errno tells why).
int examine_file(const char* path, uint8_t* head, size_t count, uint64_t* size);

// Keeps a copy of the regular file at path beside it, under the first name
// of path.bak, path.bak-2, ... path.bak-99 that does not exist yet (an
// existing file is never replaced). 1 with the name in kept; 0 with the
// system's reason.
int keep_copy_beside(const char* path, char* kept, size_t kept_size, char* reason, size_t reason_size);
