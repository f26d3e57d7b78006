// 68000 code-image translator: decodes instructions, writes one C++ handler per
// record, the catalog and the image descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace m68k_translator {

// One decoded operation word (with the extension words that follow it).
struct DecodedInstruction {
  bool valid = false;  // false: an undecodable halfword (shared illegal handler)
  int length = 1;      // words, 1..5
  int cycles = 34;     // base cycle count of the record
  const char* mnemonic = "illegal";
};

// Decides acceptance, length and base cycles. `words` holds at least five
// words from the operation word on (zero-padded past the end of the image);
// only the register-mask word of MOVEM and the bit number of a static bit
// operation on Dn are looked at beyond the operation word.
DecodedInstruction decode_instruction(const uint16_t words[5]);

// Writes the body (the statements between the braces) of the handler of the
// instruction at `pc`. Returns the decoded instruction; for an undecodable
// word the body stays empty.
DecodedInstruction translate_instruction(const uint16_t words[5], uint32_t pc, std::string* body);

enum class ImageCpu { Main, Sub };
enum class ImageKind { Full, Sparse };

struct ImageSpec {
  std::string name;                 // C identifier characters only
  ImageCpu cpu = ImageCpu::Main;
  ImageKind kind = ImageKind::Full;
  uint32_t base = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> addresses;  // sparse images: the addresses to translate
  bool handler_bodies = true;       // false: records only (words, length, cycles)
  bool check_given = false;         // the descriptor's check value is `check`,
  uint32_t check = 0;               // not the CRC-32 of the bytes
};

struct Record {
  uint32_t pc = 0;
  uint16_t words[11] = {};
  int length = 1;
  int cycles = 34;
  bool illegal = true;
  std::string body;  // handler statements (empty for illegal records)
};

// Builds the catalog of an image. Returns false with a message when the image is
// unusable (bad name, empty image, address space overflow, bad sparse list).
bool build_catalog(const ImageSpec& spec, std::vector<Record>* records, std::string* error);

// Name of the handler of a record.
std::string handler_name(const std::string& image, uint32_t pc);

// Definition of a record's handler (extern "C" linkage expected around it).
std::string handler_source(const std::string& image, const Record& record);

// Number of handler shards an image is written in.
constexpr int kShardCount = 32;

// Source text of shard `shard` (handlers of records shard, shard+32, ...).
std::string shard_source(const std::string& image, const std::vector<Record>& records, int shard);

// Source text of the catalog and descriptor; header text declaring the descriptor.
std::string catalog_source(const ImageSpec& spec, const std::vector<Record>& records);
std::string descriptor_header(const ImageSpec& spec);

// Symbol of an image's descriptor ("<name>_image").
std::string descriptor_symbol(const std::string& image);

// Source of an ImageRegistry named `name`: the main-CPU and sub-CPU lists of
// descriptors in the order given, and the Z80 step function (a function
// `void z80_step()` at global scope; empty for none).
std::string registry_source(const std::string& name, const std::vector<std::string>& main_images,
                            const std::vector<std::string>& sub_images, const std::string& z80_step);

// Writes <out_dir>/<name>.cpp and <name>.h of a registry (names checked).
bool write_registry(const std::string& name, const std::vector<std::string>& main_images,
                    const std::vector<std::string>& sub_images, const std::string& z80_step,
                    const std::string& out_dir, std::string* error);

// Replaces a file's contents with `text` (through a temporary file beside it
// and a rename), unless it already holds exactly that text.
bool write_file_if_changed(const std::string& path, const std::string& text, std::string* error);

// Writes <out_dir>/<name>_shard00.cpp .. _shard31.cpp, <name>_catalog.cpp and
// <name>.h. Files whose contents are unchanged are not rewritten.
bool write_image(const ImageSpec& spec, const std::string& out_dir, std::string* error);

}  // namespace m68k_translator
