// Command-line pieces: numbers, pad entries, the scripted pad word, the
// left-to-right option rules and the environment switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/startup.h"

namespace {

TEST(ParseUnsignedArg, CNotationsAndRefusals) {
  const struct {
    const char* text;
    int ok;
    uint64_t value;
  } cases[] = {
      {"0", 1, 0},          {"32", 1, 32},        {"0x20", 1, 32},  {"0X1f", 1, 31},
      {"010", 1, 8},        {"18446744073709551615", 1, UINT64_MAX},
      {"18446744073709551616", 0, 0},             {"", 0, 0},       {"+5", 0, 0},
      {"-5", 0, 0},         {" 5", 0, 0},         {" -1", 0, 0},    {"5 ", 0, 0},
      {"0x", 0, 0},         {"09", 0, 0},         {"12abc", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 77;
    EXPECT_EQ(parse_unsigned_arg(c.text, &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 77u);
  }
  uint64_t v = 0;
  EXPECT_EQ(parse_unsigned_arg(nullptr, &v), 0);
}

TEST(ParsePadEntry, FieldsAndRefusals) {
  const struct {
    const char* text;
    int ok;
    PadScriptEntry entry;
  } cases[] = {
      {"100:5:0x30", 1, {100, 5, 0x30}},
      {"0:1:4095", 1, {0, 1, 0xFFF}},
      {"7:2:017", 1, {7, 2, 15}},
      {"1:0:1", 0, {}},
      {"-1:5:1", 0, {}},
      {"+1:5:1", 0, {}},
      {"1:-5:1", 0, {}},
      {"1:5:-1", 0, {}},
      {"1:5:0x1000", 0, {}},
      {"1:5:1x", 0, {}},
      {"1:5:", 0, {}},
      {"1:5", 0, {}},
      {"1::1", 0, {}},
      {":5:1", 0, {}},
      {"0x1:5:1", 0, {}},  // frame and duration are decimal
      {"18446744073709551615:1:1", 0, {}},
      {"18446744073709551614:1:1", 1, {18446744073709551614ull, 1, 1}},
      {"99999999999999999999:1:1", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PadScriptEntry e{};
    EXPECT_EQ(parse_pad_entry(c.text, &e), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e.start_frame, c.entry.start_frame);
    EXPECT_EQ(e.duration, c.entry.duration);
    EXPECT_EQ(e.mask, c.entry.mask);
  }
}

// parse_command_line on an argument list; returns its result. The options
// borrow the argument texts, which stay alive until the next call.
int parse(const std::vector<std::string>& list, RunOptions* o) {
  static std::vector<std::string> args;
  args = list;
  args.insert(args.begin(), "SarvoRecomp");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  ::testing::internal::CaptureStderr();
  const int r = parse_command_line(static_cast<int>(argv.size()), argv.data(), o);
  ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(ParseCommandLine, ValuesAreTakenUnchangedAndLaterOnesWin) {
  RunOptions o{};
  ASSERT_EQ(parse({"--bios", "--headless", "--disc", "a", "--disc", "b", "--frames", "3", "--headless"}, &o), -1);
  EXPECT_STREQ(o.firmware_path, "--headless");
  EXPECT_STREQ(o.disc_path, "b");
  EXPECT_EQ(o.frame_limit, 3u);
  EXPECT_EQ(o.headless, 1);
}

TEST(ParseCommandLine, PadEntriesAccumulateAndComposeTheWord) {
  RunOptions o{};
  ASSERT_EQ(parse({"--bios", "f", "--disc", "d", "--pad", "100:5:0x30", "--pad", "102:1:0x800"}, &o), -1);
  ASSERT_EQ(pad_script_count, 2u);
  const struct {
    uint64_t frame;
    PadMask mask;
  } frames[] = {{99, 0}, {100, 0x30}, {101, 0x30}, {102, 0x830}, {103, 0x30}, {104, 0x30}, {105, 0}};
  for (const auto& f : frames) EXPECT_EQ(pad_script_mask(f.frame), f.mask) << f.frame;
}

TEST(ParseCommandLine, DigestIsDecodedHighNibbleFirst) {
  RunOptions o{};
  const std::string digest = "00ff10Ab" + std::string(56, '0');
  ASSERT_EQ(parse({"--bios", "f", "--disc", "d", "--disc-image-sha256", digest}, &o), -1);
  EXPECT_EQ(o.expected_digest_given, 1);
  EXPECT_EQ(o.expected_digest[0], 0x00);
  EXPECT_EQ(o.expected_digest[1], 0xFF);
  EXPECT_EQ(o.expected_digest[2], 0x10);
  EXPECT_EQ(o.expected_digest[3], 0xAB);
}

TEST(ParseCommandLine, PortAndViewWidth) {
  RunOptions o{};
  EXPECT_EQ(parse({"--bios", "f", "--disc", "d", "--debug-port", "0"}, &o), -1);
  EXPECT_EQ(o.debug_port_given, 1);
  EXPECT_EQ(parse({"--bios", "f", "--disc", "d", "--debug-port", "65535", "--start-paused"}, &o), -1);
  EXPECT_EQ(o.start_paused, 1);
  EXPECT_EQ(parse({"--bios", "f", "--disc", "d", "--debug-port", "65536"}, &o), 2);
  EXPECT_EQ(parse({"--bios", "f", "--disc", "d", "--headless", "--frames", "1", "--view-width", "0x140"}, &o), -1);
  EXPECT_EQ(o.view_width, 320u);
}

// --help and -h print the usage line and every option, wherever they stand
// as an option; as the value of another option they are only that value.
TEST(ParseCommandLine, HelpListsEveryOptionTheParserTakes) {
  RunOptions o{};
  for (const char* flag : {"--help", "-h"}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"--mute", flag, "--fast"}, &o), 0) << flag;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kUsageText) + kHelpText);
  }
  ASSERT_EQ(parse({"--bios", "--help", "--disc", "-h"}, &o), -1);
  EXPECT_STREQ(o.firmware_path, "--help");
  EXPECT_STREQ(o.disc_path, "-h");

  // Each option the help names is taken, with a value of the form it shows
  // ("  --name VALUE  what it does"; a flag has no value).
  const std::string help = kHelpText;
  size_t listed = 0;
  for (size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1)) {
    const std::string line = help.substr(at + 3, help.find('\n', at + 3) - at - 3);
    const std::string name = line.substr(0, line.find_first_of(" ,"));
    if (name == "--help") continue;
    ++listed;
    std::vector<std::string> args = {"--bios", "f", "--disc", "d", "--headless", "--frames", "1", name};
    if (line[name.size() + 1] != ' ') {
      const std::string form = line.substr(name.size() + 1, line.find(' ', name.size() + 1) - name.size() - 1);
      const std::pair<std::string, std::string> examples[] = {
          {"N", "7"}, {"320", "320"}, {"HEX", std::string(64, 'a')}, {"FRAME:LENGTH:MASK", "1:1:1"}};
      std::string value = "x";
      for (const auto& [shown, example] : examples)
        if (form == shown) value = example;
      args.push_back(value);
    }
    if (name == "--start-paused") args.insert(args.end(), {"--debug-port", "0"});
    EXPECT_EQ(parse(args, &o), -1) << line;
  }
  EXPECT_EQ(listed, 17u);
}

class EnvSwitch : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("GENESIS_CD_MEDIA_PREFETCH");
    unsetenv("SARVO_GAME_THREAD");
  }
};

TEST_F(EnvSwitch, ReadAheadIsOffOnlyForZero) {
  const struct {
    const char* value;  // null: unset
    int on;
  } cases[] = {{nullptr, 1}, {"0", 0}, {"00", 1}, {"", 1}, {"1", 1}, {"0 ", 1}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("GENESIS_CD_MEDIA_PREFETCH", c.value, 1);
    else
      unsetenv("GENESIS_CD_MEDIA_PREFETCH");
    EXPECT_EQ(media_prefetch_enabled(), c.on) << (c.value ? c.value : "unset");
  }
}

TEST_F(EnvSwitch, GameThreadIsOffForAValueStartingWithZero) {
  const struct {
    const char* value;
    int on;
  } cases[] = {{nullptr, 1}, {"0", 0}, {"0x", 0}, {"", 1}, {"1", 1}, {"no", 1}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("SARVO_GAME_THREAD", c.value, 1);
    else
      unsetenv("SARVO_GAME_THREAD");
    EXPECT_EQ(game_thread_allowed(), c.on) << (c.value ? c.value : "unset");
  }
}

}  // namespace
