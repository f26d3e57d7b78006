// Helpers of the media build's tests: a packer for the firmware's program
// format, ISO 9660 file systems made by xorriso and SGCDIMG1 discs holding
// them. Temporary folders: TestTempDir (tests/support/temp_dir.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "images/media/iso9660.h"

namespace media_test {

// Packs data into the firmware's program format. Long copies, short copies
// and literals are chosen greedily; `noops` no-op commands are put in at
// regular places (each costs three data bytes).
std::vector<uint8_t> pack_program(const std::vector<uint8_t>& data, int noops = 0);

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool read_file(const std::string& path, std::vector<uint8_t>* bytes);

// The path of xorriso, or "" when it is not installed.
std::string xorriso_path();

// An ISO 9660 image (plain ISO names, no extensions) of the files, made by
// xorriso in `work`; the first 32 KiB (the system area) then hold
// `system_area` (zero-padded). False with a message when xorriso fails.
bool make_iso(const std::string& work, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files,
              const std::vector<uint8_t>& system_area, std::vector<uint8_t>* iso, std::string* error);

// Writes an SGCDIMG1 disc whose first track, a data track, holds the bytes
// (with `extra_sectors` further sectors), followed by one audio track.
void write_data_disc(const std::string& path, const std::vector<uint8_t>& data_track, int extra_sectors = 16);

// A reader of the logical sectors of a data track held in memory (sector n
// at n x 2,048 bytes); the track must outlive it.
media::SectorReader track_reader(const std::vector<uint8_t>& track);

// The ISO 9660 lookup of a name in an ISO image held in memory: first sector
// and size, or false.
bool iso_locate(const std::vector<uint8_t>& iso, const std::string& name, uint32_t* sector, uint32_t* size);

// The test table's media (tests/fixture/fixture.conf): a 16 KiB firmware
// with one packed stream and Z80 programs (the console's stub, the driver and
// driver file of tests/fixture/z80), a boot area and seven ISO 9660 files, and
// the values file that states what depends on the made bytes.
struct Fixture {
  std::vector<uint8_t> firmware;
  std::vector<uint8_t> program;  // the unpacked stream
  size_t stream_start = 0x1000, stream_end = 0;
  size_t noop_count_byte = 0;  // firmware offset of the no-op command's count byte
  size_t z80_stub_at = 0x3000;    // the Z80 stub's 38 bytes
  size_t z80_driver_at = 0x3100;  // the Z80 driver's blocks: 0x40 bytes, then 0x20
  std::vector<uint8_t> boot_area;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  std::vector<uint8_t> iso;  // the data track's bytes
  std::string values;
};

// Makes the fixture (xorriso runs in `work`). False with a message.
bool make_fixture(const std::string& work, Fixture* f, std::string* error);

// The bytes of the named file in the fixture.
const std::vector<uint8_t>& fixture_file(const Fixture& f, const std::string& name);

}  // namespace media_test
