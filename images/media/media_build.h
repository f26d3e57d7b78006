// The media build: turns the user's firmware and disc into every code image
// of the table, applies every check the table states, and writes the images,
// the sparse address lists, the descriptor check values, the build header and
// a report into an output folder.
//
// Checks are of two kinds. Identity checks compare the user's bytes with
// stated ones (sizes, CRC-32s, digests, stated bytes, words, texts and zero
// areas, sums, sectors) and can tell a wrong file. Reading checks compare a
// number our own tools derive from bytes (record counts, the Z80 step
// function's counts, a packed stream's end) with the stated one, which may
// have been made by another reading of the same bytes.
//
// Bytes are proven when they come from the firmware (its CRC-32 is checked
// before anything else), lie in an image whose stated CRC-32 or digest held,
// or are the table's own (fill, patches, record words). A failed identity
// check, and a reading that differs over bytes that are not all proven, stop
// the build with one line:
//   media: <image>: <check> failed: expected <x>, found <y> (<source and offset>)
// An identity check that fails on proven bytes says so at the end of that
// line: the build itself is at fault, not the file. A reading that differs
// over proven bytes is a line of the report marked as a difference of reading
// and the build goes on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "images/media/media_table.h"

struct DiscImage;

namespace media {

// The user's two files as the build reads them.
struct MediaInput {
  std::vector<uint8_t> firmware;
  std::string firmware_name = "firmware";  // as messages show it (shown_path)
  // Reads the raw 2,352-byte sector at `lba` of the disc; 1 on success.
  std::function<int(int32_t lba, uint8_t* raw)> read_sector;
  bool payload_known = false;
  std::array<uint8_t, 32> payload_sha256{};
  // The SHA-256 of the disc image's header and track table, recorded with
  // the payload digest so that the program accepts exactly this disc.
  bool table_known = false;
  std::array<uint8_t, 32> table_sha256{};
  std::string disc_name = "disc";  // as messages show it (shown_path)
};

// Opens the disc image with its full verification and reads it through the
// reader; the image must stay open while the input is used. An image that
// its own header, track table or payload digest refuses gives
//   media: disc: the image is damaged or incomplete: <the reader's reason> (<path>)
// one that cannot be read
//   media: disc: the image cannot be read: <the reader's reason> (<path>)
// and an image whose first track is not a data track from LBA 0 the line of
// a failed check. The path is shown as shown_path shows it, here and as the
// input's disc_name.
bool open_disc_input(const std::string& path, MediaInput* input, DiscImage** image, std::string* error);

struct BuiltImage {
  std::string name;
  Cpu cpu = Cpu::Main;
  int position = 0;
  bool sparse = false;
  uint32_t base = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> addresses;  // sparse images: the record addresses, ascending
  uint32_t crc32 = 0;               // of the bytes
  uint32_t check = 0;               // the descriptor's value: the CRC, or the stated one
  uint64_t records = 0;
  uint64_t illegal = 0;
  std::string sources;  // where the bytes come from, for the report
};

// A source image of the Z80 step function: 8 KiB of Z80 RAM.
struct BuiltZ80Source {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string sources;  // where the bytes come from, for the report
};

struct UserConstant {
  std::string name;
  std::array<uint8_t, 32> sha256{};
};

struct MediaResult {
  uint32_t firmware_crc32 = 0;
  std::array<uint8_t, 32> firmware_sha256{};
  bool payload_known = false;
  std::array<uint8_t, 32> payload_sha256{};
  bool table_known = false;
  std::array<uint8_t, 32> table_sha256{};
  std::vector<BuiltImage> images;
  std::vector<UserConstant> constants;
  std::vector<BuiltZ80Source> z80_sources;
  std::string z80_function;             // the step function, when the table has one
  std::vector<std::string> z80_counts;  // its counts as found, in the generator's notes format
  std::vector<std::string> notes;       // lines for the report besides the image lines
  std::vector<std::string> differences;  // readings of proven bytes that differ from the stated value
};

// The firmware's size and CRC-32 against the table: the first check of a
// build, made before the disc is opened.
bool check_firmware(const Table& table, const MediaInput& input, std::string* error);

// Builds and checks every image. False with the one-line message.
bool build_media(const Table& table, const MediaInput& input, MediaResult* result, std::string* error);

// The report: one line per image (name, CPU and place, base, size, records,
// illegal, CRC, descriptor check, sources), the Z80 sources and notes, one
// line per difference of reading, and last the summary line
//   summary: <n> images and <m> Z80 sources built; every identity check held; differences of reading: <k>
std::string media_report(const MediaResult& result);

// Writes <dir>/<name>.bin, <name>.addr (sparse), <name>.check, the Z80
// sources <name>.z80 and the step function's counts <function>.counts,
// sarvo_build_config.h and media_report.txt (files whose contents are
// unchanged are left alone), then the stamp media.stamp last.
bool write_media_outputs(const MediaResult& result, const std::string& dir, std::string* error);

// The build header text (firmware CRC-32, disc payload SHA-256, the digest
// of the disc's header and track table, firmware SHA-256, the table
// service's routine digest and any other recorded digest).
std::string build_config_header(const MediaResult& result);

}  // namespace media
