// Wires the firmware table service to the machine: the sub CPU's program RAM
// and writable spans, and the service image in front of its image list.
#include "runtime/machine.h"
#include "segacd/table_service.h"

namespace {

int span_of(void* user, uint32_t address, uint32_t size, TableSpan* out) {
  CdHostSpan span{};
  if (!cd_host_spans(static_cast<CdHardware*>(user), 1, address, size, 1, &span)) return 0;
  *out = TableSpan{span.first, span.size, span.host};
  return 1;
}

int run_adapter(void* user, CpuContext* cpu) {
  return run_bios_table_service(static_cast<CdHardware*>(user), cpu);
}

}  // namespace

int run_bios_table_service(CdHardware* hw, CpuContext* cpu) {
  if (!hw) return 0;
  TableServiceMemory memory{hw->prg_ram, hw->gate.write_protect, span_of, hw};
  return run_bios_table_service_on(&memory, cpu);
}

void install_bios_table_service(CdMachine* cd, const uint8_t* firmware, size_t size) {
  if (!cd || !cd->machine) return;
  if (bios_table_service_listed(cd->images[1], cd->image_counts[1])) return;
  if (cd->busy[0] || cd->busy[1] || cd->z80_access) return;
  const ImageDescriptor* const* list = nullptr;
  uint64_t n = bios_table_service_prepare(firmware, size, cd->images[1], cd->image_counts[1], &list);
  if (n == 0) return;
  CdHardware* hw = &cd->machine->cd_hardware;
  bios_table_service_attach(&cd->sub_context, run_adapter, hw);
  if (!install_images(cd, 1, list, n)) bios_table_service_attach(nullptr, nullptr, nullptr);
}
