// The Z80 loads: a main CPU program that loads Z80 programs as the
// console's own loaders do (see programs/main.s), and a machine running it.
#pragma once

#include <cstdint>

#include "runtime/machine.h"

namespace z80_loads {

// Creates `m` with the loads' main program as the firmware; false when a
// program file is missing or creation fails.
bool create(Machine* m);

// The step of the main program under way (programs/main.s): its work RAM
// byte at 0xFF0000.
enum Stage : uint8_t {
  kClear = 1,        // Z80 RAM cleared, the Z80 held in reset
  kFirstLoad,        // the first program copied, bus held, reset released
  kFirstRuns,
  kBlockWrite,       // the mailbox written, bus held, reset released
  kFirstRunsOn,
  kSecondLoad,       // the second program copied over the running first
  kSecondReset,      // then the Z80 held in reset, bus held
  kSecondReleased,   // reset released, bus still held
  kSecondRuns,
  kStages
};
Stage stage();

// The Z80 programs' counts in Z80 RAM (programs/z80.s, z80_next.s).
constexpr uint16_t kFirstPasses = 0x1F00;
constexpr uint16_t kFirstMark = 0x1F06;
constexpr uint16_t kSecondPasses = 0x1F20;
// The mark the main program writes into the first program's mailbox.
constexpr uint16_t kMark = 0xA55A;

}  // namespace z80_loads
