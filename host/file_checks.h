// Checks on the files a run reads and writes: which file a path names, what
// an existing file holds, and why a file cannot be used, in words for the
// messages. They keep the program from replacing a file of another kind.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// Why the existing file of `st` must not be replaced by a new version: it is
// not a regular file, or its owner may not write it. The owner's write bit
// decides, not the kernel's access check, so that a file made read-only
// stays as it is also when root runs the program. Empty when it may be.
void describe_replace_problem(const struct stat& st, char* reason, size_t reason_size);

// Opens a file the run reads: the descriptor of a regular file, or -1 with
// errno (EINVAL for a FIFO, a device or a folder). Opening never waits, as it
// would for a FIFO without a writer.
int open_regular_file(const char* path);
// open_regular_file as a stream for reading: null with errno when refused.
std::FILE* open_regular_stream(const char* path);

// Opens the file at path for a new version written in place: created (mode
// 0666 less the umask) when missing; an existing file must be a regular file
// that describe_replace_problem lets through and is not emptied here. Opening
// never waits. The descriptor, or -1 with the reason.
int open_output_file(const char* path, char* reason, size_t reason_size);

// The files a folder may hold under a name the program writes: an earlier
// version of the same kind, a regular file of one link (no other name shares
// its bytes) with `size` bytes (any size when 0) that begins with `magic`
// (when given); an empty file is of every kind.
struct FolderFileKind {
  uint64_t size;
  const uint8_t* magic;
  size_t magic_size;
  const char* what;  // "a PPM picture": the reason names it when the magic differs
};
// Opens name in the open folder for a new version: created when missing,
// otherwise only a file of `kind` that describe_replace_problem lets
// through. A symbolic link is never followed and opening never waits. The
// emptied descriptor (read and write), or -1 with the reason ("it is a
// symbolic link", "it has 2 links", ...).
int open_folder_file(int folder, const char* name, const FolderFileKind& kind, char* reason, size_t reason_size);

// Writes all bytes to fd; 0 with errno when a write fails.
int write_all(int fd, const void* bytes, size_t length);

// Keeps a copy of the regular file at path beside it, under the first name
// of path.bak, path.bak-2, ... path.bak-99 that does not exist yet (an
// existing file is never replaced), with the file's permission bits. 1 with
// the name in kept; 0 with the system's reason.
int keep_copy_beside(const char* path, char* kept, size_t kept_size, char* reason, size_t reason_size);
