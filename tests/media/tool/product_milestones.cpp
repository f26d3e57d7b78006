// The game's headless milestones on a program built from the user's firmware
// and disc: firmware start, the sub CPU's resident program, the disc's boot
// program, both game programs, the Z80 driver, the first screens with music,
// and a scripted pad through the opening to the save-slot menu.
//
//   sarvo_milestones [--bios FILE --disc FILE]   (default: SARVO_FIRMWARE, SARVO_DISC)
//
// Prints one line per milestone and exits with 0 when all are reached, 1
// when one is missed or the machine stops, 2 on a usage or set-up error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "host/build_constants.h"
#include "host/startup.h"
#include "tests/media/milestones.h"

namespace {

using milestones::in;
using milestones::View;

constexpr uint16_t kStart = 0x80;

std::vector<milestones::Milestone> game_milestones() {
  struct Seen {
    bool main_game = false, sub_game = false;
    uint64_t z80_at_start = 0, key_ons_at_start = 0, pcm_at_start = 0;
  };
  auto seen = std::make_shared<Seen>();
  return {
      {"firmware start: the main CPU runs the firmware", 2,
       [](const View& v) { return v.main_instructions > 0 && v.main_pc < 0x20000; }},
      {"the sub CPU runs the firmware's resident program", 300,
       [](const View& v) { return in(v.sub_pc, 0x6000, 0xB800); }},
      {"the disc's boot program entered at 0xFF0000", 1500,
       [](const View& v) { return in(v.main_pc, 0xFF0000, 0xFF0600); }},
      {"the game's programs started on both CPUs", 900,
       [seen](const View& v) {
         seen->main_game |= in(v.main_pc, 0xFF0022, 0xFF3A4E);
         seen->sub_game |= in(v.sub_pc, 0x10000, 0x2F052);
         if (!(seen->main_game && seen->sub_game)) return false;
         seen->z80_at_start = v.z80_instructions;
         seen->key_ons_at_start = v.ym_key_ons;
         seen->pcm_at_start = v.pcm_frames;
         return true;
       }},
      {"the Z80 sound driver running", 600,
       [seen](const View& v) { return v.z80_instructions > seen->z80_at_start + 10000 && v.z80_pc < 0x2000; }},
      {"the first screens drawn and music playing", 1800,
       [seen](const View& v) {
         // Music: FM notes keyed on, or the PCM chip playing a stream.
         const bool music = v.ym_key_ons > seen->key_ons_at_start || v.pcm_frames > seen->pcm_at_start + 30;
         return v.picture_colours >= 4 && music;
       }},
      {"through the opening with the pad: the save-slot menu runs", 7200,
       [](const View& v) { return in(v.sub_pc, 0x2B836, 0x2CCB2); }},
  };
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* bios = std::getenv("SARVO_FIRMWARE");
  const char* disc = std::getenv("SARVO_DISC");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--bios")
      bios = argv[i + 1];
    else if (a == "--disc")
      disc = argv[i + 1];
  }
  if (!bios || !disc || !*bios || !*disc) {
    std::fprintf(stderr, "usage: sarvo_milestones --bios FILE --disc FILE\n");
    return 2;
  }
  milestones::Run run;
  if (!read_file(bios, &run.firmware)) {
    std::fprintf(stderr, "cannot read %s\n", bios);
    return 2;
  }
  run.disc_path = disc;
  run.registry = image_registry();
  if (kTableServiceDigestsKnown) {
    run.firmware_sha256 = kQualifiedFirmwareSha256;
    run.routine_sha256 = kFirmwareTableRoutineSha256;
  }
  run.milestones = game_milestones();
  // Start held for 5 frames every 90 frames: starts the disc at the firmware's
  // start screen and skips through the opening.
  for (uint64_t f = 60; f < 20000; f += 90) run.pads.push_back({f, 5, kStart});
  std::string report;
  const milestones::Outcome outcome = milestones::run(run, &report);
  std::fputs(report.c_str(), stdout);
  if (outcome == milestones::kSetupFailed) return 2;
  return outcome == milestones::kAllReached ? 0 : 1;
}
