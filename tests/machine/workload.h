// The two-CPU workload: its image registry and a machine running it.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/machine.h"

const ImageRegistry* workload_registry();

// Creates `m` with the workload's main program as the firmware and its sub
// program in program RAM; false when a program file is missing or creation
// fails.
bool workload_create(Machine* m);
