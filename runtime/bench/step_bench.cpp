// Cost of one record step: a register-only handler through m68k_step_record,
// with the word comparison through the code pointer, and trusted (leased).
#include <benchmark/benchmark.h>

#include <memory>

#include "runtime/catalog.h"
#include "runtime/tests/flat_bus.h"

namespace {

// Times one step whose handler only adds to D0: first a single record stepped directly, then
// catalog_step over a run of 256 instructions. Both put the record's words on a flat bus and set
// the code pointer before the timed loop, and count one item per step.
void h_addq(CpuContext* c) { c->d[0] += 1; }

void BM_StepRecord(benchmark::State& state) {
  auto bus = std::make_unique<FlatBus>();
  CpuContext ctx{};
  bus->attach(&ctx);
  m68k_set_code_pointer(&ctx, FlatBus::code);
  bus->put16(0x1000, 0x5280);
  CatalogRecord r = make_record(0x1000, {0x5280}, 8, h_addq);
  const int trusted = int(state.range(0));
  for (auto _ : state) {
    ctx.pc = 0x1000;
    benchmark::DoNotOptimize(m68k_step_record(&ctx, &r, r.handler, trusted));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(trusted ? "trusted" : "compared");
}
BENCHMARK(BM_StepRecord)->Arg(0)->Arg(1);

void BM_CatalogStep(benchmark::State& state) {
  auto bus = std::make_unique<FlatBus>();
  CpuContext ctx{};
  bus->attach(&ctx);
  m68k_set_code_pointer(&ctx, FlatBus::code);
  static CatalogRecord recs[256];
  for (int i = 0; i < 256; ++i) {
    recs[i] = make_record(0x1000 + 2 * i, {0x5280}, 8, h_addq);
    bus->put16(0x1000 + 2 * i, 0x5280);
  }
  static const ImageDescriptor d{"bench", 0x1000, 512, 0, recs, 256};
  const ImageDescriptor* list[] = {&d};
  auto cache = std::make_unique<LookupCache>();
  lookup_cache_clear(cache.get());
  PcIndex* index = pc_index_create();
  uint32_t i = 0;
  for (auto _ : state) {
    // Addresses 256 bytes apart share a lookup slot (0x1000 and 0x1100 both give slot 8), so after
    // the first 128 steps each step evicts an entry. This measures the exchange with the PC index,
    // not the cache's common hit.
    ctx.pc = 0x1000 + 2 * (i++ & 255);
    benchmark::DoNotOptimize(catalog_step(index, cache.get(), &ctx, list, 1));
  }
  pc_index_destroy(index);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CatalogStep);

}  // namespace

