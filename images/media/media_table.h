// The image table: one declarative text file that says how every code image
// is made from the user's firmware and disc, and which values each image must
// show. The format is documented at the top of images/sarvo_images.conf.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace media {

enum class SourceKind { Firmware, Stream, Disc, File, Piece, Image, Z80Source };

// A byte source named in a `from` directive or a `pieces` line.
struct SourceRef {
  SourceKind kind = SourceKind::Firmware;
  std::string name;  // stream, ISO file, pieces, image or Z80 source name
  int piece = -1;    // piece number of a `piece:` source
};

struct FromDirective {
  SourceRef source;
  uint64_t offset = 0;
  bool has_length = false;
  uint64_t length = 0;
  bool has_at = false;
  uint32_t at = 0;
  bool all = false;  // the copy must reach the source's end
  int line = 0;
};

struct Range {
  uint32_t from = 0;
  uint32_t to = 0;  // exclusive
};

struct PatchDirective {
  uint32_t address = 0;
  std::vector<uint16_t> words;
  int line = 0;
};

// `jmp`, `record` and `expect record`: a record with exactly these words,
// their count as length and these base cycles.
struct RecordDirective {
  uint32_t address = 0;
  std::vector<uint16_t> words;
  int cycles = 0;
  bool writes = true;  // false for `expect record`
  int line = 0;
};

struct CountDirective {
  std::vector<Range> ranges;  // empty: the whole image
  uint64_t count = 0;
  bool has_illegal = false;
  uint64_t illegal = 0;
  int line = 0;
};

enum class ExpectKind { Bytes, Text, Word, Long, Zero, Same, Sum16, Sha256, Stride };

struct ExpectDirective {
  ExpectKind kind = ExpectKind::Bytes;
  uint32_t address = 0;        // Zero, Sum16 (sum word), Sha256: see `range`
  Range range;                 // Zero, Sum16, Sha256: the range checked
  std::vector<uint8_t> bytes;  // Bytes, Text, Word, Long, Stride: the expected bytes
  std::string other_image;     // Same
  uint32_t other_address = 0;  // Same
  uint32_t length = 0;         // Same
  uint32_t step = 0;           // Stride
  uint32_t count = 0;          // Stride
  std::string user_constant;   // Sha256 recorded into the build header
  uint8_t sha256[32] = {};     // Sha256 checked
  int line = 0;
};

enum class Cpu { Main, Sub };

struct ImageBlock {
  std::string name;
  Cpu cpu = Cpu::Main;
  int position = 0;  // 1-based place in the CPU's list; 0 = the extra image
  bool sparse = false;
  uint32_t base = 0;
  uint32_t size = 0;
  uint8_t fill = 0;
  std::vector<FromDirective> froms;
  std::vector<Range> captured;
  std::vector<PatchDirective> patches;
  std::vector<RecordDirective> records;  // jmp, record and expect record, in table order
  std::vector<uint32_t> at_addresses;    // further record addresses of a sparse image
  bool has_crc32 = false;
  uint32_t crc32 = 0;
  int crc32_line = 0;
  bool digest = false;
  std::string digest_digits;  // the ten digits the name is checked against
  int digest_line = 0;
  std::vector<CountDirective> counts;
  std::vector<uint64_t> length_counts;  // records of length 1..5, when stated
  int lengths_line = 0;
  std::vector<ExpectDirective> expects;
  int line = 0;
};

struct StreamBlock {
  std::string name;
  uint32_t start = 0;  // firmware offset of the packed stream
  uint32_t end = 0;    // exclusive end the stream must finish at
  uint32_t size = 0;   // unpacked size
  int line = 0;
};

struct FileBlock {
  std::string name;  // ISO 9660 name as the programs look it up
  bool has_size = false;
  uint64_t size = 0;
  bool has_min_size = false;
  uint64_t min_size = 0;
  int line = 0;
};

struct PiecesBlock {
  std::string name;
  std::string file;  // ISO name of the container file
  int count = 0;     // pieces 0..count-1 (count + 1 offsets)
  int line = 0;
};

// ---- the Z80 step function's sources ------------------------------------------

// `set`: bytes written over a Z80 source image.
struct SetDirective {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
  int line = 0;
};

// `effect`: one sound block of an effect bank (a table of big-endian 16-bit
// offsets by effect number, bit 15 set for no effect, then the blocks), the
// one of `size` bytes that holds the `match` bytes.
struct EffectMatch {
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};

struct EffectDirective {
  SourceRef source;
  uint32_t at = 0;
  uint32_t size = 0;
  std::vector<EffectMatch> matches;
  int line = 0;
};

struct Z80SourceBlock {
  std::string name;
  std::vector<FromDirective> froms;  // `at` is a Z80 address, default 0
  std::vector<SetDirective> sets;
  bool has_effect = false;
  EffectDirective effect;
  std::vector<ExpectDirective> expects;  // bytes and zero
  int line = 0;
};

// A stated list of counts (`case-variants`, `encodings`) or one count.
struct StatedCounts {
  bool stated = false;
  std::vector<uint64_t> values;
  int line = 0;
};

struct DynamicDirective {
  uint32_t address = 0;
  std::vector<uint8_t> opcode;
  int line = 0;
};

struct VariantsAtDirective {
  uint32_t address = 0;
  std::vector<std::vector<uint8_t>> encodings;  // compared bytes of each variant
  int line = 0;
};

// `reading`: the same step function with sources replaced, whose counts are
// printed next to the stated ones and not checked.
struct ReadingDirective {
  std::string text;
  std::vector<std::pair<std::string, std::string>> replace;  // source -> alternative
  int line = 0;
};

struct Z80StepBlock {
  std::string function;
  std::vector<std::string> sources;
  int sources_line = 0;
  std::vector<DynamicDirective> dynamic;
  StatedCounts cases, variants, case_variants, encodings;
  std::vector<VariantsAtDirective> variants_at;
  std::vector<Range> only_nop;
  std::vector<ReadingDirective> readings;
  int line = 0;
};

struct Table {
  bool has_firmware = false;
  uint32_t firmware_size = 0;
  uint32_t firmware_crc32 = 0;
  int firmware_line = 0;
  bool disc_payload_user = false;
  std::vector<StreamBlock> streams;
  std::vector<FileBlock> files;
  std::vector<PiecesBlock> pieces;
  std::vector<ImageBlock> images;
  std::vector<Z80SourceBlock> z80_sources;
  bool has_z80_step = false;
  Z80StepBlock z80_step;
};

// Parses a table. False with "FILE:LINE: message" in *error.
bool parse_table(const std::string& text, const std::string& file_name, Table* table, std::string* error);
bool load_table(const std::string& path, Table* table, std::string* error);

// Applies a values overlay: lines "<image|firmware|stream> <directive and new
// value>" replace the stated value of the same directive (same kind and, for
// directives that occur more than once, the same address or range).
bool apply_values(const std::string& text, const std::string& file_name, Table* table, std::string* error);
bool load_values(const std::string& path, Table* table, std::string* error);

const ImageBlock* find_image(const Table& table, const std::string& name);
const Z80SourceBlock* find_z80_source(const Table& table, const std::string& name);

// Splits a line into fields: blanks separate, '#' starts a comment, a field
// in double quotes keeps its blanks (without the quotes; \" and \\ escape).
bool split_fields(const std::string& line, std::vector<std::string>* fields, std::string* error);
bool parse_number(const std::string& text, uint64_t* out);

}  // namespace media
