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

// A dynamic-operand mark: at `address` (0x0000-0x1FFF, and again at its
// mirror) the encodings that begin with `opcode` (every encoding there when
// it is empty) compare only their bytes before the operand and read the
// operand from memory when they run.
struct Z80DynamicMark {
  uint16_t address = 0;
  std::vector<uint8_t> opcode;
};

// Parses "ADDR" or "ADDR:HEXBYTES" (for example 0x0397:FD2A).
bool z80_parse_dynamic_mark(const std::string& text, Z80DynamicMark* out);

// One variant of a case: the encoding (Z80_MAX_ENCODING bytes, of which the
// translation's length belong to it) and its translation at the case's
// address.
struct Z80Variant {
  std::vector<uint8_t> bytes;
  Z80Translation translation;
};

// Counts of one half (0x0000-0x1FFF; the mirror has the same again).
struct Z80ProgramStats {
  int cases = 0;
  int variants = 0;
  int variant_histogram[5] = {0, 0, 0, 0, 0};     // cases with 0..4+ variants
  int encoding_lengths[Z80_MAX_ENCODING + 1] = {};  // variants by encoding length
  int dynamic_variants = 0;                        // variants that read their operand
  int untranslated = 0;                            // encodings dropped
  std::vector<std::string> notes;                  // one line per dropped encoding
};

// Decodes every image at every address 0x0000-0x1FFF: the variants of each
// case are the distinct encodings (by their compared bytes) in the order of
// first appearance, image by image. Returns 0x2000 cases.
std::vector<std::vector<Z80Variant>> z80_collect_cases(const std::vector<Z80SourceImage>& images,
                                                       const std::vector<Z80DynamicMark>& marks,
                                                       Z80ProgramStats* stats);

// The counts as text lines ("cases 8192", "case-variants 3377 3213 1601 1",
// ...), the lines z80gen writes at the top of its notes.
std::vector<std::string> z80_count_lines(const Z80ProgramStats& stats);

// Emits a complete translation unit that defines `void function_name()`, the
// step function over 0x0000-0x3FFF: the cases of 0x0000-0x1FFF decoded from
// the images (z80_collect_cases) and the same again for the mirror at
// 0x2000-0x3FFF, each translated at its own address.
std::string z80_emit_program(const std::string& function_name, const std::vector<Z80SourceImage>& images,
                             const std::vector<Z80DynamicMark>& marks, Z80ProgramStats* stats);

// The same step function spread over shards + 1 files to compile in
// parallel: the first holds the dispatch table and the step function, the
// others the cases (shards of 1 give the single file of z80_emit_program).
std::vector<std::string> z80_emit_program_files(const std::string& function_name,
                                                const std::vector<Z80SourceImage>& images,
                                                const std::vector<Z80DynamicMark>& marks, int shards,
                                                Z80ProgramStats* stats);
