// The code images of the game program. The firmware's and the game's images
// are not generated yet, so the registry holds none: the first instruction of
// a run is a miss and the program stops with the native-execution report.
#include "host/startup.h"
#include "runtime/m68k.h"
#include "runtime/z80.h"

namespace {

void z80_without_program() { z80_miss(z80_live_pc()); }

const ImageDescriptor* const kNoImages[1] = {nullptr};
const ImageRegistry kRegistry = {kNoImages, kNoImages, 0, 0, z80_without_program};

}  // namespace

const ImageRegistry* image_registry() { return &kRegistry; }
