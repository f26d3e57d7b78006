// The build fingerprint as an independent tool computes it: sha256sum over an
// executable followed by the layout tag, which is written here from the
// record sizes as they are stated for the save-state format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string sha256sum_with_layout_tag(const std::string& executable, const std::string& folder) {
  const uint64_t sizes[8] = {1650040, 1014536, 53280, 144, 24672, 65824, 88, 64};
  const std::string tag = folder + "/layout-tag";
  FILE* f = std::fopen(tag.c_str(), "wb");
  if (!f) return "";
  for (uint64_t s : sizes)
    for (int b = 0; b < 8; ++b) std::fputc(int(uint8_t(s >> (8 * b))), f);
  std::fclose(f);
  const std::string command = "cat '" + executable + "' '" + tag + "' | sha256sum";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof(line), p) != nullptr;
  pclose(p);
  std::remove(tag.c_str());
  return read ? std::string(line).substr(0, 64) : "";
}

inline std::string hex_of(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", bytes[i]);
    out += two;
  }
  return out;
}
