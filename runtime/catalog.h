// Finding the catalog record for a program counter: the per-CPU lookup cache,
// the PC index that keeps evicted cache entries, and leased records that run
// without the word comparison.
#pragma once

#include <cstdint>

#include "runtime/m68k.h"

struct LookupEntry {
  uint32_t pc;
  uint64_t next_image;
  const CatalogRecord* candidates[8];
  uint8_t valid;
  uint8_t candidate_count;
  uint8_t overflow;
  uint64_t lease_token;
  const CatalogRecord* leased_record;
};
static_assert(sizeof(LookupEntry) == 104, "lookup entry layout");

enum : uint32_t { LOOKUP_SLOTS = 128 };

struct LookupCache {
  LookupEntry entries[LOOKUP_SLOTS];
  uint64_t hits;
  uint64_t descriptor_searches;
  uint64_t lease_token;
  uint64_t lease_reuses;
  uint32_t lease_lo;
  uint32_t lease_hi;
};

enum : uint32_t { PC_INDEX_PAGES = 8192, PC_INDEX_PAGE_SLOTS = 1024 };
enum : uint64_t {
  PC_INDEX_BUDGET = 0x800000,
  PC_INDEX_PAGE_CHARGE = 8192,
  PC_INDEX_ENTRY_CHARGE = 152,
};

struct PcIndexPage {
  LookupEntry* slots[PC_INDEX_PAGE_SLOTS];
};

struct PcIndex {
  PcIndexPage* pages[PC_INDEX_PAGES];
  uint64_t bytes_used;
  uint64_t budget;
  uint64_t entries;
  uint32_t full;
};

inline uint32_t lookup_slot(uint32_t pc) { return ((pc >> 9) ^ (pc >> 1) ^ (pc >> 17)) & 0x7F; }

// Find and run the record for the CPU's pc; 1 (miss) when no image matches.
RunResult catalog_step(PcIndex* index, LookupCache* cache, CpuContext* ctx,
                       const ImageDescriptor* const* images, uint64_t count);

// A new, empty PC index (null when allocation fails) and its release.
PcIndex* pc_index_create();
void pc_index_destroy(PcIndex* index);

// Clear a lookup cache completely, counters included.
void lookup_cache_clear(LookupCache* cache);
