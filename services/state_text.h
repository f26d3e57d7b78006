// Small helpers of the state tests' reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "services/frame_digests.h"

// A list of digest names or counts in a 512-byte text: each piece goes at the
// end when it fits whole; a piece that does not fit is dropped.
struct DigestList {
  char text[512] = {};
  size_t length = 0;
  template <typename... Args>
  void add(const char* format, Args... args) {
    const size_t room = sizeof(text) - length;
    const int n = std::snprintf(text + length, room, format, args...);
    if (n > 0 && size_t(n) < room)
      length += size_t(n);
    else
      text[length] = 0;
  }
};

constexpr size_t kNoDifference = SIZE_MAX;

// The first offset at which two images differ: below the smaller size, or the
// smaller size when one is the start of the other; kNoDifference when equal.
inline size_t first_difference(const uint8_t* a, uint64_t a_size, const uint8_t* b, uint64_t b_size) {
  const uint64_t n = a_size < b_size ? a_size : b_size;
  for (uint64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return size_t(i);
  return a_size == b_size ? kNoDifference : size_t(n);
}

// A replayed frame against its recording: false when every digest matches;
// otherwise each differing digest is counted in counts and its name added to
// names.
inline bool note_digest_differences(const FrameDigests& now, const FrameDigests& recorded,
                                    uint64_t counts[kDigestCount], DigestList* names) {
  bool differs = false;
  for (uint32_t i = 0; i < kDigestCount; ++i) {
    if (now.digest[i] == recorded.digest[i]) continue;
    differs = true;
    counts[i] += 1;
    names->add(" %s", digest_name(i));
  }
  return differs;
}

// " name=count" for every digest that differed in some frame.
inline DigestList digest_counts(const uint64_t counts[kDigestCount]) {
  DigestList list;
  for (uint32_t i = 0; i < kDigestCount; ++i)
    if (counts[i]) list.add(" %s=%llu", digest_name(i), static_cast<unsigned long long>(counts[i]));
  return list;
}
