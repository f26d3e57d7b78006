// Number formatting of the media build's messages and report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace media {

// "0x" and the value in upper-case hexadecimal, at least `digits` digits.
inline std::string hex(uint64_t v, int digits = 0) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return b;
}

// Values as hexadecimal digits (`width` digits each), `separator` between them.
template <typename T>
std::string hex_list(const T* v, size_t n, int width, const char* separator) {
  std::string s;
  char b[16];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%s%0*X", i ? separator : "", width, unsigned(v[i]));
    s += b;
  }
  return s;
}

inline std::string hex_bytes(const uint8_t* p, size_t n, const char* separator = " ") {
  return hex_list(p, n, 2, separator);
}

// Decimal numbers separated by blanks.
inline std::string numbers(const std::vector<uint64_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + std::to_string(v[i]);
  return s;
}

}  // namespace media
