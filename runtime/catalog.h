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

// True when an image of the list has a catalog record for pc (a lookup per
// image whose range holds pc; memory is not compared).
bool catalog_has_record(const ImageDescriptor* const* images, uint64_t count, uint32_t pc);

// Find and run the record for the CPU's pc; 1 (miss) when no image matches.
RunResult catalog_step(PcIndex* index, LookupCache* cache, CpuContext* ctx,
                       const ImageDescriptor* const* images, uint64_t count);

// ---- step slots ----------------------------------------------------------------
// A host-side table in front of the lookup cache that holds, for a program
// counter whose first candidate matched memory, what the next step of it needs:
// the host pointer of its words, the words as they lie in memory packed into
// 64 bits with a length mask, the handler and the fields the step prepares. A
// step of such a pc is then one load, a mask and a compare before the handler.
// The words are still compared on every step (a slot never trusts memory);
// only a record held under the current code lease runs without the comparison.
//
// The host pointer stays valid while the memory map stays: slots in a banked
// range carry the map key they were made under and are dropped when it
// differs. Everything else that can change what a slot describes clears the
// table: new image lists, a new code-pointer operation or bus user of the
// context, a wrapped lease generation (a restored machine makes new tables
// with its PC indexes).

enum : uint32_t { STEP_SLOTS = 2048 };

// Special slots: the plain tag comparison fails and the step takes the
// special path, which checks these.
enum : uint32_t {
  STEP_SLOT_BANKED = 1,    // host pointer valid for `key` only
  STEP_SLOT_LEASABLE = 2,  // inside the lease range: `key` is the token it was verified under
  STEP_SLOT_LONG = 4,      // longer than 4 words: the rest compared from the record
};
constexpr uint64_t STEP_SLOT_EMPTY = 1ull << 40;

struct StepSlot {
  uint64_t tag;  // pc, with special flags from bit 32; STEP_SLOT_EMPTY when free
  uint32_t next_pc;
  uint16_t opcode;
  uint16_t cycles;
  uint64_t words;  // the first 8 bytes of the instruction as memory holds them
  uint64_t mask;   // bytes of `words` that belong to the instruction
  const uint8_t* host;
  InstructionHandler handler;
  const CatalogRecord* record;
  uint64_t key;  // map key (banked) or lease token (leasable)
};
static_assert(sizeof(StepSlot) == 64, "one slot is one cache line");

struct StepRange {
  uint32_t lo, hi;
};

struct alignas(64) StepSlots {
  StepSlot slots[STEP_SLOTS];
  const uint8_t* map;  // 4 bytes whose masked value is the memory map; null: the map is fixed
  uint32_t map_mask;
  uint32_t banked_count;
  StepRange banked[2];  // addresses whose host pointers depend on the map
};

inline uint32_t step_next_pc(const StepSlot& s) { return s.next_pc; }
inline uint16_t step_opcode(const StepSlot& s) { return s.opcode; }
inline uint16_t step_cycles(const StepSlot& s) { return s.cycles; }

// The slot of pc: its low bits with the 4 KiB page number folded in (so that
// code at the same offset of different pages spreads), taken as twice the
// slot index and scaled in one shift.
inline StepSlot& step_slot(StepSlots* slots, uint32_t pc) {
  const uint32_t twice_index = (pc ^ (pc >> 12)) & ((STEP_SLOTS - 1) << 1);
  const size_t offset = size_t(twice_index) * (sizeof(StepSlot) / 2);
  return *reinterpret_cast<StepSlot*>(reinterpret_cast<char*>(slots->slots) + offset);
}

StepSlots* step_slots_create();
void step_slots_destroy(StepSlots* slots);
// Drops every slot (the map settings stay).
void step_slots_clear(StepSlots* slots);
// The lease range of the CPU changed: slots inside it start checking the lease.
void step_slots_lease_range(StepSlots* slots, uint32_t lo, uint32_t hi);

// catalog_step with step slots in front is catalog_step_slots in
// runtime/step_slots.h (inline, for the scheduler's step). This is every step
// but the common one: a slot that is special, empty or for another pc, words
// that differ from memory, or the trace bit set.
RunResult step_slots_other(StepSlots* slots, PcIndex* index, LookupCache* cache, CpuContext* ctx,
                           const ImageDescriptor* const* images, uint64_t count);

// A new, empty PC index (null when allocation fails) and its release.
PcIndex* pc_index_create();
void pc_index_destroy(PcIndex* index);

// Clear a lookup cache completely, counters included.
void lookup_cache_clear(LookupCache* cache);
