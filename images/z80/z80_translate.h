// Z80 step-function generator: translation of one encoding into a C++ body,
// and the emission of whole step functions from source images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One translated encoding at one address.
struct Z80Translation {
  int length = 0;          // bytes of the encoding
  int compare_length = 0;  // bytes compared before the body runs (less for a dynamic operand)
  std::string text;        // assembly-style name, for comments and reports
  std::string body;        // C++ statements working on z80_live
  std::string skip;        // set when the encoding is not translated: the reason
};

// Longest encoding the generator accepts (prefix chains included).
constexpr int Z80_MAX_ENCODING = 8;

// Translates the encoding that starts with bytes[0] at address. avail is the
// number of bytes that belong to the encoding's window (bytes beyond it may
// not be read). With dynamic set, immediate and address operands are read
// from memory when the body runs and only the bytes before them are
// compared. Returns false (with skip set) for forms that are not translated
// or that run past the window.
bool z80_translate(const uint8_t* bytes, int avail, uint16_t address, bool dynamic,
                   Z80Translation* out);

// Emits one case function: the variants in order, each compared byte by byte
// through z80_read before its body runs; no match calls z80_miss(address).
std::string z80_emit_case(const std::string& function_name, uint16_t address,
                          const std::vector<std::pair<std::vector<uint8_t>, Z80Translation>>& variants);

// A source image: 8 KiB of Z80 RAM.
struct Z80SourceImage {
  std::string name;
  std::vector<uint8_t> bytes;  // exactly 8,192
};

struct Z80ProgramStats {
  int cases = 0;
  int variants = 0;
  int variant_histogram[5] = {0, 0, 0, 0, 0};  // cases with 0..4+ variants (one half)
  int untranslated = 0;                        // encodings dropped (one half)
  std::vector<std::string> notes;              // one line per dropped encoding
};

// Emits a complete translation unit that defines `void function_name()`, the
// step function over 0x0000-0x3FFF: the cases of 0x0000-0x1FFF decoded from
// the images (distinct encodings in order of first appearance) and the same
// again for the mirror at 0x2000-0x3FFF. dynamic_addresses (0x0000-0x1FFF)
// name the cases whose variants read their operands when they run.
std::string z80_emit_program(const std::string& function_name, const std::vector<Z80SourceImage>& images,
                             const std::vector<uint16_t>& dynamic_addresses, Z80ProgramStats* stats);
