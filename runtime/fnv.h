// FNV-1a 64, the hash of the frame digests, the capture hashes and the logs.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;  // the published offset basis
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// FNV-1a 64 of `size` bytes, continuing from h.
inline uint64_t fnv1a(const void* data, size_t size, uint64_t h = kFnvBasis) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}
