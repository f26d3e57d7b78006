// The end-to-end console program in its busy mode (Start held at power-on:
// the sub CPU and the Z80 run programs of their own) with the scheduler's
// shortcuts and without them: the same frames, records, sound-chip writes
// and save state. The program's disc is in the drive as in a real run.
#include <gtest/gtest.h>

#include <vector>

#include "host/startup.h"
#include "segacd/cdd.h"
#include "segacd/disc_image.h"
#include "tests/support/equivalence.h"
#include "tests/support/program_file.h"

namespace {

DiscImage* disc = nullptr;
std::vector<uint8_t> firmware;

int read_sector(void* image, int32_t lba, uint8_t* frame) {
  return disc_image_read_sector(static_cast<DiscImage*>(image), lba, frame);
}

bool create(Machine* m) {
  if (read_program_file(E2E_FIRMWARE, 131072, firmware) != firmware.size()) return false;
  char message[256] = "";
  disc = disc_image_open(E2E_DISC, nullptr, message, sizeof message);
  if (!disc) return false;
  if (!machine_create(m, firmware.data(), firmware.size(), image_registry())) return false;
  if (!cdd_load_toc(&m->cd_hardware.cdd, disc_image_toc(disc))) return false;
  cd_set_media_reader(&m->cd_machine, read_sector, disc, nullptr, nullptr);
  install_bios_table_service(&m->cd_machine, firmware.data(), firmware.size());
  return true;
}

TEST(Equivalence, ConsoleProgram) {
  equivalence::Program p;
  p.name = "end-to-end console program";
  // Two rounds of the sub CPU's PCM tone (16 of every 128 frames), Word RAM
  // every 32 frames, the Z80 let run one frame in four; B held a while.
  p.frames = equivalence::frames(300, 90);
  p.create = create;
  p.before_frame = [](Machine* m, uint32_t f) {
    machine_set_pad(m, 0, f < 2 ? PAD_START : f >= 40 && f < 60 ? PAD_B : 0);
  };
  p.check = [](const Machine& m) {
    EXPECT_GT(m.cd_machine.sub_context.instructions, 0u) << "the sub CPU ran";
    EXPECT_GT(m.z80.instructions, 0u) << "the Z80 ran";
  };
  using equivalence::Shortcut;
  p.exercises = {Shortcut::kMainIdle,      Shortcut::kDeferredCatchUp, Shortcut::kZ80Stretch,
                 Shortcut::kZ80DroppedPass, Shortcut::kZ80GoBack,       Shortcut::kZ80LineCrossing};
  p.release = [] {
    disc_image_close(disc);
    disc = nullptr;
  };
  equivalence::expect_equivalent(p);
}

}  // namespace
