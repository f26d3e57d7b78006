// Writes SGCDIMG1 files for tests: valid ones built from a track list, and
// broken ones by changing any field of the description before writing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

using Digest = std::array<uint8_t, 32>;

struct SgcdimgTrackSpec {
  uint32_t number;
  uint32_t type;  // 0 audio, 1 data
  int32_t start;
  int32_t index1;
  int32_t end;
  std::array<uint8_t, 12> reserved{};
};

struct SgcdimgSpec {
  std::array<uint8_t, 8> magic{'S', 'G', 'C', 'D', 'I', 'M', 'G', 0};
  uint32_t version = 1;
  uint32_t table_end = 0;  // 0: (track count + 3) x 32
  uint32_t sector_size = 2352;
  int64_t track_count = -1;  // -1: the number of tracks below
  int32_t first_lba = -150;
  uint32_t leadout = 0;
  int64_t payload_offset = -1;  // -1: (track count + 3) x 32
  int64_t payload_length = -1;  // -1: (leadout + 150) x 2,352
  bool corrupt_digest = false;  // store a digest that is not the payload's
  std::array<uint8_t, 16> reserved{};
  std::vector<SgcdimgTrackSpec> tracks;
  int64_t payload_sectors = -1;  // sectors written; -1: leadout + 150
  std::vector<uint8_t> trailing;  // bytes after the payload
  bool zero_payload = false;      // all-zero payload written as a sparse file
  bool whole_digest = true;       // compute the returned whole-file digest
  // Non-empty: the first track's sectors from LBA 0 on are mode-1 data
  // sectors (sync, header address, EDC) carrying these bytes, 2,048 a
  // sector, zero after their end.
  std::vector<uint8_t> data_track;
};

// A mode-1 data sector at lba carrying 2,048 user bytes (sync, BCD header
// address, mode 1, EDC; no ECC).
void sgcdimg_data_sector(int32_t lba, const uint8_t* user, uint8_t* out);

// The bytes of the sector at lba in images written without zero_payload.
void sgcdimg_test_sector(int32_t lba, uint8_t* out);

// A well-formed description: tracks laid end to end from LBA -150, each given
// as (type, length in sectors); the first track's pregap is 150 sectors and every
// later track's is 2 sectors.
SgcdimgSpec sgcdimg_disc(const std::vector<std::pair<uint32_t, int32_t>>& tracks);

// Writes the file; returns the SHA-256 of the whole file as written (zeros when
// whole_digest is off).
Digest write_sgcdimg(const std::string& path, const SgcdimgSpec& spec);

// A file in a fresh private folder under the test run's temporary folder;
// the folder is removed with everything in it.
class TempPath {
 public:
  explicit TempPath(const char* name = "disc.sgcdimg");
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  TestTempDir dir_{"disc"};
  std::string path_;
};
