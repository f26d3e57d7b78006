// The state self-test and the restart test: arming from their variables,
// their runs on the two-CPU workload, and their failures when a byte of the
// restored work RAM is corrupted.
#include <gtest/gtest.h>

#include "services/restart_test.h"
#include "services/state_selftest.h"
#include "services/state_slots.h"
#include "services/tests/state_fixture.h"

namespace {

// Sets (or, with null, removes) a variable for the scope.
struct ScopedEnv {
  // The pointer is stored without copying the text, so the name must outlive the scope; the
  // callers pass string literals.
  const char* name;
  ScopedEnv(const char* n, const char* value) : name(n) {
    // setenv copies the value, so the string behind it may be a temporary that dies right after
    // the constructor.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // The variable is removed, not put back to what it held before the scope.
  ~ScopedEnv() { unsetenv(name); }
};

// Brings the global back to its unarmed state. Both buffers are released before the struct is
// overwritten, because the assignment drops the pointers to them; free accepts null, so a reset
// with nothing armed also works.
void reset_selftest() {
  std::free(state_selftest.recorded);
  std::free(state_selftest.image);
  state_selftest = StateSelfTest{};
}

// Same order as in reset_selftest: the digests are released while their pointer is still held,
// then the struct starts afresh.
void reset_restart_test() {
  std::free(restart_test.digests);
  restart_test = RestartTest{};
}

// One row of an arming table. An empty value still sets the variable, to an empty string, and the
// tables expect that to arm nothing and print nothing.
struct ParseCase {
  const char* value;
  int headless;
  uint64_t limit;
  // 1 when the test is armed, 0 when there is nothing to arm, -1 when the value is refused.
  int result;
  const char* message;  // a part of the line on stderr ("" for none)
};

// Arms from the variable set to the case's value and checks the result and
// what was printed.
void check_arming(const char* variable, int (*parse)(int headless, uint64_t frame_limit), const ParseCase& c) {
  // The variable has to stay set until parse has read it, so the scope covers the whole check.
  ScopedEnv env(variable, c.value);
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse(c.headless, c.limit), c.result);
  const std::string err = testing::internal::GetCapturedStderr();
  // An empty message demands that nothing at all was printed; otherwise the message only has to
  // occur somewhere in the output.
  if (*c.message)
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  else
    EXPECT_EQ(err, "");
}

TEST(StateSelfTestArming, ReadsThePlanOrRefusesIt) {
  const char* format = "SARVO_STATE_SELFTEST must be X:span[,X:span...] with increasing frames";
  // Builds "10:1,20:1," and so on up to "160:1,". The points lie far enough apart to pass the
  // ordering rule, and the trailing comma is allowed, so the string itself is a valid plan with
  // the largest accepted number of points.
  const std::string sixteen = [] {
    std::string s;
    for (int i = 1; i <= 16; ++i) s += std::to_string(i * 10) + ":1,";
    return s;
  }();
  // The trailing comma lets one more point be appended. Frame 500 is in order and below the limit
  // of 1000, so the count is the sole reason for the refusal.
  const std::string seventeen = sixteen + "500:1";
  // The limits are tested from both sides. A point at 100 with span 5 ends at frame 105, so a
  // limit of 106 passes and 105 does not, and a second point may start at 106 but not at 105. The
  // last row breaks the form and also lacks headless: the form error is the one reported.
  const ParseCase cases[] = {
      {"", 1, 10, 0, ""},
      {"100:5", 1, 106, 1, "self-test: 1 point(s), sound checked"},
      {"100:5", 1, 105, -1, "--frames must be above 105 for this self-test"},
      {"100:5,106:3", 1, 200, 1, "self-test: 2 point(s)"},
      {"100:5,105:3", 1, 200, -1, format},
      {"100:5,", 1, 200, 1, "1 point(s)"},
      {"100:5,,106:3", 1, 200, -1, format},
      {"100:5;106:3", 1, 200, -1, format},
      {"100:5 ", 1, 200, -1, format},
      {"100", 1, 200, -1, format},
      {"100:", 1, 200, -1, format},
      {"100:x", 1, 200, -1, format},
      {":5", 1, 200, -1, format},
      {"0:5", 1, 200, -1, format},
      {"100:0", 1, 200, -1, format},
      {" 100:5", 1, 200, -1, format},
      {"99999999999999999999:1", 1, 200, -1, format},
      {"18446744073709551615:1", 1, 200, -1, format},
      {"100:1000000", 1, 2000000, 1, "1 point(s)"},
      {"100:1000001", 1, 2000000, -1, "spans must be 1 to 1000000 frames"},
      {"100:18446744073709551615", 1, 2000000, -1, "spans must be 1 to 1000000 frames"},
      {sixteen.c_str(), 1, 1000, 1, "16 point(s)"},
      {seventeen.c_str(), 1, 1000, -1, format},
      {"100:5", 0, 200, -1, "SARVO_STATE_SELFTEST needs --headless"},
      {"100:5;", 0, 200, -1, format},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.value);
    // Without this, a plan armed by the previous row would still show in the armed check below.
    reset_selftest();
    check_arming("SARVO_STATE_SELFTEST", parse_state_selftest, c);
    EXPECT_EQ(state_selftest.armed, c.result == 1 ? 1u : 0u);
  }
  // The recording holds as many frames as the longest span.
  reset_selftest();
  // The longest span stands in the middle, so neither the first nor the last point alone gives the
  // size. The last point ends at 300 + 7 = 307, which makes 308 the lowest limit that passes.
  ScopedEnv env("SARVO_STATE_SELFTEST", "100:5,200:40,300:7");
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_state_selftest(1, 308), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state_selftest.point_count, 3u);
  EXPECT_EQ(state_selftest.point_span[1], 40u);
  EXPECT_EQ(state_selftest.point_frame[2], 300u);
  reset_selftest();
  // reset_selftest touches only its own struct, so the tap in the audio output is cleared
  // separately and cannot reach into later tests.
  audio_set_frame_tap(nullptr);
}

// Checks the two forms of the variable. The save form needs a states folder, and the expected text
// shows that the folder is "states" beside the given game file.
TEST(RestartTestArming, ReadsTheFormOrRefusesIt) {
  const char* usage = "SARVO_STATE_RESTART_TEST must be save:X:span:slot:file or load:slot:file";
  ASSERT_EQ(set_states_folder("/tmp/sarvo-arming/game.brm"), 1);
  // The file name is the rest of the value, so "a:b" with its colon is accepted. A limit of 0 sets
  // no bound. Otherwise the run must reach the last recorded frame: 100 + 3 = 103, so 103 passes
  // and 102 does not. This differs from the self-test, whose limit must lie above its last frame.
  const ParseCase cases[] = {
      {"", 1, 0, 0, ""},
      {"save:100:3:2:out.bin", 1, 0, 1, "restart test: save slot 2 (/tmp/sarvo-arming/states)"},
      {"save:100:3:2:a:b", 1, 0, 1, "save slot 2"},
      {"load:4:x", 1, 0, 1, "restart test: load slot 4"},
      {"save:100:3:2:", 1, 0, -1, usage},
      {"save:100:3:2", 1, 0, -1, usage},
      {"save:0:3:2:f", 1, 0, -1, usage},
      {"save:100:0:2:f", 1, 0, -1, usage},
      {"save:100:3:0:f", 1, 0, -1, usage},
      {"save:100:3:10:f", 1, 0, -1, usage},
      {"load:2:", 1, 0, -1, usage},
      {"load:2", 1, 0, -1, usage},
      {"load:0:f", 1, 0, -1, usage},
      {"save:18446744073709551615:3:2:f", 1, 0, -1, usage},
      {"save:100:1000000:2:f", 1, 0, 1, "save slot 2"},
      {"save:100:1000001:2:f", 1, 0, -1, "span must be 1 to 1000000 frames"},
      {"save:100:3:2:f", 0, 0, -1, "SARVO_STATE_RESTART_TEST needs --headless"},
      {"save:100:3:2", 0, 0, -1, usage},
      {"save:100:3:2:f", 1, 102, -1, "--frames must be at least 103 for this restart test"},
      {"save:100:3:2:f", 1, 103, 1, "save slot 2"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.value);
    reset_restart_test();
    check_arming("SARVO_STATE_RESTART_TEST", parse_restart_test, c);
  }
  reset_restart_test();
  // A file name longer than the program holds is refused, never cut.
  for (const size_t length : {4095u, 4096u, 5000u}) {
    reset_restart_test();
    // The joined string lives until the end of this statement, which is enough because setenv has
    // copied it by then.
    ScopedEnv env("SARVO_STATE_RESTART_TEST", ("save:1:1:1:" + std::string(length, 'p')).c_str());
    testing::internal::CaptureStderr();
    const int armed = parse_restart_test(1);
    const std::string err = testing::internal::GetCapturedStderr();
    if (length <= 4095) {
      // Refused only by the system (no such long name), never as too long.
      EXPECT_EQ(err.find("longer than"), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(armed, -1);
    EXPECT_EQ(err, "[SARVO-SLOTS] SARVO_STATE_RESTART_TEST: the file name is longer than 4095 characters\n");
    // The refused name must leave nothing behind, not even its first part.
    EXPECT_EQ(restart_test.path[0], '\0');
  }
  set_states_folder(nullptr);
  reset_restart_test();
  // The value is well formed, so the missing folder is what makes the arming fail.
  ScopedEnv none("SARVO_STATE_RESTART_TEST", "load:1:f");
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_restart_test(1), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[SARVO-SLOTS] no states folder"), std::string::npos);
  reset_restart_test();
  audio_set_frame_tap(nullptr);
}

// Drives the state self-test and the restart test on a running machine. The helpers advance one
// frame and then call the test's step function, so a test sees the state at each frame boundary,
// and they hand back its verdict: 1 passed, -1 failed, 0 none yet.
class StateTests : public RunningMachine {
 protected:
  void TearDown() override {
    // A slot write may still be under way when a test ends. It is waited for first, and its
    // message is then taken, so that neither carries over into the next test.
    wait_slot_write();
    char text[160];
    poll_slot_message(text, sizeof(text));
    reset_selftest();
    reset_restart_test();
    RunningMachine::TearDown();
  }
  // Runs frames and the self-test after each until it gives a verdict.
  int run_selftest(const std::function<void()>& after_restore = {}) {
    for (int f = 0; f < 1000; ++f) {
      run_frames(1);
      // The phase is noted before the step, since the step itself moves it from recording to
      // replaying.
      const uint32_t phase = state_selftest.phase;
      const int r = run_state_selftest(&machine);
      if (r != 0) return r;
      if (phase == SELFTEST_RECORDING && state_selftest.phase == SELFTEST_REPLAYING && after_restore)
        after_restore();
    }
    return 0;
  }
  // Runs at most the given number of frames and stops at the first verdict; 0 means that the
  // frames ran out before one came.
  int run_restart(uint64_t frames) {
    for (uint64_t f = 0; f < frames; ++f) {
      run_frames(1);
      if (const int r = run_restart_test(&machine)) return r;
    }
    return 0;
  }
  // The variable is needed only while it is parsed and is gone when this returns. A failed
  // assertion leaves just this helper, not the calling test.
  void arm_selftest(const char* plan) {
    ScopedEnv env("SARVO_STATE_SELFTEST", plan);
    ASSERT_EQ(parse_state_selftest(1, 100000), 1);
  }
  void arm_restart(const std::string& value) {
    ScopedEnv env("SARVO_STATE_RESTART_TEST", value.c_str());
    ASSERT_EQ(parse_restart_test(1), 1);
  }
  // A fresh machine, as in a second process.
  void restart_machine() {
    RunningMachine::TearDown();
    RunningMachine::SetUp();
    reset_restart_test();
  }
};

TEST_F(StateTests, SelfTestPassesOnTheWorkload) {
  testing::internal::CaptureStderr();
  // The first point covers frames 11 to 50, so the second may start at 60; its span of 1 is the
  // shortest allowed.
  arm_selftest("10:40,60:1");
  EXPECT_EQ(run_selftest(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SARVO-STATE] point 1: captured frame 10, "), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-STATE]   restored to frame 10 in "), std::string::npos) << err;
  EXPECT_NE(err.find("ms, round trip identical\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-STATE] point 1 (frame 10, 40 frames): PASS\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-STATE] point 2 (frame 60, 1 frames): PASS\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-STATE] self-test PASSED (sound frames checked: "), std::string::npos) << err;
  EXPECT_EQ(err.find("differs"), std::string::npos) << err;
  // Without any samples the sound comparison would pass without having compared anything.
  EXPECT_GT(state_selftest.sound_samples, 0u);
  // The verdict disarms the test: further steps do nothing, and the exit code of a good run stays
  // 0.
  EXPECT_EQ(state_selftest.armed, 0u);
  EXPECT_EQ(run_state_selftest(&machine), 0);
  EXPECT_EQ(state_test_exit_code(0), 0);
}

TEST_F(StateTests, SelfTestFailsWhenTheRestoredWorkRamIsCorrupted) {
  testing::internal::CaptureStderr();
  arm_selftest("10:12");
  // One bit is flipped after the round trip check, so that check still reports identical and only
  // the replay can notice. The changed byte persists, so all 12 replayed frames, 11 to 22, differ
  // from the recording.
  EXPECT_EQ(run_selftest([] { work_ram[0x0004] ^= 0x01; }), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("round trip identical"), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-STATE]   frame 11 differs: main_ram"), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-STATE] point 1 (frame 10, 12 frames): FAIL, 12 frames differ, first 11; main_ram=12"),
            std::string::npos)
      << err;
  // At most eight difference lines.
  size_t lines = 0;
  // Moving on by one character after each match finds the next one. The summary says "frames
  // differ," and so is not counted.
  for (size_t p = 0; (p = err.find("differs:", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 8u);
  EXPECT_NE(err.find("[SARVO-STATE] self-test FAILED"), std::string::npos) << err;
}

TEST_F(StateTests, SelfTestWithoutItsVerdictFailsTheRun) {
  testing::internal::CaptureStderr();
  // The replay would need to reach frame 15, and the run stops at frame 8.
  arm_selftest("5:10");
  run_frames(8);
  for (int i = 0; i < 8; ++i) run_state_selftest(&machine);
  EXPECT_EQ(state_test_exit_code(0), 5);
  // An exit code that already reports a failure is kept; only 0 is replaced by 5.
  EXPECT_EQ(state_test_exit_code(3), 3);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the run ended before the self-test's verdict"),
            std::string::npos);
}

TEST_F(StateTests, RestartTestReplaysTheSavedFramesInAFreshMachine) {
  const std::string digests = folder.file("digests.bin");
  ASSERT_EQ(set_states_folder(folder.file("game.brm").c_str()), 1);
  testing::internal::CaptureStderr();
  // The state is saved at frame 20 and the next 30 frames are recorded, so the save half ends at
  // frame 50.
  arm_restart("save:20:30:4:" + digests);
  EXPECT_EQ(run_restart(100), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SARVO-SLOTS] State 4 saved\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-SLOTS] saved slot 4 at frame 20, recorded 30 frames\n"), std::string::npos) << err;
  EXPECT_EQ(machine.frame_counter, 50u);
  const std::vector<uint8_t> file = read_file(digests);
  // A header of 32 bytes, then one record for each frame: 17 digests in 136 bytes, 8 bytes each.
  // For 30 frames that is 32 + 4080 = 4112 bytes.
  ASSERT_EQ(file.size(), 32u + 30u * 136u);
  RestartDigestFile h;
  std::memcpy(&h, file.data(), sizeof(h));
  // Eight bytes are compared, so the terminating zero of the literal belongs to the magic.
  EXPECT_EQ(std::memcmp(h.magic, "SARRT01", 8), 0);
  EXPECT_EQ(h.frame, 20u);
  EXPECT_EQ(h.span, 30u);
  EXPECT_EQ(h.digest_count, 17u);
  EXPECT_EQ(h.reserved, 0u);

  restart_machine();
  ASSERT_EQ(set_states_folder(folder.file("game.brm").c_str()), 1);
  testing::internal::CaptureStderr();
  // The digest file written above is the only record of the expected frames; the state itself
  // comes from slot 4.
  arm_restart("load:4:" + digests);
  EXPECT_EQ(run_restart(100), 1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SARVO-SLOTS] frame 1: State 4 loaded\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-SLOTS]   capture after the load identical to the file ("), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-SLOTS] restart replay (frame 20, 30 frames): PASS\n"), std::string::npos) << err;
  EXPECT_EQ(state_test_exit_code(0), 0);

  // One byte of work RAM changed in the slot file: the loaded state replays
  // other frames.
  std::vector<uint8_t> slot = read_file(folder.path() + "/states/sarvo_state_4.bin");
  slot[88 + 1650040 + 4] ^= 0x01;
  // The checksum is renewed after the change, so the load accepts the file and the difference has
  // to show in the replay.
  fix_crc(&slot);
  write_file(folder.path() + "/states/sarvo_state_4.bin", slot);
  restart_machine();
  ASSERT_EQ(set_states_folder(folder.file("game.brm").c_str()), 1);
  testing::internal::CaptureStderr();
  arm_restart("load:4:" + digests);
  EXPECT_EQ(run_restart(100), -1);
  err = testing::internal::GetCapturedStderr();
  // Frame 21 is the first one replayed after the saved frame 20, and the changed byte spoils all
  // 30.
  EXPECT_NE(err.find("[SARVO-SLOTS]   frame 21 differs: main_ram"), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-SLOTS] restart replay (frame 20, 30 frames): FAIL, 30 frames differ, first 21;"),
            std::string::npos)
      << err;
}

// A failed write leaves a stale slot file of another run in place: the save
// half does not take it for its own.
TEST_F(StateTests, RestartSaveHalfProvesItsSlotFileIsItsOwn) {
  ASSERT_EQ(set_states_folder(folder.file("game.brm").c_str()), 1);
  run_frames(3);
  // The save only begins here and its file is written afterwards, hence the wait. It leaves slot 2
  // with the state of frame 3.
  ASSERT_EQ(save_slot(&machine, 2), SLOT_SAVING);
  wait_slot_write();
  char text[160];
  poll_slot_message(text, sizeof(text));
  testing::internal::CaptureStderr();
  arm_restart("save:6:2:2:" + folder.file("d.bin"));
  int r = 0;
  {
    // The slot file is far larger than 65536 bytes (another test changes a byte beyond offset
    // 1650000), so the save at frame 6 fails and the file of frame 3 stays. The limit ends with
    // the block.
    FileSizeLimit full(65536);
    r = run_restart(20);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_NE(err.find("[SARVO-SLOTS] Could not save state 2\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SARVO-SLOTS] slot 2 does not hold the state saved at frame 6\n"), std::string::npos) << err;
}

TEST_F(StateTests, RestartLoadHalfRefusesBadDigestFiles) {
  ASSERT_EQ(set_states_folder(folder.file("game.brm").c_str()), 1);
  const std::string path = folder.file("d.bin");
  // Writes a header followed by zeroed records. A magic_last of 0 completes the right magic and 1
  // spoils it; count and records are set apart so that the header can promise more than the file
  // holds.
  auto file_with = [&](uint64_t span, uint32_t count, uint64_t records, uint8_t magic_last) {
    RestartDigestFile h{{'S', 'A', 'R', 'R', 'T', '0', '1', magic_last}, 5, span, count, 9};
    std::vector<uint8_t> bytes(32 + 136 * records, 0);
    std::memcpy(bytes.data(), &h, 32);
    write_file(path, bytes);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* line;
  };
  const std::string cannot = "[SARVO-SLOTS] cannot read " + path + " (run the save half first)\n";
  const std::string shorter = "[SARVO-SLOTS] " + path + " is short\n";
  // The rows go from the earliest check to the latest. The span of 1000001 has a single record yet
  // is not called short, so the range is checked before the length. The last row has 4 records for
  // 3 frames, which is enough, and gets as far as the empty slot.
  const Case cases[] = {
      {"missing", [] {}, cannot.c_str()},
      {"header cut", [&] { write_file(path, std::vector<uint8_t>(31, 0)); }, cannot.c_str()},
      {"magic", [&] { file_with(3, 17, 3, 1); }, cannot.c_str()},
      {"digest count 16", [&] { file_with(3, 16, 3, 0); }, cannot.c_str()},
      {"span 0", [&] { file_with(0, 17, 0, 0); }, cannot.c_str()},
      {"span 1000001", [&] { file_with(1000001, 17, 1, 0); }, cannot.c_str()},
      {"one record short", [&] { file_with(3, 17, 2, 0); }, shorter.c_str()},
      {"slot missing", [&] { file_with(3, 17, 4, 0); }, ": Slot 6 is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_restart_test();
    std::error_code ec;
    // The form with an error code does not throw, and a file that is already missing is no error.
    std::filesystem::remove(path, ec);
    c.make();
    ScopedEnv env("SARVO_STATE_RESTART_TEST", ("load:6:" + path).c_str());
    testing::internal::CaptureStderr();
    // Arming succeeds even with a bad digest file; the file is judged at the first step, so one
    // frame is enough for the failure.
    ASSERT_EQ(parse_restart_test(1), 1);
    EXPECT_EQ(run_restart(1), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

TEST_F(StateTests, RestartTestEndingBeforeItsVerdictFails) {
  ASSERT_EQ(set_states_folder(folder.file("game.brm").c_str()), 1);
  testing::internal::CaptureStderr();
  // The recording would end at frame 15, but only 8 frames are run.
  arm_restart("save:5:10:1:" + folder.file("d.bin"));
  EXPECT_EQ(run_restart(8), 0);
  EXPECT_EQ(state_test_exit_code(0), 5);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the run ended before the restart test's verdict"),
            std::string::npos);
}

}  // namespace
