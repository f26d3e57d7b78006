// The program of the synthetic media build (the synthetic firmware, both
// 68000s and the Z80 all as native code, the firmware table service on)
// with the scheduler's shortcuts and without them, set up as the program
// sets itself up: the same frames, records, sound-chip writes and save
// state, from power-on through the firmware's boot (the sub CPU's programs
// unpacked and started, the Z80 driver loaded) and on with every processor
// running.
#include <gtest/gtest.h>

#include <vector>

#include "host/build_constants.h"
#include "host/startup.h"
#include "segacd/cdd.h"
#include "segacd/disc_image.h"
#include "segacd/table_service.h"
#include "tests/support/equivalence.h"
#include "tests/support/program_file.h"

namespace {

DiscImage* disc = nullptr;
std::vector<uint8_t> firmware;

int read_sector(void* image, int32_t lba, uint8_t* frame) {
  return disc_image_read_sector(static_cast<DiscImage*>(image), lba, frame);
}

bool create(Machine* m) {
  if (read_program_file(MEDIA_SYNTHETIC_DIR "/firmware.bin", 131072, firmware) != firmware.size()) return false;
  char message[256] = "";
  disc = disc_image_open(MEDIA_SYNTHETIC_DIR "/disc.sgcdimg", nullptr, message, sizeof message);
  if (!disc) return false;
  if (!machine_create(m, firmware.data(), firmware.size(), image_registry())) return false;
  if (!cdd_load_toc(&m->cd_hardware.cdd, disc_image_toc(disc))) return false;
  cd_set_media_reader(&m->cd_machine, read_sector, disc, nullptr, nullptr);
  if (kTableServiceDigestsKnown) bios_table_service_set_digests(kQualifiedFirmwareSha256, kFirmwareTableRoutineSha256);
  install_bios_table_service(&m->cd_machine, firmware.data(), firmware.size());
  return true;
}

TEST(Equivalence, SyntheticMediaProgram) {
  equivalence::Program p;
  p.name = "synthetic media program";
  p.frames = equivalence::frames(300, 120);
  p.create = create;
  p.check = [](const Machine& m) {
    EXPECT_GT(m.cd_machine.sub_context.instructions, 0u) << "the sub CPU ran";
    EXPECT_GT(m.z80.instructions, 0u) << "the Z80 driver ran";
    // Its five bars in colour: every part of the boot passed its check.
    const bool colours[5][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 1, 1}};
    for (int k = 0; k < 5; ++k) {
      const uint32_t px = m.pixels.pixels[100][64 * k + 32];
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = px >> (16 - 8 * c) & 0xFF;
        EXPECT_TRUE(colours[k][c] ? v > 200 : v < 40) << "bar " << k << ": " << std::hex << px;
      }
    }
  };
  using equivalence::Shortcut;
  p.exercises = {Shortcut::kMainIdle, Shortcut::kDeferredCatchUp, Shortcut::kZ80Stretch,
                 Shortcut::kZ80GoBack, Shortcut::kZ80Idle, Shortcut::kZ80LineCrossing};
  p.release = [] {
    bios_table_service_set_digests(nullptr, nullptr);
    disc_image_close(disc);
    disc = nullptr;
  };
  equivalence::expect_equivalent(p);
}

}  // namespace
