/*
 * Sets up a machine from two program files: one goes to machine_create as firmware with the static
 * registry, the other is copied into program RAM afterwards.
 */
#include "tests/machine/workload.h"

#include <cstring>
#include <vector>

#include "tests/support/program_file.h"
#include "workload_main.h"
#include "workload_sub.h"

void workload_z80_step();

namespace {

const ImageDescriptor* const kMain[] = {&workload_main_image};
const ImageDescriptor* const kSub[] = {&workload_sub_image};
const ImageRegistry kRegistry = {kMain, kSub, 1, 1, workload_z80_step};

}  // namespace

const ImageRegistry* workload_registry() { return &kRegistry; }

bool workload_create(Machine* m) {
  std::vector<uint8_t> firmware, sub;
  // Both files are read before the machine is touched, so a failed read returns false with nothing
  // to destroy.
  if (!read_program_file(WORKLOAD_DIR "/main.bin", 131072, firmware) ||
      !read_program_file(WORKLOAD_DIR "/sub.bin", 0x80000, sub))
    return false;
  if (!machine_create(m, firmware.data(), firmware.size(), &kRegistry)) return false;
  std::memcpy(m->cd_hardware.prg_ram, sub.data(), sub.size());
  return true;
}
