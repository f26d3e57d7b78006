// Record lookup: direct-mapped cache, PC index and leased records.
#include "runtime/catalog.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/step_slots.h"

// Finds and runs the catalog record for a CPU's pc, comparing its words with memory unless a
// current lease covers it. A step tries a step slot or the direct-mapped cache first;
// catalog_step_slow then swaps evicted entries with the PC index, tries the remembered candidates
// and last searches the images not yet searched. Cache entries and step slots each store the lease
// token they were verified under, and it counts only while it equals the cache's nonzero
// lease_token, so zeroing that one field revokes them all.
static_assert(sizeof(PcIndex) == 65568, "the PC index charges its own size");

PcIndex* pc_index_create() {
  PcIndex* index = static_cast<PcIndex*>(std::calloc(1, sizeof(PcIndex)));
  if (!index) return nullptr;
  // The 8192 page pointers and 32 bytes of counters are charged first. As bytes_used never passes
  // budget, the unsigned subtractions in index_slot cannot wrap.
  index->bytes_used = sizeof(PcIndex);
  index->budget = PC_INDEX_BUDGET;
  return index;
}

void pc_index_destroy(PcIndex* index) {
  if (!index) return;
  for (PcIndexPage* page : index->pages) {
    if (!page) continue;
    for (LookupEntry* e : page->slots) std::free(e);
    std::free(page);
  }
  std::free(index);
}

void lookup_cache_clear(LookupCache* cache) { std::memset(cache, 0, sizeof(*cache)); }

namespace {

// The saved entry for pc, created within the budget when `create` is set.
LookupEntry* index_slot(PcIndex* index, uint32_t pc, bool create) {
  // A page covers 2 KiB of even addresses: pc 0x012346 is page 0x24, slot 0x1A3. Callers check
  // indexable() first, which keeps the page number below 8192.
  PcIndexPage*& page = index->pages[pc >> 11];
  if (!page) {
    if (!create || index->full) return nullptr;
    if (index->budget - index->bytes_used < PC_INDEX_PAGE_CHARGE) {
      // Once set, full stops new pages and entries for the life of the index; entries already
      // saved are still found and updated.
      index->full = 1;
      return nullptr;
    }
    page = static_cast<PcIndexPage*>(std::calloc(1, sizeof(PcIndexPage)));
    if (!page) {
      index->full = 1;
      return nullptr;
    }
    index->bytes_used += PC_INDEX_PAGE_CHARGE;
  }
  LookupEntry*& entry = page->slots[(pc >> 1) & (PC_INDEX_PAGE_SLOTS - 1)];
  if (!entry) {
    if (!create || index->full) return nullptr;
    if (index->budget - index->bytes_used < PC_INDEX_ENTRY_CHARGE) {
      index->full = 1;
      return nullptr;
    }
    entry = static_cast<LookupEntry*>(std::calloc(1, sizeof(LookupEntry)));
    if (!entry) {
      index->full = 1;
      return nullptr;
    }
    index->bytes_used += PC_INDEX_ENTRY_CHARGE;
    index->entries += 1;
  }
  return entry;
}

// Odd addresses would share a slot with the even one below, and those above 24 bits would run past
// the page table.
inline bool indexable(uint32_t pc) { return !(pc & 1) && pc <= 0xFFFFFF; }

// Called only after the record ran with RUN_OK. The whole record must lie in the lease range: with
// a range ending at 0x300, a two-word record at 0x2FE has only 2 of its 4 bytes inside and stays
// unleased.
inline void maybe_lease(const LookupCache* cache, LookupEntry* e, const CatalogRecord* r) {
  if (cache->lease_token != 0 && cache->lease_lo <= r->pc && r->pc < cache->lease_hi &&
      cache->lease_hi - r->pc >= 2u * r->length) {
    e->lease_token = cache->lease_token;
    e->leased_record = r;
  }
}

// Binary search, so the records of an image must be in ascending pc order.
const CatalogRecord* search_image(const ImageDescriptor* d, uint32_t pc) {
  uint64_t lo = 0, hi = d->record_count;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint32_t p = d->records[mid].pc;
    if (p < pc)
      lo = mid + 1;
    else if (p > pc)
      hi = mid;
    else
      return &d->records[mid];
  }
  return nullptr;
}

}  // namespace

bool catalog_has_record(const ImageDescriptor* const* images, uint64_t count, uint32_t pc) {
  if (!images) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const ImageDescriptor* d = images[i];
    // Subtracting the base, once pc is known not to lie below it, avoids the overflow that base +
    // size could have.
    if (!d || !d->records || pc < d->base || pc - d->base >= d->size) continue;
    if (search_image(d, pc)) return true;
  }
  return false;
}

// ---- step slots ----------------------------------------------------------------

StepSlots* step_slots_create() {
  void* p = std::aligned_alloc(alignof(StepSlots), sizeof(StepSlots));
  if (!p) return nullptr;
  StepSlots* t = static_cast<StepSlots*>(p);
  std::memset(t, 0, sizeof(*t));
  // An all-zero tag would read as a live plain slot for pc 0, so zeroing the table is not enough.
  step_slots_clear(t);
  return t;
}

void step_slots_destroy(StepSlots* slots) { std::free(slots); }

void step_slots_clear(StepSlots* slots) {
  if (!slots) return;
  // Only the tag is reset; the other fields go stale, so every reader must test the tag first.
  for (StepSlot& s : slots->slots) s.tag = STEP_SLOT_EMPTY;
}

namespace {

inline uint32_t slot_pc(const StepSlot& s) { return uint32_t(s.tag); }
inline uint32_t slot_flags(const StepSlot& s) { return uint32_t(s.tag >> 32); }
// Flags take only bits 32 to 34, so the tag of a slot in use stays below bit 40.
inline bool slot_empty(const StepSlot& s) { return s.tag >= STEP_SLOT_EMPTY; }

inline bool in_range(uint32_t lo, uint32_t hi, const CatalogRecord* r) {
  return lo <= r->pc && r->pc < hi && hi - r->pc >= 2u * r->length;
}

// Bits outside map_mask are ignored, so changing them does not drop slots. Needs a non-null map,
// which banked() has checked.
inline uint32_t map_key(const StepSlots* t) {
  uint32_t v;
  std::memcpy(&v, t->map, 4);
  return v & t->map_mask;
}

inline bool banked(const StepSlots* t, uint32_t pc) {
  if (!t->map) return false;
  for (uint32_t i = 0; i < t->banked_count; ++i)
    if (pc >= t->banked[i].lo && pc < t->banked[i].hi) return true;
  return false;
}

// Makes the slot of r's pc describe r, which was just found equal to memory
// (or runs under the lease it was verified under) and is its entry's first
// candidate; leaves the slot empty when the words have no host pointer.
void fill_slot(StepSlots* t, const LookupCache* cache, CpuContext* ctx, const CatalogRecord* r) {
  StepSlot& s = step_slot(t, r->pc);
  // Emptied first and tagged last, so each early return below leaves an empty slot and not a
  // half-filled one.
  s.tag = STEP_SLOT_EMPTY;
  const uint32_t pc = r->pc, len = r->length;
  // At least 8 bytes are asked for even when the record is shorter, because the slot's comparison
  // loads 8 bytes at once and masks the excess.
  const uint32_t span = len > 4 ? 2 * len : 8;
  if (!ctx->code_pointer || 0x1000000u - pc < span) return;
  const uint8_t* host = ctx->code_pointer(ctx->bus_user, pc, span);
  if (!host) return;
  uint32_t flags = len > 4 ? uint32_t(STEP_SLOT_LONG) : 0u;
  s.key = 0;
  if (banked(t, pc)) {
    flags |= STEP_SLOT_BANKED;
    s.key = map_key(t);
  }
  // This tests the range and not the token, so a slot made while no lease is held is marked too.
  // grant_code_lease rescans the slots only when the range changes and relies on this. The key
  // stays 0 until note_lease or a later compared step sets it.
  if (cache->lease_hi != 0 && in_range(cache->lease_lo, cache->lease_hi, r)) {
    if (flags & STEP_SLOT_BANKED) return;  // leases cover fixed memory only
    flags |= STEP_SLOT_LEASABLE;
  }
  uint8_t bytes[8] = {};
  for (uint32_t i = 0; i < 4 && i < len; ++i) {
    // High byte first, as the 68000 stores words: 0x5280 becomes the bytes 52 80, which can be
    // compared with memory without swapping.
    bytes[2 * i] = uint8_t(r->words[i] >> 8);
    bytes[2 * i + 1] = uint8_t(r->words[i]);
  }
  std::memcpy(&s.words, bytes, 8);
  // One word gives 0xFFFF, three words give 48 one bits. Four or more are handled apart because a
  // shift by 64 is undefined.
  s.mask = len >= 4 ? ~0ull : (1ull << (16 * len)) - 1;
  s.next_pc = step_next_pc(*r);
  s.opcode = r->words[0];
  s.cycles = r->cycles;
  s.host = host;
  s.handler = r->handler;
  s.record = r;
  s.tag = uint64_t(pc) | uint64_t(flags) << 32;
}

// After r ran from its entry: a lease taken for it holds for its slot too.
inline void note_lease(StepSlots* t, const LookupCache* cache, const LookupEntry* e,
                       const CatalogRecord* r) {
  // The handler has run since fill_slot, so the slot, the entry and the token are all checked
  // again; a lease revoked meanwhile leaves the key alone.
  StepSlot& s = step_slot(t, r->pc);
  if (!slot_empty(s) && s.record == r && slot_pc(s) == r->pc && (slot_flags(s) & STEP_SLOT_LEASABLE) &&
      cache->lease_token != 0 && e->leased_record == r && e->lease_token == cache->lease_token)
    s.key = cache->lease_token;
}

inline void drop_slot(StepSlots* t, uint32_t pc) {
  if (!t) return;
  StepSlot& s = step_slot(t, pc);
  // Other addresses share this slot, so it is emptied only when it describes pc.
  if (!slot_empty(s) && slot_pc(s) == pc) s.tag = STEP_SLOT_EMPTY;
}

// The words after the first four, for records longer than 8 bytes.
bool slot_tail_matches(const StepSlot& s) {
  const CatalogRecord* r = s.record;
  for (uint32_t i = 4; i < r->length; ++i) {
    uint16_t w;
    std::memcpy(&w, s.host + 2 * i, 2);
    // Memory is big-endian, so the loaded word is swapped before the comparison. fill_slot
    // obtained the host pointer for the record's full length.
    if (__builtin_bswap16(w) != r->words[i]) return false;
  }
  return true;
}

// Does no comparison of its own: the caller must have matched the words or the lease token.
inline RunResult run_slot(CpuContext* ctx, const StepSlot& s, uint32_t pc) {
  return m68k_step_verified(ctx, pc, s, s.handler, [] { return true; });
}

// Everything but the common hit: misses with their PC-index traffic, overflowed
// entries, further candidates and the image search. `first` candidates were
// tried already on this step. With step slots, the slot of pc is made to
// describe the entry's first candidate whenever that one runs.
__attribute__((noinline)) RunResult catalog_step_slow(PcIndex* index, LookupCache* cache,
                                                      CpuContext* ctx,
                                                      const ImageDescriptor* const* images,
                                                      uint64_t count, uint32_t first,
                                                      StepSlots* slots) {
  const uint32_t pc = ctx->pc;
  LookupEntry* e = &cache->entries[lookup_slot(pc)];
  // With first set to 1, catalog_step has already found the entry for pc and tried candidate 0, so
  // the index exchange and the lease and overflow tests are skipped.
  if (first == 0) {
    const bool hit = e->valid && e->pc == pc;
    if (!hit && index) {
      if (e->valid && indexable(e->pc)) {
        // The evicted entry must be saved before it is overwritten. When the index has no room it
        // is lost, and its next step searches from the first image again.
        if (LookupEntry* saved = index_slot(index, e->pc, true)) *saved = *e;
      }
      if (indexable(pc)) {
        LookupEntry* saved = index_slot(index, pc, true);
        // A newly created index entry is all zero, so valid tells a saved state from a mere
        // reservation.
        if (saved && saved->valid) *e = *saved;
      }
    }
    if (!(e->valid && e->pc == pc)) {
      // Zero means no candidates, no lease, and a search that starts at image 0.
      std::memset(e, 0, sizeof(*e));
      e->valid = 1;
      e->pc = pc;
    }

    // Leased record: verified under the current lease, runs without comparison.
    if (cache->lease_token != 0 && e->lease_token == cache->lease_token && e->leased_record) {
      const CatalogRecord* r = e->leased_record;
      // A slot tries a single record, so it may only stand for the first candidate; otherwise it
      // could run a later one ahead of an earlier one that matches.
      const bool first_candidate = slots && !e->overflow && e->candidate_count != 0 &&
                                   e->candidates[0] == r;
      RunResult result = m68k_step_inline(ctx, r, r->handler, 1, [&] {
        if (first_candidate) {
          fill_slot(slots, cache, ctx, r);
          note_lease(slots, cache, e, r);
        }
      });
      if (result == RUN_OK) cache->lease_reuses += 1;
      return result;
    }

    // The list of eight no longer holds every record for pc, so each image is tried in order on
    // every step, and a slot must not bypass that.
    if (e->overflow) {
      drop_slot(slots, pc);
      for (uint64_t i = 0; i < count; ++i) {
        RunResult r = m68k_find_record(ctx, images[i]);
        if (r != RUN_MISS) return r;
      }
      return RUN_MISS;
    }
  }

  // Candidates stand in image order and the first whose words match runs, so when several match
  // the earlier image wins.
  for (uint32_t i = first; i < e->candidate_count; ++i) {
    const CatalogRecord* c = e->candidates[i];
    const bool fill = slots && i == 0;
    RunResult r = m68k_step_inline(ctx, c, c->handler, 0, [&] {
      if (fill) fill_slot(slots, cache, ctx, c);
    });
    if (r == RUN_MISS) continue;
    if (r == RUN_OK) {
      maybe_lease(cache, e, c);
      if (fill) note_lease(slots, cache, e, c);
    }
    cache->hits += 1;
    return r;
  }

  // The search resumes where it stopped. If A's record differs and B's matches, both are
  // candidates and next_image is 2; image C is searched only when neither matches on a later step.
  // Once all are searched, a miss costs only the candidate comparisons.
  while (e->next_image < count) {
    const ImageDescriptor* d = images[e->next_image];
    e->next_image += 1;
    cache->descriptor_searches += 1;
    if (!d || !d->records || d->record_count == 0) continue;
    const CatalogRecord* rec = search_image(d, pc);
    if (!rec) continue;
    if (!e->overflow) {
      if (e->candidate_count < 8)
        e->candidates[e->candidate_count++] = rec;
      else
        e->overflow = 1;
    }
    const bool fill = slots && !e->overflow && e->candidates[0] == rec;
    if (e->overflow) drop_slot(slots, pc);
    RunResult r = m68k_step_inline(ctx, rec, rec->handler, 0, [&] {
      if (fill) fill_slot(slots, cache, ctx, rec);
    });
    if (r == RUN_MISS) continue;
    if (r == RUN_OK) {
      maybe_lease(cache, e, rec);
      if (fill) note_lease(slots, cache, e, rec);
    }
    return r;
  }
  return RUN_MISS;
}

}  // namespace

RunResult step_slots_other(StepSlots* t, PcIndex* index, LookupCache* cache, CpuContext* ctx,
                           const ImageDescriptor* const* images, uint64_t count) {
  const uint32_t pc = ctx->pc;
  StepSlot& s = step_slot(t, pc);
  const uint64_t diff = s.tag ^ pc;
  // An empty slot has zero low bits, so pc 0 passes the first test and only the second one rejects
  // it.
  if (uint32_t(diff) != 0 || diff >= STEP_SLOT_EMPTY)
    return catalog_step_slow(index, cache, ctx, images, count, 0, t);
  const uint32_t flags = uint32_t(diff >> 32);
  if ((flags & STEP_SLOT_BANKED) && map_key(t) != s.key) {
    // The host pointer may now belong to another bank, so it must not be read.
    s.tag = STEP_SLOT_EMPTY;
    return catalog_step_slow(index, cache, ctx, images, count, 0, t);
  }
  bool lease = false;
  if (flags & STEP_SLOT_LEASABLE) {
    const uint64_t token = cache->lease_token;
    if (token != 0 && s.key == token) {
      const RunResult r = run_slot(ctx, s, pc);
      if (r == RUN_OK) cache->lease_reuses += 1;
      return r;
    }
    lease = token != 0 && in_range(cache->lease_lo, cache->lease_hi, s.record);
  }
  if (!step_slot_words_match(s) || ((flags & STEP_SLOT_LONG) && !slot_tail_matches(s)))
    return catalog_step_slow(index, cache, ctx, images, count, 0, t);
  const RunResult r = run_slot(ctx, s, pc);
  // The token is read again after the handler: if the lease was revoked meanwhile this stores 0,
  // which never counts as held.
  if (r == RUN_OK && lease) s.key = cache->lease_token;
  cache->hits += 1;
  return r;
}

void step_slots_lease_range(StepSlots* slots, uint32_t lo, uint32_t hi) {
  if (!slots) return;
  for (StepSlot& s : slots->slots) {
    if (slot_empty(s)) continue;
    const uint32_t flags = slot_flags(s) & ~STEP_SLOT_LEASABLE;
    // Slots outside the range lose the flag and are compared on every step again.
    if (!in_range(lo, hi, s.record)) {
      s.tag = uint64_t(slot_pc(s)) | uint64_t(flags) << 32;
    } else if (flags & STEP_SLOT_BANKED) {
      // The key of a banked slot holds its map key and has no room for a token, so such a slot
      // cannot stay in the lease range.
      s.tag = STEP_SLOT_EMPTY;
    } else if (!(slot_flags(s) & STEP_SLOT_LEASABLE)) {
      // No token yet, so the record is compared once before it can run under the lease.
      s.key = 0;
      s.tag = uint64_t(slot_pc(s)) | uint64_t(flags | STEP_SLOT_LEASABLE) << 32;
    }
  }
}

RunResult catalog_step(PcIndex* index, LookupCache* cache, CpuContext* ctx,
                       const ImageDescriptor* const* images, uint64_t count) {
  const uint32_t pc = ctx->pc;
  LookupEntry* e = &cache->entries[lookup_slot(pc)];
  // The common step: the slot already describes pc and holds a leased record or
  // a first candidate that matches memory.
  if (__builtin_expect(e->valid && e->pc == pc && !e->overflow, 1)) {
    if (cache->lease_token != 0 && e->lease_token == cache->lease_token && e->leased_record) {
      const CatalogRecord* r = e->leased_record;
      const RunResult result = m68k_step_inline(ctx, r, r->handler, 1);
      if (result == RUN_OK) cache->lease_reuses += 1;
      return result;
    }
    if (e->candidate_count != 0) {
      const CatalogRecord* c = e->candidates[0];
      const RunResult result = m68k_step_inline(ctx, c, c->handler, 0);
      if (result != RUN_MISS) {
        if (result == RUN_OK) maybe_lease(cache, e, c);
        cache->hits += 1;
        return result;
      }
      // Candidate 0 was just compared and missed; passing 1 goes on with the next one.
      return catalog_step_slow(index, cache, ctx, images, count, 1, nullptr);
    }
  }
  return catalog_step_slow(index, cache, ctx, images, count, 0, nullptr);
}
