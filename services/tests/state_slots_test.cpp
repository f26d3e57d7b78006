// The nine slots in a temporary folder: saves written on the writer thread
// while frames keep running, loads, and every way a slot file can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SDL2/SDL.h>

#include "services/state_slots.h"
#include "services/tests/state_fixture.h"

namespace {

// The message is built in a 160-byte local buffer and returned as a copy, so the tests can compare
// whole strings. The saving flag picks between save and load wording.
std::string text_of(int result, int slot, int saving) {
  char text[160];
  slot_message(result, slot, saving, text, sizeof(text));
  return text;
}

// Polls until the pending write has been joined; the report, or 0 when
// there is none after a minute (a write that hangs: a slot file of over a
// megabyte may take seconds on a busy disk).
int poll_until_reported(std::string* text) {
  char buffer[160] = {};
  // The deadline is fixed once, on entry. The loop ends only on a report or when the 60,000 ms
  // have passed, and on a timeout the caller's text stays as it was.
  for (const uint64_t end = SDL_GetTicks64() + 60000; SDL_GetTicks64() < end;) {
    // Any nonzero value is a report: 1 for a finished write, -1 for a failed one.
    if (const int r = poll_slot_message(buffer, sizeof(buffer))) {
      *text = buffer;
      return r;
    }
    // The pause keeps the wait from spinning on a processor while the writer thread works.
    SDL_Delay(5);
  }
  return 0;
}

class Slots : public RunningMachine {
 protected:
  void SetUp() override {
    RunningMachine::SetUp();
    // Only the directory of this path matters: game.brm itself is never created, and the slots go
    // to the states folder beside it.
    ASSERT_EQ(set_states_folder(folder.file("game.brm").c_str()), 1);
  }
  void TearDown() override {
    // The write must end before the base class destroys the machine and the temporary folder goes
    // away. The poll then takes any report still held, which would otherwise turn up in the next
    // test.
    wait_slot_write();
    char buffer[160];
    poll_slot_message(buffer, sizeof(buffer));
    RunningMachine::TearDown();
  }
  // This must follow the file naming of the slot service, since tests use it to read slot files
  // and to put broken ones in their place.
  std::string slot_path(int slot) const { return folder.path() + "/states/sarvo_state_" + std::to_string(slot) + ".bin"; }
};

// The last path component is replaced by "states", and a path without a slash gives a relative
// folder.
TEST(SlotFolder, FollowsTheBackupPath) {
  struct Case {
    const char* backup;
    const char* folder;
  };
  const Case cases[] = {{"game.brm", "states"}, {"/game.brm", "/states"}, {"/home/p/game.brm", "/home/p/states"},
                        {"./a/b.brm", "./a/states"}};
  for (const Case& c : cases) {
    EXPECT_EQ(set_states_folder(c.backup), 1) << c.backup;
    EXPECT_STREQ(states_folder(), c.folder);
  }
  // At most 4,063 characters of folder.
  const std::string fits = "/" + std::string(4055, 'a') + "/x";  // "/aaa...a/states" is 4,063
  EXPECT_EQ(set_states_folder(fits.c_str()), 1);
  EXPECT_EQ(std::strlen(states_folder()), 4063u);
  // One letter more gives 1 + 4056 + 7 = 4,064 characters, just past the limit.
  const std::string too_long = "/" + std::string(4056, 'a') + "/x";
  EXPECT_EQ(set_states_folder(too_long.c_str()), 0);
  // A refused path also clears the folder accepted before it, so no later save can land in the old
  // place.
  EXPECT_STREQ(states_folder(), "");
  EXPECT_EQ(set_states_folder(nullptr), 0);
  // Without a folder every slot operation fails without touching the disk.
  EXPECT_EQ(slot_exists(1), 0);
  EXPECT_EQ(save_slot(nullptr, 1), SLOT_FAILED);
  EXPECT_EQ(load_slot(nullptr, 1), SLOT_FAILED);
  uint8_t* image = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(read_slot_file(1, &image, &size), SLOT_FAILED);
}

TEST(SlotMessages, GiveTheTextOfEachResult) {
  EXPECT_EQ(text_of(SLOT_DONE, 3, 1), "State 3 saved");
  EXPECT_EQ(text_of(SLOT_DONE, 3, 0), "State 3 loaded");
  // The flag has no effect here: the text is about saving even when it is 0.
  EXPECT_EQ(text_of(SLOT_SAVING, 4, 0), "Saving state 4...");
  EXPECT_EQ(text_of(SLOT_EMPTY, 5, 1), "Slot 5 is empty");
  EXPECT_EQ(text_of(SLOT_OTHER_VERSION, 6, 0), "State 6 was made by another version");
  EXPECT_EQ(text_of(SLOT_DAMAGED, 7, 0), "State 7 is damaged");
  EXPECT_EQ(text_of(SLOT_NOT_NOW, 8, 1), "Not now, try again");
  EXPECT_EQ(text_of(SLOT_FAILED, 0, 1), "Could not save state 0");
  // A result outside the known set gets the failure wording, and the slot number is printed
  // without a range check.
  EXPECT_EQ(text_of(99, 10, 0), "Could not load state 10");
  // Six bytes hold five characters and the terminator, so "State 1 saved" is cut to "State".
  char small[6];
  slot_message(SLOT_DONE, 1, 1, small, sizeof(small));
  EXPECT_STREQ(small, "State");
}

// The save is taken at frame 30, frames 31 to 50 are digested while the file is written, and after
// the load the same 20 frames must give the same digests. This shows both that the running frames
// did not leak into the saved image and that the restore is complete.
TEST_F(Slots, SaveRunsBesideTheFramesAndLoadBringsItBack) {
  run_frames(30);
  EXPECT_EQ(slot_exists(2), 0);
  ASSERT_EQ(save_slot(&machine, 2), SLOT_SAVING);
  EXPECT_NE(slot_writer.writer, nullptr);
  // The game goes on while the file is written.
  const uint64_t saved_frame = machine.frame_counter;
  std::vector<FrameDigests> after(20);
  for (FrameDigests& d : after) {
    run_frames(1);
    compute_frame_digests(&machine, &d);
  }
  std::string text;
  EXPECT_EQ(poll_until_reported(&text), 1);
  EXPECT_EQ(text, "State 2 saved");
  // A report is handed out once. With nothing pending, a null buffer of size 0 is accepted.
  EXPECT_EQ(poll_slot_message(nullptr, 0), 0);
  EXPECT_EQ(slot_exists(2), 1);
  struct stat st;
  ASSERT_EQ(stat((folder.path() + "/states").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. The write has been joined
  // by now, so the writer creates no file under the zero mask.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  ASSERT_EQ(load_slot(&machine, 2), SLOT_DONE);
  EXPECT_EQ(machine.frame_counter, saved_frame);
  for (const FrameDigests& expected : after) {
    run_frames(1);
    FrameDigests d;
    compute_frame_digests(&machine, &d);
    EXPECT_EQ(std::memcmp(&d.digest, &expected.digest, 16 * 8), 0) << machine.frame_counter;
  }
}

// One frame runs before each save, so slot n holds frame n and the counter alone tells the states
// apart.
TEST_F(Slots, AllNineSlotsHoldTheirOwnStates) {
  for (int slot = 1; slot <= 9; ++slot) {
    run_frames(1);
    const int r = save_slot(&machine, slot);
    EXPECT_TRUE(r == SLOT_SAVING || r == SLOT_DONE) << slot;
  }
  wait_slot_write();
  for (int slot = 9; slot >= 1; --slot) {
    ASSERT_EQ(load_slot(&machine, slot), SLOT_DONE) << slot;
    EXPECT_EQ(machine.frame_counter, uint64_t(slot));
  }
  // 0 and 10 lie just outside the valid range of 1 to 9.
  EXPECT_EQ(save_slot(&machine, 0), SLOT_FAILED);
  EXPECT_EQ(save_slot(&machine, 10), SLOT_FAILED);
  EXPECT_EQ(load_slot(&machine, 10), SLOT_FAILED);
  EXPECT_EQ(slot_exists(0), 0);
  EXPECT_EQ(slot_exists(10), 0);
}

TEST_F(Slots, LoadingTheSlotBeingWrittenWaitsForTheWrite) {
  run_frames(4);
  ASSERT_EQ(save_slot(&machine, 5), SLOT_SAVING);
  run_frames(3);
  // The machine is at frame 7 here and must return to frame 4. The load waits for the write but
  // leaves its report for the next poll.
  ASSERT_EQ(load_slot(&machine, 5), SLOT_DONE);
  EXPECT_EQ(machine.frame_counter, 4u);
  char buffer[160];
  EXPECT_EQ(poll_slot_message(buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "State 5 saved");
}

TEST_F(Slots, FilesThatCannotBeLoaded) {
  run_frames(3);
  ASSERT_EQ(save_slot(&machine, 1), SLOT_SAVING);
  wait_slot_write();
  const std::vector<uint8_t> good = read_file(slot_path(1));
  ASSERT_FALSE(good.empty());

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int result;
  };
  // The two large files sit on either side of the limit of 67,108,864 bytes. Both start as one
  // byte and are extended by truncate, so no large buffer is needed.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, SLOT_EMPTY},
      {"empty", [](const std::string& p) { write_file(p, {}); }, SLOT_EMPTY},
      {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0755); }, SLOT_FAILED},
      {"a FIFO, not waited on", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, SLOT_FAILED},
      {"a few bytes", [](const std::string& p) { write_file(p, {1, 2, 3}); }, SLOT_DAMAGED},
      {"made by another version",
       [&](const std::string& p) {
         std::vector<uint8_t> other = good;
         // A flipped bit here must count as another version, not as damage.
         other[20] ^= 0x10;
         write_file(p, other);
       },
       SLOT_OTHER_VERSION},
      {"damaged",
       [&](const std::string& p) {
         std::vector<uint8_t> damaged = good;
         // The middle of a file this large lies in the section data, well past the header.
         damaged[good.size() / 2] ^= 0x10;
         write_file(p, damaged);
       },
       SLOT_DAMAGED},
      {"over 64 MiB", [](const std::string& p) { write_file(p, {1}), truncate(p.c_str(), (64 << 20) + 1); },
       SLOT_DAMAGED},
      {"exactly 64 MiB, read and refused",
       [](const std::string& p) { write_file(p, {1}), truncate(p.c_str(), 64 << 20); }, SLOT_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = slot_path(3);
    std::error_code ec;
    // Each case leaves a different kind of entry at the same path. A leftover folder would make
    // the next write_file fail, and a leftover FIFO would block it waiting for a reader.
    std::filesystem::remove_all(path, ec);
    c.make(path);
    const MachineSnapshot before = snapshot();
    const int r = load_slot(&machine, 3);
    EXPECT_EQ(r, c.result);
    // A refused load must change nothing: machine, work RAM, clock, sound chips and pipeline are
    // compared byte for byte.
    EXPECT_TRUE(snapshot() == before);
    // Damaged and other-version files still count as present. Missing or empty files, folders and
    // FIFOs do not.
    EXPECT_EQ(slot_exists(3), c.result != SLOT_EMPTY && c.result != SLOT_FAILED);
  }
  EXPECT_EQ(text_of(load_slot(&machine, 4), 4, 0), "Slot 4 is empty");
}

TEST_F(Slots, BusyMachineGivesNotNow) {
  run_frames(2);
  machine.cd_machine.busy[0] = 1;
  EXPECT_EQ(save_slot(&machine, 1), SLOT_NOT_NOW);
  EXPECT_EQ(slot_exists(1), 0);
  machine.cd_machine.busy[0] = 0;
  ASSERT_EQ(save_slot(&machine, 1), SLOT_SAVING);
  wait_slot_write();
  // Slot 1 now holds a good file, so only the busy flag can cause the refusal.
  machine.cd_machine.busy[0] = 1;
  EXPECT_EQ(load_slot(&machine, 1), SLOT_NOT_NOW);
  machine.cd_machine.busy[0] = 0;
}

TEST_F(Slots, AMissingParentFolderFailsTheSaveAtOnce) {
  // The path is accepted without looking at the disk. The save creates only the last folder level,
  // so the absent parent shows up in save_slot itself, before any write starts.
  ASSERT_EQ(set_states_folder(folder.file("missing/game.brm").c_str()), 1);
  run_frames(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(save_slot(&machine, 1), SLOT_FAILED);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SARVO-SLOTS] cannot create " + folder.path() + "/missing/states: "), std::string::npos) << err;
}

// A write that fails (here the folder is a plain file; below the disk is
// full) is reported on the next poll and leaves the earlier file whole.
TEST_F(Slots, StatesFolderAsAFileFailsTheWrite) {
  // The name already exists, so the save gets as far as starting the writer, and the failure comes
  // from the write.
  write_file(folder.path() + "/states", {1});
  run_frames(1);
  ASSERT_EQ(save_slot(&machine, 6), SLOT_SAVING);
  testing::internal::CaptureStderr();
  std::string text;
  EXPECT_EQ(poll_until_reported(&text), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "Could not save state 6");
  EXPECT_NE(err.find("[SARVO-SLOTS] write failed: " + folder.path() + "/states/sarvo_state_6.bin"), std::string::npos)
      << err;
}

TEST_F(Slots, DiskFullKeepsThePreviousSlotFile) {
  run_frames(2);
  ASSERT_EQ(save_slot(&machine, 7), SLOT_SAVING);
  std::string text;
  ASSERT_EQ(poll_until_reported(&text), 1);
  const std::vector<uint8_t> previous = read_file(slot_path(7));
  // The file must be far larger than the 65,536-byte limit below, or the second write would not be
  // cut short.
  ASSERT_GT(previous.size(), 1000000u);
  run_frames(2);

  // The write runs out of room half way, as on a full disk.
  testing::internal::CaptureStderr();
  int r = 0, reported = 0;
  {
    FileSizeLimit full(65536);
    r = save_slot(&machine, 7);
    // Polling stays inside the scope because the write runs on another thread and must meet the
    // limit before it is lifted.
    reported = poll_until_reported(&text);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, SLOT_SAVING);
  EXPECT_EQ(reported, -1);
  EXPECT_EQ(text, "Could not save state 7");
  EXPECT_NE(err.find("[SARVO-SLOTS] write failed: "), std::string::npos);
  EXPECT_TRUE(read_file(slot_path(7)) == previous);
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder.path() + "/states")) ++entries;
  EXPECT_EQ(entries, 1u);
  ASSERT_EQ(load_slot(&machine, 7), SLOT_DONE);
  // Frame 2 is the first save. The failed one was taken at frame 4.
  EXPECT_EQ(machine.frame_counter, 2u);
}

TEST_F(Slots, ASecondSaveJoinsTheFirstAndReportsEachOnce) {
  run_frames(1);
  ASSERT_EQ(save_slot(&machine, 1), SLOT_SAVING);
  run_frames(1);
  ASSERT_EQ(save_slot(&machine, 2), SLOT_SAVING);
  wait_slot_write();
  char buffer[160];
  // Only the second write's outcome is left to poll, though both files exist.
  EXPECT_EQ(poll_slot_message(buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "State 2 saved");
  EXPECT_EQ(poll_slot_message(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(slot_exists(1) + slot_exists(2), 2);
}

}  // namespace
