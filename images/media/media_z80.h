// The Z80 side of the media build: the sound block taken from an effect bank,
// and the checks of the step function's cases against the counts the table
// states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "images/media/media_table.h"
#include "images/z80/z80_translate.h"

namespace media {

// A block of an effect bank that an `effect` directive accepts: its offset in
// the bank and the effect numbers whose table entries name it.
struct EffectCandidate {
  uint32_t offset = 0;
  std::vector<uint32_t> numbers;
};

// The effect bank as the game reads it: big-endian 16-bit offsets indexed by
// effect number (bit 15 set: no effect) up to the first block; a block's size
// is the next entry with bit 15 clear minus its own offset. Returns the
// blocks of the directive's size that hold its match bytes, in bank order;
// `effects` receives the number of table entries that name a block.
std::vector<EffectCandidate> find_effect_blocks(const std::vector<uint8_t>& bank, const EffectDirective& effect,
                                                int* effects);

// The dynamic-operand marks of the step function, as the generator takes them.
std::vector<Z80DynamicMark> z80_dynamic_marks(const Z80StepBlock& step);

// One failed check of the step function: every one is a reading of the
// sources' bytes at the Z80 addresses `reads`; `stage` counts the checks
// made before it.
struct Z80Failure {
  std::string check, expected, found;
  Range reads;
  int stage = 0;
};

// Compares the cases decoded from the sources (z80_collect_cases) with what
// the step block states: the dynamic-operand variants, the variants of
// single cases, the NOP-only ranges, then the counts. Every check that
// fails, in that order.
std::vector<Z80Failure> check_z80_cases(const Z80StepBlock& step, const std::vector<Z80SourceImage>& images,
                                        const std::vector<std::vector<Z80Variant>>& cases,
                                        const Z80ProgramStats& stats);

// The counts found, each followed by the stated value when the table states
// one: "variants 14610 (stated 14610)".
std::vector<std::string> z80_counts_report(const Z80StepBlock& step, const Z80ProgramStats& stats);

}  // namespace media
