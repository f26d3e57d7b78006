// The data track's ISO 9660 root directory as the disc's boot program reads
// it: the primary volume descriptor's root extent, a table of fixed 20-byte
// entries built from the root directory's records (12-byte names up to the
// ';', first sector, size), a lookup by name with the boot program's match
// rules and, when the table is full, its scan of the directory sectors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace media {

// Reads the 2,048 user bytes of logical sector `sector` of the data track.
using SectorReader = std::function<bool(uint32_t sector, uint8_t* out, std::string* error)>;

struct IsoEntry {
  uint8_t name[12] = {};  // the identifier up to ';', at most 12 bytes, zero-padded
  uint32_t sector = 0;
  uint32_t size = 0;
};

struct IsoDirectory {
  uint32_t root_sector = 0;
  uint32_t root_size = 0;
  std::vector<IsoEntry> table;                // at most the table capacity
  bool full = false;                          // the table filled up before the directory's end
  std::vector<std::vector<uint8_t>> sectors;  // the root directory's sectors
};

// The capacity of the game's directory table (0x2400 bytes).
constexpr size_t kIsoTableEntries = 460;

bool iso_read_directory(const SectorReader& read, size_t capacity, IsoDirectory* out, std::string* error);

// Finds a name: 1 found (entry filled), 0 not on the disc.
int iso_find(const IsoDirectory& dir, const std::string& name, IsoEntry* out);

// Reads a file's bytes (its sectors from the first, cut to its size).
bool iso_read_file(const SectorReader& read, const IsoEntry& entry, std::vector<uint8_t>* out, std::string* error);

}  // namespace media
