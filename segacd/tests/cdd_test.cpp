/*
 * Drives the CD drive model through its register port and a simulated clock, and checks state,
 * pickup position, status nibbles and delivered sectors. A command is ten nibbles written at 0x42
 * to 0x4B; it is accepted while hock is on and carried out 1250 subclocks later, when the answer
 * replaces the status port. Between answers the drive advances on ticks, 75 to every 12,500,000
 * subclocks, and on its own deadlines for seeks and track skips. Most tests call spin_up first,
 * because seeking, playing and skipping start from a drive that has read its table of contents.
 * Fast-read and fast-seek settings are globals shared by the tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>

#include "segacd/tests/cd_test_util.h"

namespace {

using cdtest::make_hardware;
using cdtest::MediaStub;
using Nibbles = std::array<uint8_t, 10>;

// Complements the sum of nibbles 0 to 8 and keeps four bits: an all-zero packet gives 0xF, and a
// lone 1 gives 0xE.
uint8_t checksum(const uint8_t* n) {
  uint32_t sum = 0;
  for (int i = 0; i < 9; ++i) sum += n[i];
  return uint8_t(~sum & 0xF);
}

// Owns the drive, a two-track disc and a log of what the drive delivers. Of the disc just the
// table of contents is used, since the sink records LBAs and reads no sector data.
class DriveTest : public ::testing::Test {
 protected:
  std::unique_ptr<CdHardware> hw = make_hardware();
  CddDrive* d = &hw->cdd;
  MediaStub media;
  std::vector<int32_t> delivered;
  int ticks = 0;

  void SetUp() override {
    // These globals outlive a test, so they are set here and restored in TearDown.
    fast_read_multiplier = 1;
    fast_seek = false;
    cd_fast_read_reset();
    ASSERT_EQ(cdd_load_toc(d, &media.toc), 1);
  }
  void TearDown() override {
    fast_read_multiplier = 1;
    fast_seek = false;
  }

  // Called by cdd_run with the fixture as user pointer; the order of calls becomes the order in
  // delivered.
  static void sink(void* user, int32_t lba) { static_cast<DriveTest*>(user)->delivered.push_back(lba); }
  void run(uint64_t n) {
    while (n) {
      // cdd_run takes a 32-bit step, so longer spans are split up.
      const uint32_t step = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
      ticks += cdd_run(d, step, sink, this);
      n -= step;
    }
  }
  void run_until(uint64_t t) {
    // A time in the past would make the unsigned subtraction wrap into an enormous run.
    ASSERT_GE(t, d->cycles);
    run(t - d->cycles);
  }
  // Sets bit 2 of register 0x37. Without it the drive has no ticks and accepts no packet.
  void hock() { cdd_write_reg(d, 0x37, 0x04); }
  // Writes a packet (checksum filled in unless given) and latches it.
  void send(std::initializer_list<uint8_t> nibs, int bad_checksum = 0) {
    uint8_t n[10] = {};
    int i = 0;
    for (uint8_t v : nibs) n[i++] = v;
    // bad_checksum shifts the right value by a small amount, modulo 16: for {6} the checksum is 9,
    // and an offset of 1 sends 0xA.
    n[9] = uint8_t((checksum(n) + bad_checksum) & 0xF);
    for (int k = 0; k < 10; ++k) cdd_write_reg(d, 0x42 + k, n[k]);
  }
  // Sends and runs to the answer.
  void command(std::initializer_list<uint8_t> nibs) {
    // On return d->cycles is the exact time of the answer, which the seek tests use as the base
    // for their deadlines.
    send(nibs);
    run(kCddAnswerDelay);
  }
  Nibbles status() {
    Nibbles s;
    for (int i = 0; i < 10; ++i) s[i] = cdd_read_reg(d, 0x38 + i);
    return s;
  }
  // Brings the drive to paused at LBA 0 after reading the table of contents.
  void spin_up() {
    // Command 1 starts the motor. The next tick takes the drive to reading the table of contents
    // and the one after it to paused. tick_count is the number of the coming tick, so adding 1
    // runs through both.
    hock();
    command({1});
    run_until(cdd_tick_time(d, d->tick_count + 1));
    ASSERT_EQ(d->status, CDD_PAUSED);
  }
  static Nibbles with_sum(Nibbles n) {
    // The checksum reads nibbles 0 to 8, so whatever stood in nibble 9 does not matter.
    n[9] = checksum(n.data());
    return n;
  }
};

TEST_F(DriveTest, ResetStatusPort) {
  EXPECT_EQ(status(), (Nibbles{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF}));
  // With hock off and nothing pending there is no event to wait for.
  EXPECT_EQ(cdd_next_event(d), UINT64_MAX);
  EXPECT_EQ(cdd_read_reg(d, 0x36), 1);  // not playing
}

TEST_F(DriveTest, AnswerComes1250SubclocksAfterTheLatch) {
  hock();
  run(1000);
  command({});  // latch at 1000 is not answered before 2250
  EXPECT_EQ(d->cycles, 2250u);
  send({1});
  // Bit 2 is hock and bit 0 is busy, which clears when the answer comes.
  EXPECT_EQ(cdd_read_reg(d, 0x37), 0x05);  // command busy
  run(1249);
  EXPECT_EQ(d->status, CDD_STOPPED);
  EXPECT_EQ(d->command_pending, 1);
  EXPECT_EQ(d->motor_started, 0);
  run(1);
  EXPECT_EQ(d->motor_started, 1);
  EXPECT_EQ(cdd_read_reg(d, 0x37), 0x04);
  // The port holds the state at the answer, which is still stopped although the motor has just
  // started.
  EXPECT_EQ(status(), with_sum({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The nibbles are stored and can be read back, but no command becomes pending.
TEST_F(DriveTest, LatchNeedsHock) {
  send({1});
  EXPECT_EQ(d->command_pending, 0);
  EXPECT_EQ(cdd_read_reg(d, 0x4A), 0);
  EXPECT_EQ(cdd_read_reg(d, 0x42), 1);
}

TEST_F(DriveTest, PacketChecksums) {
  spin_up();
  // (packet, state after, status nibble 0)
  struct Case {
    std::initializer_list<uint8_t> nibs;
    int bad;
    uint8_t state;
    uint8_t code;
  };
  const Case cases[] = {
      {{6}, 1, CDD_PAUSED, 6},     // pause with checksum off by one: not executed
      {{7}, -1, CDD_PAUSED, 6},    // play, off the other way
      {{7, 1}, 0, CDD_PAUSED, 7},  // nibble 1 set: command error
      {{0}, 0, CDD_PAUSED, CDD_PAUSED},
      {{8}, 0, CDD_SCANNING, CDD_SCANNING},
      {{6}, 0, CDD_PAUSED, CDD_PAUSED},
  };
  // The cases depend on their order: each starts in the state the previous one left. An error code
  // takes the place of the state in status nibble 0 without changing the drive's state, and the
  // next valid command clears it.
  for (const Case& c : cases) {
    send(c.nibs, c.bad);
    run(kCddAnswerDelay);
    EXPECT_EQ(d->status, c.state);
    const Nibbles s = status();
    EXPECT_EQ(s[0], c.code);
    EXPECT_EQ(s[9], checksum(s.data()));
  }
}

TEST_F(DriveTest, SpinUpLifecycle) {
  hock();
  EXPECT_EQ(cdd_next_event(d), cdd_tick_time(d, 1));
  // A tick lasts 166,666.67 subclocks. Times are worked out from the tick number and rounded up,
  // so the error does not build up: tick 75 falls on 12,500,000 exactly.
  EXPECT_EQ(cdd_tick_time(d, 1), 166667u);
  EXPECT_EQ(cdd_tick_time(d, 75), 12500000u);
  EXPECT_EQ(cdd_tick_time(d, 76), 12666667u);
  command({1});
  run_until(cdd_tick_time(d, 1));
  EXPECT_EQ(d->status, CDD_READING_TOC);
  EXPECT_EQ(ticks, 1);
  run_until(cdd_tick_time(d, 2));
  EXPECT_EQ(d->status, CDD_PAUSED);
  EXPECT_EQ(d->lba, 0);
  // The status port changes only at answers, never at ticks.
  EXPECT_EQ(status()[0], CDD_STOPPED);
  command({0});
  EXPECT_EQ(status()[0], CDD_PAUSED);
}

TEST_F(DriveTest, HockOffDropsCommandAndRestartsTicks) {
  hock();
  run(50000);
  send({1});
  cdd_write_reg(d, 0x37, 0x00);
  EXPECT_EQ(d->command_pending, 0);
  EXPECT_EQ(cdd_read_reg(d, 0x37), 0);
  // Far longer than the answer delay, so the dropped command would have run by now if it were
  // still pending.
  run(10000);
  EXPECT_EQ(d->motor_started, 0);
  hock();
  // Ticks count afresh from the moment hock returns, 50,000 + 10,000 subclocks in.
  EXPECT_EQ(d->tick_base, 60000u);
  EXPECT_EQ(d->tick_count, 1u);
  EXPECT_EQ(cdd_next_event(d), 60000u + 166667u);
  // Writing 0x04 again does not restart the ticks; bit 0 drops a pending command.
  run(100);
  cdd_write_reg(d, 0x37, 0x04);
  EXPECT_EQ(d->tick_base, 60000u);
  send({1});
  cdd_write_reg(d, 0x37, 0x05);
  EXPECT_EQ(d->command_pending, 0);
  EXPECT_EQ(cdd_read_reg(d, 0x37), 0x04);
}

TEST_F(DriveTest, SeekTiming) {
  spin_up();
  // Seek to 00:02:00 (f = 150): three sectors before LBA 0.
  const uint64_t answer = d->cycles + kCddAnswerDelay;
  command({4, 0, 0, 0, 0, 2, 0, 0});
  EXPECT_EQ(d->status, CDD_SEEKING);
  // The pickup lands three sectors early: 00:02:00 is LBA 0, so the target is -3.
  EXPECT_EQ(d->seek_target, -3);
  // A seek costs a fixed 1,250,000 subclocks plus 12,500,000 for each 75,000 sectors moved; three
  // sectors add 500.
  EXPECT_EQ(d->seek_deadline, answer + 1250000 + 500);
  run_until(d->seek_deadline - 1);
  EXPECT_EQ(d->status, CDD_SEEKING);
  run(1);
  EXPECT_EQ(d->status, CDD_PAUSED);
  EXPECT_EQ(d->lba, -3);
  // Seek from LBA 0 to 75,000 sectors away: the far edge of this disc's leadout is
  // shorter, so place the pickup and move back instead.
  MediaStub big;
  // The last track's end and the leadout have to agree, or cdd_load_toc refuses the table.
  big.toc.entries[1].end = 80000;
  big.toc.leadout = 80000;
  ASSERT_EQ(cdd_load_toc(d, &big.toc), 1);
  spin_up();
  // From 74997 to the target -3 is exactly 75,000 sectors, which gives 1,250,000 + 12,500,000.
  d->lba = 74997;
  command({3, 0, 0, 0, 0, 2, 0, 0});
  EXPECT_EQ(d->seek_deadline - d->cycles, 13750000u);
  EXPECT_EQ(d->post_seek_state, CDD_PLAYING);
  // With fast seek the distance no longer counts and the seek takes one tick length, rounded down.
  // The new command replaces the seek already under way.
  fast_seek = true;
  command({3, 0, 0, 0, 0, 2, 0, 0});
  EXPECT_EQ(d->seek_deadline - d->cycles, 166666u);
}

TEST_F(DriveTest, SeekRejectsBadTimes) {
  spin_up();
  // (minutes tens/ones, seconds tens/ones, frames tens/ones)
  const std::initializer_list<uint8_t> bad[] = {
      {3, 0, 0, 0, 0xA, 0, 0},  // digit above 9
      {3, 0, 0, 0, 6, 0, 0},    // 60 seconds
      {3, 0, 0, 0, 0, 0, 7, 5}, // 75 frames
      {3, 0, 0, 1, 2, 2, 0},    // 01:22:00 = 6150 - 150 = leadout
  };
  for (auto nibs : bad) {
    // A rejected time gives the command error 7 and starts no seek, so the next case again begins
    // from paused.
    command(nibs);
    EXPECT_EQ(status()[0], 7);
    EXPECT_EQ(d->status, CDD_PAUSED);
  }
  // 01:21:74 is frame 6149, or LBA 5999, the highest time this disc accepts.
  command({3, 0, 0, 1, 2, 1, 7, 4});  // last sector before the leadout
  EXPECT_EQ(d->status, CDD_SEEKING);
}

TEST_F(DriveTest, PlayDeliversOneSectorPerTick) {
  spin_up();
  command({3, 0, 0, 0, 0, 2, 0, 0});
  run_until(d->seek_deadline);
  ASSERT_EQ(d->status, CDD_PLAYING);
  EXPECT_EQ(cdd_read_reg(d, 0x36), 1);  // data track
  const uint64_t n = d->tick_count;
  // Runs through ticks n to n + 4, five in all, so playback starts at the three lead sectors and
  // reaches LBA 1.
  run_until(cdd_tick_time(d, n + 4));
  EXPECT_EQ(delivered, (std::vector<int32_t>{-3, -2, -1, 0, 1}));
  command({6});  // pause
  const size_t before = delivered.size();
  run(12500000 / 75 * 3);
  EXPECT_EQ(delivered.size(), before);
  command({7});  // play from where it stands
  run_until(cdd_tick_time(d, d->tick_count));
  // Pausing keeps the position, so play resumes with the sector after the last one delivered.
  EXPECT_EQ(delivered.back(), 2);
  // Audio track: register 0x36 reads 0.
  d->lba = 3200;
  EXPECT_EQ(cdd_read_reg(d, 0x36), 0);
}

TEST_F(DriveTest, PlayEndsAtLeadout) {
  spin_up();
  command({3, 0, 0, 1, 2, 1, 7, 4});  // LBA 5999
  run_until(d->seek_deadline);
  ASSERT_EQ(d->lba, 5996);
  // Five ticks are allowed for four sectors: the leadout at 6000 is not delivered and playback
  // ends there.
  run_until(cdd_tick_time(d, d->tick_count + 4));
  EXPECT_EQ(delivered, (std::vector<int32_t>{5996, 5997, 5998, 5999}));
  EXPECT_EQ(d->status, CDD_END_OF_DISC);
}

TEST_F(DriveTest, ScanMovesTenSectorsPerTick) {
  spin_up();
  d->lba = 100;
  command({8});
  run_until(cdd_tick_time(d, d->tick_count + 1));
  EXPECT_EQ(d->lba, 120);
  command({9});
  // tick_count + 2 covers three ticks, so the pickup goes back 30 sectors from 120 to 90.
  run_until(cdd_tick_time(d, d->tick_count + 2));
  EXPECT_EQ(d->lba, 90);
  d->lba = 5;
  run_until(cdd_tick_time(d, d->tick_count));
  // Scanning back from 5 would reach -5 but stops at LBA 0, not at the track's start at -150.
  EXPECT_EQ(d->lba, 0);
  EXPECT_TRUE(delivered.empty());
}

// Radius grows with LBA from 250000 at LBA 0 and is held at 0 or above. One track of a skip is 16
// units, so ten tracks give 250160, which maps back to LBA 90.
TEST_F(DriveTest, RadiusModel) {
  EXPECT_EQ(cdd_radius(0, false), 250000);
  EXPECT_EQ(cdd_radius(0, true), 250000);
  EXPECT_EQ(cdd_radius(-100000000, false), 0);
  EXPECT_LT(cdd_radius(1000, false), cdd_radius(1001, true));
  // Inverse within the disc, clamped outside.
  for (int32_t lba : {0, 10, 500, 2999, 5000}) {
    const int32_t back = cdd_lba_at_radius(-150, 6000, cdd_radius(lba, true));
    // Integer rounding may lose one sector on the way back but must not gain one.
    EXPECT_GE(back, lba - 1);
    EXPECT_LE(back, lba);
  }
  EXPECT_EQ(cdd_lba_at_radius(-150, 6000, 1000), -150);
  EXPECT_EQ(cdd_lba_at_radius(-150, 6000, 10000000), 5999);
  EXPECT_EQ(cdd_lba_at_radius(-150, 6000, 250160), 90);
}

TEST_F(DriveTest, TrackSkipSteps) {
  spin_up();
  const uint64_t start = d->cycles + kCddAnswerDelay;
  // The skip count is binary and not decimal digits: nibble 7 alone holds 10 here, and a 4 in
  // nibble 6 stands for 64 tracks. Nibble 2 set to 1 means inward.
  command({10, 0, 0, 0, 0, 0, 0, 10});  // ten tracks outward
  EXPECT_EQ(d->status, CDD_TRACK_SKIP);
  EXPECT_EQ(d->skip_target, 90);
  EXPECT_EQ(d->skip_step_time, start + 1250);
  run_until(start + 1250);
  EXPECT_EQ(d->skip_steps, 1u);
  // Each step crosses one track in 1250 subclocks, so the first ends at radius 250016 and the
  // tenth comes at 12,500.
  EXPECT_EQ(d->lba, cdd_lba_at_radius(-150, 6000, 250016));
  run_until(start + 12499);
  EXPECT_EQ(d->status, CDD_TRACK_SKIP);
  EXPECT_EQ(d->skip_steps, 9u);
  run(1);
  EXPECT_EQ(d->status, CDD_PAUSED);
  EXPECT_EQ(d->lba, 90);
  EXPECT_EQ(d->track_skip_active, 0);
  // No skip step is left over, so the next event is the ordinary tick.
  EXPECT_EQ(cdd_next_event(d), cdd_tick_time(d, d->tick_count));
}

TEST_F(DriveTest, TrackSkipEdgeCases) {
  spin_up();
  command({10, 0, 0, 0, 0, 0, 0, 0});  // zero tracks: paused at once
  EXPECT_EQ(d->status, CDD_PAUSED);
  // A step time of 0 means that no step is scheduled.
  EXPECT_EQ(d->skip_step_time, 0u);
  d->lba = 5995;  // near the leadout: the radius clamps, ending at the first step
  const uint64_t start = d->cycles + kCddAnswerDelay;
  command({10, 0, 0, 0, 0, 0, 6, 4});
  ASSERT_EQ(d->status, CDD_TRACK_SKIP);
  EXPECT_EQ(d->skip_target, 5999);
  run_until(start + 1250);
  EXPECT_EQ(d->status, CDD_PAUSED);
  EXPECT_EQ(d->lba, 5999);
  d->lba = -150;  // at the first track's start: an inward skip goes nowhere
  command({10, 0, 1, 0, 0, 0, 0, 5});
  EXPECT_EQ(d->status, CDD_PAUSED);
  EXPECT_EQ(d->lba, -150);
  command({1});  // not allowed while stopped
  command({10, 0, 0, 0, 0, 0, 0, 5});
  EXPECT_EQ(status()[0], 7);
  EXPECT_EQ(d->status, CDD_STOPPED);
}

// The drive record holds what a restored state put there: the radius model
// and the track skip stay defined, and every step lies between the first
// track's start and the leadout, for any 32-bit table of contents.
TEST_F(DriveTest, TrackSkipArithmeticAtThe32BitEdges) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  EXPECT_GT(cdd_radius(kMax, false), cdd_radius(kMax - 1000, true));
  EXPECT_EQ(cdd_radius(kMin, true), 0);
  struct Case {
    int32_t first, leadout, lba;
    uint8_t inward;
  };
  const Case cases[] = {
      {-150, kMax, kMax - 1, 0}, {-150, kMax, 0, 0},   {kMax - 1, kMax, kMax - 1, 1}, {kMin, kMax, kMin, 0},
      {kMin, kMax, kMax, 1},     {kMin, kMin, kMin, 1}, {-150, kMin, 0, 0},            {kMax, kMin, 0, 1},
      {0, 1, 0, 0},
  };
  spin_up();
  for (const Case& c : cases) {
    // Written straight into the record because cdd_load_toc would refuse tables like these.
    d->toc.entries[0].start = c.first;
    d->toc.leadout = c.leadout;
    d->lba = c.lba;
    d->status = CDD_PAUSED;
    command({10, 0, c.inward, 0, 0, 0, 4, 0});  // 64 tracks
    // Worked out in 64 bits; for a leadout at the lowest 32-bit value there is no sector before
    // it, so the limit stays at that value.
    const int64_t last = c.leadout == kMin ? kMin : int64_t(c.leadout) - 1;
    // The leadout may lie below the first track's start, as with first = kMax and leadout = kMin,
    // so the bounds are sorted first.
    const int64_t low = std::min<int64_t>(c.first, last), high = std::max<int64_t>(c.first, last);
    // 64 tracks need at most 64 steps. The limit ends the loop in any case, and the check after it
    // reports a skip that has not finished.
    for (int step = 0; d->status == CDD_TRACK_SKIP && step < 64; ++step) {
      run_until(d->skip_step_time);
      EXPECT_GE(d->lba, low) << c.first << " " << c.leadout;
      EXPECT_LE(d->lba, high) << c.first << " " << c.leadout;
    }
    EXPECT_EQ(d->status, CDD_PAUSED) << c.first << " " << c.leadout;
    EXPECT_EQ(cdd_lba_at_radius(c.first, c.leadout, std::numeric_limits<int64_t>::max()), last);
  }
}

// Nibble 3 of the request picks the report and comes back in status nibble 1. Nibble 0 still holds
// the drive state, which is 4 while paused.
TEST_F(DriveTest, Reports) {
  spin_up();
  struct Case {
    std::initializer_list<uint8_t> nibs;
    int32_t lba;
    Nibbles expected;  // without checksum
  };
  const Case cases[] = {
      {{2, 0, 0, 3}, 0, {4, 3, 0, 1, 2, 2, 0, 0, 0}},     // disc length 01:22:00
      {{2, 0, 0, 4}, 0, {4, 4, 0, 1, 0, 2, 0, 0, 0}},     // tracks 1..2
      {{2, 0, 0, 5, 0, 2}, 0, {4, 5, 0, 0, 4, 4, 0, 0, 2}},  // track 2 at 00:44:00
      {{2, 0, 0, 5, 0, 1}, 0, {4, 5, 0, 0, 0, 2, 8, 0, 1}},  // track 1, data
      {{2, 0, 0, 0}, 0, {4, 0, 0, 0, 0, 2, 0, 0, 4}},     // absolute 00:02:00 on data
      {{2, 0, 0, 0}, 3200, {4, 0, 0, 0, 4, 4, 5, 0, 0}},  // 3350 = 00:44:50
      {{2, 0, 0, 1}, 3200, {4, 1, 0, 0, 0, 0, 5, 0, 0}},  // 50 frames into track 2
      {{2, 0, 0, 2}, 3200, {4, 2, 0, 2, 0, 0, 0, 0, 0}},  // track 2
      {{0}, 3200, {4, 2, 0, 2, 0, 0, 0, 0, 0}},           // a status request keeps the report
  };
  for (const Case& c : cases) {
    // Placing the pickup directly avoids a seek. At 3200 it is 50 sectors past track 2's index 1
    // at 3150.
    d->lba = c.lba;
    command(c.nibs);
    EXPECT_EQ(status(), with_sum(c.expected)) << int(c.expected[1]) << " at " << c.lba;
  }
  for (auto bad : {std::initializer_list<uint8_t>{2, 0, 0, 6}, {2, 0, 0, 5, 0, 3}, {2, 0, 0, 5, 0, 0},
                   {2, 0, 0, 5, 0, 0xA}}) {
    // The refused requests are an unknown report, track 3 of 2, track 0 and a digit above 9.
    command(bad);
    EXPECT_EQ(status()[0], 7);
  }
  command({1});  // stop clears the report
  EXPECT_EQ(status(), with_sum({0, 0, 0, 0, 0, 0, 0, 0, 0}));
  command({2, 0, 0, 4});  // a table-of-contents request while stopped starts reading it
  EXPECT_EQ(d->status, CDD_READING_TOC);
}

TEST_F(DriveTest, TrayAndUnsupportedCommands) {
  spin_up();
  command({13});
  EXPECT_EQ(d->status, CDD_TRAY_OPEN);
  command({7});  // tray open: only answers
  EXPECT_EQ(d->status, CDD_TRAY_OPEN);
  command({12});
  EXPECT_EQ(d->status, CDD_STOPPED);
  // Closing the tray restarts the motor, as the stop command does.
  EXPECT_EQ(d->motor_started, 1);
  for (uint8_t code : {5, 11, 14, 15}) {
    command({code});
    EXPECT_EQ(status()[0], 7);
    // The code is kept in the record as well as being answered with error 7.
    EXPECT_EQ(d->unsupported_command, code);
  }
}

TEST_F(DriveTest, NoDisc) {
  cdd_reset(d);
  // Cleared by hand because cdd_load_toc does not accept a table without tracks.
  std::memset(&d->toc, 0, sizeof(d->toc));
  hock();
  command({7});
  EXPECT_EQ(d->status, CDD_NO_DISC);
  command({12});
  EXPECT_EQ(d->status, CDD_NO_DISC);
}

TEST_F(DriveTest, LoadTocValidation) {
  // Each case changes a fresh copy of the valid table, so one broken rule causes each refusal. The
  // tracks must join without gap or overlap, the last must end at the leadout, and index 1 must
  // lie from a track's start up to, but not including, its end.
  auto mutate = [&](auto f) {
    DiscToc t = media.toc;
    f(t);
    return cdd_load_toc(d, &t);
  };
  EXPECT_EQ(cdd_load_toc(d, nullptr), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.track_count = 0; }), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.track_count = 100; }), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.leadout = 0; }), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.entries[0].index1 = 1; }), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.leadout = 5999; }), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.entries[0].start = -151; }), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.entries[1].type = 2; }), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.entries[1].start = 2999; }), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.entries[1].index1 = 6000; }), 0);
  EXPECT_EQ(mutate([](DiscToc& t) { t.entries[1].index1 = 2999; }), 0);
  EXPECT_EQ(mutate([](DiscToc&) {}), 1);
  // A table can be loaded with the tray open, but the drive stays in that state, and the status
  // port shows it without a command.
  d->tray_open = 1;
  EXPECT_EQ(mutate([](DiscToc&) {}), 1);
  EXPECT_EQ(d->status, CDD_TRAY_OPEN);
  EXPECT_EQ(status()[0], CDD_TRAY_OPEN);
}

TEST_F(DriveTest, FaderRegisterBusyWindow) {
  cdd_write_reg(d, 0x34, 0x12);
  cdd_write_reg(d, 0x35, 0x30);
  EXPECT_EQ(d->fader_register, 0x1230);
  EXPECT_EQ(cdd_read_reg(d, 0x34), 0x80);
  // Hock is off, so the end of the fader's busy time is the one event ahead.
  EXPECT_EQ(cdd_next_event(d), d->cycles + 1250);
  run(1249);
  EXPECT_EQ(cdd_read_reg(d, 0x34), 0x80);
  run(1);
  EXPECT_EQ(cdd_read_reg(d, 0x34), 0x00);
}

TEST_F(DriveTest, FastReadDeliversOnlyAfterCompletedTransfers) {
  spin_up();
  // 00:02:03 is LBA 3, less the three-sector lead.
  command({3, 0, 0, 0, 0, 2, 0, 3});  // seek-and-play to LBA 0 (target 0 after the three-sector lead)
  run_until(d->seek_deadline);
  ASSERT_EQ(d->status, CDD_PLAYING);
  ASSERT_EQ(d->lba, 0);
  fast_read_multiplier = 3;
  const uint64_t now = d->cycles;
  // At three times speed a fast tick comes every 166,666 / 3 = 55,555 subclocks, alongside the
  // normal ticks.
  EXPECT_EQ(cdd_next_event(d), std::min(now + 55555, cdd_tick_time(d, d->tick_count)));
  // No transfer completed: fast ticks pass without delivering.
  const uint64_t tick = cdd_tick_time(d, d->tick_count);
  run_until(tick - 1);
  EXPECT_TRUE(delivered.empty());
  run(1);
  EXPECT_EQ(delivered, (std::vector<int32_t>{0}));
  // A completed transfer lets the next fast tick deliver one extra sector.
  completed_transfers += 1;
  run_until(fast_tick_time);
  EXPECT_EQ(delivered, (std::vector<int32_t>{0, 1}));
  // One completed transfer pays for one extra sector, so this fast tick delivers nothing.
  run_until(fast_tick_time);
  EXPECT_EQ(delivered.size(), 2u);
  cd_fast_read_reset();
  EXPECT_EQ(fast_tick_time, 0u);
}

}  // namespace
