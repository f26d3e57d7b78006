#include "tests/media/game_milestones.h"

#include <cstring>
#include <memory>

namespace milestones {

namespace {

constexpr uint16_t kStart = 0x80;

// The game's Z80 driver begins with DI and JP 0x00A7 (its start-up); the
// firmware's own driver begins otherwise.
constexpr uint8_t kGameDriverStart[4] = {0xF3, 0xC3, 0xA7, 0x00};

}  // namespace

std::vector<Milestone> game_milestones() {
  struct Seen {
    bool prologue = false, main_loop = false, sub_game = false;
    bool game_driver = false;
    uint64_t z80_at_driver = 0;  // Z80 instructions when the game's driver was first seen in Z80 RAM
    uint64_t pcm_at_driver = 0;  // PCM frames when it was seen running
  };
  auto seen = std::make_shared<Seen>();
  return {
      {"firmware start: the main CPU runs the firmware", 2,
       [](const View& v) { return v.main_instructions > 0 && v.main_pc < 0x20000; }},
      {"the sub CPU runs the firmware's resident program", 300,
       [](const View& v) { return in(v.sub_pc, 0x6000, 0xB800); }},
      {"the disc's boot program entered at 0xFF0000", 1500,
       [](const View& v) { return in(v.main_pc, 0xFF0000, 0xFF0600); }},
      // The boot program's hand-over runs inside the work-RAM copy's range:
      // the main CPU must first run the Word RAM prologue, then the start-up
      // and command loop it jumps to. No figure is known for how long the
      // firmware's logo screen runs before.
      {"the game's programs started on both CPUs", 1500,
       [seen](const View& v) {
         seen->prologue |= in(v.main_pc, 0x200000, 0x200022);
         seen->main_loop |= seen->prologue && in(v.main_pc, 0xFF0022, 0xFF0116);
         seen->sub_game |= in(v.sub_pc, 0x10000, 0x2F052);
         return seen->main_loop && seen->sub_game;
       }},
      // The firmware's driver also runs code at 0x00C1-0x00F0: the game's
      // driver must be in Z80 RAM and have run since it came there.
      {"the game's Z80 sound driver in its main loop", 600,
       [seen](const View& v) {
         if (!v.z80_ram || std::memcmp(v.z80_ram, kGameDriverStart, sizeof kGameDriverStart) != 0) return false;
         if (!seen->game_driver) {
           seen->game_driver = true;
           seen->z80_at_driver = v.z80_instructions;
         }
         if (!in(v.z80_pc, 0x00C1, 0x00F1) || v.z80_instructions < seen->z80_at_driver + 10000) return false;
         seen->pcm_at_driver = v.pcm_frames;
         return true;
       }},
      // The game's music is the PCM driver's; the firmware's logo song is FM.
      {"the first screens drawn and music playing", 1800,
       [seen](const View& v) { return v.picture_colours >= 4 && v.pcm_frames > seen->pcm_at_driver + 30; }},
      {"through the opening with the pad: the save-slot menu runs", 7200,
       [](const View& v) { return in(v.sub_pc, 0x2B836, 0x2CCB2); }},
  };
}

std::vector<PadPress> game_pads() {
  std::vector<PadPress> pads;
  for (uint64_t f = 60; f < 20000; f += 90) pads.push_back({f, 5, kStart});
  return pads;
}

}  // namespace milestones
