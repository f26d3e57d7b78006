// The tests' program files (firmware, sub CPU programs) read into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads up to `size` bytes of the file at `path` into `bytes`, which is made
// `size` bytes long, zeros after the file's bytes. The number of bytes read;
// 0 when the file cannot be opened.
inline size_t read_program_file(const std::string& path, size_t size, std::vector<uint8_t>& bytes) {
  bytes.assign(size, 0);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  const size_t n = std::fread(bytes.data(), 1, size, f);
  std::fclose(f);
  return n;
}
