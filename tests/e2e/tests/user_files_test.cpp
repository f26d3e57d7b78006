// The program pointed at the wrong files, at ordinary mistakes and at
// hostile ones (links into the dump folder, FIFOs, devices, read-only files,
// a full disk), as a user would do it: each case runs the test build in a
// work folder of its own that holds copies of the firmware and the disc, a
// backup file and whatever else the case needs, and compares every file of
// that folder byte for byte before and after the run, and every entry's
// kind, links and permissions, with the exit code and the lines the program
// wrote to stderr. Nothing the user owns may be replaced by a file of
// another kind, no run waits on a FIFO, and every refusal says what was
// wrong and why. The tests run as root here, where the kernel lets every
// write through: a read-only file must stay as it is all the same; the
// cases of files of another user run the program as nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_program.h"
#include "tests/support/another_user.h"

namespace {

namespace fs = std::filesystem;

// The settings file a first start writes, with the volume given.
std::string default_settings(int volume = 100) {
  return "fullscreen=0\nwindow_scale=3\nlinear_filter=0\naudio_enabled=1\nvolume=" + std::to_string(volume) +
         "\nview_mode=0\n"
         "internal_scale=1\nhigh_refresh=1\ndither_blend=1\nsprite_glide=1\ncalm_dash=0\nencounters=0\n"
         "battle_speed=1\nstate_slot=1\npixel_perfect=0\nsoften=1\nsteady_camera=1\nframe_chart=0\n"
         "hr_v=2\ngentle_start=1\nfast_disc=2\nscreen=0\nworld_dash=1\nsharp_scale=1\n";
}
const std::string kDefaultSettings = default_settings();
const std::string kGarbage = "These are my notes.\nNot a settings file at all.\n";
const std::string kMixed = "volume=40\nwindow_scale=2\nvolume is loud\nhr_v=2\n";
const std::string kNumber = "expected an unsigned number (decimal, 0x hexadecimal or 0 octal)";
const std::string kNoWav = "; it is left as it is and the run goes on without a WAV capture";

std::string bytes_with_nul() { return std::string("volume=50\n\0\x01\x02\xFF", 14) + "window_scale=2\n"; }

// A WAV file of an earlier capture: the header of 4 data bytes and the data.
std::string earlier_wav() {
  std::string w = "RIFF";
  w += std::string("\x28\0\0\0", 4) + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x02\0", 8);
  w += std::string("\xE9\x69\x03\0\xA4\xA7\x0D\0\x04\0\x10\0", 12) + "data" + std::string("\x04\0\0\0\1\2\3\4", 8);
  return w;
}

// How a run is made: headless, or windowed on SDL's offscreen display with
// a sound device, or without one.
enum class Mode { kHeadless, kWindowed, kNoSoundDriver, kNoSoundDevice };

struct FileCase {
  std::string name;
  Mode mode;
  std::map<std::string, std::string> files;  // made in the work folder besides fw.bin, disc.sgcdimg, game.brm
  std::vector<std::string> args;             // after the base arguments; $W is the work folder
  int exit_code;
  std::vector<std::string> lines = {};  // stderr lines the run must write, each exactly once
  // Files whose bytes differ after the run (absent before or not): the
  // expected content, "*" for any content, "RIFF" for a WAV capture with
  // sound in it. Every other file must be as it was.
  std::map<std::string, std::string> changed = {};
  std::vector<std::string> absent_lines = {};  // texts stderr must not hold
  // Makes links, FIFOs and read-only files in the work folder ($W).
  void (*make)(const std::string& work) = nullptr;
  rlim_t file_size_limit = 0;  // see RunLimits
  std::string last_line = "";  // the line stderr must end with
  std::vector<std::string> env = {};  // NAME=VALUE for the run; $W is the work folder
  std::string needs_out = "";         // skipped unless stdout holds this (a run that needs OpenGL)
  std::vector<std::string> removed = {};  // files the run must take away
  // The run is another user's than the owner of `files` (AnotherUser); $O in
  // the lines is the files' owner.
  bool another_user = false;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::string expand(std::string text, const std::string& work, const std::string& owner = "") {
  for (size_t p = text.find("$W"); p != std::string::npos; p = text.find("$W", p + work.size()))
    text.replace(p, 2, work);
  for (size_t p = text.find("$O"); p != std::string::npos; p = text.find("$O", p + owner.size()))
    text.replace(p, 2, owner);
  return text;
}

// Every regular file under the folder (not through a link), by its path
// relative to the folder.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_symlink() && e.is_regular_file())
      files[e.path().lexically_relative(folder).string()] = read_text_file(e.path().string());
  return files;
}

// Every entry under the folder as what it is: a link and its target, a FIFO,
// or a file or folder with its permissions, its number of links and its
// owner.
std::map<std::string, std::string> kinds(const std::string& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string kind;
    if (S_ISLNK(st.st_mode))
      kind = "link to " + fs::read_symlink(e.path()).string();
    else if (S_ISFIFO(st.st_mode))
      kind = "FIFO";
    else
      kind = (S_ISDIR(st.st_mode) ? "folder " : "file ") + std::to_string(st.st_mode & 07777) + " links " +
             std::to_string(st.st_nlink) + " owner " + std::to_string(st.st_uid);
    entries[e.path().lexically_relative(folder).string()] = kind;
  }
  return entries;
}

void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }
void make_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}
void make_hard_link(const std::string& existing, const std::string& path) {
  ASSERT_EQ(link(existing.c_str(), path.c_str()), 0) << path;
}
void make_read_only(const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0444), 0) << path; }
void fifo_in_work(const std::string& work) { make_fifo(work + "/fifo"); }
// Every folder of the work folder writable by anyone, without the sticky
// bit (a save's rename into it would succeed), and every file 0644.
void open_to_anyone(const std::string& work) {
  ASSERT_EQ(chmod(work.c_str(), 0777), 0);
  for (const auto& e : fs::recursive_directory_iterator(work))
    ASSERT_EQ(chmod(e.path().c_str(), e.is_directory() ? 0777 : 0644), 0) << e.path();
}
// open_to_anyone, and the backup file the run's own (run as root, the run
// is nobody's; run as another user, the file is that user's already).
void open_to_anyone_but_the_backup(const std::string& work) {
  open_to_anyone(work);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((work + "/game.brm").c_str(), AnotherUser::kNobody, AnotherUser::kNobody), 0);
  }
}

// The ten dump files and their sizes.
const std::vector<std::pair<std::string, size_t>> kDumpFiles = {
    {"main-ram.bin", 65536}, {"sub-prg.bin", 524288}, {"word-ram.bin", 262144}, {"backup-ram.bin", 8192},
    {"z80-ram.bin", 8192},   {"vram.bin", 65536},     {"vdp-registers.bin", 24}, {"cram9.be16", 128},
    {"vsram.be16", 80},      {"frame.argb", 491520}};

// The dump files the case leaves to the program: written ("*") into D.
std::map<std::string, std::string> dumped_except(const std::vector<std::string>& refused) {
  std::map<std::string, std::string> changed;
  for (const auto& [name, size] : kDumpFiles)
    if (std::find(refused.begin(), refused.end(), name) == refused.end()) changed["D/" + name] = "*";
  return changed;
}

std::string dump_refusal(const std::string& name, const std::string& reason) {
  return "Cannot write dump file $W/D/" + name + ": " + reason;
}

const std::string kSymbolicLink = "it is a symbolic link";
const std::string kTwoLinks = "it has 2 links (another name shares its bytes)";
const std::string kNotRegular = "it is not a regular file";
const std::string kReadOnly = "it is read-only (its owner may not write it)";

uint32_t le32(const std::string& s, size_t at) {
  return uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

class UserFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(UserFiles, RefusesClearlyAndLeavesTheUsersFiles) {
  const FileCase& c = GetParam();
  TestTempDir dir("files");
  ASSERT_FALSE(dir.path().empty());
  const std::string& w = dir.path();
  ASSERT_TRUE(write_bytes(w + "/fw.bin", read_bytes(E2E_FIRMWARE)));
  ASSERT_TRUE(write_bytes(w + "/disc.sgcdimg", read_bytes(E2E_DISC)));
  std::vector<uint8_t> backup(8192);
  for (size_t i = 0; i < backup.size(); ++i) backup[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(write_bytes(w + "/game.brm", backup));
  for (const auto& [name, content] : c.files) {
    fs::create_directories(fs::path(w + "/" + name).parent_path());
    ASSERT_TRUE(write_bytes(w + "/" + name, std::vector<uint8_t>(content.begin(), content.end()))) << name;
  }
  if (c.make) c.make(w);
  std::optional<AnotherUser> user;
  std::string owner;
  if (c.another_user) {
    std::vector<std::string> theirs;
    for (const auto& [name, content] : c.files) theirs.push_back(w + "/" + name);
    user.emplace(theirs);
    if (!user->skip_reason().empty()) GTEST_SKIP() << user->skip_reason();
    owner = AnotherUser::owner_of(theirs.front());
  }
  const std::map<std::string, std::string> before = snapshot(w);
  const std::map<std::string, std::string> kinds_before = kinds(w);

  std::vector<std::string> args = {"--bios", w + "/fw.bin", "--disc", w + "/disc.sgcdimg", "--backup",
                                   w + "/game.brm"};
  std::vector<std::string> env;
  if (c.mode == Mode::kHeadless) {
    args.insert(args.end(), {"--headless", "--frames", "3"});
  } else {
    args.insert(args.end(), {"--frames", "3"});
    env = {"SDL_VIDEODRIVER=offscreen", "SNG_TEST_HIDDEN=1", "ASAN_OPTIONS=detect_leaks=0", "SDL_AUDIODRIVER=dummy"};
    if (c.mode == Mode::kNoSoundDriver) env.back() = "SDL_AUDIODRIVER=no-such-driver";
    if (c.mode == Mode::kNoSoundDevice)
      env.insert(env.end(), {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + w + "/no-such-folder/sound.raw"});
  }
  for (const std::string& a : c.args) args.push_back(expand(a, w));
  for (const std::string& e : c.env) env.push_back(expand(e, w));
  const RunLimits limits{kRunHangTime, c.file_size_limit};
  ProgramRun run;
  if (user) {
    // The exit code and stderr, from the child that ran the program.
    const std::string got = user->run(
        [&] {
          const ProgramRun theirs = run_program_within(limits, args, env);
          return std::to_string(theirs.exit_code) + "\n" + theirs.err;
        },
        {w, SARVO_TEST_PROGRAM});
    if (!user->skip_reason().empty()) GTEST_SKIP() << user->skip_reason();
    run.exit_code = std::atoi(got.c_str());
    run.err = got.substr(got.find('\n') + 1);
  } else {
    run = run_program_within(limits, args, env);
  }
  if (!c.needs_out.empty() && run.out.find(c.needs_out) == std::string::npos)
    GTEST_SKIP() << "the run did not print " << c.needs_out << "\n" << run.out << run.err;

  EXPECT_EQ(run.exit_code, c.exit_code) << (run.exit_code == -1 ? "the run did not end\n" : "") << run.err;
  std::vector<std::string> err_lines;
  for (size_t p = 0, e; (e = run.err.find('\n', p)) != std::string::npos; p = e + 1)
    err_lines.push_back(run.err.substr(p, e - p));
  for (const std::string& line : c.lines) {
    const std::string want = expand(line, w, owner);
    EXPECT_EQ(std::count(err_lines.begin(), err_lines.end(), want), 1) << want << "\nin:\n" << run.err;
  }
  for (const std::string& text : c.absent_lines) EXPECT_EQ(run.err.find(text), std::string::npos) << run.err;
  if (!c.last_line.empty()) {
    ASSERT_FALSE(err_lines.empty());
    EXPECT_EQ(err_lines.back(), expand(c.last_line, w)) << run.err;
  }

  const std::map<std::string, std::string> after = snapshot(w);
  for (const std::string& name : c.removed) EXPECT_FALSE(after.count(name)) << name << " is still there";
  for (const auto& [name, content] : before) {
    if (c.changed.count(name)) continue;
    if (std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end()) continue;
    ASSERT_TRUE(after.count(name)) << name << " is gone";
    EXPECT_TRUE(after.at(name) == content) << name << " changed";
  }
  for (const auto& [name, content] : after) {
    if (before.count(name) || c.changed.count(name)) continue;
    ADD_FAILURE() << name << " was made";
  }
  const std::map<std::string, std::string> kinds_after = kinds(w);
  for (const auto& [name, kind] : kinds_before) {
    if (c.changed.count(name)) continue;
    if (std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end()) continue;
    ASSERT_TRUE(kinds_after.count(name)) << name << " is gone";
    EXPECT_EQ(kinds_after.at(name), kind) << name;
  }
  for (const auto& [name, expected] : c.changed) {
    ASSERT_TRUE(after.count(name)) << name << " missing";
    const std::string& got = after.at(name);
    if (expected == "RIFF") {
      ASSERT_GE(got.size(), 44u) << name;
      EXPECT_EQ(got.substr(0, 4), "RIFF");
      EXPECT_EQ(le32(got, 40), got.size() - 44) << name;
      EXPECT_GT(got.size(), 44u) << name << " holds no sound";
    } else if (expected != "*") {
      EXPECT_EQ(got, expected) << name;
    }
  }
}

const std::vector<FileCase> kCases = {
    // The settings file: never one of the run's other files; a file that
    // does not read as settings is kept as a copy before it is replaced.
    {"SettingsIsTheFirmware", Mode::kWindowed, {}, {"--settings", "$W/fw.bin"}, 2,
     {"Window/settings: settings file $W/fw.bin is the file given with --bios; choose another settings file"}},
    {"SettingsIsTheDisc", Mode::kWindowed, {}, {"--settings", "$W/disc.sgcdimg"}, 2,
     {"Window/settings: settings file $W/disc.sgcdimg is the file given with --disc; choose another settings file"}},
    {"SettingsIsTheBackupFile", Mode::kWindowed, {}, {"--settings", "$W/game.brm"}, 2,
     {"Window/settings: settings file $W/game.brm is the file given with --backup; choose another settings file"}},
    {"SettingsIsAFolder", Mode::kWindowed, {}, {"--settings", "$W"}, 2,
     {"Window/settings: settings file $W is not a regular file"}},
    {"SettingsOfOtherText", Mode::kWindowed, {{"s.ini", kGarbage}}, {"--settings", "$W/s.ini"}, 0,
     {"Settings file $W/s.ini does not read as settings (line 1 is not a setting); a copy of it is kept as "
      "$W/s.ini.bak"},
     {{"s.ini", kDefaultSettings}, {"s.ini.bak", kGarbage}}},
    {"SettingsWithAnOverlongLine", Mode::kWindowed, {{"s.ini", std::string(5000, 'x')}}, {"--settings", "$W/s.ini"},
     0,
     {"Settings file $W/s.ini does not read as settings (it is larger than 4096 bytes); a copy of it is kept as "
      "$W/s.ini.bak"},
     {{"s.ini", kDefaultSettings}, {"s.ini.bak", std::string(5000, 'x')}}},
    // The lines before the binary data are used (volume=50), as always.
    {"SettingsOfBinaryData", Mode::kWindowed, {{"s.ini", bytes_with_nul()}}, {"--settings", "$W/s.ini"}, 0,
     {"Settings file $W/s.ini does not read as settings (it holds binary data); a copy of it is kept as "
      "$W/s.ini.bak"},
     {{"s.ini", default_settings(50)}, {"s.ini.bak", bytes_with_nul()}}},
    // The good lines are used (the file is not rewritten at start: it has
    // the current format), the copy keeps the line that is not a setting.
    {"SettingsWithOneBadLine", Mode::kWindowed, {{"s.ini", kMixed}}, {"--settings", "$W/s.ini"}, 0,
     {"Settings file $W/s.ini does not read as settings (line 3 is not a setting); a copy of it is kept as "
      "$W/s.ini.bak"},
     {{"s.ini.bak", kMixed}}},
    {"AnEarlierCopyIsKeptToo", Mode::kWindowed, {{"s.ini", kGarbage}, {"s.ini.bak", "older copy"}},
     {"--settings", "$W/s.ini"}, 0,
     {"Settings file $W/s.ini does not read as settings (line 1 is not a setting); a copy of it is kept as "
      "$W/s.ini.bak-2"},
     {{"s.ini", kDefaultSettings}, {"s.ini.bak-2", kGarbage}}},
    // The save states beside the backup file are never the settings file,
    // also before they are made.
    {"SettingsIsAStateSlot", Mode::kWindowed, {{"states/sarvo_state_3.bin", "a save state"}},
     {"--settings", "$W/states/sarvo_state_3.bin"}, 2,
     {"Window/settings: settings file $W/states/sarvo_state_3.bin is the file of save state 3; choose another "
      "settings file"}},
    {"SettingsIsAStateSlotNotMadeYet", Mode::kWindowed, {{"states/keep", ""}},
     {"--settings", "$W/states/sarvo_state_4.bin"}, 2,
     {"Window/settings: settings file $W/states/sarvo_state_4.bin is the file of save state 4; choose another "
      "settings file"}},
    {"SettingsIsTheStatesFolderNotMadeYet", Mode::kWindowed, {}, {"--settings", "$W/states"}, 2,
     {"Window/settings: settings file $W/states is the folder of the save states; choose another settings file"}},
    {"SettingsFileIsUsedAsItIs", Mode::kWindowed, {{"s.ini", "volume=40\nhr_v=2\n"}}, {"--settings", "$W/s.ini"},
     0, {}, {}, {"Settings file"}},
    {"FirstStartWritesTheSettings", Mode::kWindowed, {}, {"--settings", "$W/s.ini"}, 0, {},
     {{"s.ini", kDefaultSettings}}},

    // The WAV capture: only onto nothing, an empty file or an earlier
    // capture; otherwise the run goes on without one.
    {"WavOntoTheFirmware", Mode::kHeadless, {}, {"--wav", "$W/fw.bin"}, 0,
     {"--wav $W/fw.bin: it is the file given with --bios" + kNoWav}, {}, {"WAV capture started"}},
    {"WavOntoTheBackupFile", Mode::kHeadless, {}, {"--wav", "$W/game.brm"}, 0,
     {"--wav $W/game.brm: it is the file given with --backup" + kNoWav}, {}, {"WAV capture started"}},
    {"WavOntoOtherText", Mode::kHeadless, {{"notes.txt", kGarbage}}, {"--wav", "$W/notes.txt"}, 0,
     {"--wav $W/notes.txt: it is not a WAV file" + kNoWav}, {}, {"WAV capture started"}},
    {"WavOntoAnEarlierCapture", Mode::kHeadless, {{"old.wav", earlier_wav()}}, {"--wav", "$W/old.wav"}, 0,
     {"[audio] WAV capture started: $W/old.wav"}, {{"old.wav", "RIFF"}}},
    {"WavIntoAMissingFolder", Mode::kHeadless, {}, {"--wav", "$W/none/a.wav"}, 2,
     {"Cannot create WAV capture", "--wav $W/none/a.wav: No such file or directory"}},

    // Option values.
    {"FramesNotANumber", Mode::kHeadless, {}, {"--frames", "abc"}, 2, {"--frames \"abc\": " + kNumber}},
    {"FramesNegative", Mode::kHeadless, {}, {"--frames", "-1"}, 2, {"--frames \"-1\": " + kNumber}},
    {"PortTooLarge", Mode::kHeadless, {}, {"--debug-port", "70000"}, 2,
     {"--debug-port \"70000\": the port must be 0 to 65535"}},
    {"PadOfNoFrames", Mode::kHeadless, {}, {"--pad", "1:0:5"}, 2,
     {"--pad \"1:0:5\": the duration must be at least 1 frame"}},

    // The dump folder at exit.
    {"DumpNamesAFile", Mode::kHeadless, {{"plain", "123"}}, {"--dump", "$W/plain"}, 4,
     {"Cannot create dump folder $W/plain", "--dump $W/plain: Not a directory"}},
    {"DumpInAMissingFolder", Mode::kHeadless, {}, {"--dump", "$W/none/dump"}, 4,
     {"Cannot create dump folder $W/none/dump", "--dump $W/none/dump: No such file or directory"}},

    // Input files that cannot be used name the file and the cause.
    {"FirmwareMissing", Mode::kHeadless, {}, {"--bios", "$W/none.bin"}, 2,
     {"BIOS must be exactly 131072 readable bytes", "--bios $W/none.bin: No such file or directory"}},
    {"DiscIsAFolder", Mode::kHeadless, {}, {"--disc", "$W"}, 2,
     {"Disc: cannot open image", "--disc $W: Is a directory"}},

    // The motion log: never onto the run's other files or a file of another kind.
    {"MotionLogOntoTheDisc", Mode::kHeadless, {}, {"--motion-log", "$W/disc.sgcdimg"}, 2,
     {"Cannot open motion log $W/disc.sgcdimg", "--motion-log $W/disc.sgcdimg: it is the file given with --disc"}},
    {"MotionLogOntoOtherText", Mode::kHeadless, {{"notes.txt", kGarbage}}, {"--motion-log", "$W/notes.txt"}, 2,
     {"Cannot open motion log $W/notes.txt", "--motion-log $W/notes.txt: it is not a motion log"}},

    // Entries in the dump folder the run must not write through: links to
    // the run's own files (the firmware, the disc, the backup file, its WAV
    // capture) and to other files of the user's, a FIFO, a folder, files of
    // other kinds and read-only files. Each is refused on a line of its own
    // and the other dump files are still written.
    {"DumpLinksToTheRunsOwnFiles", Mode::kHeadless, {}, {"--dump", "$W/D", "--wav", "$W/s.wav"}, 4,
     {dump_refusal("main-ram.bin", kSymbolicLink), dump_refusal("vram.bin", "it is the file given with --disc"),
      dump_refusal("backup-ram.bin", "it is the file given with --backup"),
      dump_refusal("word-ram.bin", kSymbolicLink)},
     [] {
       auto changed = dumped_except({"main-ram.bin", "vram.bin", "backup-ram.bin", "word-ram.bin"});
       changed["s.wav"] = "RIFF";
       return changed;
     }(),
     {},
     [](const std::string& w) {
       fs::create_directory(w + "/D");
       make_link("../fw.bin", w + "/D/main-ram.bin");
       make_hard_link(w + "/disc.sgcdimg", w + "/D/vram.bin");
       make_hard_link(w + "/game.brm", w + "/D/backup-ram.bin");  // 8,192 bytes, as the dump file
       make_link(w + "/s.wav", w + "/D/word-ram.bin");
     }},
    {"DumpLinksToOtherFiles", Mode::kHeadless,
     {{"notes.bin", std::string(65536, 'n')}, {"other.bin", std::string(8192, 'o')}}, {"--dump", "$W/D"}, 4,
     {dump_refusal("main-ram.bin", kSymbolicLink), dump_refusal("z80-ram.bin", kTwoLinks),
      dump_refusal("frame.argb", kSymbolicLink)},
     dumped_except({"main-ram.bin", "z80-ram.bin", "frame.argb"}), {},
     [](const std::string& w) {
       fs::create_directory(w + "/D");
       make_link("../notes.bin", w + "/D/main-ram.bin");
       make_hard_link(w + "/other.bin", w + "/D/z80-ram.bin");
       make_link("../made-by-nobody", w + "/D/frame.argb");  // dangling: nothing may be made there
     }},
    {"DumpOverOtherEntries", Mode::kHeadless,
     {{"D/main-ram.bin", std::string(65536, '\xAA')}, {"D/vdp-registers.bin", ""}, {"D/cram9.be16", "hi\n"},
      {"D/vsram.be16", std::string(80, 'v')}},
     {"--dump", "$W/D"}, 4,
     {dump_refusal("sub-prg.bin", kNotRegular), dump_refusal("cram9.be16", "it holds 3 bytes, not 128"),
      dump_refusal("vsram.be16", kReadOnly), dump_refusal("frame.argb", "Is a directory")},
     dumped_except({"sub-prg.bin", "cram9.be16", "vsram.be16", "frame.argb"}), {},
     [](const std::string& w) {
       make_fifo(w + "/D/sub-prg.bin");
       make_read_only(w + "/D/vsram.be16");
       fs::create_directory(w + "/D/frame.argb");
     }},
    {"DumpOverAnEarlierDump", Mode::kHeadless,
     [] {
       std::map<std::string, std::string> files;
       for (const auto& [name, size] : kDumpFiles) files["D/" + name] = std::string(size, 'd');
       return files;
     }(),
     {"--dump", "$W/D"}, 0, {}, dumped_except({}), {"Cannot write dump file"}},

    // A FIFO for every file option: refused at once, never waited on.
    {"FirmwareIsAFifo", Mode::kHeadless, {}, {"--bios", "$W/fifo"}, 2,
     {"BIOS must be exactly 131072 readable bytes", "--bios $W/fifo: not a regular file"}, {}, {}, fifo_in_work},
    {"DiscIsAFifo", Mode::kHeadless, {}, {"--disc", "$W/fifo"}, 2,
     {"Disc: cannot open image", "--disc $W/fifo: not a regular file"}, {}, {}, fifo_in_work},
    {"BackupIsAFifo", Mode::kHeadless, {}, {"--backup", "$W/fifo"}, 2,
     {"Backup RAM cannot be read as exactly 8192 bytes; existing file retained", "--backup $W/fifo: not a regular file"},
     {}, {}, fifo_in_work},
    {"SettingsIsAFifo", Mode::kWindowed, {}, {"--settings", "$W/fifo"}, 2,
     {"Window/settings: settings file $W/fifo is not a regular file"}, {}, {}, fifo_in_work},
    {"WavIsAFifo", Mode::kHeadless, {}, {"--wav", "$W/fifo"}, 0, {"--wav $W/fifo: " + kNotRegular + kNoWav}, {},
     {"WAV capture started"}, fifo_in_work},
    {"MotionLogIsAFifo", Mode::kHeadless, {}, {"--motion-log", "$W/fifo"}, 2,
     {"Cannot open motion log $W/fifo", "--motion-log $W/fifo: " + kNotRegular}, {}, {}, fifo_in_work},
    {"DumpIsAFifo", Mode::kHeadless, {}, {"--dump", "$W/fifo"}, 4,
     {"Cannot create dump folder $W/fifo", "--dump $W/fifo: Not a directory"}, {}, {}, fifo_in_work},

    // Read-only files are never replaced, whoever runs the program.
    {"WavOntoAReadOnlyCapture", Mode::kHeadless, {{"old.wav", earlier_wav()}}, {"--wav", "$W/old.wav"}, 0,
     {"--wav $W/old.wav: " + kReadOnly + kNoWav}, {}, {"WAV capture started"},
     [](const std::string& w) { make_read_only(w + "/old.wav"); }},
    {"SettingsReadOnly", Mode::kWindowed, {{"s.ini", kGarbage}}, {"--settings", "$W/s.ini"}, 0,
     {"Settings file $W/s.ini is read-only (its owner may not write it); the game uses it and saves no change to it"},
     {}, {"a copy of it is kept"}, [](const std::string& w) { make_read_only(w + "/s.ini"); }},
    {"BackupReadOnly", Mode::kHeadless, {}, {}, 2,
     {"--backup $W/game.brm: " + kReadOnly + ", so the game could not save; make it writable or give another "
      "backup file"},
     {}, {}, [](const std::string& w) { make_read_only(w + "/game.brm"); }},
    // A file of another user in a folder anyone may write is never taken
    // over by a save: the backup is refused at the start as a read-only one
    // is, the settings are used and not saved, a state is not saved.
    {"BackupOfAnotherUser", Mode::kHeadless, {{"game.brm", std::string(8192, 'b')}}, {}, 2,
     {"--backup $W/game.brm: it belongs to $O and you may not write it, so the game could not save; give another "
      "backup file"},
     {}, {}, open_to_anyone, 0, "", {}, "", {}, true},
    {"SettingsOfAnotherUser", Mode::kWindowed, {{"s.ini", "volume=40\n"}}, {"--settings", "$W/s.ini"}, 0,
     {"Settings file $W/s.ini belongs to $O and you may not write it; the game uses it and saves no change to it",
      "Could not save Sarvo settings to $W/s.ini: it belongs to $O and you may not write it"},
     {}, {}, open_to_anyone_but_the_backup, 0, "", {}, "", {}, true},
    {"StateSlotOfAnotherUser", Mode::kHeadless, {{"states/sarvo_state_1.bin", kGarbage}}, {}, 5,
     {"[SARVO-SLOTS] write failed: $W/states/sarvo_state_1.bin",
      "[SARVO-SLOTS] $W/states/sarvo_state_1.bin: it belongs to $O and you may not write it"},
     {}, {}, open_to_anyone_but_the_backup, 0, "", {"SARVO_STATE_RESTART_TEST=save:1:1:1:$W/dig.bin"}, "", {}, true},
    {"MotionLogReadOnly", Mode::kHeadless, {{"m.log", std::string("SARMOT1\0", 8) + std::string(8, '\0')}},
     {"--motion-log", "$W/m.log"}, 2, {"Cannot open motion log $W/m.log", "--motion-log $W/m.log: " + kReadOnly}, {},
     {}, [](const std::string& w) { make_read_only(w + "/m.log"); }},

    // Devices and a full disk.
    {"WavOntoADevice", Mode::kHeadless, {}, {"--wav", "/dev/full"}, 0, {"--wav /dev/full: " + kNotRegular + kNoWav},
     {}, {"WAV capture started"}},
    {"MotionLogOntoADevice", Mode::kHeadless, {}, {"--motion-log", "/dev/full"}, 2,
     {"Cannot open motion log /dev/full", "--motion-log /dev/full: " + kNotRegular}},
    {"BackupIsADevice", Mode::kHeadless, {}, {"--backup", "/dev/full"}, 2,
     {"Backup RAM cannot be read as exactly 8192 bytes; existing file retained",
      "--backup /dev/full: not a regular file"}},
    {"DumpIntoADevice", Mode::kHeadless, {}, {"--dump", "/dev/full"}, 4,
     {"Cannot create dump folder /dev/full", "--dump /dev/full: Not a directory"}},
    // The disk fills up after 19,956 bytes of sound: the capture keeps them
    // with a header that says so, and the run ends with the dump and backup
    // failures' exit code and a last line that tells.
    {"WavOnAFullDisk", Mode::kHeadless, {}, {"--wav", "$W/out.wav"}, 4, {"[audio] WAV capture write failed"},
     {{"out.wav", "RIFF"}}, {}, nullptr, 20000,
     "WAV capture $W/out.wav is incomplete (File too large): it holds the first 19956 bytes of sound, as its header "
     "says"},

    // A file-size limit (ulimit -f) is met as a full disk: the run is not
    // killed, each output that meets it says which file and why and stops,
    // and the run goes on to its end.
    {"MotionLogOnAFullDisk", Mode::kHeadless, {}, {"--motion-log", "$W/m.log"}, 0,
     {"--motion-log $W/m.log: File too large; no more records are written"}, {{"m.log", "*"}}, {}, nullptr, 4000,
     "Motion log write failed: $W/m.log: File too large"},
    {"RamLogOnAFullDisk", Mode::kHeadless, {}, {}, 0,
     {"SARVO_RAMLOG $W/r.log: File too large; the log ends here and the run goes on"}, {{"r.log", "*"}}, {}, nullptr,
     4000, "", {"SARVO_RAMLOG=$W/r.log"}},
    {"SubRamLogOnAFullDisk", Mode::kHeadless, {}, {}, 0,
     {"SARVO_SUBRAMLOG $W/s.log: File too large; the log ends here and the run goes on"}, {{"s.log", "*"}}, {},
     nullptr, 4000, "", {"SARVO_SUBRAMLOG=$W/s.log"}},
    {"TimingLogOnAFullDisk", Mode::kHeadless, {}, {"--frames", "600"}, 0,
     {"SARVO_TIMING_LOG $W/t.log: File too large; the log ends here and the run goes on"}, {{"t.log", "*"}}, {},
     nullptr, 4000, "", {"SARVO_TIMING_LOG=$W/t.log"}},
    // The outputs written as the run goes: 200 frames make each of them
    // larger than the limit (the settings file stays below it).
    {"TvCsvOnAFullDisk", Mode::kWindowed, {}, {"--settings", "$W/s.ini", "--frames", "200"}, 0,
     {"SARVO_TV_CSV $W/tv.csv: File too large; the log ends here and the run goes on"},
     {{"tv.csv", "*"}, {"s.ini", "*"}}, {}, nullptr, 2000, "",
     {"SARVO_SCREEN=tv", "SARVO_DISPLAY_RATE=60", "SARVO_TV_CSV=$W/tv.csv"}},
    {"HdTimingsOnAFullDisk", Mode::kWindowed, {}, {"--settings", "$W/s.ini", "--frames", "200"}, 0,
     {"GENESIS_HD_TIMINGS $W/hd.csv: File too large; the log ends here and the run goes on"},
     {{"hd.csv", "*"}, {"s.ini", "*"}}, {}, nullptr, 2000, "",
     {"GENESIS_INTERNAL_SCALE=2", "GENESIS_HD_TIMINGS=$W/hd.csv"}, "[HD_GPU] backend=opengl"},
    {"StateSlotOnAFullDisk", Mode::kHeadless, {{"states/keep", ""}}, {}, 5,
     {"[SARVO-SLOTS] write failed: $W/states/sarvo_state_1.bin",
      "[SARVO-SLOTS] $W/states/sarvo_state_1.bin: File too large"},
     {}, {}, nullptr, 4000, "", {"SARVO_STATE_RESTART_TEST=save:1:1:1:$W/dig.bin"}},

    // What saves left when a run was killed in the middle of one (the
    // temporary beside the file, named with the run's process id) is taken
    // away at the next start, which says so; only that file's temporaries,
    // of a process that no longer runs.
    {"LeftoversOfKilledSavesAreRemoved", Mode::kWindowed,
     {{"game.brm.tmp-4190000-0x55d0c0ffee10-0", "partial"},
      {"game.brm.tmp-notes", "mine"},
      {"game.brm.tmp-1-0x55d0c0ffee10-0", "a process that runs"},
      {"s.ini", kDefaultSettings},
      {"s.ini.tmp-4190001-0x7f00aa-3", "partial"},
      {"states/sarvo_state_2.bin.tmp-4190002-0x55aa-0", "partial"}},
     {"--settings", "$W/s.ini"}, 0,
     {"--backup $W/game.brm: removed game.brm.tmp-4190000-0x55d0c0ffee10-0, left beside it by a save that an "
      "earlier run did not finish",
      "--settings $W/s.ini: removed s.ini.tmp-4190001-0x7f00aa-3, left beside it by a save that an earlier run did "
      "not finish",
      "[SARVO-SLOTS] $W/states/sarvo_state_2.bin: removed sarvo_state_2.bin.tmp-4190002-0x55aa-0, left beside it by "
      "a save that an earlier run did not finish"},
     {}, {}, nullptr, 0, "", {}, "",
     {"game.brm.tmp-4190000-0x55d0c0ffee10-0", "s.ini.tmp-4190001-0x7f00aa-3",
      "states/sarvo_state_2.bin.tmp-4190002-0x55aa-0"}},

    // A settings file kept as a link (in a folder of dotfiles) is written
    // through to the file it names, also when that file does not exist yet;
    // the link stays a link. A link to one of the run's files is refused.
    {"SettingsLinkIsWrittenThrough", Mode::kWindowed, {{"dots/s.ini", "volume=40\n"}}, {"--settings", "$W/s.ini"}, 0,
     {}, {{"dots/s.ini", default_settings(40)}}, {}, [](const std::string& w) { make_link("dots/s.ini", w + "/s.ini"); }},
    {"SettingsDanglingLinkMakesItsFile", Mode::kWindowed, {{"dots/keep", ""}}, {"--settings", "$W/s.ini"}, 0, {},
     {{"dots/s.ini", kDefaultSettings}}, {}, [](const std::string& w) { make_link(w + "/dots/s.ini", w + "/s.ini"); }},
    {"SettingsLinkToTheFirmware", Mode::kWindowed, {}, {"--settings", "$W/s.ini"}, 2,
     {"Window/settings: settings file $W/s.ini is the file given with --bios; choose another settings file"}, {}, {},
     [](const std::string& w) { make_link("fw.bin", w + "/s.ini"); }},

    // Logs: only over an earlier log of their kind, never over another
    // log's or option's file (also one not made yet), never a path cut short.
    {"LogOverAnEarlierLog", Mode::kHeadless,
     {{"cd.csv", "frame,status,lba,seeking,data_sectors,cdda_sectors,pic_changed,width\n1,2,-150,1,0,0,1,320\n"},
      {"timing.log", "A 1 250\nP 1234567 16667 1 0\nA 2 24"}},  // cut short
     {}, 0, {}, {{"cd.csv", "*"}, {"timing.log", "*"}}, {"SARVO_CD_LOG $W", "SARVO_TIMING_LOG $W"}, nullptr, 0, "",
     {"SARVO_CD_LOG=$W/cd.csv", "SARVO_TIMING_LOG=$W/timing.log"}},
    {"LogOverOtherText", Mode::kHeadless, {{"notes.txt", kGarbage}}, {}, 0,
     {"SARVO_CD_LOG $W/notes.txt: it is not a CD log; the run goes on without it"}, {}, {}, nullptr, 0, "",
     {"SARVO_CD_LOG=$W/notes.txt"}},
    // Text that begins as a log line does (a capital letter and a space, or
    // a CSV's first column name) is still the user's.
    {"TimingLogOverASentence", Mode::kHeadless, {{"notes.txt", "I will call the plumber on Monday.\n"}}, {}, 0,
     {"SARVO_TIMING_LOG $W/notes.txt: it is not a timing log; the run goes on without it"}, {}, {}, nullptr, 0, "",
     {"SARVO_TIMING_LOG=$W/notes.txt"}},
    {"SpriteLogOverASentence", Mode::kHeadless, {{"notes.txt", "F is for Friday\n"}}, {}, 0,
     {"SARVO_SPRITE_LOG $W/notes.txt: it is not a sprite log; the run goes on without it"}, {{"check.csv", "*"}}, {},
     nullptr, 0, "", {"SARVO_VIDEO_CHECK=$W/check.csv", "SARVO_SPRITE_LOG=$W/notes.txt"}},
    {"CdLogOverAnotherCsv", Mode::kHeadless, {{"frames.csv", "frame,status,lba,note\n1,ok,0,first\n"}}, {}, 0,
     {"SARVO_CD_LOG $W/frames.csv: it is not a CD log; the run goes on without it"}, {}, {}, nullptr, 0, "",
     {"SARVO_CD_LOG=$W/frames.csv"}},
    {"TwoLogsInOneFile", Mode::kHeadless, {}, {}, 0,
     {"SARVO_CD_LOG $W/x.log: it is the file given with SARVO_TIMING_LOG; the run goes on without it"},
     {{"x.log", "*"}}, {}, nullptr, 0, "", {"SARVO_TIMING_LOG=$W/x.log", "SARVO_CD_LOG=$W/x.log"}},
    {"LogOntoTheBackupFileNotMadeYet", Mode::kHeadless, {}, {"--backup", "$W/new.brm"}, 0,
     {"SARVO_RAMLOG $W/new.brm: it is the file given with --backup; the run goes on without it"}, {}, {}, nullptr, 0,
     "", {"SARVO_RAMLOG=$W/new.brm"}},
    {"LogOntoTheWavCapture", Mode::kHeadless, {}, {"--wav", "$W/s.wav"}, 0,
     {"SARVO_SUBRAMLOG $W/s.wav: it is the file given with --wav; the run goes on without it"}, {{"s.wav", "RIFF"}}, {},
     nullptr, 0, "", {"SARVO_SUBRAMLOG=$W/s.wav"}},
    // A name is shown on one line, with nothing in it that the terminal
    // would act on (here a newline and a direction override).
    {"RefusedLogNameIsShownOnOneLine", Mode::kHeadless, {{"new\nline\xE2\x80\xAE" "vsc.txt", kGarbage}}, {}, 0,
     {"SARVO_CD_LOG $W/new\\nline\\u202Evsc.txt: it is not a CD log; the run goes on without it"}, {}, {}, nullptr, 0,
     "", {"SARVO_CD_LOG=$W/new\nline\xE2\x80\xAE" "vsc.txt"}},
    {"LogPathTooLong", Mode::kHeadless, {}, {}, 0,
     {"SARVO_CD_LOG $W/" + std::string(4100, 'c') +
      ": the path is longer than 4095 characters; the run goes on without it"},
     {}, {}, nullptr, 0, "", {"SARVO_CD_LOG=$W/" + std::string(4100, 'c')}},
    {"RestartTestPathTooLong", Mode::kHeadless, {}, {}, 2,
     {"[SARVO-SLOTS] SARVO_STATE_RESTART_TEST: the file name is longer than 4095 characters"}, {}, {}, nullptr, 0, "",
     {"SARVO_STATE_RESTART_TEST=save:1:1:1:$W/" + std::string(4100, 'r')}},

    // Motion-log snapshots: the first that is refused says why, and no more
    // are written.
    {"MotionSnapshotOntoALink", Mode::kHeadless, {}, {"--motion-log", "$W/m.log"}, 0,
     {"SARVO_MOTION_SNAP_EVERY $W/m.log-000001.ppm: it is a symbolic link; no more snapshots are written"},
     {{"m.log", "*"}}, {}, [](const std::string& w) { make_link("fw.bin", w + "/m.log-000001.ppm"); }, 0, "",
     {"SARVO_MOTION_SNAP_EVERY=1"}},
    {"MotionSnapshotOntoTheFirmware", Mode::kHeadless, {}, {"--motion-log", "$W/m.log"}, 0,
     {"SARVO_MOTION_SNAP_EVERY $W/m.log-000002.ppm: it is the file given with --bios; no more snapshots are written"},
     {{"m.log", "*"}, {"m.log-000001.ppm", "*"}}, {},
     [](const std::string& w) { make_hard_link(w + "/fw.bin", w + "/m.log-000002.ppm"); }, 0, "",
     {"SARVO_MOTION_SNAP_EVERY=1"}},

    // Save states: a slot file is replaced only by a state; a link in the
    // states folder is followed to the file it names, which must not be the
    // run's own.
    {"StateSlotLinkToTheFirmware", Mode::kHeadless, {{"states/keep", ""}}, {}, 5,
     {"[SARVO-SLOTS] write failed: $W/states/sarvo_state_1.bin",
      "[SARVO-SLOTS] $W/states/sarvo_state_1.bin: it is the file given with --bios"},
     {}, {}, [](const std::string& w) { make_link("../fw.bin", w + "/states/sarvo_state_1.bin"); },
     0, "", {"SARVO_STATE_RESTART_TEST=save:1:1:1:$W/dig.bin"}},
    {"StateSlotOverOtherText", Mode::kHeadless, {{"states/sarvo_state_1.bin", kGarbage}}, {}, 5,
     {"[SARVO-SLOTS] $W/states/sarvo_state_1.bin: it is not a save state"}, {}, {}, nullptr, 0, "",
     {"SARVO_STATE_RESTART_TEST=save:1:1:1:$W/dig.bin"}},

    // No sound device: the game starts with sound off and says so once; a
    // WAV capture still records.
    {"NoSoundDriver", Mode::kNoSoundDriver, {}, {"--settings", "$W/s.ini"}, 0,
     {"No sound device (Audio target 'no-such-driver' not available); the game runs without sound"},
     {{"s.ini", kDefaultSettings}}},
    {"NoSoundDriverMuted", Mode::kNoSoundDriver, {}, {"--settings", "$W/s.ini", "--mute"}, 0,
     {"No sound device (Audio target 'no-such-driver' not available); the game runs without sound"},
     {{"s.ini", kDefaultSettings}}},
    {"NoSoundDevice", Mode::kNoSoundDevice, {}, {"--settings", "$W/s.ini", "--wav", "$W/out.wav"}, 0,
     {"No sound device (Couldn't open $W/no-such-folder/sound.raw); the game runs without sound"},
     {{"s.ini", kDefaultSettings}, {"out.wav", "RIFF"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UserFiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// Every option and environment variable that names a file the program
// writes, pointed at the firmware of the run (read-only, as a user's copy
// often is), at a link to it and at a FIFO: the firmware keeps its bytes, no
// run waits, and one clear line names the path and the reason. A writer
// that opened its file any other way fails here.
struct Output {
  const char* name;
  Mode mode;
  std::vector<std::string> args;  // $P: the path under test
  std::vector<std::string> env;   // $P: the path under test
  int exit_code;
  std::vector<std::string> lines;  // $P: the path, $R: the reason
  std::map<std::string, std::string> changed = {};
  std::string needs_out = "";
};

const std::string kGoesOn = "$P: $R; the run goes on without it";
const std::vector<std::string> kWindow = {"--settings", "$W/s.ini"};
const std::vector<Output> kOutputs = {
    {"Wav", Mode::kHeadless, {"--wav", "$P"}, {}, 0,
     {"--wav $P: $R; it is left as it is and the run goes on without a WAV capture"}},
    {"MotionLog", Mode::kHeadless, {"--motion-log", "$P"}, {}, 2, {"Cannot open motion log $P", "--motion-log $P: $R"}},
    {"RamLog", Mode::kHeadless, {}, {"SARVO_RAMLOG=$P"}, 0, {"SARVO_RAMLOG " + kGoesOn}},
    {"RamDiff", Mode::kHeadless, {}, {"SARVO_RAMDIFF=$P"}, 0, {"SARVO_RAMDIFF " + kGoesOn}},
    {"SubRamLog", Mode::kHeadless, {}, {"SARVO_SUBRAMLOG=$P"}, 0, {"SARVO_SUBRAMLOG " + kGoesOn}},
    {"TimingLog", Mode::kHeadless, {}, {"SARVO_TIMING_LOG=$P"}, 0, {"SARVO_TIMING_LOG " + kGoesOn}},
    {"CdLog", Mode::kHeadless, {}, {"SARVO_CD_LOG=$P"}, 0, {"SARVO_CD_LOG " + kGoesOn}},
    {"VideoCheck", Mode::kHeadless, {}, {"SARVO_VIDEO_CHECK=$P"}, 2,
     {"[SARVO-VIDEO] cannot open the self-check file $P: $R",
      "Cannot start the Sarvo video self-check (SARVO_VIDEO_CHECK)"}},
    {"SpriteLog", Mode::kHeadless, {}, {"SARVO_VIDEO_CHECK=$W/check.csv", "SARVO_SPRITE_LOG=$P"}, 0,
     {"SARVO_SPRITE_LOG " + kGoesOn}, {{"check.csv", "*"}}},
    {"RestartTestDigest", Mode::kHeadless, {}, {"SARVO_STATE_RESTART_TEST=save:1:1:1:$P"}, 2,
     {"[SARVO-SLOTS] cannot write $P", "SARVO_STATE_RESTART_TEST $P: $R"}},
    {"TvCsv", Mode::kWindowed, kWindow, {"SARVO_SCREEN=tv", "SARVO_TV_CSV=$P"}, 0, {"SARVO_TV_CSV " + kGoesOn},
     {{"s.ini", "*"}}},
    {"HdTimings", Mode::kWindowed, kWindow, {"GENESIS_INTERNAL_SCALE=2", "GENESIS_HD_TIMINGS=$P"}, 0,
     {"GENESIS_HD_TIMINGS " + kGoesOn}, {{"s.ini", "*"}}, "[HD_GPU] backend=opengl"},
    {"HdCapture", Mode::kWindowed, kWindow,
     {"GENESIS_INTERNAL_SCALE=2", "GENESIS_HD_VERIFY_AT=1", "GENESIS_HD_CAPTURE=$P"}, 0,
     {"GENESIS_HD_CAPTURE " + kGoesOn}, {{"s.ini", "*"}}, "[HD_GPU] backend=opengl"},
    // A folder: each of the three is not one.
    {"Dump", Mode::kHeadless, {"--dump", "$P"}, {}, 4, {"Cannot create dump folder $P", "--dump $P: Not a directory"}},
};

struct Target {
  const char* name;
  const char* path;
  const char* reason;
};
const Target kTargets[] = {{"OntoTheFirmware", "$W/fw.bin", "it is the file given with --bios"},
                           {"OntoALinkToTheFirmware", "$W/fw-link", "it is a symbolic link"},
                           {"OntoAFifo", "$W/fifo", "it is not a regular file"}};

std::string with_target(std::string text, const Target& t) {
  for (size_t p; (p = text.find("$P")) != std::string::npos;) text.replace(p, 2, t.path);
  for (size_t p; (p = text.find("$R")) != std::string::npos;) text.replace(p, 2, t.reason);
  return text;
}

std::vector<FileCase> output_cases() {
  std::vector<FileCase> cases;
  for (const Output& o : kOutputs)
    for (const Target& t : kTargets) {
      FileCase c{std::string(o.name) + t.name, o.mode, {}, {}, o.exit_code};
      for (const std::string& a : o.args) c.args.push_back(with_target(a, t));
      for (const std::string& e : o.env) c.env.push_back(with_target(e, t));
      for (const std::string& l : o.lines) c.lines.push_back(with_target(l, t));
      c.changed = o.changed;
      c.needs_out = o.needs_out;
      c.make = [](const std::string& w) {
        make_read_only(w + "/fw.bin");
        make_link("fw.bin", w + "/fw-link");
        make_fifo(w + "/fifo");
      };
      cases.push_back(c);
    }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryOutput, UserFiles, ::testing::ValuesIn(output_cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

}  // namespace
