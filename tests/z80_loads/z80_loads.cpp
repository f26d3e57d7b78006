/*
 * Builds a machine from `main.bin` and a registry of one main image, one sub image and a Z80 step
 * function; the running program's progress is read back from the first byte of work RAM.
 */
#include "tests/z80_loads/z80_loads.h"

#include <vector>

#include "tests/support/program_file.h"
#include "z80_loads_main.h"
#include "z80_loads_sub.h"

void z80_loads_z80_step();

namespace z80_loads {

namespace {

const ImageDescriptor* const kMain[] = {&z80_loads_main_image};
const ImageDescriptor* const kSub[] = {&z80_loads_sub_image};
const ImageRegistry kRegistry = {kMain, kSub, 1, 1, z80_loads_z80_step};

}  // namespace

bool create(Machine* m) {
  std::vector<uint8_t> firmware;
  if (!read_program_file(Z80_LOADS_DIR "/main.bin", 131072, firmware)) return false;
  return machine_create(m, firmware.data(), firmware.size(), &kRegistry);
}

Stage stage() { return Stage(work_ram[0]); }

}  // namespace z80_loads
