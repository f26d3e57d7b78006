// Record lookup: direct-mapped cache, PC index and leased records.
#include "runtime/catalog.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/m68k_step.h"

static_assert(sizeof(PcIndex) == 65568, "the PC index charges its own size");

PcIndex* pc_index_create() {
  PcIndex* index = static_cast<PcIndex*>(std::calloc(1, sizeof(PcIndex)));
  if (!index) return nullptr;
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
  PcIndexPage*& page = index->pages[pc >> 11];
  if (!page) {
    if (!create || index->full) return nullptr;
    if (index->budget - index->bytes_used < PC_INDEX_PAGE_CHARGE) {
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

inline bool indexable(uint32_t pc) { return !(pc & 1) && pc <= 0xFFFFFF; }

inline void maybe_lease(const LookupCache* cache, LookupEntry* e, const CatalogRecord* r) {
  if (cache->lease_token != 0 && cache->lease_lo <= r->pc && r->pc < cache->lease_hi &&
      cache->lease_hi - r->pc >= 2u * r->length) {
    e->lease_token = cache->lease_token;
    e->leased_record = r;
  }
}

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

namespace {

// Everything but the common hit: misses with their PC-index traffic, overflowed
// entries, further candidates and the image search. `first` candidates were
// tried already on this step.
__attribute__((noinline)) RunResult catalog_step_slow(PcIndex* index, LookupCache* cache,
                                                      CpuContext* ctx,
                                                      const ImageDescriptor* const* images,
                                                      uint64_t count, uint32_t first) {
  const uint32_t pc = ctx->pc;
  LookupEntry* e = &cache->entries[lookup_slot(pc)];
  if (first == 0) {
    const bool hit = e->valid && e->pc == pc;
    if (!hit && index) {
      if (e->valid && indexable(e->pc)) {
        if (LookupEntry* saved = index_slot(index, e->pc, true)) *saved = *e;
      }
      if (indexable(pc)) {
        LookupEntry* saved = index_slot(index, pc, true);
        if (saved && saved->valid) *e = *saved;
      }
    }
    if (!(e->valid && e->pc == pc)) {
      std::memset(e, 0, sizeof(*e));
      e->valid = 1;
      e->pc = pc;
    }

    // Leased record: verified under the current lease, runs without comparison.
    if (cache->lease_token != 0 && e->lease_token == cache->lease_token && e->leased_record) {
      RunResult r = m68k_step_inline(ctx, e->leased_record, e->leased_record->handler, 1);
      if (r == RUN_OK) cache->lease_reuses += 1;
      return r;
    }

    if (e->overflow) {
      for (uint64_t i = 0; i < count; ++i) {
        RunResult r = m68k_find_record(ctx, images[i]);
        if (r != RUN_MISS) return r;
      }
      return RUN_MISS;
    }
  }

  for (uint32_t i = first; i < e->candidate_count; ++i) {
    const CatalogRecord* c = e->candidates[i];
    RunResult r = m68k_step_inline(ctx, c, c->handler, 0);
    if (r == RUN_MISS) continue;
    if (r == RUN_OK) maybe_lease(cache, e, c);
    cache->hits += 1;
    return r;
  }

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
    RunResult r = m68k_step_inline(ctx, rec, rec->handler, 0);
    if (r == RUN_MISS) continue;
    if (r == RUN_OK) maybe_lease(cache, e, rec);
    return r;
  }
  return RUN_MISS;
}

}  // namespace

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
      return catalog_step_slow(index, cache, ctx, images, count, 1);
    }
  }
  return catalog_step_slow(index, cache, ctx, images, count, 0);
}
