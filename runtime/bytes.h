// Small checks on raw bytes shared by the readers of stored records.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the n bytes at p are all zero (also for n = 0).
inline bool bytes_all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}
