// The disc's table of contents as the drive keeps it; the disc reader builds it.
#pragma once

#include <cstdint>

struct DiscTocEntry {
  int32_t start;   // LBA of index 0
  int32_t index1;  // LBA of index 1
  int32_t end;     // first LBA after the track
  uint8_t type;    // 0 audio, 1 data
};

struct DiscToc {
  DiscTocEntry entries[99];  // the first track_count are used
  uint32_t track_count;
  int32_t leadout;
};

static_assert(sizeof(DiscTocEntry) == 16, "table of contents entries are 16 bytes");
static_assert(sizeof(DiscToc) == 1592, "the table of contents is 1,592 bytes");
