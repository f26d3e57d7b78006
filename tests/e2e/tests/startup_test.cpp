// The command line and the start-up refusals of the program, run on the test
// build: exact texts on stderr and exit codes, the order of the two firmware
// checks, and the environment switches that change a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_program.h"
#include "runtime/m68k.h"
#include "segacd/disc_image.h"
#include "segacd/tests/disc_image_writer.h"

namespace {

// Ends in a newline, so a case can append the reason line straight after it. The text is compared
// byte for byte with stderr, and its length is checked at the end of the refusal test.
const std::string kUsage =
    "SarvoRecomp --bios <owned BIOS> --disc <verified SGCD> [--disc-image-sha256 <expected complete image>] "
    "[--backup file] [--settings file] [--headless --frames N --mute] [--pad frame:duration:mask] "
    "[--dump directory] [--wav file] [--debug-port N [--start-paused]]\n";

// Fixture for runs of the real program as a child process. The tests share one work folder and the
// input files in it, so a file that one test changes is seen by the tests after it. Arguments are
// written with the placeholders that expand() fills in.
class Startup : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite. The files sit just past a limit
  // or differ in one respect: firmware one byte too long, firmware of the right size with the
  // wrong content, and a backup file one byte too long. The backup's 0x5A fill makes an overwrite
  // with zeros show.
  static void SetUpTestSuite() {
    dir_ = new TempPath("work");
    const std::string d = dir_->dir();
    write_bytes(d + "/fw-131073.bin", std::vector<uint8_t>(131073, 0));
    write_bytes(d + "/fw-zero.bin", std::vector<uint8_t>(131072, 0));
    write_bytes(d + "/backup-8193.brm", std::vector<uint8_t>(8193, 0x5A));
    // Each pair is a track's type and its sectors: 1 for a data track, 0 for an audio track. This
    // disc has half the sectors of the ones below, so its payload differs from the qualified one.
    write_sgcdimg(d + "/other.sgcdimg", sgcdimg_disc({{1, 300}}));
    // The qualified disc's payload (600 sectors) under rewritten track tables.
    write_sgcdimg(d + "/audio-first.sgcdimg", sgcdimg_disc({{0, 600}}));
    // 300 + 300 sectors keep the total at 600, which the payload digest needs in order to stay
    // equal.
    write_sgcdimg(d + "/two-tracks.sgcdimg", sgcdimg_disc({{1, 300}, {0, 300}}));
    // One data track of 306 sectors, then resize() appends 98 audio tracks of 3 each: 306 + 98 * 3
    // = 600, the same total again. 99 is the most tracks a CD can have. Changing either length
    // means changing the other.
    std::vector<std::pair<uint32_t, int32_t>> tracks{{1, 306}};
    tracks.resize(99, {0, 3});
    write_sgcdimg(d + "/99-tracks.sgcdimg", sgcdimg_disc(tracks));
  }
  // Runs once after the last test. The null pointer lets a repeated run of the suite begin from
  // the same state, with SetUpTestSuite making a new folder.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // $F firmware, $D disc, $T the work folder.
  static std::vector<std::string> expand(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    // Taken by value, as the replacements are made in the copy and the caller's list can be
    // expanded again later.
    for (std::string a : args) {
      // Keys are replaced in this order over the whole text, so a value put in for an earlier key
      // is searched for the later ones too.
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"$F", E2E_FIRMWARE},
                                      {"$D", E2E_DISC},
                                      {"$T", dir_->dir()}}) {
        // Replaces every occurrence, not just a leading one, because whole stderr texts pass
        // through here as well. The search goes on behind the inserted value, so a value holding
        // its own key cannot loop forever. With the folder /tmp/w, "$T/b.brm" becomes
        // "/tmp/w/b.brm" and the search resumes at position 6.
        for (size_t p = a.find(key); p != std::string::npos; p = a.find(key, p + value.size()))
          a.replace(p, key.size(), value);
      }
      out.push_back(a);
    }
    return out;
  }

  // A digest of a disc of the work folder (or of another path), as the
  // refusal prints it: its payload's, or that of its header and track table.
  static std::string disc_digest(const std::string& name, bool table = false) {
    char message[512];
    // A name that begins with a slash is used as it is; anything else is looked up in the work
    // folder. The qualified disc must therefore be given by an absolute path.
    const std::string path = name[0] == '/' ? name : dir_->dir() + "/" + name;
    DiscImage* image = disc_image_open(path.c_str(), nullptr, message, sizeof(message));
    EXPECT_NE(image, nullptr) << message;
    std::string hex;
    // Writes 32 bytes as 64 lower-case digits, each byte padded to two, so 0x0A gives "0a". When
    // the image did not open, the loop is skipped and the result is empty; the failed expectation
    // above has then already marked the test.
    for (int i = 0; image && i < 32; ++i) {
      char b[3];
      std::snprintf(b, sizeof(b), "%02x", (table ? disc_image_table_digest(image) : disc_image_payload_digest(image))[i]);
      hex += b;
    }
    disc_image_close(image);
    return hex;
  }

  // Static because the suite's set-up and the helpers that read it are static. It is null outside
  // the span from SetUpTestSuite to TearDownTestSuite, so expand() and disc_digest() may be called
  // only from within a test.
  static TempPath* dir_;
};
TempPath* Startup::dir_ = nullptr;

// One row of the refusal table. Placeholders are expanded in args and err but not in env, which
// goes to the child in the form environment_with takes. The name only labels a failure.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int exit_code;
  std::string err;  // exact stderr; with a "*" first: stderr contains the rest
};

// The tail shared by the refusals of number options. A case puts the option and the quoted value
// in front, as in --frames "+5": and then this text.
const std::string kNumber = "expected an unsigned number (decimal, 0x hexadecimal or 0 octal)\n";
const std::string kPadForm = "expected frame:duration:mask (decimal frame and duration, mask in C notation)\n";

// Has no newline, unlike the texts above, because the expected output holds it twice: after "Disc:
// " and again after the path on the --disc line.
const std::string kNotAnImage =
    "unsupported or invalid image header: it does not begin with \"SGCDIMG\" and a NUL byte";

// Eight upper-case digits with leading zeros, as the program prints a CRC32. The buffer has room
// for them and the closing NUL.
std::string crc_text(const std::vector<uint8_t>& bytes) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", crc32_ieee(bytes.data(), bytes.size()));
  return text;
}

// The CRC32 is worked out from the firmware file the tests are given rather than written down, so
// the expected text follows that file.
std::string firmware_refusal() {
  return "This build requires the qualified US Model 1 v1.10 BIOS (CRC32 " + crc_text(read_bytes(E2E_FIRMWARE)) +
         ").\n";
}

// Each row starts a process of its own and compares its exit code and stderr. run_program waits
// without a time bound, so a row has to be a command line on which the program ends by itself.
TEST_F(Startup, RefusalsPrintTheirTextAndExit) {
  // Complete and valid paths, so that what a row adds is the only thing to refuse. The lambda
  // below extends a copy and leaves this list unchanged for the next row.
  const std::vector<std::string> base = {"--bios", "$F", "--disc", "$D", "--backup", "$T/b.brm"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Missing or incomplete combinations expect the usage text before the reason; a bad option or
  // value expects its own line alone. Many values lie one past a limit: port 65536, width 321,
  // mask 0x1000 against 0xFFF. The overflowing pad entry starts at 2^64 - 1, so adding its
  // duration of 1 no longer fits 64 bits. With --motion-ram last, the complaint is about the
  // missing disc, which shows that the option takes no value. The digest of 64 letters A is well
  // formed, so it gets past the digit check and fails as a mismatch.
  const std::vector<RefusalCase> cases = {
      {"no arguments", {}, {}, 2, kUsage},
      {"no disc", {"--bios", "$F"}, {}, 2, kUsage + "--disc is required\n"},
      {"no firmware", {"--disc", "$D"}, {}, 2, kUsage + "--bios is required\n"},
      {"neither", {"--mute"}, {}, 2, kUsage + "--bios and --disc are required\n"},
      {"headless without frames", with({"--headless"}), {}, 2,
       kUsage + "--headless needs --frames with a number above 0\n"},
      {"headless with zero frames", with({"--headless", "--frames", "0"}), {}, 2,
       kUsage + "--headless needs --frames with a number above 0\n"},
      {"start paused without port", with({"--headless", "--frames", "1", "--start-paused"}), {}, 2,
       kUsage + "--start-paused needs --debug-port\n"},
      {"motion-ram last is a flag", {"--bios", "$F", "--motion-ram"}, {}, 2, kUsage + "--disc is required\n"},
      {"unknown option", with({"--fast"}), {}, 2, "Unknown/incomplete option: --fast\n"},
      {"value option last", with({"--headless", "--frames", "1", "--wav"}), {}, 2,
       "Unknown/incomplete option: --wav\n"},
      {"stray value", {"--bios", "$F", "extra"}, {}, 2, "Unknown/incomplete option: extra\n"},
      {"signed frames", with({"--headless", "--frames", "+5"}), {}, 2, "--frames \"+5\": " + kNumber},
      {"empty frames", with({"--headless", "--frames", ""}), {}, 2, "--frames \"\": " + kNumber},
      {"negative frames", with({"--headless", "--frames", "-1"}), {}, 2, "--frames \"-1\": " + kNumber},
      {"blank then sign", with({"--headless", "--frames", " -1"}), {}, 2, "--frames \" -1\": " + kNumber},
      {"port 65536", with({"--headless", "--frames", "1", "--debug-port", "65536"}), {}, 2,
       "--debug-port \"65536\": the port must be 0 to 65535\n"},
      {"port with a sign", with({"--debug-port", "-1"}), {}, 2, "--debug-port \"-1\": " + kNumber},
      {"port of text", with({"--debug-port", "http"}), {}, 2, "--debug-port \"http\": " + kNumber},
      {"view width 321", with({"--headless", "--frames", "1", "--view-width", "321"}), {}, 2,
       "--view-width \"321\": only 320 is accepted\n"},
      {"pad of zero duration", with({"--pad", "1:0:1"}), {}, 2,
       "--pad \"1:0:1\": the duration must be at least 1 frame\n"},
      {"pad with a sign", with({"--pad", "-1:5:1"}), {}, 2, "--pad \"-1:5:1\": " + kPadForm},
      {"pad with a signed mask", with({"--pad", "1:5:+1"}), {}, 2, "--pad \"1:5:+1\": " + kPadForm},
      {"pad mask above 12 bits", with({"--pad", "1:5:0x1000"}), {}, 2,
       "--pad \"1:5:0x1000\": the mask must be at most 0xFFF\n"},
      {"pad mask with trailing text", with({"--pad", "1:5:1x"}), {}, 2, "--pad \"1:5:1x\": " + kPadForm},
      {"pad without mask", with({"--pad", "1:5"}), {}, 2, "--pad \"1:5\": " + kPadForm},
      {"pad overflowing", with({"--pad", "18446744073709551615:1:1"}), {}, 2,
       "--pad \"18446744073709551615:1:1\": frame + duration is too large\n"},
      {"short digest", with({"--disc-image-sha256", "abc"}), {}, 2,
       "Expected disc image SHA-256 must be exactly 64 hex digits\n"},
      {"digest with a non-hex digit", with({"--disc-image-sha256", std::string(63, '0') + "g"}), {}, 2,
       "Expected disc image SHA-256 must be exactly 64 hex digits\n"},
      {"windowed view width", with({"--view-width", "320"}), {}, 2,
       "--view-width is a headless QA override; use the Graphics menu in a window.\n"},
      {"missing firmware file", {"--bios", "$T/none.bin", "--disc", "$D", "--headless", "--frames", "1"}, {}, 2,
       "BIOS must be exactly 131072 readable bytes\n--bios $T/none.bin: No such file or directory\n"},
      {"firmware one byte too long", {"--bios", "$T/fw-131073.bin", "--disc", "$D", "--headless", "--frames", "1"},
       {}, 2, "BIOS must be exactly 131072 readable bytes\n--bios $T/fw-131073.bin: 131073 bytes, not 131072\n"},
      {"firmware is a folder", {"--bios", "$T", "--disc", "$D", "--headless", "--frames", "1"}, {}, 2,
       "BIOS must be exactly 131072 readable bytes\n--bios $T: Is a directory\n"},
      {"firmware not qualified", {"--bios", "$T/fw-zero.bin", "--disc", "$D", "--headless", "--frames", "1"}, {}, 2,
       firmware_refusal() + "--bios $T/fw-zero.bin: CRC32 " + crc_text(std::vector<uint8_t>(131072, 0)) + "\n"},
      {"missing disc", {"--bios", "$F", "--disc", "$T/none.sgcdimg", "--headless", "--frames", "1"}, {}, 2,
       "Disc: cannot open image\n--disc $T/none.sgcdimg: No such file or directory\n"},
      {"disc is a folder", {"--bios", "$F", "--disc", "$T", "--headless", "--frames", "1"}, {}, 2,
       "Disc: cannot open image\n--disc $T: Is a directory\n"},
      {"disc is not an image", {"--bios", "$F", "--disc", "$T/fw-zero.bin", "--headless", "--frames", "1"}, {}, 2,
       "Disc: " + kNotAnImage + "\n--disc $T/fw-zero.bin: " + kNotAnImage + "\n"},
      {"disc not qualified", {"--bios", "$F", "--disc", "$T/other.sgcdimg", "--headless", "--frames", "1"}, {}, 2,
       "This build requires the qualified Sarvo: Duskwater (USA) disc image.\n--disc $T/other.sgcdimg: payload "
       "SHA-256 " + disc_digest("other.sgcdimg") + "\n"},
      {"whole-image digest differs", with({"--headless", "--frames", "1", "--disc-image-sha256", std::string(64, 'A')}),
       {}, 2, "Disc: complete image SHA-256 mismatch\n--disc $D: complete image SHA-256 mismatch\n"},
      {"backup file of 8,193 bytes",
       {"--bios", "$F", "--disc", "$D", "--backup", "$T/backup-8193.brm", "--headless", "--frames", "1"}, {}, 2,
       "Backup RAM cannot be read as exactly 8192 bytes; existing file retained\n"
       "--backup $T/backup-8193.brm: 8193 bytes, not 8192\n"},
      {"backup path is a folder", {"--bios", "$F", "--disc", "$D", "--backup", "$T", "--headless", "--frames", "1"},
       {}, 2, "Backup RAM cannot be read as exactly 8192 bytes; existing file retained\n--backup $T: Is a directory\n"},
      {"cannot create the WAV file", with({"--headless", "--frames", "1", "--wav", "$T/no/such/dir/a.wav"}), {}, 2,
       "*Cannot create WAV capture\n--wav $T/no/such/dir/a.wav: No such file or directory\n"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_program(expand(c.args), c.env);
    EXPECT_EQ(run.exit_code, c.exit_code);
    // expand() works on lists, so the text goes in as a list of one. The star is looked for after
    // the expansion and dropped before the search; only the WAV row has it, which lets other
    // output come before its message.
    const std::string err = expand({c.err})[0];
    if (!err.empty() && err[0] == '*')
      EXPECT_NE(run.err.find(err.substr(1)), std::string::npos) << run.err;
    else
      EXPECT_EQ(run.err, err);
  }
  // The rows are built from the constant and would follow a change in it, so its length is fixed
  // here separately, newline included.
  EXPECT_EQ(kUsage.size(), 262u);
}

// The qualified disc's payload under another track table: the program built
// for that disc refuses it, with a line naming the track table.
TEST_F(Startup, TheQualifiedPayloadUnderAnotherTrackTableIsRefused) {
  // The table text is what the program should say of each disc. The leadout is the same in all
  // three because each holds 600 sectors; only the number of tracks and the type of the first one
  // vary.
  const struct {
    const char* file;
    const char* table;
  } cases[] = {
      {"audio-first.sgcdimg", "1 track, track 1 audio, leadout 450"},
      {"two-tracks.sgcdimg", "2 tracks, track 1 data, leadout 450"},
      {"99-tracks.sgcdimg", "99 tracks, track 1 data, leadout 450"},
  };
  const std::string qualified = disc_digest(E2E_DISC);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Without equal payloads the program would refuse the disc for its payload and the track table
    // check would not be reached. A mismatch ends the whole test, not just this case.
    ASSERT_EQ(disc_digest(c.file), qualified) << "the payload is the qualified one";
    const std::string path = dir_->dir() + "/" + c.file;
    const ProgramRun run = run_program(
        expand({"--bios", "$F", "--disc", path, "--backup", "$T/b.brm", "--headless", "--frames", "1"}));
    EXPECT_EQ(run.exit_code, 2);
    // The digest in this line is that of the header and track table, hence the second argument;
    // the payload's digest would be the same for all three discs.
    EXPECT_EQ(run.err, "This build requires the qualified Sarvo: Duskwater (USA) disc image.\n--disc " + path +
                           ": its track table is not the qualified disc's: " + c.table +
                           " (header and track table SHA-256 " + disc_digest(c.file, true) + ")\n");
  }
  // The disc itself starts.
  EXPECT_EQ(run_program(expand({"--bios", "$F", "--disc", "$D", "--backup", "$T/b.brm", "--headless", "--frames", "1"}))
                .exit_code,
            0);
}

// Tests both sides of the limit: 128 entries run to the end, and the same list with one more is
// refused. The entries are identical, so repeats are accepted and each one counts.
TEST_F(Startup, TooManyPadEntriesAreRefused) {
  std::vector<std::string> args = {"--bios", "$F", "--disc", "$D", "--backup", "$T/b.brm", "--headless", "--frames", "1"};
  for (int i = 0; i < 128; ++i) args.insert(args.end(), {"--pad", "1:1:1"});
  EXPECT_EQ(run_program(expand(args)).exit_code, 0);
  args.insert(args.end(), {"--pad", "1:1:1"});
  const ProgramRun run = run_program(expand(args));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "--pad \"1:1:1\": at most 128 --pad entries\n");
}

// Compares the whole content, so a file cut to 8192 bytes, rewritten or emptied would fail. The
// message and exit code of this refusal are covered by the table above.
TEST_F(Startup, RefusedBackupFileIsLeftUnchanged) {
  const std::string path = dir_->dir() + "/backup-8193.brm";
  run_program(expand({"--bios", "$F", "--disc", "$D", "--backup", path, "--headless", "--frames", "1"}));
  EXPECT_EQ(read_bytes(path), std::vector<uint8_t>(8193, 0x5A));
}

// Frame limits in C notation run exactly that many frames.
TEST_F(Startup, FrameLimitNotationsAndEnvironmentSwitches) {
  // The leading 0 makes "010" octal, so it means 8 frames, not 10. The space that ends each
  // expected text stops "frames=3" from matching 30 or 32. In env, a name with "=" and nothing
  // after it sets an empty variable, while a bare name removes it.
  struct Case {
    const char* frames;
    std::vector<std::string> env;
    const char* expect;
  } cases[] = {
      {"0x20", {}, "Sarvo frames=32 "},
      {"010", {}, "Sarvo frames=8 "},
      {"1", {}, "Sarvo frames=1 "},
      // Headless runs force the dummy audio driver whatever was asked for.
      {"3", {"SDL_AUDIODRIVER=no-such-driver"}, "Sarvo frames=3 "},
      {"3", {"GENESIS_CD_MEDIA_PREFETCH=0"}, "Sarvo frames=3 "},
      {"3", {"GENESIS_CD_MEDIA_PREFETCH="}, "Sarvo frames=3 "},
      // Headless runs never display anything, whatever SDL would pick, and
      // never ask for a display server (which without XDG_RUNTIME_DIR would
      // print its complaint first).
      {"3", {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "SDL_VIDEODRIVER=no-such-driver"}, "Sarvo frames=3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const ProgramRun run = run_program(
        expand({"--bios", "$F", "--disc", "$D", "--backup", "$T/b.brm", "--headless", "--frames", c.frames}), c.env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(c.expect), std::string::npos) << run.out;
    // Checked for every case, though only the last one removes the variable: a complaint from a
    // display library would name it on stderr even when the run succeeds.
    EXPECT_EQ(run.err.find("XDG_RUNTIME_DIR"), std::string::npos) << run.err;
  }
}

// Switches of services this build does not carry refuse clearly.
TEST_F(Startup, UnavailableServicesRefuse) {
  // The same command line for all three runs, so the exit code depends on the variable alone.
  // Setting a switch to 1 refuses the run, while an empty value counts as not set and the run
  // completes.
  const std::vector<std::string> args = {"--bios", "$F", "--disc", "$D", "--backup", "$T/b.brm", "--headless",
                                         "--frames", "1"};
  EXPECT_EQ(run_program(expand(args), {"SARVO_STATE_SELFTEST=1"}).exit_code, 2);
  EXPECT_EQ(run_program(expand(args), {"SARVO_STATE_RESTART_TEST=1"}).exit_code, 2);
  EXPECT_EQ(run_program(expand(args), {"SARVO_STATE_SELFTEST="}).exit_code, 0);
}

// Uses a file name that no other test writes, since the folder is shared. A failing stat() after a
// successful run of two frames means that the program did not create the file.
TEST_F(Startup, MissingBackupFileStartsAndIsNotCreatedWhileUnchanged) {
  const std::string path = dir_->dir() + "/fresh.brm";
  const ProgramRun run =
      run_program(expand({"--bios", "$F", "--disc", "$D", "--backup", path, "--headless", "--frames", "2"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

}  // namespace
