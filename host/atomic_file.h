// Atomic file replacement: the new content goes into a temporary file beside
// the target, is synced and only then renamed over the target. Any failure
// leaves the target as it was. The new version keeps the replaced file's
// permission bits and, where the system lets the program give them, its
// owner and group; a new file is made as any other (0666 less the umask). A
// target that is a symbolic link is written through: the file at the end of
// its chain of links is replaced (the temporary file lies beside that file)
// and the link stays a link. The replaced file must be missing or a regular
// file its owner and the user may write that is none of the run's files
// noted under another label (see host/file_checks.h); a path longer than
// kPathLimit is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <string>

struct FileKind;

struct AtomicFileStream {
  FILE* file;              // the open temporary file
  char* target;            // absolute path of the file to replace (links resolved)
  char* temporary;         // path of the temporary file
  uint64_t expected_size;  // bytes announced by the caller
  uint64_t written;
  uint32_t failed;            // sticky
  uint32_t temporary_exists;  // the temporary must be removed unless renamed
  // The target's folder, open: the temporary is made, renamed and removed
  // in it by name, so that neither path needs to fit the system's limit.
  int folder;
};

// The temporary file beside a target called NAME is "NAME.tmp-PID-..."; for
// a name so long that the temporary's would not fit the folder's limit on a
// name, NAME is cut and a digest of the whole name takes the place of the
// rest. The temporary's name up to and with "-PID-" for the target's name
// in the folder open as `folder`.
std::string atomic_temporary_prefix(int folder, const char* name, unsigned long pid);

// Removes what a save of target left behind when its process ended before
// it could rename or remove its temporary file (the process was killed, the
// machine stopped): the regular files beside the file target leads to (links
// followed) named as target's temporaries are, made by a process that no
// longer runs. The names removed go into `removed` (separated by ", "); the
// number removed, -1 when the folder cannot be read.
int remove_abandoned_temporaries(const char* target, std::string* removed);

// Null when no temporary file can be created beside the target, and when
// the target may not be replaced (a file its owner or the user may not
// write: EACCES; not a regular file, a run file of another label: EINVAL).
AtomicFileStream* atomic_file_open(const char* target, uint64_t expected_size);
// atomic_file_open that also requires an existing target to be of `kind`
// (when given) and gives the reason of a refusal.
AtomicFileStream* atomic_file_open_checked(const char* target, uint64_t expected_size, const FileKind* kind,
                                           char* reason, size_t reason_size);
// 1 when all bytes were written; a failure is sticky.
int atomic_file_write(AtomicFileStream* stream, const void* bytes, uint64_t length);
// Syncs, closes and renames over the target; 1 on success. Always releases
// the stream and removes a temporary that did not become the target.
int atomic_file_commit(AtomicFileStream* stream);

// Replaces the file at path by exactly these bytes; 1 on success, 0 with the
// target unchanged otherwise.
int write_file_atomic(const char* path, const void* bytes, uint64_t length);
// write_file_atomic with atomic_file_open_checked: 0 with the reason.
int write_file_atomic_checked(const char* path, const void* bytes, uint64_t length, const FileKind* kind,
                              char* reason, size_t reason_size);
int write_file_replace(const char* path, const void* bytes, uint64_t length);
int write_whole_file(const char* path, const void* bytes, uint64_t length);
