/*
 * Reads the root directory of an ISO 9660 data track, finds a file in it by name and loads the
 * file's bytes. Access goes through the caller's SectorReader in sectors of 2048 bytes.
 * iso_read_directory comes first: iso_find searches the table and the kept sectors it leaves, and
 * the entry found tells iso_read_file where to start and how much to read.
 */
#include "images/media/iso9660.h"

#include <cstring>

namespace media {

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

constexpr uint32_t kSector = 2048;

}  // namespace

bool iso_read_directory(const SectorReader& read, size_t capacity, IsoDirectory* out, std::string* error) {
  *out = IsoDirectory{};
  std::vector<uint8_t> buf(kSector);
  if (!read(16, buf.data(), error)) return false;
  // The root directory's record starts at 0x9C, so these are its big-endian sector and size at
  // offsets 6 and 14, as in the records below.
  out->root_sector = be32(&buf[0xA2]);
  out->root_size = be32(&buf[0xAA]);
  // Only whole sectors count: a size of 2047 gives 0 and is refused below.
  const uint32_t count = out->root_size >> 11;
  if (count == 0) {
    *error = "the volume descriptor (sector 16) gives an empty root directory";
    return false;
  }
  if (count > 4096) {
    *error = "the root directory is larger than 8 MiB";
    return false;
  }
  for (uint32_t s = 0; s < count; ++s) {
    if (!read(out->root_sector + s, buf.data(), error)) return false;
    out->sectors.push_back(buf);
  }
  // Every record becomes an entry until the table is full.
  for (const std::vector<uint8_t>& sec : out->sectors) {
    size_t at = 0;
    // A zero length byte ends the records of this sector only; the next sector is still read.
    while (at < kSector && sec[at] != 0) {
      if (out->table.size() == capacity) {
        out->full = true;
        return true;
      }
      const uint8_t* r = &sec[at];
      IsoEntry e;
      // A record that runs past the sector is read as the program reads it:
      // the identifier is cut at the sector's end.
      const size_t id_len = at + 33 <= kSector ? r[32] : 0;
      for (size_t i = 0; i < id_len && i < 12 && at + 33 + i < kSector && r[33 + i] != ';'; ++i) e.name[i] = r[33 + i];
      if (at + 18 <= kSector) {
        e.sector = be32(r + 6);
        e.size = be32(r + 14);
      }
      out->table.push_back(e);
      at += r[0];
    }
  }
  // A table filled exactly counts as full too, which lets iso_find go on to the sectors.
  if (out->table.size() == capacity) out->full = true;
  return true;
}

int iso_find(const IsoDirectory& dir, const std::string& name, IsoEntry* out) {
  const size_t n = name.size();
  for (const IsoEntry& e : dir.table) {
    // An entry with sector 0 ends the search at once, without the scan further down.
    if (e.sector == 0) return 0;
    bool equal = true;
    for (size_t i = 0; i < n && equal; ++i) equal = i < 12 && e.name[i] == uint8_t(name[i]);
    if (!equal) continue;
    // "A" matches "A" and "A." but not "AB".
    const bool match = n >= 12 || e.name[n] == 0 || (e.name[n] == '.' && (n + 1 >= 12 || e.name[n + 1] == 0));
    if (match) {
      *out = e;
      return 1;
    }
  }
  if (!dir.full || dir.sectors.size() <= 1 || n == 0) return 0;
  // The full table did not hold the name: scan the directory's sectors after
  // its first one, as the boot program does.
  for (size_t s = 1; s < dir.sectors.size(); ++s) {
    const std::vector<uint8_t>& sec = dir.sectors[s];
    size_t at = 0;
    while (at < 0x7EC && sec[at] != 0) {
      const uint8_t* id = &sec[at + 33];
      // The bound comes first and leaves room for ".;" after the name, so the reads stay inside
      // the sector.
      const bool equal = at + 33 + n + 2 <= kSector && std::memcmp(id, name.data(), n) == 0;
      if (equal && (id[n] == ';' || (id[n] == '.' && id[n + 1] == ';'))) {
        IsoEntry e;
        std::memcpy(e.name, name.data(), n < 12 ? n : 12);
        e.sector = be32(&sec[at + 6]);
        e.size = be32(&sec[at + 14]);
        *out = e;
        return 1;
      }
      at += sec[at];
    }
  }
  return 0;
}

bool iso_read_file(const SectorReader& read, const IsoEntry& entry, std::vector<uint8_t>* out, std::string* error) {
  out->assign(entry.size, 0);
  std::vector<uint8_t> buf(kSector);
  for (uint32_t done = 0, s = entry.sector; done < entry.size; done += kSector, ++s) {
    if (!read(s, buf.data(), error)) return false;
    // The last sector is copied in part: 3000 bytes take 2048 and then 952.
    const uint32_t n = entry.size - done < kSector ? entry.size - done : kSector;
    std::memcpy(out->data() + done, buf.data(), n);
  }
  return true;
}

}  // namespace media
