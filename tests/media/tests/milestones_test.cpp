// The milestone runner on the end-to-end test build's console program: its
// milestones are reached in order, a milestone that never comes is missed at
// its frame limit, and a machine that stops ends the run with the reason.
#include "tests/media/milestones.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "host/startup.h"
#include "runtime/m68k.h"

namespace {

using milestones::View;

// Each test gets its own Run holding the console firmware, disc and image registry, then sets its
// milestones and replaces whatever else it needs before calling milestones::run.
milestones::Run console_run() {
  milestones::Run run;
  std::ifstream in(E2E_FIRMWARE, std::ios::binary);
  run.firmware.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  run.disc_path = E2E_DISC;
  run.registry = image_registry();
  return run;
}

TEST(Milestones, ConsoleProgramReachesItsMilestonesInOrder) {
  milestones::Run run = console_run();
  // Both lambdas that capture this pointer share one value, so the colour stored by the second
  // milestone's check is what the fourth compares with. A plain captured integer would leave each
  // lambda with its own copy.
  auto red = std::make_shared<uint32_t>(0);
  run.milestones = {
      {"console program runs", 2, [](const View& v) { return milestones::in(v.main_pc, 0x200, 0x400); }},
      {"four bars drawn", 10,
       [red](const View& v) {
         *red = v.pixel(8, 100);
         // The pixel is stored before this result is known, so a check that fails still updates it
         // and the last check made sets the reference colour.
         return v.picture_colours >= 4;
       }},
      {"a YM2612 note keyed on and a PSG tone", 10,
       [](const View& v) { return v.ym_key_ons >= 1 && v.psg_writes >= 6; }},
      {"the first bar turns yellow while B is held", 30,
       [red](const View& v) { return v.pixel(8, 100) != *red && v.pixel(8, 100) != 0; }},
  };
  // The last milestone depends on this input: without it nothing in the script would change the
  // first bar's colour.
  run.pads = {{20, 40, 0x10}};
  std::string report;
  EXPECT_EQ(milestones::run(run, &report), milestones::kAllReached) << report;
  // The padding before the frame number is part of the match. The next check starts at the colon
  // instead, which leaves the last milestone's frame open.
  EXPECT_NE(report.find("reached at frame      1: console program runs\n"), std::string::npos) << report;
  EXPECT_NE(report.find(": the first bar turns yellow while B is held\n"), std::string::npos) << report;
}

TEST(Milestones, AMilestoneThatNeverComesIsMissedAtItsLimit) {
  milestones::Run run = console_run();
  run.milestones = {
      {"console program runs", 2, [](const View& v) { return v.main_instructions > 0; }},
      {"the sub CPU runs", 12, [](const View& v) { return v.sub_instructions > 0; }},
  };
  std::string report;
  EXPECT_EQ(milestones::run(run, &report), milestones::kMissed) << report;
  // The first milestone passes at frame 1 and this one is given up at frame 13, 12 frames later.
  EXPECT_NE(report.find("missed: the sub CPU runs (not within 12 frames; frame 13:"), std::string::npos) << report;
  // What was reached, for a report: the console program's image holds the
  // main CPU's program counter; the sub CPU never ran.
  EXPECT_NE(report.find(")\nwhat was reached:\n  last milestone passed: console program runs (frame 1)\n  frame 13\n"
                        "  main CPU at 0x000"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(": e2e_console\n  sub CPU at 0x"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  Z80 at 0x"), std::string::npos) << report;
  // A missed milestone is not a machine miss, so the report has no such line here, unlike that of
  // a stopped machine.
  EXPECT_EQ(report.find("last miss"), std::string::npos) << report;
}

TEST(Milestones, AMachineThatStopsEndsTheRunWithTheReason) {
  milestones::Run run = console_run();
  // Both image counts below are 0; the single null element is there because a C++ array cannot
  // have length zero.
  const ImageDescriptor* const none[1] = {nullptr};
  const ImageRegistry empty = {none, none, 0, 0, +[] {}};
  // The Run holds only a pointer, so the local registry has to outlive the call to
  // milestones::run.
  run.registry = &empty;
  // This check never passes and its limit is far off, so an end at frame 1 can only come from the
  // stop.
  run.milestones = {{"anything", 100, [](const View&) { return false; }}};
  std::string report;
  EXPECT_EQ(milestones::run(run, &report), milestones::kStopped) << report;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(report.rfind("stopped at frame 1: miss", 0), 0u) << report;
  EXPECT_NE(report.find("\nwhat was reached:\n  last milestone passed: none\n  frame 1\n  main CPU at 0x"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(": none\n  sub CPU at 0x"), std::string::npos) << "no image holds the program counter";
  EXPECT_NE(report.find("\n  last miss: main CPU at 0x"), std::string::npos) << report;
}

TEST(Milestones, ImagesAtNamesTheImagesWithARecordThere) {
  const CatalogRecord a_records[] = {{0x100, {}, 1, 4, nullptr}, {0x104, {}, 1, 4, nullptr}};
  const CatalogRecord b_records[] = {{0x104, {}, 1, 4, nullptr}};
  const ImageDescriptor a = {"a", 0x100, 8, 0, a_records, 2};
  const ImageDescriptor b = {"b", 0x104, 2, 0, b_records, 1};
  // Listing b twice shows that repeats are counted: 0x104 matches a, b and b, giving "a and 2
  // more". 0x102 lies between a's records at 0x100 and 0x104, so it gives "none".
  const ImageDescriptor* const list[] = {&a, &b, &b};
  const struct {
    uint32_t pc;
    const char* names;
  } cases[] = {{0x100, "a"}, {0x102, "none"}, {0x104, "a and 2 more"}, {0x200, "none"}};
  for (const auto& c : cases) EXPECT_EQ(milestones::images_at(list, 3, c.pc), c.names) << c.pc;
}

TEST(Milestones, AnUnreadableDiscIsASetUpFailure) {
  milestones::Run run = console_run();
  run.disc_path = "/nonexistent/disc.sgcdimg";
  // This check would pass at once, so the outcome shows that set-up failed before it could count.
  run.milestones = {{"anything", 1, [](const View&) { return true; }}};
  std::string report;
  EXPECT_EQ(milestones::run(run, &report), milestones::kSetupFailed);
  // The whole report is compared, so a set-up failure adds no section on what was reached.
  EXPECT_EQ(report, "setup failed: disc /nonexistent/disc.sgcdimg: cannot open image\n");
}

}  // namespace
