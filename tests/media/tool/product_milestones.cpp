// The game's headless milestones on a program built from the user's firmware
// and disc: firmware start, the sub CPU's resident program, the disc's boot
// program, both game programs, the Z80 driver, the first screens with music,
// and a scripted pad through the opening to the save-slot menu.
//
//   sarvo_milestones [--bios FILE --disc FILE]   (default: SARVO_FIRMWARE, SARVO_DISC)
//
// Prints one line per milestone reached and exits with 0 when all are
// reached; when one is missed or the machine stops, a few lines of what was
// reached (for a report) and exit 1; 2 on a usage or set-up error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "host/build_constants.h"
#include "host/startup.h"
#include "tests/media/game_milestones.h"

namespace {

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
  run.milestones = milestones::game_milestones();
  run.pads = milestones::game_pads();
  std::string report;
  const milestones::Outcome outcome = milestones::run(run, &report);
  std::fputs(report.c_str(), stdout);
  if (outcome == milestones::kSetupFailed) return 2;
  return outcome == milestones::kAllReached ? 0 : 1;
}
