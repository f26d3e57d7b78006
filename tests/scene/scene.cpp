// The scene program as the main CPU's only image, and a machine that runs
// it in-process.
#include "tests/scene/scene.h"

#include <cstdio>
#include <vector>

#include "host/startup.h"
#include "runtime/z80.h"
#include "scene_program.h"

namespace {

void z80_without_program() { z80_miss(z80_live_pc()); }

const ImageDescriptor* const kMainImages[1] = {&scene_program_image};
const ImageDescriptor* const kNoImages[1] = {nullptr};
const ImageRegistry kRegistry = {kMainImages, kNoImages, 1, 0, z80_without_program};

}  // namespace

const ImageRegistry* image_registry() { return &kRegistry; }

bool scene_create(Machine* m) {
  std::vector<uint8_t> firmware(131072, 0);
  FILE* f = std::fopen(SCENE_FIRMWARE, "rb");
  if (!f) return false;
  const size_t n = std::fread(firmware.data(), 1, firmware.size(), f);
  std::fclose(f);
  return n == firmware.size() && machine_create(m, firmware.data(), firmware.size(), &kRegistry);
}
