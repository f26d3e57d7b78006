// Handlers built from single-step reference tests by the generator, and the
// table that the conformance runner walks.
#pragma once

struct Z80ConformanceEntry {
  const char* file;   // test file name inside the directory
  int index;          // test number inside the file
  void (*step)();     // the generated case for the test's encoding, or null
  const char* skip;   // why the encoding is not translated, or null
};

struct Z80ConformanceShard {
  const Z80ConformanceEntry* entries;
  int count;
};

extern const Z80ConformanceShard z80_conformance_shards[];
extern const int z80_conformance_shard_count;
