// libFuzzer target: the translator on arbitrary image bytes and address lists
// (the bytes of a code image come from the user's files). Checks the catalog
// invariants that the runtime's descriptor validation demands.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "images/translator/translator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace m68k_translator;
  if (size < 5) return 0;
  ImageSpec spec;
  spec.name = "fuzz";
  spec.base = ((static_cast<uint32_t>(data[0]) << 16) | (data[1] << 8) | data[2]) & 0xFFFFFE;
  spec.kind = (data[3] & 1) ? ImageKind::Sparse : ImageKind::Full;
  const size_t list = spec.kind == ImageKind::Sparse ? (data[4] % 8) : 0;
  size_t pos = 5;
  for (size_t i = 0; i < list && pos + 2 <= size; ++i, pos += 2)
    spec.addresses.push_back(spec.base + ((data[pos] << 8) | data[pos + 1]));
  spec.bytes.assign(data + pos, data + size);
  std::vector<Record> records;
  std::string error;
  if (!build_catalog(spec, &records, &error)) return 0;
  const uint64_t end = static_cast<uint64_t>(spec.base) + spec.bytes.size();
  uint32_t last = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const bool ok = r.length >= 1 && r.length <= 5 && r.cycles > 0 && !(r.pc & 1) && r.pc >= spec.base &&
                    r.pc + 2ull * r.length <= end && (i == 0 || r.pc > last) && (r.illegal == (r.length == 1 && r.cycles == 34 && r.body.empty()) || !r.illegal);
    if (!ok) std::abort();
    for (int k = r.length; k < 11; ++k)
      if (r.words[k] != 0) std::abort();
    last = r.pc;
  }
  if (!records.empty()) {
    // Source text of a shard and the catalog must come out for any input.
    if (shard_source(spec.name, records, 0).empty() || catalog_source(spec, records).empty()) std::abort();
  }
  return 0;
}
