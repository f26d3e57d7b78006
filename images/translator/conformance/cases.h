// Table of translated reference-test instructions, written by
// m68k_conformance_gen and compiled into the conformance runner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/m68k.h"

namespace m68k_conformance {

struct ConformanceCase {
  uint16_t file;      // index into kCaseFiles
  uint32_t index;     // test number inside the file
  CatalogRecord record;  // handler null: the instruction had no record
};

extern const char* const kCaseFiles[];
extern const size_t kCaseFileCount;
extern const ConformanceCase kCases[];
extern const size_t kCaseCount;

}  // namespace m68k_conformance
