// The console's clocks: the Genesis master clock and the sub CPU's clock
// ("Subclock"), the scheduler's unit.
#pragma once

#include <cstdint>

constexpr uint64_t kMasterClocksPerSecond = 53693175;
constexpr uint64_t kSubclocksPerSecond = 12500000;
