// scripts/run.sh as a new user meets it. The script runs from a copy of the
// scripts and the image table in a folder of the test's own, so that a check
// that let a wrong file through would start a build there (and leave a
// folder behind), never a build of the source tree. Where the files pass,
// SARVO_RUN_PROGRAM names a stand-in for the built program that writes the
// arguments it was given into a file. Without it the scripts do a first
// build with stand-ins for the package tool (dpkg-query, apt-get, sudo, id)
// and the build tools (cmake, ninja, the media tool), which record what they
// were asked: PATH holds them and the system's own tools but for the package
// and build tools, so nothing is ever installed or compiled. Where the media
// tool's own verdict on a disc image matters, SARVO_MEDIA_TOOL names the media
// tool of this build instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "runtime/m68k.h"
#include "segacd/tests/disc_image_writer.h"
#include "tests/e2e/tests/run_program.h"

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void write_script(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The program of the test build started with the arguments (the test
// program of run_program.h is bash, which runs it).
ProgramRun run_test_build(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-c", "exec \"$0\" \"$@\"", SARVO_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// A test's name from a case's name: its letters and digits, '_' for the rest.
template <typename CaseType>
std::string case_name(const ::testing::TestParamInfo<CaseType>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The qualified firmware's size and CRC-32 from the image table's firmware
// line ("firmware size <n> crc32 <hex>").
void qualified_firmware(uint32_t* size, uint32_t* crc) {
  std::ifstream table(SARVO_SOURCE_DIR "/images/sarvo_images.conf");
  std::string line;
  while (std::getline(table, line)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(firmware size (\d+) crc32 (?:0x)?([0-9A-Fa-f]{1,8})\s*)"))) {
      *size = uint32_t(std::stoul(m[1]));
      *crc = uint32_t(std::stoul(m[2], nullptr, 16));
      return;
    }
  }
  ADD_FAILURE() << "no firmware line in the image table";
}

// Sets the last four bytes so that the CRC-32 of all of them is `crc`: the
// register is walked back from the wanted value, one table entry a byte (the
// entry is the one whose top byte matches).
void force_crc32(std::vector<uint8_t>* bytes, uint32_t crc) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  const size_t n = bytes->size() - 4;
  const uint32_t before = ~crc32_ieee(bytes->data(), n);
  uint32_t x = ~crc;
  for (int k = 0; k < 4; ++k) {
    uint32_t j = 0;
    while (table[j] >> 24 != x >> 24) ++j;
    x = ((x ^ table[j]) << 8) | j;
  }
  for (int k = 0; k < 4; ++k) (*bytes)[n + k] = uint8_t((x ^ before) >> (8 * k));
}

// The system's tools without the package and build tools: a folder of links
// to every program of /usr/bin but those, made once for the test program.
const std::string& system_tools() {
  static TestTempDir dir("system-tools");
  static const bool made = [] {
    const std::set<std::string> left_out = {"apt", "apt-get", "dpkg", "dpkg-query", "sudo", "cmake", "ninja", "id"};
    for (const auto& entry : fs::directory_iterator("/usr/bin"))
      if (!left_out.count(entry.path().filename().string()))
        fs::create_symlink(entry.path(), dir.file(entry.path().filename().string()));
    return true;
  }();
  (void)made;
  return dir.path();
}

// The stand-ins. Each records its call in $FAKE_LOG: the package tool its
// arguments (dpkg-query the packages asked for), the build tools theirs.
const char kFakeDpkgQuery[] = R"SH(#!/usr/bin/env bash
# Packages in $FAKE_INSTALLED (* for all) are installed.
packages=()
for a in "$@"; do [[ "$a" == -* ]] || packages+=("$a"); done
echo "dpkg-query ${packages[*]}" >> "$FAKE_LOG"
status=0
for p in "${packages[@]}"; do
  if [ "$FAKE_INSTALLED" = "*" ] || [[ " $FAKE_INSTALLED " == *" $p "* ]]; then
    echo "$p install ok installed"
  else
    echo "dpkg-query: no packages found matching $p" >&2
    status=1
  fi
done
exit $status
)SH";
// apt-get writes its progress on stdout, as the real one does.
const char kFakeAptGet[] = R"SH(#!/usr/bin/env bash
echo "apt-get $*" >> "$FAKE_LOG"
if [ "${FAKE_APT_EXIT:-0}" != 0 ]; then exit "$FAKE_APT_EXIT"; fi
for a in "$@"; do [[ "$a" == -* || "$a" == install || "$a" == update ]] || echo "Setting up $a ..."; done
)SH";
const char kFakeSudo[] = "#!/usr/bin/env bash\necho \"sudo $*\" >> \"$FAKE_LOG\"\nexec \"$@\"\n";
const char kFakeId[] = "#!/usr/bin/env bash\nif [ \"$1\" = -u ]; then echo \"${FAKE_UID:-0}\"; else exec /usr/bin/id \"$@\"; fi\n";
// cmake configures: the folder gets build.ninja and, for files, the cache
// lines the scripts read.
const char kFakeCmake[] = R"SH(#!/usr/bin/env bash
echo "cmake $*" >> "$FAKE_LOG"
folder=""
cache=""
while [ $# -gt 0 ]; do
  case "$1" in
    -B) folder="$2"; shift ;;
    -DSARVO_FIRMWARE=* | -DSARVO_DISC=*) cache+="${1#-D}"$'\n' ;;
  esac
  shift
done
mkdir -p "$folder"
touch "$folder/build.ninja"
if [ -n "$cache" ]; then printf '%s' "${cache//=/:FILEPATH=}" > "$folder/CMakeCache.txt"; fi
)SH";
// ninja builds the media tool (sarvo_media) or the program: ok, fail, hang or
// late as $FAKE_TOOLS and $FAKE_PROGRAM say. A hanging build makes $FAKE_HANG
// and waits; Ctrl-C stops it as it stops ninja: it makes $FAKE_STOPPING, takes
// a moment to end what it runs, says so and exits with 2. A late one started
// just as Ctrl-C came and missed it: only a second one stops it. The files
// are made by the shell itself: a shell whose child ends normally while a
// Ctrl-C comes takes it as handled by the child and goes on.
// The media tool passes the files, or refuses them with FAKE_CHECK=refuse.
const char kFakeNinja[] = R"SH(#!/usr/bin/env bash
echo "ninja $*" >> "$FAKE_LOG"
folder=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -C) folder="$2"; shift ;;
    -j) shift ;;
    *) targets+=("$1") ;;
  esac
  shift
done
if [ "${targets[0]}" = sarvo_media ]; then
  how="${FAKE_TOOLS:-ok}"; out="$folder/images/media/sarvo_media"
else
  how="${FAKE_PROGRAM:-ok}"; out="$folder/host/SarvoRecomp"
fi
echo "[0/1] Re-checking globbed directories..."
if [ -f "$out" ]; then echo "ninja: no work to do."; exit 0; fi
echo "[1/2] Building CXX object ${targets[0]}.o"
echo "source.cpp:2:1: warning: a warning of the build"
case "$how" in
  fail)
    echo "FAILED: ${targets[0]}.o"
    echo "source.cpp:1:1: error: the fault of the build"
    echo "ninja: build stopped: subcommand failed."
    exit 1 ;;
  hang | late)
    missed=1
    if [ "$how" = late ]; then missed=0; fi
    stop() {
      if [ "$missed" = 0 ]; then missed=1; return; fi
      trap '' INT
      : > "$FAKE_STOPPING"
      kill "$build" 2>/dev/null
      while kill -0 "$build" 2>/dev/null; do wait "$build"; done
      sleep 0.2
      echo "ninja: build stopped: interrupted by user."
      exit 2
    }
    trap stop INT
    sleep 60 </dev/null >/dev/null 2>&1 &
    build=$!
    : > "$FAKE_HANG"
    while kill -0 "$build" 2>/dev/null; do wait "$build"; done
    exit 1 ;;
esac
mkdir -p "$(dirname "$out")"
if [ "${targets[0]}" = sarvo_media ]; then
  printf '%s\n' '#!/usr/bin/env bash' 'if [ "${FAKE_CHECK:-pass}" = refuse ]; then' \
    '  echo "media: sarvo_bstart_word: crc32 failed: expected 0x5571AFAF, found 0x40B271F9 (BSTART.BIN 0x0-0x3A4D at 0x200000)" >&2' \
    '  exit 1' 'fi' > "$out"
else
  cp "$FAKE_STAND_IN" "$out"
fi
chmod +x "$out"
echo "[2/2] Linking CXX executable ${targets[0]}"
)SH";

// When a run gets Ctrl-C: never, once, or once more while the build stops (a
// user who does not wait for the first one to take effect).
enum class CtrlC { kNever, kOnce, kTwice };

// Whether the last line of a build's standard error is its progress.
bool ends_with_progress(const std::string& err) {
  static const std::regex progress(R"((^|\n)  \d+ of \d+ steps \(\d+%\)\n$)");
  return std::regex_search(err, progress);
}

// Runs bash with argv in a process group of its own, with SIGINT and SIGTERM
// at their defaults, as a terminal's shell starts a command. With ctrl_c, the
// group gets SIGINT (Ctrl-C) once the file `hanging` exists and the last line
// of standard error is the hanging build's progress (an earlier build's
// progress is followed by other lines); with kTwice once more when the file
// `stopping` exists. A run that has not ended after 60 s is killed (exit code
// -1). *left_running tells whether any process of the group still ran when
// bash had ended; they are killed.
ProgramRun run_in_group(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& work_dir, CtrlC ctrl_c, const std::string& hanging,
                        const std::string& stopping, bool* left_running) {
  *left_running = false;
  const std::string out_path = make_test_temp_file("run-out");
  const std::string err_path = make_test_temp_file("run-err");
  const pid_t pid = spawn_test_program(args, env, out_path, err_path, work_dir, true);
  ProgramRun run;
  if (pid > 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int sent = 0;  // Ctrl-Cs
    std::optional<std::chrono::steady_clock::time_point> hung;
    int status = 0;
    for (;;) {
      const pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid || got < 0) {
        if (got == pid) run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      // The build hangs: Ctrl-C once its progress is shown (or 5 s later,
      // so that a build that shows none fails on what it said).
      if (ctrl_c != CtrlC::kNever && sent == 0 && fs::exists(hanging)) {
        if (!hung) hung = std::chrono::steady_clock::now();
        if (ends_with_progress(read_text_file(err_path)) ||
            std::chrono::steady_clock::now() - *hung > std::chrono::seconds(5)) {
          kill(-pid, SIGINT);
          ++sent;
        }
      } else if (ctrl_c == CtrlC::kTwice && sent == 1 && fs::exists(stopping)) {
        kill(-pid, SIGINT);
        ++sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *left_running = kill(-pid, 0) == 0;
    kill(-pid, SIGKILL);
  }
  run.out = read_text_file(out_path);
  run.err = read_text_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return run;
}

// The stand-ins a run finds on PATH: "apt" (dpkg-query and apt-get), "sudo",
// "id" and "build" (cmake and ninja).
const char kAllTools[] = "apt sudo id build";

// One user's machine: a copy of the scripts, the user's files, a home folder,
// the stand-in program and the stand-in tools.
class Machine {
 public:
  Machine() {
    const std::string clone = root() + "/clone";
    fs::create_directories(clone + "/scripts");
    fs::create_directories(clone + "/images");
    fs::create_directories(home());
    fs::create_directories(root() + "/fakes");
    for (const char* script : {"run.sh", "media-build.sh", "setup.sh", "shown-path.sh"})
      fs::copy_file(std::string(SARVO_SOURCE_DIR "/scripts/") + script, clone + "/scripts/" + script);
    fs::copy_file(SARVO_SOURCE_DIR "/images/sarvo_images.conf", clone + "/images/sarvo_images.conf");

    uint32_t size = 0, crc = 0;
    qualified_firmware(&size, &crc);
    std::vector<uint8_t> firmware(size);
    for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = uint8_t(i * 131 + (i >> 9));
    force_crc32(&firmware, crc);
    EXPECT_EQ(crc32_ieee(firmware.data(), firmware.size()), crc);
    write_file(file("firmware.bin"), std::string(firmware.begin(), firmware.end()));
    firmware[0x100] ^= 1;
    write_file(file("other-firmware.bin"), std::string(firmware.begin(), firmware.end()));
    write_sgcdimg(file("game.sgcdimg"), sgcdimg_disc({{1, 300}}));
    // Images that fail their own checks: a payload that is not the one its
    // header's digest names, a copy cut short, a header with a reserved byte
    // set.
    SgcdimgSpec damaged = sgcdimg_disc({{1, 300}});
    damaged.corrupt_digest = true;
    write_sgcdimg(file("damaged.sgcdimg"), damaged);
    SgcdimgSpec cut = sgcdimg_disc({{1, 300}});
    cut.payload_sectors = 299;
    write_sgcdimg(file("cut.sgcdimg"), cut);
    SgcdimgSpec reserved = sgcdimg_disc({{1, 300}});
    reserved.reserved[3] = 0x20;
    write_sgcdimg(file("reserved.sgcdimg"), reserved);
    write_sgcdimg(file("other.sgcdimg"), sgcdimg_disc({{1, 301}}));

    write_script(file("stand-in"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + file("args.txt") + "'\n");
    const std::pair<const char*, const char*> fakes[] = {
        {"dpkg-query", kFakeDpkgQuery}, {"apt-get", kFakeAptGet}, {"sudo", kFakeSudo},
        {"id", kFakeId},                {"cmake", kFakeCmake},    {"ninja", kFakeNinja}};
    for (const auto& [name, text] : fakes) write_script(root() + "/fakes/" + name, text);
  }

  const std::string& root() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string home() const { return root() + "/home"; }
  std::string build_folder() const { return root() + "/clone/build"; }
  std::string data() const { return home() + "/xdg/sarvo"; }
  std::string temporary() const { return root() + "/tmp"; }  // TMPDIR of the scripts

  // Placeholders: @fw, @other-fw, @disc, @other-disc, @damaged, @cut,
  // @reserved, @missing, @home, @data, @build, @media-tool.
  std::string expand(std::string text) const {
    const std::pair<const char*, std::string> names[] = {
        {"@other-fw", file("other-firmware.bin")}, {"@fw", file("firmware.bin")},
        {"@other-disc", file("other.sgcdimg")},    {"@disc", file("game.sgcdimg")},
        {"@damaged", file("damaged.sgcdimg")},     {"@cut", file("cut.sgcdimg")},
        {"@reserved", file("reserved.sgcdimg")},   {"@missing", file("missing.sgcdimg")},
        {"@home", home()},                         {"@data", data()},
        {"@build", build_folder()},                {"@media-tool", SARVO_MEDIA_TOOL_PATH}};
    for (const auto& [name, value] : names)
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, std::strlen(name), value);
    return text;
  }

  // Runs the script with the arguments; env as environment_with takes it,
  // after HOME, XDG_DATA_HOME (the folder of data()), a display, PATH with
  // the stand-in tools named in `tools` and, with stand_in, the stand-in
  // program. With ctrl_c, Ctrl-C comes once a build hangs.
  ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 bool stand_in = true, const std::string& tools = kAllTools, CtrlC ctrl_c = CtrlC::kNever,
                 const std::string& script = "run.sh") const {
    std::vector<std::string> argv{root() + "/clone/scripts/" + script};
    for (const std::string& a : args) argv.push_back(expand(a));
    const std::string bin = root() + "/bin";
    fs::remove_all(bin);
    fs::create_directories(bin);
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"apt", {"dpkg-query", "apt-get"}}, {"sudo", {"sudo"}}, {"id", {"id"}}, {"build", {"cmake", "ninja"}}};
    for (const auto& [group, names] : groups)
      if ((" " + tools + " ").find(std::string(" ") + group + " ") != std::string::npos)
        for (const char* name : names) fs::create_symlink(root() + "/fakes/" + name, bin + "/" + name);
    std::vector<std::string> environment{"HOME=" + home(),
                                         "XDG_DATA_HOME=" + home() + "/xdg",
                                         "DISPLAY=:0",
                                         "WAYLAND_DISPLAY",
                                         "SDL_VIDEODRIVER",
                                         "SARVO_JOBS",
                                         "SARVO_RUN_PROGRAM",
                                         "SARVO_MEDIA_TOOL",
                                         "PATH=" + bin + ":" + system_tools(),
                                         "FAKE_LOG=" + file("calls.txt"),
                                         "FAKE_HANG=" + file("hanging"),
                                         "FAKE_STOPPING=" + file("stopping"),
                                         "FAKE_STAND_IN=" + file("stand-in"),
                                         "FAKE_INSTALLED=*",
                                         "FAKE_UID=0",
                                         "TMPDIR=" + temporary()};
    if (stand_in) environment.push_back("SARVO_RUN_PROGRAM=" + file("stand-in"));
    for (const std::string& e : env) environment.push_back(expand(e));
    fs::remove(file("args.txt"));
    fs::remove(file("calls.txt"));
    fs::remove(file("hanging"));
    fs::remove(file("stopping"));
    fs::create_directories(temporary());
    return run_in_group(argv, environment, root(), ctrl_c, file("hanging"), file("stopping"), &left_running_);
  }

  // Whether anything was built: a folder in the build folder (which may hold
  // the list of the files' digests).
  bool built_anything() const {
    if (!fs::exists(build_folder())) return false;
    for (const fs::directory_entry& e : fs::directory_iterator(build_folder()))
      if (e.is_directory()) return true;
    return false;
  }

  // Whether a process the last run started still ran when it had ended (the
  // run script's own process substitutions may still be ending then).
  bool left_running() const { return left_running_; }

  // The arguments the stand-in was given; empty when it did not run.
  std::vector<std::string> passed() const { return lines_of(read_text_file(file("args.txt"))); }

  // The calls of the package tool (dpkg-query, apt-get, sudo), in order.
  std::vector<std::string> package_calls() const {
    std::vector<std::string> calls;
    for (const std::string& line : lines_of(read_text_file(file("calls.txt"))))
      if (line.rfind("cmake ", 0) != 0 && line.rfind("ninja ", 0) != 0) calls.push_back(line);
    return calls;
  }

  // What the build folder holds, sorted, with "media-*" for a build folder of
  // files; "-" when there is no build folder.
  std::string build_contents() const {
    if (!fs::exists(build_folder())) return "-";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(build_folder())) {
      const std::string name = entry.path().filename().string();
      names.insert(std::regex_match(name, std::regex("media-[0-9a-f]{12}-[0-9a-f]{12}")) ? "media-*" : name);
    }
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
  }

 private:
  TestTempDir dir_{"run-script"};
  mutable bool left_running_ = false;
};

struct Case {
  const char* name = "";
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};  // besides those of Machine::run
  bool stand_in = true;
  int exit_code = 0;
  std::vector<std::string> said = {};    // texts standard error holds
  std::vector<std::string> passed = {};  // what the program was given; empty: it did not run
  const char* data_folder = nullptr;     // the data folder the run makes (mode 0700), or null
  // What the build folder holds afterwards (see build_contents).
  const char* builds = "-";
  // The package tool's calls, in order.
  std::vector<std::string> package_calls = {};
  std::vector<std::string> not_said = {};  // texts standard error must not hold
  const char* last_line = nullptr;         // the last line of standard error
  const char* tools = kAllTools;
  CtrlC ctrl_c = CtrlC::kNever;
};

const std::string kRunPackages = "build-essential cmake ninja-build libsdl2-dev libssl-dev";
const std::vector<std::string> kWindowed = {"--bios", "@fw", "--disc", "@disc", "--backup", "@data/sarvo.brm",
                                            "--settings", "@data/sarvo-settings.ini"};
// What the build folder holds after a first build, and after one that
// stopped before or after the media tool was built.
const char kFirstBuild[] = "media-* media-digests.txt tools";
const char kDigestsOnly[] = "media-digests.txt";
const char kDigestsAndTools[] = "media-digests.txt tools";
// The package tool's calls when everything is installed: one query.
const std::vector<std::string> kAskedOnce = {"dpkg-query " + kRunPackages};

const char* const kNotQualified = "not the qualified one";

// A first build of files that the script's own checks let through (the
// firmware and the disc unless args names others), with the stand-in tools:
// the data folder is made, and a build that ends well starts the program for
// a window and leaves kFirstBuild.
Case first_build(Case c) {
  if (c.args.empty()) c.args = {"--bios", "@fw", "--disc", "@disc"};
  c.stand_in = false;
  c.data_folder = "@data";
  if (c.exit_code == 0) {
    c.passed = kWindowed;
    c.builds = kFirstBuild;
  }
  return c;
}

// A disc image that the media tool of this build (in place of the stand-in)
// refuses for what it is: the first build stops at the check, and nothing is
// built.
Case disc_refused(const char* name, const char* disc, std::vector<std::string> said,
                  std::vector<std::string> not_said) {
  return first_build({.name = name,
                      .args = {"--bios", "@fw", "--disc", disc},
                      .env = {"SARVO_MEDIA_TOOL=@media-tool"},
                      .exit_code = 1,
                      .said = std::move(said),
                      .builds = kDigestsOnly,
                      .package_calls = kAskedOnce,
                      .not_said = std::move(not_said)});
}

// Ctrl-C during the first build, with the stand-in ninja as `fake_program`
// says: its one line, no folder of the files, exit 130.
Case first_build_stopped(const char* name, const char* fake_program, CtrlC ctrl_c) {
  return first_build({.name = name,
                      .env = {std::string("FAKE_PROGRAM=") + fake_program},
                      .exit_code = 130,
                      .said = {"later runs start at once.\n  1 of 2 steps (50%)\n"},
                      .builds = kDigestsAndTools,
                      .package_calls = kAskedOnce,
                      .not_said = {"warning: a warning of the build", "see above", "ninja:"},
                      .last_line = "The first build for your files was stopped (Ctrl-C); its unfinished folder "
                                   "@build/media-",
                      .ctrl_c = ctrl_c});
}

const Case kCases[] = {
    {"no arguments", {}, {}, true, 2, {"usage: scripts/run.sh --bios FIRMWARE --disc DISC", "--help"}, {}, nullptr},
    {"a wrong firmware with a real disc image",
     {"--bios", "@other-fw", "--disc", "@disc"},
     {},
     false,
     1,
     {"media: firmware: crc32 failed: expected 0xC6D10268, found 0x", "@other-fw offset 0x0-0x1FFFF",
      "Your firmware is not the qualified one (US Model 1 v1.10): the line above that starts with\n'media: firmware:' "
      "names the check, the expected and found values and the file.\nNothing was built"},
     {},
     nullptr},
    {.name = "a missing disc",
     .args = {"--bios", "@fw", "--disc", "@missing"},
     .stand_in = false,
     .exit_code = 2,
     .said = {"--disc @missing: no such file\nGive --disc the path of your game disc as an SGCDIMG1 image, a file "
              "you can read.\nNothing was built (see \"Your two files\" in README.md).\n"},
     .not_said = {"Give --bios"}},
    {"a wrong firmware and a missing disc, both named",
     {"--bios", "@other-fw", "--disc", "@missing"},
     {},
     false,
     2,
     {"media: firmware: crc32 failed", "--disc @missing: no such file"},
     {},
     nullptr},
    // A name is shown on one line, as the program shows it, with nothing in
    // it that the terminal would act on.
    {.name = "a missing firmware whose name holds a newline and a direction override",
     .args = {"--bios", "@home/fw\n\xE2\x80\xAE" "nib.bin", "--disc", "@disc"},
     .stand_in = false,
     .exit_code = 2,
     .said = {"--bios @home/fw\\n\\u202Enib.bin: no such file\n"}},
    {"missing files, both named", {"--disc", "@missing", "--bios", "@home"}, {}, false, 2,
     {"--bios @home: it is a folder", "--disc @missing: no such file",
      "Give --bios the path of your firmware file (the US Model 1 v1.10 image), a file you can read.\nGive --disc",
      "Nothing was built"},
     {},
     nullptr},
    disc_refused("a damaged copy of the disc: its payload is not the one its header names", "@damaged",
                 {"media: disc: the image is damaged or incomplete: payload SHA-256 mismatch: the header records ",
                  ", the payload's 705600 bytes give ", " (@damaged)\n",
                  "Your disc image is damaged or incomplete: the line above names the check of the image against "
                  "its\n",
                  "Nothing was built."},
                 {kNotQualified}),
    disc_refused("a copy of the disc cut short", "@cut",
                 {"media: disc: the image is damaged or incomplete: invalid image bounds or file length: the file "
                  "has 703376 bytes, its header says 705728: it lacks the last 2352 bytes (@cut)\n",
                  "Your disc image is damaged or incomplete", "Nothing was built."},
                 {kNotQualified}),
    disc_refused("a disc image with a reserved header byte set", "@reserved",
                 {"media: disc: the image does not follow the SGCDIMG1 layout: invalid image bounds or file length: "
                  "the reserved header bytes 80-95 are not zero (byte 83 is 0x20) (@reserved)\n",
                  "Your disc image does not follow the SGCDIMG1 layout: the line above names the field of its "
                  "header\n",
                  "Nothing was built."},
                 {kNotQualified, "damaged"}),
    {"the two files swapped",
     {"--bios", "@disc", "--disc", "@fw"},
     {},
     false,
     1,
     {"media: firmware: size failed: expected 131072 bytes", "--disc @fw: not an SGCDIMG1 image", "may be swapped",
      "Your firmware is not the qualified one", "the file given with --disc is none.\nNothing was built"},
     {},
     nullptr},
    {"a window without a display", {"--bios", "@fw", "--disc", "@disc"}, {"DISPLAY"}, true, 2,
     {"no display for the game's window", "--headless --frames N"}, {}, nullptr},
    {"an unknown option is refused before a first build",
     {"--bios", "@fw", "--disc", "@disc", "--fullscreen"},
     {"FAKE_INSTALLED="},
     false,
     2,
     {"Unknown/incomplete option: --fullscreen\nscripts/run.sh --help lists every option.\n"},
     {},
     nullptr},
    {"a value the program would refuse, before a first build",
     {"--headless", "--frames", "ten", "--bios", "@fw", "--disc", "@disc"},
     {"FAKE_INSTALLED="},
     false,
     2,
     {"--frames \"ten\": expected an unsigned number (decimal, 0x hexadecimal or 0 octal)"},
     {},
     nullptr},
    {"a window: the data folder holds the saves and the settings",
     {"--bios", "@fw", "--disc", "@disc"},
     {},
     true,
     0,
     {},
     {"--bios", "@fw", "--disc", "@disc", "--backup", "@data/sarvo.brm", "--settings", "@data/sarvo-settings.ini"},
     "@data"},
    {"headless: the saves only",
     {"--headless", "--frames", "9", "--bios", "@fw", "--disc", "@disc"},
     {},
     true,
     0,
     {},
     {"--headless", "--frames", "9", "--bios", "@fw", "--disc", "@disc", "--backup", "@data/sarvo.brm"},
     "@data"},
    {"the user's backup file is kept",
     {"--bios", "@fw", "--backup", "@home/mine.brm", "--disc", "@disc"},
     {},
     true,
     0,
     {},
     {"--bios", "@fw", "--backup", "@home/mine.brm", "--disc", "@disc", "--settings", "@data/sarvo-settings.ini"},
     "@data"},
    {"the user's backup and settings files are kept, no data folder",
     {"--settings", "s.ini", "--bios", "@fw", "--backup", "b.brm", "--disc", "@disc"},
     {},
     true,
     0,
     {},
     {"--settings", "s.ini", "--bios", "@fw", "--backup", "b.brm", "--disc", "@disc"},
     nullptr},
    {"headless with the user's backup file, no data folder",
     {"--headless", "--frames", "1", "--bios", "@fw", "--disc", "@disc", "--backup", "b.brm"},
     {},
     true,
     0,
     {},
     {"--headless", "--frames", "1", "--bios", "@fw", "--disc", "@disc", "--backup", "b.brm"},
     nullptr},
    {"without XDG_DATA_HOME the data folder is in the home folder",
     {"--headless", "--frames", "1", "--bios", "@fw", "--disc", "@disc"},
     {"XDG_DATA_HOME"},
     true,
     0,
     {},
     {"--headless", "--frames", "1", "--bios", "@fw", "--disc", "@disc", "--backup", "@home/.local/share/sarvo/sarvo.brm"},
     "@home/.local/share/sarvo"},
    {"a relative XDG_DATA_HOME is named as ignored",
     {"--headless", "--frames", "1", "--bios", "@fw", "--disc", "@disc"},
     {"XDG_DATA_HOME=relative"},
     true,
     0,
     {"XDG_DATA_HOME (relative) is ignored because it is a relative path; your saves and settings are kept in "
      "@home/.local/share/sarvo.\n"},
     {"--headless", "--frames", "1", "--bios", "@fw", "--disc", "@disc", "--backup", "@home/.local/share/sarvo/sarvo.brm"},
     "@home/.local/share/sarvo"},
    {"a relative XDG_DATA_HOME and no HOME",
     {"--headless", "--frames", "1", "--bios", "@fw", "--disc", "@disc"},
     {"XDG_DATA_HOME=relative", "HOME"},
     true,
     2,
     {"There is no data folder for your saves and settings: XDG_DATA_HOME (relative) is ignored because it is a "
      "relative path, and HOME is not set; give --backup and --settings, or set XDG_DATA_HOME to an absolute path.\n"},
     {},
     nullptr},
    {"neither XDG_DATA_HOME nor HOME",
     {"--bios", "@fw", "--disc", "@disc"},
     {"XDG_DATA_HOME", "HOME"},
     true,
     2,
     {"neither XDG_DATA_HOME nor HOME is set; give --backup and --settings, or set XDG_DATA_HOME.\n"},
     {},
     nullptr},
    // A first build, with the stand-in tools.
    first_build({.name = "a first build as root installs what the build needs, says so and shows its progress",
                 .env = {"FAKE_INSTALLED="},
                 .said = {"Identifying your firmware and disc (SHA-256 of ",
                          "Installing the packages the build needs with apt-get: " + kRunPackages + "\n",
                          "Building the media tool that checks your files (once for this machine)...\n"
                          "  1 of 2 steps (50%)\n  2 of 2 steps (100%)\n"
                          "Checking the code images in your firmware and disc against the image table...\n",
                          "First build for these files", "  1 of 2 steps (50%)\n  2 of 2 steps (100%)\n"},
                 .package_calls = {"dpkg-query " + kRunPackages, "apt-get update -qq",
                                   "apt-get install -y -qq --no-install-recommends " + kRunPackages},
                 .not_said = {"warning: a warning of the build"}}),
    first_build({.name = "a first build as a user names the packages and the password first",
                 .env = {"FAKE_INSTALLED=build-essential cmake libssl-dev", "FAKE_UID=1000"},
                 .said = {"Installing the packages the build needs with apt-get through sudo, which may ask for your "
                          "password: ninja-build libsdl2-dev\nSetting up ninja-build ...\nSetting up libsdl2-dev "
                          "...\nBuilding the media tool"},
                 .package_calls = {"dpkg-query " + kRunPackages, "sudo apt-get update -qq", "apt-get update -qq",
                                   "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "
                                   "--no-install-recommends ninja-build libsdl2-dev",
                                   "apt-get install -y -qq --no-install-recommends ninja-build libsdl2-dev"}}),
    first_build({.name = "a first build with everything installed asks the package tool once",
                 .said = {"Building the media tool"},
                 .package_calls = kAskedOnce,
                 .not_said = {"Installing"}}),
    first_build({.name = "a user without sudo is told what to install",
                 .env = {"FAKE_INSTALLED=", "FAKE_UID=1000"},
                 .exit_code = 2,
                 .said = {"The build needs these packages: " + kRunPackages + ".\nInstall them as root (apt-get "
                          "install " + kRunPackages + ") and start again.\n"},
                 .builds = kDigestsOnly,
                 .package_calls = kAskedOnce,
                 .not_said = {"Building the media tool"},
                 .tools = "apt id build"}),
    first_build({.name = "packages that cannot be installed",
                 .env = {"FAKE_INSTALLED=", "FAKE_APT_EXIT=100"},
                 .exit_code = 2,
                 .said = {"The packages could not be installed (see above): " + kRunPackages + "\n"},
                 .builds = kDigestsOnly,
                 .package_calls = {"dpkg-query " + kRunPackages, "apt-get update -qq"},
                 .not_said = {"Building the media tool"}}),
    first_build({.name = "without apt the missing tools are named",
                 .exit_code = 2,
                 .said = {"This system has no apt-get, so nothing can be installed for the build here. It needs: "
                          "CMake (3.20 or later), Ninja.\n",
                          "Install them with your system's package tool (see \"What it needs\" in README.md) and "
                          "start again.\n"},
                 .builds = kDigestsOnly,
                 .not_said = {"command not found", "Building the media tool"},
                 .tools = "id"}),
    first_build({.name = "without apt but with the tools the build goes on",
                 .said = {"Building the media tool"},
                 .not_said = {"apt-get"},
                 .tools = "id build"}),
    first_build({.name = "the media tool's build fails: its output is shown",
                 .env = {"FAKE_TOOLS=fail"},
                 .exit_code = 1,
                 .said = {"source.cpp:1:1: error: the fault of the build\n",
                          "The media tool could not be built (see above).\n"},
                 .builds = kDigestsOnly,
                 .package_calls = kAskedOnce}),
    first_build({.name = "the media tool refuses a file",
                 .env = {"FAKE_CHECK=refuse"},
                 .exit_code = 1,
                 .said = {"Checking the code images in your firmware and disc against the image table...\nmedia: "
                          "sarvo_bstart_word: crc32 failed"},
                 .builds = kDigestsAndTools,
                 .package_calls = kAskedOnce,
                 .not_said = {"First build"}}),
    first_build({.name = "Ctrl-C during the media tool's build",
                 .env = {"FAKE_TOOLS=hang"},
                 .exit_code = 130,
                 .said = {"Building the media tool that checks your files (once for this machine)...\n  1 of 2 "
                          "steps (50%)\n"},
                 .builds = kDigestsOnly,
                 .package_calls = kAskedOnce,
                 .not_said = {"warning: a warning of the build", "could not be built", "ninja:", "see above"},
                 .last_line = "The build of the media tool was stopped (Ctrl-C); nothing of it was kept.",
                 .ctrl_c = CtrlC::kOnce}),
    first_build({.name = "the first build fails",
                 .env = {"FAKE_PROGRAM=fail"},
                 .exit_code = 1,
                 .said = {"source.cpp:1:1: error: the fault of the build\n", "The build stopped (see above).\n",
                          "The unfinished build folder @build/media-"},
                 .builds = kDigestsAndTools,
                 .package_calls = kAskedOnce}),
    first_build_stopped("Ctrl-C during the first build", "hang", CtrlC::kOnce),
    first_build_stopped("Ctrl-C again while the first build stops: the first one is carried out", "hang",
                        CtrlC::kTwice),
    first_build_stopped("Ctrl-C just as the first build starts: the build that missed it is stopped too", "late",
                        CtrlC::kOnce),
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunScriptCases : public ::testing::TestWithParam<Case> {};

TEST_P(RunScriptCases, ChecksFilesBuildsAndPassesTheDataFolder) {
  const Case& c = GetParam();
  Machine m;
  const ProgramRun run = m.run(c.args, c.env, c.stand_in, c.tools, c.ctrl_c);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  for (const std::string& text : c.said) EXPECT_NE(run.err.find(m.expand(text)), std::string::npos) << text << "\n" << run.err;
  for (const std::string& text : c.not_said) EXPECT_EQ(run.err.find(m.expand(text)), std::string::npos) << text << "\n" << run.err;
  if (c.last_line) {
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(m.expand(c.last_line), 0), 0u) << run.err;
  }
  std::vector<std::string> passed;
  for (const std::string& a : c.passed) passed.push_back(m.expand(a));
  EXPECT_EQ(m.passed(), passed);
  if (c.exit_code == 0 && c.said.empty()) {
    EXPECT_EQ(run.err, "");  // a start prints nothing of its own
  }
  EXPECT_EQ(m.package_calls(), c.package_calls);
  EXPECT_TRUE(fs::is_empty(m.temporary())) << "temporary files left behind";
  // After Ctrl-C nothing the run started goes on once it has ended.
  if (c.ctrl_c != CtrlC::kNever) {
    EXPECT_FALSE(m.left_running()) << "a process of the run went on after it";
  }
  // What is built: nothing at all when the script refuses; a folder of the
  // files only when their first build ended well.
  EXPECT_EQ(m.build_contents(), c.builds);
  for (const std::string& folder : {m.data(), m.home() + "/.local/share/sarvo"}) {
    if (c.data_folder && folder == m.expand(c.data_folder)) {
      struct stat st {};
      ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_FALSE(fs::exists(folder)) << folder;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, RunScriptCases, ::testing::ValuesIn(kCases), case_name<Case>);

// A data folder that cannot be used, made so before the run, is named in one
// line with the way out, before anything is built; one that others can write
// is used as it is, with a warning.
struct DataFolderCase {
  const char* name;
  void (*prepare)(const Machine&);
  int exit_code;
  const char* said;
  bool read_only = false;  // a folder made read-only, made writable again after the run
};

const char kWayOut[] = ": give --backup and --settings to keep them elsewhere, or set XDG_DATA_HOME to another folder.\n";

const DataFolderCase kDataFolderCases[] = {
    {"a file where the data folder should be",
     [](const Machine& m) {
       fs::create_directories(fs::path(m.data()).parent_path());
       write_file(m.data(), "not a folder");
     },
     2, "The data folder for your saves and settings, @data, is a file, not a folder"},
    {"a dangling link where the data folder should be",
     [](const Machine& m) {
       fs::create_directories(fs::path(m.data()).parent_path());
       fs::create_symlink(m.home() + "/gone", m.data());
     },
     2, "The data folder for your saves and settings, @data, is a link to @home/gone, which does not exist"},
    {"a file where the data folder's parent should be",
     [](const Machine& m) { write_file(m.home() + "/xdg", "a file"); }, 2,
     "The data folder for your saves and settings, @data, cannot be made (@home/xdg is not a folder)"},
    {"a read-only parent of the data folder",
     [](const Machine& m) {
       fs::create_directories(m.home() + "/xdg");
       fs::permissions(m.home() + "/xdg", fs::perms::owner_read | fs::perms::owner_exec);
     },
     2, "The data folder for your saves and settings, @data, cannot be made (@home/xdg is read-only)", true},
    {"a data folder that cannot be written",
     [](const Machine& m) {
       fs::create_directories(m.data());
       fs::permissions(m.data(), fs::perms::owner_read | fs::perms::owner_exec);
     },
     2, "The data folder for your saves and settings, @data, cannot be written (permission denied)", true},
    {"a data folder others can write",
     [](const Machine& m) {
       fs::create_directories(m.data());
       fs::permissions(m.data(), fs::perms::all);
     },
     0,
     "Warning: other users can write to your data folder @data (mode 0777) and change your saves; chmod 700 it to "
     "keep them yours.\n"},
};

void PrintTo(const DataFolderCase& c, std::ostream* os) { *os << c.name; }

class DataFolderCases : public ::testing::TestWithParam<DataFolderCase> {};

TEST_P(DataFolderCases, AreNamedWithTheWayOut) {
  const DataFolderCase& c = GetParam();
  Machine m;
  c.prepare(m);
  const ProgramRun run = m.run({"--bios", "@fw", "--disc", "@disc"});
  for (const std::string& folder : {m.home() + "/xdg", m.data()})
    if (c.read_only && fs::exists(folder)) fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(run.exit_code, c.exit_code);
  EXPECT_EQ(run.err, m.expand(c.said) + (c.exit_code ? kWayOut : ""));
  if (c.exit_code == 0) {
    std::vector<std::string> passed;
    for (const std::string& a : kWindowed) passed.push_back(m.expand(a));
    EXPECT_EQ(m.passed(), passed);
    struct stat st {};
    ASSERT_EQ(stat(m.data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "the user's folder is used as it is";
  } else {
    EXPECT_TRUE(m.passed().empty());
  }
  EXPECT_FALSE(fs::exists(m.build_folder()));
}

INSTANTIATE_TEST_SUITE_P(Runs, DataFolderCases, ::testing::ValuesIn(kDataFolderCases), case_name<DataFolderCase>);

// The program's --help lists every option it accepts, and the script's help
// lists each of them.
TEST(RunScript, HelpListsTheProgramsOptions) {
  Machine m;
  const ProgramRun help = m.run({"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: scripts/run.sh --bios FIRMWARE --disc DISC", 0), 0u) << help.out;
  EXPECT_NE(help.out.find(m.data() + "/sarvo.brm"), std::string::npos) << help.out;
  EXPECT_TRUE(m.passed().empty());
  EXPECT_FALSE(fs::exists(m.build_folder()));
  for (const char* flag : {"--help", "-h"}) {
    const ProgramRun program = run_test_build({flag});
    EXPECT_EQ(program.exit_code, 0) << flag;
    EXPECT_EQ(program.err, "");
    const std::regex option("\n  (--[a-z0-9-]+)");
    std::set<std::string> options;
    for (auto it = std::sregex_iterator(program.out.begin(), program.out.end(), option); it != std::sregex_iterator();
         ++it)
      options.insert((*it)[1]);
    EXPECT_EQ(options.size(), 18u) << program.out;
    for (const std::string& o : options)
      EXPECT_TRUE(std::regex_search(help.out, std::regex("\n  " + o + "[ ,]"))) << o;
  }
}

// Whatever the program refuses from its command line alone, the script
// refuses first (before any build) with the program's words; what the
// program takes, the script passes on. The program of the test build answers
// a command line it takes by saying that it holds no game code.
TEST(RunScript, RefusesWhatTheProgramRefusesAndNothingElse) {
  Machine m;
  const std::string no_code =
      "This build holds no game code, so it plays no disc: scripts/run.sh --bios FIRMWARE --disc DISC builds the "
      "program for your files and starts it.\n";
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"--fast"},
      {"-x"},
      {"extra"},
      {"--wav"},
      {"--wav", "--headless"},
      {"--mute", "--scripted-input-only", "--motion-ram", "--motion-log", "m.log", "--dump", "d", "--wav", "w.wav"},
      {"--headless"},
      {"--headless", "--frames", "0"},
      {"--headless", "--frames", "0x20"},
      {"--headless", "--frames", "010"},
      {"--headless", "--frames", "08"},
      {"--headless", "--frames", "+5"},
      {"--headless", "--frames", ""},
      {"--headless", "--frames", " 1"},
      {"--frames", "18446744073709551615"},
      {"--headless", "--frames", "18446744073709551616"},
      {"--headless", "--frames", "0xFFFFFFFFFFFFFFFF"},
      {"--headless", "--frames", "0x00010000000000000000"},
      {"--headless", "--frames", "01777777777777777777777"},
      {"--headless", "--frames", "02000000000000000000000"},
      {"--debug-port", "65535", "--start-paused"},
      {"--debug-port", "65536"},
      {"--debug-port", "0x10000"},
      {"--debug-port", "00000000000000000000000000001"},
      {"--start-paused"},
      {"--view-width", "320"},
      {"--headless", "--frames", "1", "--view-width", "0x140"},
      {"--headless", "--frames", "1", "--view-width", "321"},
      {"--pad", "100:5:0x30", "--pad", "1:1:07777"},
      {"--pad", "1:0:1"},
      {"--pad", "-1:5:1"},
      {"--pad", "1:5:+1"},
      {"--pad", "1:5:0x1000"},
      {"--pad", "1:5:1x"},
      {"--pad", "18446744073709551616:1:1"},
      {"--pad", "1:18446744073709551616:1"},
      {"--pad", "18446744073709551614:1:1"},
      {"--pad", "18446744073709551615:1:1"},
      {"--pad", "1:5:0x10000000000000000"},
      {"--pad", "1:5"},
      {"--pad", "1:5:"},
      {"--disc-image-sha256", "abc"},
      {"--disc-image-sha256", std::string(63, '0') + "g"},
      {"--disc-image-sha256", std::string(64, 'A')},
      {"--bios", "--headless", "--bios", "@fw"},
      // Values shown as the program shows them: on one line, nothing in them
      // that the terminal acts on, a backslash doubled.
      {"--headless", "--frames", "1\n2"},
      {"--debug-port", "1\\n2"},
      {"--pad", "1:5:\xE2\x80\xAE" "1"},
      {"--pad", "1:5:\xFF\t"},
      {"--\x1B[2J\xC2\x9B" "2J"},
  };
  for (const std::vector<std::string>& extra : command_lines) {
    std::vector<std::string> args = {"--bios", "@fw", "--disc", "@disc", "--backup", "b.brm", "--settings", "s.ini"};
    if (extra.empty()) args.clear();
    args.insert(args.end(), extra.begin(), extra.end());
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    std::vector<std::string> program_args;
    for (const std::string& a : args) program_args.push_back(m.expand(a));
    const ProgramRun program = run_test_build(program_args);
    const ProgramRun script = m.run(args, {"FAKE_INSTALLED="}, true);
    ASSERT_EQ(program.exit_code, 2) << program.err;
    if (program.err == no_code) {
      EXPECT_EQ(script.exit_code, 0) << script.err;
      EXPECT_FALSE(m.passed().empty());
    } else {
      EXPECT_EQ(script.exit_code, 2);
      const std::vector<std::string> said = lines_of(program.err);
      ASSERT_FALSE(said.empty());
      if (!args.empty()) {
        EXPECT_NE(script.err.find(said.back() + "\n"), std::string::npos) << script.err;
      }
      EXPECT_TRUE(m.passed().empty());
    }
    EXPECT_EQ(m.package_calls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(m.build_folder()));
  }
}

// Saves an earlier version kept in a build folder beside the program: the
// newest is copied into the data folder once, never moved and never over a
// file there; a later start prints nothing.
TEST(RunScript, OldBackupIsCopiedOnceAndNeverOverwritten) {
  Machine m;
  const std::string older = m.root() + "/clone/build/media-aaaaaaaaaaaa-bbbbbbbbbbbb/host/sarvo.brm";
  const std::string newer = m.root() + "/clone/build/media-cccccccccccc-dddddddddddd/host/sarvo.brm";
  fs::create_directories(fs::path(older).parent_path());
  fs::create_directories(fs::path(newer).parent_path());
  write_file(older, std::string(8192, 'o'));
  write_file(newer, std::string(8192, 'n'));
  fs::last_write_time(older, fs::last_write_time(newer) - std::chrono::hours(1));
  const std::vector<std::string> args{"--bios", "@fw", "--disc", "@disc"};
  const std::string backup = m.data() + "/sarvo.brm";

  ProgramRun run = m.run(args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "Your saved games were copied from " + newer + " to " + backup + ".\n");
  EXPECT_EQ(read_text_file(backup), std::string(8192, 'n'));
  EXPECT_EQ(read_text_file(newer), std::string(8192, 'n'));
  EXPECT_EQ(std::distance(fs::directory_iterator(m.data()), fs::directory_iterator()), 1) << "no copy left over";

  // A later start: nothing to say, and the game's own saves stay.
  write_file(backup, std::string(8192, 'g'));
  write_file(newer, std::string(8192, 'x'));
  run = m.run(args);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_text_file(backup), std::string(8192, 'g'));
  EXPECT_EQ(m.passed(), (std::vector<std::string>{"--bios", m.file("firmware.bin"), "--disc", m.file("game.sgcdimg"),
                                                  "--backup", backup, "--settings",
                                                  m.data() + "/sarvo-settings.ini"}));

  // With the user's own --backup nothing is copied anywhere.
  fs::remove(backup);
  run = m.run({"--bios", "@fw", "--disc", "@disc", "--backup", "@home/mine.brm"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(m.home() + "/mine.brm"));
}

// The media report beside the program: a summary that counts differences of
// reading is repeated in one line at every start; without differences, or
// without a report, a start prints nothing of its own.
TEST(RunScript, RepeatsTheMediaReportsSummaryWhenReadingsDiffered) {
  Machine m;
  const std::string report = m.root() + "/sarvo_product_media/media_report.txt";
  fs::create_directories(fs::path(report).parent_path());
  const std::string summary = "176 images and 9 Z80 sources built; every identity check held; differences of reading: ";
  const struct {
    const char* differences;
    std::string said;
  } cases[] = {
      {"2", "media: " + summary + "2 (listed in " + report + "; please send that file with a report)\n"},
      {"0", ""},
  };
  for (const auto& c : cases) {
    write_file(report, "difference of reading: an image: records: stated 1, found 2 (somewhere)\nsummary: " + summary +
                           c.differences + "\n");
    const ProgramRun run = m.run({"--bios", "@fw", "--disc", "@disc", "--backup", "b.brm", "--settings", "s.ini"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, c.said) << c.differences;
    EXPECT_FALSE(m.passed().empty());
  }
}

// The list of known digests keeps what is still used: the files of the last
// call and the files whose digest names a build folder; a later start for
// built files prints nothing and reads no file again.
TEST(RunScript, KnownDigestsKeepWhatIsStillUsed) {
  Machine m;
  const std::string digests = m.build_folder() + "/media-digests.txt";
  auto listed = [&] {
    std::vector<std::string> paths;
    for (const std::string& line : lines_of(read_text_file(digests))) {
      const std::string key = line.substr(0, line.find('\t'));
      paths.push_back(key.substr(key.find(' ', key.find(' ') + 1) + 1));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::string fw = m.file("firmware.bin"), disc = m.file("game.sgcdimg"), other = m.file("other.sgcdimg");

  ProgramRun run = m.run({"--bios", "@fw", "--disc", "@disc"}, {}, false);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(listed(), (std::vector<std::string>{fw, disc}));

  // Another disc, refused: its digest is kept while it is the one given...
  run = m.run({"--bios", "@fw", "--disc", "@other-disc"}, {"FAKE_CHECK=refuse"}, false);
  ASSERT_EQ(run.exit_code, 1) << run.err;
  // Only the file not known yet is read.
  const std::string amount = std::to_string(fs::file_size(other) / 1000) + " KB";
  EXPECT_NE(run.err.find("Identifying your firmware and disc (SHA-256 of " + amount + ")...\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(listed(), (std::vector<std::string>{fw, disc, other}));
  run = m.run({"--bios", "@fw", "--disc", "@other-disc"}, {"FAKE_CHECK=refuse"}, false);
  EXPECT_EQ(run.err.find("Identifying"), std::string::npos) << run.err;

  // ...and dropped once other files are given: no build folder uses it.
  run = m.run({"--bios", "@fw", "--disc", "@disc"}, {}, false);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listed(), (std::vector<std::string>{fw, disc}));

  // A file changed since is identified again, and a line of a file changed
  // since goes, though its digest names a build folder.
  write_sgcdimg(other, sgcdimg_disc({{1, 302}}));
  fs::last_write_time(disc, fs::last_write_time(disc) - std::chrono::hours(1));
  run = m.run({"--bios", "@fw", "--disc", "@other-disc"}, {"FAKE_CHECK=refuse"}, false);
  EXPECT_NE(run.err.find("Identifying"), std::string::npos) << run.err;
  EXPECT_EQ(listed(), (std::vector<std::string>{fw, other}));
  EXPECT_EQ(lines_of(read_text_file(digests)).size(), 2u);
}

// The program of the test build, started directly with the user's files,
// says that it holds no game code and names the way to the program for them.
// The set-up script as scripts/test.sh calls it and as run.sh does: what it
// installs, and for what, in words that agree with it.
TEST(SetupScript, SaysWhatItInstallsAndForWhat) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* tools;
    int exit_code;
    std::string said;  // "": nothing
  } cases[] = {
      {"the build, as root", {}, {"FAKE_INSTALLED=build-essential cmake ninja-build libsdl2-dev"}, kAllTools, 0,
       "Installing the packages the build needs with apt-get: libssl-dev\n"},
      {"the tests, all installed", {"--tests"}, {}, kAllTools, 0, ""},
      {"the tests, as a user",
       {"--tests"},
       {"FAKE_INSTALLED=build-essential cmake ninja-build libsdl2-dev libssl-dev", "FAKE_UID=1000"},
       kAllTools,
       0,
       "Installing the packages the build and the tests need with apt-get through sudo, which may ask for your "
       "password: pkg-config clang "},
      {"the tests, as a user without sudo", {"--tests"}, {"FAKE_INSTALLED=", "FAKE_UID=1000"}, "apt id build", 2,
       "The build and the tests need these packages: build-essential cmake "},
  };
  Machine m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = m.run(c.args, c.env, false, c.tools, CtrlC::kNever, "setup.sh");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.said.empty())
      EXPECT_EQ(run.err, "");
    else
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

TEST(RunScript, TestBuildOfTheProgramSaysItHoldsNoGameCode) {
  Machine m;
  const ProgramRun run = run_test_build(
      {"--bios", m.file("firmware.bin"), "--disc", m.file("game.sgcdimg"), "--headless", "--frames", "1"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err,
            "This build holds no game code, so it plays no disc: scripts/run.sh --bios FIRMWARE --disc DISC builds "
            "the program for your files and starts it.\n");
}

}  // namespace
