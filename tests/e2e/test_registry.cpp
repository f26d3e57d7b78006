// The code images of the end-to-end test build: the console program for the
// main CPU, its sub CPU program (which it copies into program RAM) and the
// step function of its Z80 program.
#include "e2e_console.h"
#include "e2e_sub.h"
#include "host/startup.h"
#include "runtime/m68k.h"

void e2e_z80_step();

namespace {

const ImageDescriptor* const kMainImages[1] = {&e2e_console_image};
const ImageDescriptor* const kSubImages[1] = {&e2e_sub_image};
const ImageRegistry kRegistry = {kMainImages, kSubImages, 1, 1, e2e_z80_step};

}  // namespace

const ImageRegistry* image_registry() { return &kRegistry; }
