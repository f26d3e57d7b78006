// The game's milestones on views made by hand, followed as the runner follows
// them: a stage's condition is not met by what an earlier stage already
// shows (the boot program's hand-over inside the game program's range, the
// firmware's own Z80 driver, the firmware's FM logo song), each part of a
// condition fails alone just outside its bounds and holds just inside them,
// each stage is missed one frame after its frame limit, and the report of a
// miss says what was reached.
#include "tests/media/game_milestones.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

namespace {

using milestones::View;
using Step = std::function<void(View&)>;

uint8_t firmware_driver_ram[0x2000] = {0xF3, 0xF3, 0xED, 0x56};  // DI, DI, IM 1
uint8_t game_driver_ram[0x2000] = {0xF3, 0xC3, 0xA7, 0x00};      // DI, JP 0x00A7

// Views in the order the runner samples them, one a frame; each step
// changes the last.
struct Views {
  std::vector<View> list;
  View now;
  Views& then(const Step& change) {
    change(now);
    ++now.frame;
    list.push_back(now);
    return *this;
  }
  Views& wait(uint64_t frames) {
    for (uint64_t i = 0; i < frames; ++i) then([](View&) {});
    return *this;
  }
};

// The milestones passed over the views, and the report.
struct Followed {
  size_t passed = 0;
  bool missed = false;
  std::string report;
};

Followed follow(const Views& views) {
  const std::vector<milestones::Milestone> game = milestones::game_milestones();
  milestones::Progress progress(game);
  Followed f;
  for (const View& v : views.list) {
    progress.sample(v);
    if (!progress.end_frame(v, &f.report)) {
      progress.what_was_reached(v, &f.report);
      f.missed = true;
      break;
    }
  }
  f.passed = progress.passed();
  return f;
}

// The steps of a run that reaches every stage, by stage: firmware start, the
// resident sub program, the boot program at 0xFF0000, the Word RAM prologue
// and then the command loop with the sub program, the game's Z80 driver
// loaded and then in its main loop 10,000 instructions on, the first screen
// with PCM music, the save-slot menu.
const std::vector<std::vector<Step>>& stages() {
  static const std::vector<std::vector<Step>> kStages = {
      {[](View& x) {
        x.main_instructions = 1;
        x.main_pc = 0x000400;
      }},
      {[](View& x) { x.sub_pc = 0x006100; }},
      {[](View& x) { x.main_pc = 0xFF0000; }},
      {[](View& x) { x.main_pc = 0x200012; },
       [](View& x) {
         x.main_pc = 0xFF0050;
         x.sub_pc = 0x010200;
       }},
      {[](View& x) {
         x.z80_ram = game_driver_ram;
         x.z80_pc = 0x0000;
         x.z80_instructions = 50000;
       },
       [](View& x) {
         x.z80_pc = 0x00C8;
         x.z80_instructions = 70000;
       }},
      {[](View& x) {
        x.picture_colours = 4;
        x.pcm_frames = 31;
      }},
      {[](View& x) { x.sub_pc = 0x02B900; }},
  };
  return kStages;
}

// The views of the first `count` stages.
Views reached(size_t count) {
  Views v;
  for (size_t s = 0; s < count; ++s)
    for (const Step& step : stages()[s]) v.then(step);
  return v;
}

TEST(GameMilestones, TheWholeRunReachesEveryStage) {
  const Followed f = follow(reached(stages().size()));
  EXPECT_EQ(f.passed, milestones::game_milestones().size()) << f.report;
  EXPECT_FALSE(f.missed);
}

TEST(GameMilestones, EachStageIsReachedOnlyByItsOwnCode) {
  struct Case {
    const char* what;
    size_t before;            // stages reached first
    std::vector<Step> steps;  // then one view each
    size_t passed;
  };
  auto set = [](std::function<void(View&)> f) { return Step(std::move(f)); };
  auto main_at = [&](uint32_t pc) { return set([pc](View& x) { x.main_pc = pc; }); };
  auto sub_at = [&](uint32_t pc) { return set([pc](View& x) { x.sub_pc = pc; }); };
  auto z80_at = [&](uint16_t pc) { return set([pc](View& x) { x.z80_pc = pc; }); };
  auto both_at = [&](uint32_t main, uint32_t sub) {
    return set([main, sub](View& x) {
      x.main_pc = main;
      x.sub_pc = sub;
    });
  };
  // The main CPU after its first instruction.
  auto started_at = [&](uint32_t pc) {
    return set([pc](View& x) {
      x.main_instructions = 1;
      x.main_pc = pc;
    });
  };
  // The command loop and the sub program after the prologue.
  auto game_at = [&](uint32_t main, uint32_t sub) {
    return std::vector<Step>{main_at(0x200012), both_at(main, sub)};
  };
  // The prologue at pc, then the command loop and the sub program.
  auto prologue_at = [&](uint32_t pc) {
    return std::vector<Step>{main_at(pc), both_at(0xFF0050, 0x010200)};
  };
  // The game's driver loaded at 50,000 Z80 instructions, then a view with
  // the driver's bytes, its program counter and its instruction count.
  auto driver = [&](const uint8_t* ram, uint16_t pc, uint64_t instructions) {
    return std::vector<Step>{stages()[4][0], set([ram, pc, instructions](View& x) {
                               x.z80_ram = ram;
                               x.z80_pc = pc;
                               x.z80_instructions = instructions;
                             })};
  };
  static uint8_t driver_byte_off[4][0x2000];
  for (int k = 0; k < 4; ++k) {
    std::copy(game_driver_ram, game_driver_ram + 4, driver_byte_off[k]);
    driver_byte_off[k][k] ^= 0x01;
  }
  auto screen = [&](uint32_t colours, uint64_t pcm) {
    return set([colours, pcm](View& x) {
      x.picture_colours = colours;
      x.pcm_frames = pcm;
    });
  };
  const Case cases[] = {
      // Firmware start: an instruction run, in the firmware's range.
      {"no instruction run yet", 0, {set([](View& x) { x.main_pc = 0x400; })}, 0},
      {"the main CPU at the firmware's last word", 0, {started_at(0x01FFFE)}, 1},
      {"the main CPU past the firmware", 0, {started_at(0x020000)}, 0},
      // The resident sub program: 0x6000-0xB7FF.
      {"the sub CPU below the resident program", 1, {sub_at(0x005FFE)}, 1},
      {"the sub CPU at the resident program's start", 1, {sub_at(0x006000)}, 2},
      {"the sub CPU at the resident program's last word", 1, {sub_at(0x00B7FE)}, 2},
      {"the sub CPU past the resident program", 1, {sub_at(0x00B800)}, 1},
      // The boot program: 0xFF0000-0xFF05FF.
      {"the main CPU below the boot program", 2, {main_at(0xFEFFFE)}, 2},
      {"the main CPU at the boot program's last word", 2, {main_at(0xFF05FE)}, 3},
      {"the main CPU past the boot program", 2, {main_at(0xFF0600)}, 2},
      // Both game programs: the prologue 0x200000-0x200021, then the command
      // loop 0xFF0022-0xFF0115, and the sub program 0x10000-0x2F051.
      {"the prologue, the command loop and the sub program", 3, stages()[3], 4},
      {"the sub CPU still in the resident program", 3, game_at(0xFF0050, 0x006100), 3},
      {"the sub CPU below the game program", 3, game_at(0xFF0050, 0x00FFFE), 3},
      {"the sub CPU at the game program's start", 3, game_at(0xFF0050, 0x010000), 4},
      {"the sub CPU at the game program's last word", 3, game_at(0xFF0050, 0x02F050), 4},
      {"the sub CPU past the game program", 3, game_at(0xFF0050, 0x02F052), 3},
      {"the main CPU below the command loop, in the boot program's range", 3, game_at(0xFF0020, 0x010200), 3},
      {"the main CPU at the command loop's start", 3, game_at(0xFF0022, 0x010200), 4},
      {"the main CPU at the command loop's last word", 3, game_at(0xFF0114, 0x010200), 4},
      {"the main CPU past the command loop", 3, game_at(0xFF0116, 0x010200), 3},
      {"the boot program's hand-over lies in the game program's range", 3, {both_at(0xFF05A4, 0x010200)}, 3},
      {"the command loop's range without the Word RAM prologue", 3, {both_at(0xFF0050, 0x010200)}, 3},
      {"the command loop before the prologue does not count", 3,
       {main_at(0xFF0050), main_at(0x200012), both_at(0xFF05A4, 0x010200)},
       3},
      {"a prologue below 0x200000", 3, prologue_at(0x1FFFFE), 3},
      {"the prologue's first word", 3, prologue_at(0x200000), 4},
      {"the prologue's last word", 3, prologue_at(0x200020), 4},
      {"past the prologue", 3, prologue_at(0x200022), 3},
      // The game's Z80 driver: its first four bytes, its main loop
      // 0x00C1-0x00F0, and 10,000 instructions since it came.
      {"the game's driver in its main loop", 4, driver(game_driver_ram, 0x00C8, 60000), 5},
      {"no Z80 RAM", 4,
       {set([](View& x) {
         x.z80_pc = 0x00C8;
         x.z80_instructions = 100000;
       })},
       4},
      {"the firmware's driver in its own code at the same addresses", 4,
       {set([](View& x) {
          x.z80_ram = firmware_driver_ram;
          x.z80_pc = 0x00C8;
          x.z80_instructions = 100000;
        }),
        set([](View& x) { x.z80_instructions = 200000; })},
       4},
      {"the driver's first byte differs", 4, driver(driver_byte_off[0], 0x00C8, 100000), 4},
      {"the driver's second byte differs", 4, driver(driver_byte_off[1], 0x00C8, 100000), 4},
      {"the driver's third byte differs", 4, driver(driver_byte_off[2], 0x00C8, 100000), 4},
      {"the driver's fourth byte differs", 4, driver(driver_byte_off[3], 0x00C8, 100000), 4},
      {"the game's driver loaded but not run since", 4, driver(game_driver_ram, 0x00C8, 59999), 4},
      {"the game's driver before its main loop", 4, driver(game_driver_ram, 0x00C0, 100000), 4},
      {"the game's driver at its start", 4, driver(game_driver_ram, 0x0000, 100000), 4},
      {"the game's driver at its main loop's first byte", 4, driver(game_driver_ram, 0x00C1, 100000), 5},
      {"the game's driver at its main loop's last byte", 4, driver(game_driver_ram, 0x00F0, 100000), 5},
      {"the game's driver past its main loop", 4, driver(game_driver_ram, 0x00F1, 100000), 4},
      {"the game's driver loaded after the firmware's ran there", 4,
       {z80_at(0x00C8), set([](View& x) {
          x.z80_ram = game_driver_ram;
          x.z80_instructions = 100000;
        }),
        set([](View& x) { x.z80_instructions = 105000; })},
       4},
      // The first screens with the game's music: 4 colours and 31 frames of
      // PCM after the driver was seen running.
      {"four colours and 31 PCM frames", 5, {screen(4, 31)}, 6},
      {"three colours", 5, {screen(3, 1000)}, 5},
      {"30 PCM frames", 5, {screen(64, 30)}, 5},
      {"FM notes on a drawn screen: the firmware's logo song", 5,
       {set([](View& x) {
         x.picture_colours = 12;
         x.ym_key_ons = 400;
         x.pcm_frames = 10;
       })},
       5},
      {"PCM frames before the driver ran do not count", 4,
       {screen(12, 100), stages()[4][0], stages()[4][1], screen(12, 110)}, 5},
      // The save-slot menu: 0x2B836-0x2CCB1.
      {"the sub CPU below the save-slot menu", 6, {sub_at(0x02B834)}, 6},
      {"the sub CPU at the save-slot menu's start", 6, {sub_at(0x02B836)}, 7},
      {"the sub CPU at the save-slot menu's last word", 6, {sub_at(0x02CCB0)}, 7},
      {"the sub CPU past the save-slot menu", 6, {sub_at(0x02CCB2)}, 6},
  };
  for (const Case& c : cases) {
    Views views = reached(c.before);
    ASSERT_EQ(follow(views).passed, c.before) << c.what;
    for (const Step& step : c.steps) views.then(step);
    const Followed f = follow(views);
    EXPECT_EQ(f.passed, c.passed) << c.what << "\n" << f.report;
    EXPECT_FALSE(f.missed) << c.what;
  }
}

// Each stage reached at the last frame of its limit passes; one frame later
// it is missed, and the report says which stage was passed last and when.
// The limits are the frames each stage may take after the one before it.
TEST(GameMilestones, EachStageIsMissedOneFrameAfterItsLimit) {
  const std::vector<milestones::Milestone> game = milestones::game_milestones();
  const uint64_t kLimits[] = {2, 300, 1500, 1500, 600, 1800, 7200};
  ASSERT_EQ(game.size(), stages().size());
  ASSERT_EQ(std::size(kLimits), stages().size());
  for (size_t s = 0; s < stages().size(); ++s) {
    const uint64_t limit = kLimits[s];
    const std::vector<Step>& steps = stages()[s];
    ASSERT_GE(limit, steps.size()) << game[s].name;
    for (const bool late : {false, true}) {
      SCOPED_TRACE(game[s].name + (late ? ": late" : ": in time"));
      Views views = reached(s);
      const uint64_t since = views.now.frame;
      for (size_t i = 0; i + 1 < steps.size(); ++i) views.then(steps[i]);
      // The stage's last step at frame since + limit, or one later.
      views.wait(since + limit - 1 - views.now.frame + (late ? 1 : 0));
      views.then(steps.back());
      const Followed f = follow(views);
      if (!late) {
        EXPECT_FALSE(f.missed) << f.report;
        EXPECT_EQ(f.passed, s + 1) << f.report;
        char at[64];
        std::snprintf(at, sizeof at, "reached at frame %6llu: ", static_cast<unsigned long long>(since + limit));
        EXPECT_NE(f.report.find(at + game[s].name + "\n"), std::string::npos) << f.report;
        continue;
      }
      EXPECT_TRUE(f.missed);
      EXPECT_EQ(f.passed, s);
      const std::string frame = std::to_string(since + limit);
      const std::string last =
          s == 0 ? std::string("none") : game[s - 1].name + " (frame " + std::to_string(since) + ")";
      EXPECT_NE(f.report.find("missed: " + game[s].name + " (not within " + std::to_string(limit) + " frames; frame " +
                              frame + ": main 0x"),
                std::string::npos)
          << f.report;
      EXPECT_NE(f.report.find(")\nwhat was reached:\n  last milestone passed: " + last + "\n  frame " + frame + "\n"),
                std::string::npos)
          << f.report;
    }
  }
}

// The report of a miss: the frame, where the CPUs and the Z80 were, the Z80's
// instructions, the key-ons and the colours of the last view.
TEST(GameMilestones, TheReportOfAMissSaysWhatWasReached) {
  Views views = reached(4);
  const uint64_t since = views.now.frame;
  views.then([](View& x) {
    x.z80_ram = firmware_driver_ram;
    x.z80_pc = 0x00C8;
    x.z80_instructions = 123456;
    x.ym_key_ons = 7;
    x.picture_colours = 9;
  });
  views.wait(600);
  const Followed f = follow(views);
  ASSERT_TRUE(f.missed);
  const std::string frame = std::to_string(since + 600);
  EXPECT_EQ(f.report.substr(f.report.find("missed: ")),
            "missed: the game's Z80 sound driver in its main loop (not within 600 frames; frame " + frame +
                ": main 0xFF0050, sub 0x010200, Z80 0x00C8, 123456 Z80 instructions, 7 key-ons, 9 colours)\n"
                "what was reached:\n"
                "  last milestone passed: the game's programs started on both CPUs (frame " +
                std::to_string(since) + ")\n  frame " + frame + "\n");
  // Before the first milestone: none passed.
  Views none;
  none.wait(2);
  const Followed first = follow(none);
  ASSERT_TRUE(first.missed);
  EXPECT_NE(first.report.find("what was reached:\n  last milestone passed: none\n  frame 2\n"), std::string::npos)
      << first.report;
}

}  // namespace
