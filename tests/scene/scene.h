// The scene test program: two planes scrolling at different speeds with
// sprites moving across them (programs/scene.s), run in-process.
#pragma once

#include "runtime/machine.h"

// Creates `m` with the scene program as its firmware; false when the
// firmware file is missing or creation fails.
bool scene_create(Machine* m);
