// The checks on the files a run reads and writes.
#include "host/file_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace {

class FileChecks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TestTempDir dir_{"file-checks"};
};

TEST_F(FileChecks, ProblemsAreTheSystemsReasonOrTheSize) {
  const std::string eight = put("eight.bin", "12345678");
  struct Case {
    std::string path;
    uint64_t size;
    const char* reason;
  };
  const Case cases[] = {
      {eight, 8, ""},
      {eight, 0, ""},
      {eight, 9, "8 bytes, not 9"},
      {dir_.file("none.bin"), 8, "No such file or directory"},
      {dir_.path(), 8, "Is a directory"},
      {"/dev/null", 0, "not a regular file"},
      {"", 0, "no path given"},
  };
  for (const Case& c : cases) {
    char reason[kFileReasonBytes] = "unchanged";
    describe_file_problem(c.path.c_str(), c.size, reason, sizeof(reason));
    EXPECT_STREQ(reason, c.reason) << c.path;
  }
}

TEST_F(FileChecks, SameFileByIdentityOrByPath) {
  const std::string a = put("a.bin", "x"), b = put("b.bin", "x");
  ASSERT_EQ(link(a.c_str(), dir_.file("hard.bin").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), dir_.file("soft.bin").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub/new.ini", dir_.file("to-new.ini").c_str()), 0);
  struct Case {
    std::string first, second;
    int same;
  };
  const Case cases[] = {
      {a, a, 1},
      {a, b, 0},                                    // equal bytes, two files
      {a, dir_.file("hard.bin"), 1},                // one file, two names
      {a, dir_.file("soft.bin"), 1},                // a link to it
      {a, dir_.file("sub/../a.bin"), 1},
      {dir_.file("new.wav"), dir_.file("sub/../new.wav"), 1},  // neither exists: the same place
      {dir_.file("new.wav"), dir_.file("new.ini"), 0},
      {dir_.file("to-new.ini"), dir_.file("sub/new.ini"), 1},  // a link to where it would be made
      {dir_.file("to-new.ini"), dir_.file("new.ini"), 0},
      {a, dir_.file("a.bin.missing"), 0},
      {"", a, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_file(c.first.c_str(), c.second.c_str()), c.same) << c.first << " " << c.second;
  // Relative paths from the current folder.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
  ASSERT_EQ(chdir(dir_.file("sub").c_str()), 0);
  EXPECT_EQ(same_file("../a.bin", a.c_str()), 1);
  EXPECT_EQ(same_file("../new.wav", dir_.file("new.wav").c_str()), 1);
  EXPECT_EQ(same_file("new.wav", dir_.file("new.wav").c_str()), 0);
  ASSERT_EQ(chdir(here), 0);
}

TEST_F(FileChecks, ExamineReadsTheHeadOfRegularFiles) {
  uint8_t head[4] = {};
  uint64_t size = 99;
  EXPECT_EQ(examine_file(put("w.wav", "RIFF....").c_str(), head, sizeof(head), &size), 1);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "RIFF");
  EXPECT_EQ(examine_file(put("short", "ab").c_str(), head, sizeof(head), &size), 1);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(examine_file(dir_.file("none").c_str(), head, sizeof(head), &size), 0);
  EXPECT_EQ(examine_file(dir_.path().c_str(), head, sizeof(head), &size), 2);
}

TEST_F(FileChecks, FilesAreReadWithoutWaiting) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  errno = 0;
  EXPECT_EQ(open_regular_file(fifo.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(open_regular_file(dir_.path().c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  const int fd = open_regular_file(put("r.bin", "abc").c_str());
  ASSERT_GE(fd, 0);
  close(fd);
}

// Every file the program writes in place goes through open_output_file: it
// never follows a link, waits on a FIFO, opens a device or a folder,
// replaces a read-only file, another option's file or a file of another
// kind, and never cuts a long path. describe_output_problem finds the same
// reason without opening anything.
TEST_F(FileChecks, OutputFilesReplaceOnlyAnEarlierFileOfTheirKind) {
  forget_run_files();
  static const uint8_t magic[4] = {'R', 'I', 'F', 'F'};
  const FileKind kind = {0, magic, sizeof(magic), "a WAV file", nullptr};
  const std::string mine = put("fw.bin", "firmware"), notes = put("notes.txt", "my notes");
  note_run_file("--bios", mine.c_str(), 1);
  note_run_file("--backup", dir_.file("game.brm").c_str());  // not made yet
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  put("ro.wav", "RIFF old");
  ASSERT_EQ(chmod(dir_.file("ro.wav").c_str(), 0444), 0);
  ASSERT_EQ(symlink(notes.c_str(), dir_.file("link.wav").c_str()), 0);
  ASSERT_EQ(symlink("fw.bin", dir_.file("fw-link.wav").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("nowhere.wav").c_str(), dir_.file("dangling.wav").c_str()), 0);
  put("one.wav", "RIFF shared");
  ASSERT_EQ(link(dir_.file("one.wav").c_str(), dir_.file("two.wav").c_str()), 0);
  const std::string long_path = dir_.path() + "/" + std::string(kPathLimit, 'x');
  struct Case {
    std::string path;
    const char* reason;   // of open_output_file
    const char* checked = nullptr;  // of describe_output_problem, when it differs
  };
  const Case cases[] = {
      {dir_.file("fifo"), "it is not a regular file"},
      {"/dev/full", "it is not a regular file"},
      {dir_.path(), "Is a directory"},
      {dir_.path() + "/", "Is a directory", "Is a directory"},
      {dir_.file("ro.wav"), "it is read-only (its owner may not write it)"},
      {dir_.file("none/x.wav"), "No such file or directory", ""},
      {dir_.file("link.wav"), "it is a symbolic link"},
      {dir_.file("fw-link.wav"), "it is a symbolic link"},
      {dir_.file("dangling.wav"), "it is a symbolic link"},
      {dir_.file("two.wav"), "it has 2 links (another name shares its bytes)"},
      {notes, "it is not a WAV file"},
      {mine, "it is the file given with --bios"},
      {dir_.file("game.brm"), "it is the file given with --backup"},
      {long_path, "the path is longer than 4095 characters"},
      {"", "no path given"},
  };
  for (const Case& c : cases) {
    char reason[kFileReasonBytes] = "unchanged";
    describe_output_problem(c.path.c_str(), "--wav", kind, reason, sizeof(reason));
    EXPECT_STREQ(reason, c.checked ? c.checked : c.reason) << c.path;
    std::strcpy(reason, "unchanged");
    const int fd = open_output_file(c.path.c_str(), "--wav", kind, reason, sizeof(reason));
    EXPECT_EQ(fd, -1) << c.path;
    if (fd >= 0) close(fd);
    EXPECT_STREQ(reason, c.reason) << c.path;
  }
  EXPECT_EQ(slurp(dir_.file("ro.wav")), "RIFF old");
  EXPECT_EQ(slurp(notes), "my notes");
  EXPECT_EQ(slurp(mine), "firmware");
  EXPECT_EQ(slurp(dir_.file("one.wav")), "RIFF shared");
  struct stat st;
  EXPECT_NE(lstat(dir_.file("game.brm").c_str(), &st), 0) << "the backup file's place was taken";
  EXPECT_NE(lstat(dir_.file("nowhere.wav").c_str(), &st), 0) << "made through the dangling link";

  // An earlier file of the kind is emptied, a missing one made, and either
  // becomes a run file: no other writer takes it.
  const std::string earlier = put("old.wav", "RIFF data");
  for (const std::string& path : {earlier, dir_.file("new.wav")}) {
    char reason[kFileReasonBytes];
    const int fd = open_output_file(path.c_str(), "--wav", kind, reason, sizeof(reason));
    ASSERT_GE(fd, 0) << path << ": " << reason;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << path;
    close(fd);
    EXPECT_STREQ(run_file_at(path.c_str(), "SARVO_CD_LOG"), "--wav");
    EXPECT_EQ(run_file_at(path.c_str(), "--wav"), nullptr);
    EXPECT_EQ(open_output_file(path.c_str(), "SARVO_CD_LOG", FileKind{}, reason, sizeof(reason)), -1);
    EXPECT_STREQ(reason, "it is the file given with --wav");
  }
  forget_run_files();
}

// A line of a text file the program writes is compared with the printf
// format its writer uses: each conversion a number as printf writes it.
TEST(TextLines, ALineMatchesItsWritersFormat) {
  const char* const format = "F %llu %d %.2f %.0f %u\n";
  struct Case {
    const char* text;
    LineMatch match;
  };
  const Case cases[] = {
      {"F 12 -3 1.50 7 0\n", LineMatch::kWhole},
      {"F 0 0 -0.00 -0 4294967295\n", LineMatch::kWhole},  // negative zero of a float
      {"F 1 2 nan inf 3\n", LineMatch::kWhole},
      {"F 1 2 -nan -inf 3\n", LineMatch::kWhole},
      // Cut short: a beginning of the line, also inside a number.
      {"F 12 -3 1.50 7 0", LineMatch::kBeginning},
      {"F 12 -", LineMatch::kBeginning},
      {"F 12 -3 1.", LineMatch::kBeginning},
      {"F 12 -3 1.5", LineMatch::kBeginning},
      {"F 12 -3 -n", LineMatch::kBeginning},
      {"F", LineMatch::kBeginning},
      {"", LineMatch::kBeginning},
      // Never written so.
      {"F 012 -3 1.50 7 0\n", LineMatch::kNo},  // a leading zero
      {"F 12 -0 1.50 7 0\n", LineMatch::kNo},   // an integer's negative zero
      {"F 12 +3 1.50 7 0\n", LineMatch::kNo},
      {"F 12 -3 1.5 7 0\n", LineMatch::kNo},    // places
      {"F 12 -3 1.500 7 0\n", LineMatch::kNo},
      {"F 12 -3 1.50 7.0 0\n", LineMatch::kNo},
      {"F 12 -3 .50 7 0\n", LineMatch::kNo},
      {"F 12 -3 1.50 7 -1\n", LineMatch::kNo},  // a sign on an unsigned number
      {"F 12 -3 1.50 7 0 \n", LineMatch::kNo},
      {"F 12 -3 1.50 7 0\r\n", LineMatch::kNo},
      {"F 12 -3 1.50 7 0\nF", LineMatch::kNo},
      {"F  12", LineMatch::kNo},
      {"F is for Friday\n", LineMatch::kNo},
      {"f 12 -3 1.50 7 0\n", LineMatch::kNo},
      {"F 12 -3 nap", LineMatch::kNo},
  };
  for (const Case& c : cases)
    EXPECT_EQ(match_line(format, c.text, std::strlen(c.text)), c.match) << c.text;
  EXPECT_EQ(match_line("100%% %d\n", "100% 5\n", 7), LineMatch::kWhole);
  EXPECT_EQ(match_line("%s\n", "5\n", 2), LineMatch::kNo);  // a conversion the writers do not use
}

// An earlier text file is replaced only when every line of it is one of
// its kind's, as the program writes them: the header first, a last line
// possibly cut short. Anything else is the user's text and stays.
TEST_F(FileChecks, TextFilesAreReplacedOnlyWhenEveryLineIsTheKindsOwn) {
  forget_run_files();
  static const char* const lines[] = {"%llu,%.2f\n", "%d,,%d\n"};
  static const TextLines text = {"n,value\n", lines, 2};
  const FileKind kind = {0, nullptr, 0, "a test log", nullptr, &text};
  std::string big = "n,value\n";
  while (big.size() <= (9u << 20)) big += "123456,1.25\n-7,,8\n";
  const std::string too_long = "n,value\n" + std::string(5000, '1') + ",1.25\n";
  // Notes between two halves of a long log, each of more than 4 MiB.
  const size_t middle = big.find('\n', big.size() / 2) + 1;
  const std::string notes_inside = big.substr(0, middle) + "Monday: plumber\n" + big.substr(middle);
  struct Case {
    const char* name;
    std::string bytes;
    bool replaced;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"header only", "n,value\n", true},
      {"rows", "n,value\n1,2.50\n-3,,4\n0,0.00\n", true},
      {"last row cut short", "n,value\n1,2.50\n-3,,", true},
      {"cut inside a number", "n,value\n1,2.5", true},
      {"header cut short", "n,va", true},
      {"large", big, true},
      {"large, cut short", big.substr(0, big.size() - 3), true},
      {"user text", "I will call the plumber on Monday.\n", false},
      {"one word", "notes", false},
      {"no header", "1,2.50\n", false},
      {"another header", "n,value,unit\n1,2.50,m\n", false},
      {"the header's first bytes, other rows", "n,value\n1,2.50,m\n", false},
      {"the header twice", "n,value\nn,value\n", false},
      {"an empty line", "n,value\n1,2.50\n\n", false},
      {"ours, then the user's", "n,value\n1,2.50\nI will call the plumber on Monday.\n", false},
      {"ours, then a word cut short", "n,value\n1,2.50\nMon", false},
      {"large, then the user's", big + "Monday: plumber\n", false},
      {"the user's, then large", "n,value\nMonday: plumber\n" + big.substr(8), false},
      {"large, the user's in the middle", notes_inside, false},
      {"a line longer than any written", too_long, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put("test.log", c.bytes);
    const char* expected = c.replaced ? "" : "it is not a test log";
    char reason[kFileReasonBytes] = "unchanged";
    describe_output_problem(path.c_str(), "SARVO_TEST_LOG", kind, reason, sizeof(reason));
    EXPECT_STREQ(reason, expected);
    std::strcpy(reason, "unchanged");
    const int fd = open_output_file(path.c_str(), "SARVO_TEST_LOG", kind, reason, sizeof(reason));
    EXPECT_STREQ(reason, expected);
    EXPECT_EQ(fd >= 0, c.replaced);
    if (fd >= 0) close(fd);
    EXPECT_EQ(slurp(path), c.replaced ? "" : c.bytes) << "refused, yet changed";
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  forget_run_files();
}

// A path in a message is shown on one line, and nothing in it reaches the
// terminal as something it acts on: every control character, every byte
// that is not UTF-8, the C1 controls (U+009B begins a terminal's command as
// ESC [ does) and the marks that turn the direction of the text after them.
// A backslash is doubled, so that an escape never reads as a name's own
// text. Printable UTF-8 is shown as it is.
TEST(ShownPath, NothingInAPathActsOnTheTerminal) {
  struct Case {
    const char* path;
    const char* shown;
  };
  const Case cases[] = {
      {"/home/ann/fw.bin", "/home/ann/fw.bin"},
      {"", ""},
      // Printable UTF-8, also just past the ranges that are escaped.
      {"Café/日本/🎮.iso", "Café/日本/🎮.iso"},
      {"\xC2\xA0", "\xC2\xA0"},          // U+00A0, after the C1 controls
      {"\xE2\x80\xAF", "\xE2\x80\xAF"},  // U+202F, after the embeddings and overrides
      {"\xE2\x81\xA5", "\xE2\x81\xA5"},  // U+2065, before the isolates
      // C0 controls and DEL.
      {"a\nb", "a\\nb"},
      {"a\tb\rc", "a\\tb\\rc"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {"\x01\x7F", "\\x01\\x7F"},
      // A backslash of the name itself.
      {"a\\nb", "a\\\\nb"},
      {"C:\\x41", "C:\\\\x41"},
      // C1 controls.
      {"\xC2\x9B" "31m", "\\u009B31m"},
      {"a\xC2\x85" "b", "a\\u0085b"},
      {"\xC2\x80\xC2\x9F", "\\u0080\\u009F"},
      // The direction marks: embeddings, overrides and isolates.
      {"evil\xE2\x80\xAEnib.exe", "evil\\u202Enib.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202A\\u202B\\u202C\\u202D"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      // Bytes that are not UTF-8, each on its own.
      {"caf\xE9.bin", "caf\\xE9.bin"},               // Latin-1
      {"\x80x", "\\x80x"},                           // a continuation byte alone
      {"a\xC3", "a\\xC3"},                           // cut short at the end
      {"\xE2\x80(", "\\xE2\\x80("},                  // cut short by another character
      {"\xC0\xAF", "\\xC0\\xAF"},                    // an overlong '/'
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},           // another overlong form
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xFE\xFF", "\\xFE\\xFF"},                    // never in UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(shown_path(c.path), c.shown) << c.shown;
  EXPECT_EQ(shown_path(nullptr), "(none)");
}

// A diagnostic output meets a full disk (a file-size limit) in the middle
// of the run, where a write fails, or only at its close, when what the
// stream held did not fit: either way one line names it and says why,
// nothing more is written to it, and a later close adds nothing.
TEST_F(FileChecks, AnOutputStopsAtItsFirstFailedWrite) {
  forget_run_files();
  static const char* const lines[] = {"%d,%.2f\n"};
  static const TextLines text = {"n,value\n", lines, 1};
  const FileKind kind = {0, nullptr, 0, "a test log", nullptr, &text};
  const std::string path = dir_.file("out.csv");
  struct Case {
    const char* name;
    int rows;  // of 12 bytes
    const char* told;
  };
  const Case cases[] = {
      {"a write fails", 1000, "File too large; the log ends here and the run goes on"},
      {"the close fails", 100, "File too large; the log is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputLog log;
    ASSERT_EQ(output_log_open(&log, path.c_str(), "SARVO_TEST_LOG", kind), 1);
    ::testing::internal::CaptureStderr();
    {
      FileSizeLimit full(1000);
      output_log_write(&log, "n,value\n", 8);
      for (int i = 0; i < c.rows; ++i) output_log_printf(&log, "%d,%.2f\n", 100000 + i, 0.5);
      if (log.file) output_log_close(&log);
    }
    // Room again: nothing more is written to an output that stopped.
    output_log_printf(&log, "%d,%.2f\n", 1, 0.5);
    output_log_close(&log);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SARVO_TEST_LOG " + path + ": " + c.told + "\n");
    EXPECT_EQ(log.file, nullptr);
    const std::string kept = slurp(path);
    EXPECT_EQ(kept.size(), 1000u);  // as much as the limit lets through
    EXPECT_EQ(kept.rfind("n,value\n100000,0.50\n", 0), 0u);
    forget_run_files();
  }
}

TEST_F(FileChecks, RunFilesAreKnownThroughLinksAndBeforeTheyExist) {
  forget_run_files();
  const std::string brm = put("game.brm", "backup");
  ASSERT_EQ(symlink(brm.c_str(), dir_.file("link.brm").c_str()), 0);
  ASSERT_EQ(link(brm.c_str(), dir_.file("hard.brm").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  note_run_file("--backup", dir_.file("link.brm").c_str());
  note_run_file("--settings", dir_.file("sub/../s.ini").c_str());  // not made yet
  EXPECT_STREQ(run_file_label(dir_.file("link.brm").c_str()), "--backup");
  EXPECT_EQ(run_file_label(brm.c_str()), nullptr);  // the text given, not the file
  EXPECT_STREQ(run_file_at(brm.c_str(), nullptr), "--backup");
  EXPECT_STREQ(run_file_at(dir_.file("hard.brm").c_str(), "--wav"), "--backup");
  EXPECT_EQ(run_file_at(brm.c_str(), "--backup"), nullptr);
  EXPECT_STREQ(run_file_at(dir_.file("s.ini").c_str(), nullptr), "--settings");
  EXPECT_EQ(run_file_at(dir_.file("t.ini").c_str(), nullptr), nullptr);
  forget_run_files();
  EXPECT_EQ(run_file_at(brm.c_str(), nullptr), nullptr);
}

TEST_F(FileChecks, LinkChainsAreFollowedToTheirEnd) {
  ASSERT_EQ(mkdir(dir_.file("dots").c_str(), 0755), 0);
  const std::string real = put("dots/s.ini", "x");
  ASSERT_EQ(symlink("dots/s.ini", dir_.file("first").c_str()), 0);  // relative to the link's folder
  ASSERT_EQ(symlink(dir_.file("first").c_str(), dir_.file("second").c_str()), 0);
  ASSERT_EQ(symlink("../dots/new.ini", dir_.file("dots/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop-b", dir_.file("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", dir_.file("loop-b").c_str()), 0);
  EXPECT_EQ(resolve_link_chain(dir_.file("second").c_str()), real);
  EXPECT_EQ(resolve_link_chain(real.c_str()), real);
  EXPECT_EQ(resolve_link_chain(dir_.file("dots/dangling").c_str()), dir_.file("dots/new.ini"));
  EXPECT_EQ(resolve_link_chain(dir_.file("none.ini").c_str()), dir_.file("none.ini"));
  errno = 0;
  EXPECT_EQ(resolve_link_chain(dir_.file("loop-a").c_str()), "");
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(FileChecks, CopiesAreKeptUnderFreeNamesOnly) {
  const std::string path = put("s.ini", "my notes");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  put("s.ini.bak-2", "taken");
  char kept[4200], reason[kFileReasonBytes];
  ASSERT_EQ(keep_copy_beside(path.c_str(), kept, sizeof(kept), reason, sizeof(reason)), 1) << reason;
  EXPECT_EQ(std::string(kept), path + ".bak");
  ASSERT_EQ(keep_copy_beside(path.c_str(), kept, sizeof(kept), reason, sizeof(reason)), 1) << reason;
  EXPECT_EQ(std::string(kept), path + ".bak-3");
  EXPECT_EQ(slurp(path + ".bak"), "my notes");
  EXPECT_EQ(slurp(path + ".bak-2"), "taken");
  EXPECT_EQ(slurp(path + ".bak-3"), "my notes");
  EXPECT_EQ(slurp(path), "my notes");
  struct stat st;
  ASSERT_EQ(stat((path + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the copy keeps the original's permissions

  EXPECT_EQ(keep_copy_beside(dir_.file("none").c_str(), kept, sizeof(kept), reason, sizeof(reason)), 0);
  EXPECT_STREQ(reason, "No such file or directory");
}

}  // namespace
