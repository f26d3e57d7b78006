// Checks on the files a run reads and writes: which file a path names, what
// an existing file holds, and why a file cannot be used, in words for the
// messages. They keep the program from replacing a file of another kind.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr size_t kFileReasonBytes = 256;

// Puts text into the caller's reason buffer (nothing when it gave none).
void set_reason(char* reason, size_t size, const char* text);

// Why path cannot be read as a file of exactly `size` bytes (of any size when
// size is 0): the system's reason ("No such file or directory", "Is a
// directory", "Permission denied"), or "N bytes, not M". Empty when nothing
// is wrong.
void describe_file_problem(const char* path, uint64_t size, char* reason, size_t reason_size);

// 1 when a and b name one file: the same device and inode when both exist,
// the same place (resolve_link_chain) when neither does.
int same_file(const char* a, const char* b);

// What is at path: 0 nothing, 1 a regular file (its size and up to `count`
// first bytes are read into head), 2 something else (a folder, a device), -1
// it cannot be examined (errno tells why).
int examine_file(const char* path, uint8_t* head, size_t count, uint64_t* size);

// Why the existing file of `st`, found at name in the folder open as
// `folder` (AT_FDCWD and a path alike), must not be replaced by a new
// version: it is not a regular file, its owner may not write it, or the user
// running the program may not. The owner's write bit decides first, not the
// kernel's access check, so that a file made read-only stays as it is also
// when root runs the program; then the file must be the user's or the
// kernel's access check must grant the user write, so that a file of another
// user is not taken over by a rename in a folder anyone may write. Empty
// when it may be; a regular file's reason begins with "it ".
void describe_replace_problem(int folder, const char* name, const struct stat& st, char* reason,
                              size_t reason_size);

// Opens a file the run reads: the descriptor of a regular file, or -1 with
// errno (EINVAL for a FIFO, a device or a folder). Opening never waits, as it
// would for a FIFO without a writer.
int open_regular_file(const char* path);
// open_regular_file as a stream for reading: null with errno when refused.
std::FILE* open_regular_stream(const char* path);

// ---- Files the program writes ----
//
// Every file the program writes is created or replaced in one of two ways:
// in place through open_output_file / open_folder_file (logs, captures,
// pictures, dumps, digests), or by atomic replacement (host/atomic_file.h:
// backup, settings, save states), which applies the same checks. Neither
// follows a symbolic link it did not resolve on purpose, waits on a FIFO,
// opens a device or a folder, replaces a read-only file (whoever runs the
// program) or a file the user may not write, one of the run's files noted
// under another label, or a file of another kind; and a path longer than
// kPathLimit is refused, never cut.
// Every refusal comes with the reason in words.

// The longest path the program uses, in characters.
constexpr size_t kPathLimit = 4095;

// The lines of a text file the program writes, as the printf formats its
// writer uses: `header` is the first line, when the file has one; every
// other line is one of `lines`. A format holds the conversions %d, %u, %llu
// and %.Nf, each standing for a number as printf writes it (no leading
// zeros, no sign on %u; %.Nf also "nan" and "inf"), and any other
// character as it stands.
struct TextLines {
  const char* header;
  const char* const* lines;
  size_t line_count;
};

// What an earlier file at the name must be for a new version to replace it:
// a regular file with `size` bytes (any size when 0) that begins with
// `magic` (the bits of `mask`, all when null) or, for a text file, whose
// every line is one of `text` (its last line may be cut short, as a crash
// or a full disk leaves it: the beginning of one; a line is at most 4,096
// bytes). Every line of the file is judged, however large it is: it is read
// in chunks, up to the first line that is not one of `text`. An empty file
// is of every kind.
struct FileKind {
  uint64_t size;
  const uint8_t* magic;
  size_t magic_size;  // at most 16
  const char* what;   // "a PPM picture": the reason names it when the magic or the text differs
  const uint8_t* mask;
  const TextLines* text = nullptr;
};

// How much of `length` bytes of text match `format` (see TextLines): the
// whole of it, the beginning of it (the text ends first), or not.
enum class LineMatch { kNo, kBeginning, kWhole };
LineMatch match_line(const char* format, const char* text, size_t length);

// A PPM (P6) picture: the motion snapshots, the QA captures and the video
// self-check's picture dumps.
extern const FileKind kPpmPictureKind;

// The files of this run, each under the label that names it in messages
// ("--bios", "SARVO_CD_LOG"): the inputs, the files the options name and
// every file opened with a label. No writer replaces a run file noted under
// another label, nor an input at all. Thread-safe.
void note_run_file(const char* label, const char* path, int input = 0);
void forget_run_files();
// The label under which exactly this path text was noted as a file the run
// writes (the writer's own file), or null.
const char* run_file_label(const char* path);
// The label of a run file other than one noted under `self` that is the
// file at path (the same file, or the same place when neither exists), or
// null.
const char* run_file_at(const char* path, const char* self);

// Why a new version of a file of `kind`, written under `label`, must not be
// made at path, found without opening anything: empty when it may (also
// when nothing is there yet).
void describe_output_problem(const char* path, const char* label, const FileKind& kind, char* reason,
                             size_t reason_size);

// Opens path for a new version of a file of `kind`, created (mode 0666 less
// the umask) when missing: see above for what is refused. Never waits. The
// emptied descriptor (read and write), noted as a run file under label when
// one is given, or -1 with the reason.
int open_output_file(const char* path, const char* label, const FileKind& kind, char* reason, size_t reason_size);
// open_output_file as a stream for writing ("wb"); null with the reason.
std::FILE* open_output_stream(const char* path, const char* label, const FileKind& kind, char* reason,
                              size_t reason_size);
// Opens name in the folder at path `folder` as open_output_file does (not
// noted): a regular file of one link. The emptied descriptor, or -1 with the
// reason (the folder's, or "it is a symbolic link", "it has 2 links ...").
int open_folder_file(const char* folder, const char* name, const FileKind& kind, char* reason, size_t reason_size);

// The folder part of path: "." for a bare name, "/" for a name in the root.
std::string path_folder(const std::string& path);

// The path a writer that follows links on purpose replaces: the file at the
// end of the chain of symbolic links that starts at path (it need not exist),
// absolute, with its folder resolved. Empty with errno when the chain is too
// long, a link cannot be read or the result is longer than kPathLimit.
std::string resolve_link_chain(const char* path);
// The file that a writer following the links on purpose (the atomic
// writer) replaces for target: resolve_link_chain of it, checked as
// describe_output_problem checks a file written under the label noted for
// exactly this path text (run_file_label), without the check of its number
// of links (a replacement by rename leaves the other names alone), and of
// `kind` only when one is given. Empty with the reason and errno when it may
// not be replaced: ENAMETOOLONG for a target longer than kPathLimit,
// resolve_link_chain's errno, EACCES for a file its owner or the user may
// not write, EINVAL for anything else.
std::string resolve_replace_target(const char* target, const FileKind* kind, char* reason, size_t reason_size);

// The reason given for a path whose absolute form (links resolved) is
// longer than kPathLimit.
std::string long_path_reason();
// A reason said of the file at path ("it is read-only ..."), said of the
// file a symbolic link at path leads to: "it is a symbolic link to TARGET,
// which is read-only ..." (TARGET as the link holds it, shown as shown_path
// shows it). The reason as it is when path is no link.
std::string said_through_link(const char* path, const std::string& reason);
// A path as messages show it, on one line, and nothing in it that a
// terminal would act on: a newline, a tab and a carriage return as \n, \t
// and \r, every other control character (C0 and DEL) and every byte that is
// not part of valid UTF-8 as \xNN (one per byte, hex in capitals), a C1
// control (U+0080..U+009F) and the marks that turn the direction of the
// text (U+202A..U+202E, U+2066..U+2069) as \uNNNN, and a backslash as \\, so
// that a name with a backslash in it never reads as one of these. All other
// UTF-8 ("é", "日本") is shown as it is. "(none)" for null.
std::string shown_path(const char* path);
// "LABEL PATH: REASON" on stderr: a file of the run that was refused.
void say_file_refused(const char* label, const char* path, const char* reason);
// "LABEL PATH: REASON; the run goes on without it" on stderr: an optional
// file (a diagnostic log) that was refused.
void say_output_refused(const char* label, const char* path, const char* reason);
// open_output_stream for an optional file under label: a refusal is told
// with say_output_refused, and the run goes on without the file (null).
std::FILE* open_optional_output(const char* path, const char* label, const FileKind& kind);

// ---- Outputs written as the run goes ----
//
// A diagnostic output (a log, a CSV file of timings) that the run writes as
// it goes: it stops at its first failed write (a full disk, a file-size
// limit), with one line that names it and says why ("LABEL PATH: REASON;
// the log ends here and the run goes on"); its stream is closed, what it
// still held is dropped, nothing more is written to it, and the run goes on
// without it.
struct OutputLog {
  std::FILE* file = nullptr;  // null while the output is off, and after it ended
  const char* label = "";
  std::string path;
};
// Opens path for the output under label as open_optional_output does; 1
// when it is open.
int output_log_open(OutputLog* log, const char* path, const char* label, const FileKind& kind);
// Writes to the output while it is open.
void output_log_write(OutputLog* log, const void* bytes, size_t length);
// A line formatted as printf formats it, written to the output while it is
// open.
void output_log_printf(OutputLog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Closes the output. A write that failed on the way without being told (a
// stream written to directly) or at the close is told in one line: "LABEL
// PATH: REASON; the log is incomplete".
void output_log_close(OutputLog* log);

// Writes all bytes to fd; 0 with errno when a write fails.
int write_all(int fd, const void* bytes, size_t length);
// Writes all bytes to fd and closes it; 1 when everything was written and
// the file closed, else 0 with the reason.
int write_and_close(int fd, const void* bytes, size_t length, char* reason, size_t reason_size);

// Keeps a copy of the regular file at path beside it, under the first name
// of path.bak, path.bak-2, ... path.bak-99 that does not exist yet (an
// existing file is never replaced), with the file's permission bits. 1 with
// the name in kept; 0 with the system's reason.
int keep_copy_beside(const char* path, char* kept, size_t kept_size, char* reason, size_t reason_size);
