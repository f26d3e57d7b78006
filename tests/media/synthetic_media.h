// The synthetic firmware and disc of the media build test: our own 68000 and
// Z80 programs placed where the real files hold theirs, the sub-CPU programs
// packed by the test packer so that each stream ends where the table says,
// and a data track whose boot area is our own and whose ISO 9660 file system
// is written by xorriso, with files of the sizes the table states.
//
// The table decides the layout: the streams' places and sizes, the files'
// sizes and the pieces of a pieced file come from it, and the bytes its
// structure checks name are written into the data files (the programs must
// hold theirs already; the maker stops when they do not). The values a
// synthetic file cannot share with the real one (CRC-32s, digests, record
// counts) are computed here from the maker's own buffers, without the media
// library, and written as the values overlay of the test build.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "images/media/media_table.h"
#include "tests/media/lz_pack.h"

namespace synthetic {

// Fixed places of the synthetic firmware (the main program refers to them).
constexpr uint32_t kFirmwareSize = 0x20000;
constexpr uint32_t kStubAt = 0x508;
constexpr uint32_t kStubBytes = 38;
constexpr uint32_t kDriverAt[3] = {0x10400, 0x110A6, 0x11220};
constexpr uint32_t kDriverBytes[3] = {0xCA6, 0x17A, 0x5F8};
constexpr uint32_t kSegmentListAt = 0x11818;  // the driver's segment list, after its third block
constexpr uint32_t kMakerSumsAt = 0x10000;  // three sums the main program compares
constexpr uint32_t kBootAreaBytes = 0x8000;
constexpr uint32_t kZ80Bytes = 0x2000;  // a Z80 source image

// The assembled programs.
struct Programs {
  std::vector<uint8_t> main;            // main CPU, from firmware offset 0
  std::vector<uint8_t> z80_stub;        // at most 38 bytes
  std::vector<uint8_t> z80_driver[3];   // the driver's three blocks
  std::vector<uint8_t> sub_firmware;    // program RAM 0x000000, packed at 0x015800
  std::vector<uint8_t> resident;        // program RAM 0x006000, packed at 0x013400
  std::vector<uint8_t> sound_module;    // program RAM 0x018000, packed at 0x019800
  std::vector<uint8_t> boot_main;       // data track 0x000-0x7FF: disc header, main boot program
  std::vector<uint8_t> boot_sub;        // data track 0x800-0x7FFF: sub boot program
};

// Reads DIR/<name>.bin of every program.
bool load_programs(const std::string& dir, Programs* programs, std::string* error);

// The byte sources of the media as the maker knows them.
struct Sources {
  std::vector<uint8_t> firmware;
  std::map<std::string, std::vector<uint8_t>> unpacked;  // by stream name: what it unpacks to
  std::vector<uint8_t> data_track;                       // logical bytes, sector n at n x 2,048
  std::map<std::string, std::vector<uint8_t>> files;     // by ISO name
};

struct Media {
  Sources sources;
  std::map<std::string, LzStream> streams;  // by stream name
};

// The bytes a structure check names, by image address: those of bytes, text,
// word, long and stride checks and the zero range's; none for the others.
std::vector<std::pair<uint32_t, uint8_t>> expected_bytes(const media::ExpectDirective& check);

// Where the byte at an address of an image or a Z80 source comes from: a
// source and its offset, or none for bytes of fill, patches, record words and
// set bytes. Images and Z80 sources made of others are followed to their
// sources; an effect block's bytes come from the bank's block.
struct Origin {
  enum class Kind { None, Firmware, Stream, Disc, File, Piece };
  Kind kind = Kind::None;
  std::string name;  // stream, file or pieces name
  int piece = -1;
  uint64_t offset = 0;  // in the firmware, the unpacked stream, the data track, the file or the piece
};
Origin byte_origin(const media::Table& table, const Sources& sources, const std::string& name, uint32_t address);

// The source byte of an origin in sources that keep the files apart (null
// when the origin lies beyond its source).
uint8_t* origin_byte(const media::Table& table, Sources* sources, const Origin& origin);

// Makes the firmware and the data track. xorriso writes the file system in
// work_dir (a folder of its own that the caller removes).
bool make_media(const media::Table& table, const Programs& programs, const std::string& xorriso,
                const std::string& work_dir, Media* media, std::string* error);

// The files of a data track's ISO 9660 root directory by name (up to the
// ';'): the data-track offsets of their directory records and of their first
// bytes, and their sizes; and their bytes (files that run past the track are
// left out).
struct IsoFile {
  uint64_t record = 0;
  uint64_t extent = 0;
  uint64_t size = 0;
};
std::map<std::string, IsoFile> iso_directory(const std::vector<uint8_t>& data_track);
std::map<std::string, std::vector<uint8_t>> read_iso_files(const std::vector<uint8_t>& data_track);

// Changes the source byte behind an image address in made media: a byte of
// the firmware or of the data track (and of the file it belongs to), or the
// literal of a packed stream that gives the byte (with the bytes that copies
// make of it). False when no source byte gives that image byte (fill,
// patches, record words).
bool change_image_byte(const media::Table& table, Media* media, const std::string& image, uint32_t address,
                       uint8_t value);

// The raw 2,352-byte sector of a data track at lba (mode 1, with its EDC).
void data_track_sector(const std::vector<uint8_t>& data_track, int32_t lba, uint8_t* raw);

// Writes the data track as an SGCDIMG1 image with one data track.
bool write_disc(const std::string& path, const std::vector<uint8_t>& data_track, std::string* error);

// The bytes of every image of the table and of every Z80 source (by
// "z80:<name>"), made from the sources.
std::map<std::string, std::vector<uint8_t>> build_images(const media::Table& table, const Sources& sources);

// The values overlay for media made from these sources: the firmware's
// CRC-32, every image's stated CRC-32, digest, record counts and counts of
// records by length, and the Z80 step function's stated counts and variants. A cache
// keeps each image's lines by its bytes, for callers that make many overlays
// of media that differ in a byte.
using ValuesCache = std::map<std::string, std::pair<std::vector<uint8_t>, std::string>>;
std::string values_overlay(const media::Table& table, const Sources& sources, ValuesCache* cache = nullptr);

// CRC-32 (reflected 0xEDB88320, as zlib) and the first ten hex digits of the
// SHA-256, computed here and not by the media library.
uint32_t crc32(const uint8_t* data, size_t size);
std::string digest_digits(const std::vector<uint8_t>& bytes);

}  // namespace synthetic
