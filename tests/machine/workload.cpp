#include "tests/machine/workload.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "workload_main.h"
#include "workload_sub.h"

void workload_z80_step();

namespace {

const ImageDescriptor* const kMain[] = {&workload_main_image};
const ImageDescriptor* const kSub[] = {&workload_sub_image};
const ImageRegistry kRegistry = {kMain, kSub, 1, 1, workload_z80_step};

bool load(const char* name, std::vector<uint8_t>& bytes, size_t limit) {
  const std::string path = std::string(WORKLOAD_DIR) + "/" + name;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes.assign(limit, 0);
  const size_t n = std::fread(bytes.data(), 1, limit, f);
  std::fclose(f);
  return n > 0;
}

}  // namespace

const ImageRegistry* workload_registry() { return &kRegistry; }

bool workload_create(Machine* m) {
  std::vector<uint8_t> firmware, sub;
  if (!load("main.bin", firmware, 131072) || !load("sub.bin", sub, 0x80000)) return false;
  if (!machine_create(m, firmware.data(), firmware.size(), &kRegistry)) return false;
  std::memcpy(m->cd_hardware.prg_ram, sub.data(), sub.size());
  return true;
}
