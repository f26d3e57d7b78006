// The game's milestones on views made by hand: a stage's condition is not met
// by what an earlier stage already shows (the boot program's hand-over inside
// the game program's range, the firmware's own Z80 driver, the firmware's FM
// logo song), and is met by the stage itself.
#include "tests/media/game_milestones.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using milestones::View;

uint8_t firmware_driver_ram[0x2000] = {0xF3, 0xF3, 0xED, 0x56};  // DI, DI, IM 1
uint8_t game_driver_ram[0x2000] = {0xF3, 0xC3, 0xA7, 0x00};      // DI, JP 0x00A7

// Views in the order the runner samples them; each step changes the last.
struct Views {
  std::vector<View> list;
  View now;
  Views& then(const std::function<void(View&)>& change) {
    change(now);
    ++now.frame;
    list.push_back(now);
    return *this;
  }
};

// The milestones passed in order over the views.
size_t passed(const Views& views) {
  const std::vector<milestones::Milestone> game = milestones::game_milestones();
  size_t next = 0;
  for (const View& v : views.list)
    while (next < game.size() && game[next].reached(v)) ++next;
  return next;
}

// Firmware start, the resident sub program, the boot program at 0xFF0000.
Views booted() {
  Views v;
  v.then([](View& x) {
     x.main_instructions = 1;
     x.main_pc = 0x000400;
   })
      .then([](View& x) { x.sub_pc = 0x006100; })
      .then([](View& x) { x.main_pc = 0xFF0000; });
  return v;
}

// ...and both game programs: the prologue, then the command loop.
Views game_started() {
  Views v = booted();
  v.then([](View& x) { x.main_pc = 0x200012; })
      .then([](View& x) {
        x.main_pc = 0xFF0050;
        x.sub_pc = 0x010200;
      });
  return v;
}

// ...and the game's Z80 driver in its main loop.
Views driver_running() {
  Views v = game_started();
  v.then([](View& x) {
     x.z80_ram = game_driver_ram;
     x.z80_pc = 0x0000;
     x.z80_instructions = 50000;
   })
      .then([](View& x) {
        x.z80_pc = 0x00C8;
        x.z80_instructions = 70000;
      });
  return v;
}

TEST(GameMilestones, EachStageIsReachedOnlyByItsOwnCode) {
  using Step = std::function<void(View&)>;
  struct Case {
    const char* what;
    std::function<Views()> start;
    std::vector<Step> steps;  // after the start, one view each
    size_t passed;
  };
  const Case cases[] = {
      {"booted", booted, {}, 3},
      {"the boot program's hand-over lies in the game program's range",
       booted,
       {[](View& x) {
         x.main_pc = 0xFF05A4;
         x.sub_pc = 0x010200;
       }},
       3},
      {"the command loop's range without the Word RAM prologue",
       booted,
       {[](View& x) {
         x.main_pc = 0xFF0050;
         x.sub_pc = 0x010200;
       }},
       3},
      {"the command loop before the prologue does not count",
       booted,
       {[](View& x) { x.main_pc = 0xFF0050; }, [](View& x) { x.main_pc = 0x200012; },
        [](View& x) {
          x.main_pc = 0xFF05A4;
          x.sub_pc = 0x010200;
        }},
       3},
      {"the prologue, the command loop and the sub program", game_started, {}, 4},
      {"the firmware's driver in its own code at the same addresses",
       game_started,
       {[](View& x) {
          x.z80_ram = firmware_driver_ram;
          x.z80_pc = 0x00C8;
          x.z80_instructions = 100000;
        },
        [](View& x) { x.z80_instructions = 200000; }},
       4},
      {"the game's driver loaded but not run since",
       game_started,
       {[](View& x) {
          x.z80_pc = 0x00C8;
          x.z80_instructions = 100000;
        },
        [](View& x) { x.z80_ram = game_driver_ram; }, [](View& x) { x.z80_instructions = 105000; }},
       4},
      {"the game's driver outside its main loop",
       game_started,
       {[](View& x) {
          x.z80_ram = game_driver_ram;
          x.z80_instructions = 50000;
        },
        [](View& x) {
          x.z80_pc = 0x0340;
          x.z80_instructions = 90000;
        }},
       4},
      {"the game's driver in its main loop", driver_running, {}, 5},
      {"FM notes on a drawn screen: the firmware's logo song",
       driver_running,
       {[](View& x) {
         x.picture_colours = 12;
         x.ym_key_ons = 400;
         x.pcm_frames = 10;
       }},
       5},
      {"PCM frames before the driver ran do not count",
       game_started,
       {[](View& x) {
          x.pcm_frames = 100;
          x.picture_colours = 12;
        },
        [](View& x) {
          x.z80_ram = game_driver_ram;
          x.z80_instructions = 50000;
        },
        [](View& x) {
          x.z80_pc = 0x00C8;
          x.z80_instructions = 70000;
        },
        [](View& x) { x.pcm_frames = 110; }},
       5},
      {"the PCM driver playing on a drawn screen, then the save-slot menu",
       driver_running,
       {[](View& x) {
          x.picture_colours = 4;
          x.pcm_frames = 31;
        },
        [](View& x) { x.sub_pc = 0x02B900; }},
       7},
  };
  for (const Case& c : cases) {
    Views views = c.start();
    for (const Step& step : c.steps) views.then(step);
    EXPECT_EQ(passed(views), c.passed) << c.what;
  }
}

}  // namespace
