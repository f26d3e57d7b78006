// The code images of the end-to-end test build: the console program as the
// main CPU's only image. The sub CPU stays in reset and the Z80 is never
// released, so neither has code.
#include "e2e_console.h"
#include "host/startup.h"
#include "runtime/m68k.h"
#include "runtime/z80.h"

namespace {

void z80_without_program() { z80_miss(z80_live_pc()); }

const ImageDescriptor* const kMainImages[1] = {&e2e_console_image};
const ImageDescriptor* const kNoImages[1] = {nullptr};
const ImageRegistry kRegistry = {kMainImages, kNoImages, 1, 0, z80_without_program};

}  // namespace

const ImageRegistry* image_registry() { return &kRegistry; }
