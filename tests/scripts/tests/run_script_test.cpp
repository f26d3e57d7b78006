// scripts/run.sh as a new user meets it. The script runs from a copy of the
// scripts and the image table in a folder of the test's own, so that a check
// that let a wrong file through would start a build there (and leave a
// folder behind), never a build of the source tree. Where the files pass,
// SARVO_RUN_PROGRAM names a stand-in for the built program that writes the
// arguments it was given into a file. Where the media build checks the
// files, SARVO_MEDIA_TOOL names the media tool of this build, so that none
// is built.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "runtime/m68k.h"
#include "segacd/tests/disc_image_writer.h"
#include "tests/e2e/tests/run_program.h"

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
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

// One user's machine: a copy of the scripts, the user's files, a home folder
// and the stand-in program.
class Machine {
 public:
  Machine() {
    const std::string clone = root() + "/clone";
    fs::create_directories(clone + "/scripts");
    fs::create_directories(clone + "/images");
    fs::create_directories(home());
    for (const char* script : {"run.sh", "media-build.sh", "setup.sh"})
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

    write_file(file("stand-in"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
    fs::permissions(file("stand-in"), fs::perms::owner_all);
  }

  const std::string& root() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string home() const { return root() + "/home"; }
  std::string build_folder() const { return root() + "/clone/build"; }
  std::string data() const { return home() + "/xdg/sarvo"; }

  // Placeholders: @fw, @other-fw, @disc, @damaged, @cut, @reserved,
  // @missing, @home, @data, @media-tool.
  std::string expand(std::string text) const {
    const std::pair<const char*, std::string> names[] = {
        {"@other-fw", file("other-firmware.bin")}, {"@fw", file("firmware.bin")},
        {"@disc", file("game.sgcdimg")},           {"@damaged", file("damaged.sgcdimg")},
        {"@cut", file("cut.sgcdimg")},             {"@reserved", file("reserved.sgcdimg")},
        {"@missing", file("missing.sgcdimg")},     {"@home", home()},
        {"@data", data()},                         {"@media-tool", SARVO_MEDIA_TOOL_PATH}};
    for (const auto& [name, value] : names)
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, std::strlen(name), value);
    return text;
  }

  // Runs the script with the arguments; env as environment_with takes it,
  // after HOME, XDG_DATA_HOME (the folder of data()), a display and, with
  // stand_in, the stand-in program.
  ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 bool stand_in = true) const {
    std::vector<std::string> argv{root() + "/clone/scripts/run.sh"};
    for (const std::string& a : args) argv.push_back(expand(a));
    std::vector<std::string> environment{"HOME=" + home(), "XDG_DATA_HOME=" + home() + "/xdg", "DISPLAY=:0",
                                         "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "SARVO_JOBS", "SARVO_RUN_PROGRAM",
                                         "SARVO_MEDIA_TOOL"};
    if (stand_in) environment.push_back("SARVO_RUN_PROGRAM=" + file("stand-in"));
    for (const std::string& e : env) environment.push_back(expand(e));
    fs::remove(file("args.txt"));
    return run_program(argv, environment, root());
  }

  // Whether anything was built: a folder in the build folder (which may hold
  // the list of the files' digests).
  bool built_anything() const {
    if (!fs::exists(build_folder())) return false;
    for (const fs::directory_entry& e : fs::directory_iterator(build_folder()))
      if (e.is_directory()) return true;
    return false;
  }

  // The arguments the stand-in was given; empty when it did not run.
  std::vector<std::string> passed() const {
    std::vector<std::string> args;
    std::ifstream in(file("args.txt"));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

 private:
  TestTempDir dir_{"run-script"};
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;  // besides those of Machine::run
  bool stand_in;
  int exit_code;
  std::vector<std::string> said;    // texts standard error holds
  std::vector<std::string> passed;  // what the program was given; empty: it did not run
  const char* data_folder;          // the data folder the run makes, or null
  std::vector<std::string> not_said = {};  // texts standard error must not hold
};

// The media build's check of files the script's own checks let through, with
// the media tool of this build.
const std::vector<std::string> kMediaTool = {"SARVO_MEDIA_TOOL=@media-tool"};
const char* const kNotQualified = "not the qualified one";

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
    {"a missing disc", {"--bios", "@fw", "--disc", "@missing"}, {}, false, 2, {"--disc @missing: no such file"}, {},
     nullptr},
    {"a wrong firmware and a missing disc, both named",
     {"--bios", "@other-fw", "--disc", "@missing"},
     {},
     false,
     2,
     {"media: firmware: crc32 failed", "--disc @missing: no such file"},
     {},
     nullptr},
    {"missing files, both named", {"--disc", "@missing", "--bios", "@home"}, {}, false, 2,
     {"--bios @home: it is a folder", "--disc @missing: no such file"}, {}, nullptr},
    {"a damaged copy of the disc: its payload is not the one its header names",
     {"--bios", "@fw", "--disc", "@damaged"},
     kMediaTool,
     false,
     1,
     {"media: disc: the image is damaged or incomplete: payload SHA-256 mismatch: the header records ",
      ", the payload's 705600 bytes give ", " (@damaged)\n",
      "Your disc image is damaged or incomplete: the line above names the check of the image against its\n",
      "Nothing was built."},
     {},
     nullptr,
     {kNotQualified}},
    {"a copy of the disc cut short",
     {"--bios", "@fw", "--disc", "@cut"},
     kMediaTool,
     false,
     1,
     {"media: disc: the image is damaged or incomplete: invalid image bounds or file length: the file has 703376 "
      "bytes, its header says 705728: it lacks the last 2352 bytes (@cut)\n",
      "Your disc image is damaged or incomplete", "Nothing was built."},
     {},
     nullptr,
     {kNotQualified}},
    {"a disc image with a reserved header byte set",
     {"--bios", "@fw", "--disc", "@reserved"},
     kMediaTool,
     false,
     1,
     {"media: disc: the image does not follow the SGCDIMG1 layout: invalid image bounds or file length: the "
      "reserved header bytes 80-95 are not zero (byte 83 is 0x20) (@reserved)\n",
      "Your disc image does not follow the SGCDIMG1 layout: the line above names the field of its header\n",
      "Nothing was built."},
     {},
     nullptr,
     {kNotQualified, "damaged"}},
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
    {"a relative XDG_DATA_HOME is ignored",
     {"--headless", "--frames", "1", "--bios", "@fw", "--disc", "@disc"},
     {"XDG_DATA_HOME=relative"},
     true,
     0,
     {},
     {"--headless", "--frames", "1", "--bios", "@fw", "--disc", "@disc", "--backup", "@home/.local/share/sarvo/sarvo.brm"},
     "@home/.local/share/sarvo"},
    {"a flag taken as an option's value leaves the run windowed",
     {"--wav", "--headless", "--bios", "@fw", "--disc", "@disc"},
     {},
     true,
     0,
     {},
     {"--wav", "--headless", "--bios", "@fw", "--disc", "@disc", "--backup", "@data/sarvo.brm", "--settings",
      "@data/sarvo-settings.ini"},
     "@data"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunScriptCases : public ::testing::TestWithParam<Case> {};

TEST_P(RunScriptCases, ChecksFilesAndPassesTheDataFolder) {
  const Case& c = GetParam();
  Machine m;
  const ProgramRun run = m.run(c.args, c.env, c.stand_in);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  for (const std::string& text : c.said) EXPECT_NE(run.err.find(m.expand(text)), std::string::npos) << text << "\n" << run.err;
  for (const std::string& text : c.not_said) EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
  std::vector<std::string> passed;
  for (const std::string& a : c.passed) passed.push_back(m.expand(a));
  EXPECT_EQ(m.passed(), passed);
  if (c.passed.empty()) {
    EXPECT_EQ(run.err.find("First build"), std::string::npos) << run.err;
  }
  if (c.exit_code == 0) {
    EXPECT_EQ(run.err, "");  // a start prints nothing of its own
  }
  // Nothing is built: a refused file stops the script before any folder.
  EXPECT_FALSE(m.built_anything());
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

INSTANTIATE_TEST_SUITE_P(Runs, RunScriptCases, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST(RunScript, HelpListsTheProgramsOptions) {
  Machine m;
  const ProgramRun help = m.run({"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: scripts/run.sh --bios FIRMWARE --disc DISC", 0), 0u) << help.out;
  EXPECT_NE(help.out.find(m.data() + "/sarvo.brm"), std::string::npos) << help.out;
  EXPECT_TRUE(m.passed().empty());
  EXPECT_FALSE(fs::exists(m.build_folder()));
  // Every option of the program's own usage line (bash runs the program).
  const ProgramRun usage = run_program({"-c", "exec \"$0\"", SARVO_PROGRAM});
  EXPECT_EQ(usage.exit_code, 2);
  const std::regex option("--[a-z0-9-]+");
  std::set<std::string> options;
  for (auto it = std::sregex_iterator(usage.err.begin(), usage.err.end(), option); it != std::sregex_iterator(); ++it)
    options.insert(it->str());
  EXPECT_GE(options.size(), 10u) << usage.err;
  for (const std::string& o : options) EXPECT_NE(help.out.find("  " + o + " "), std::string::npos) << o;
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

}  // namespace
