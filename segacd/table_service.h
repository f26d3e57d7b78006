// Firmware table service: runs the sub-CPU firmware's Galois-field table
// routine (0x50D8, 156 bytes) natively when every condition its result
// depends on is proven, and hands the call back to the firmware's own
// instruction handler otherwise.
//
// The service is wired to the CD machine in three steps:
//   1. bios_table_service_prepare() checks the firmware and builds the
//      one-record image in front of the sub CPU's image list;
//   2. the machine installs that list for the sub CPU;
//   3. bios_table_service_attach() names the sub CPU context and the call
//      that runs the native routine on the machine's memory
//      (run_bios_table_service_on with the CD hardware's program RAM,
//      write protection and writable spans).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/m68k.h"

enum : uint32_t {
  TABLE_ROUTINE_PC = 0x50D8,
  TABLE_ROUTINE_BYTES = 156,
  TABLE_SERVICE_CYCLES = 40,
  TABLE_SERVICE_MAX_IMAGES = 512,
  SUB_FIRMWARE_BYTES = 131072,
  SUB_PRG_RAM_BYTES = 0x80000,
};

// A writable stretch of sub-CPU memory: first address, size, host pointer.
struct TableSpan {
  uint32_t first;
  uint32_t size;
  uint8_t* host;
};

// (user, address, size, out) -> 1 with a span covering [address, address + size)
// that the sub CPU may write as plain memory, else 0.
typedef int (*TableSpanOp)(void* user, uint32_t address, uint32_t size, TableSpan* out);

// The sub CPU's memory as the native routine needs it.
struct TableServiceMemory {
  uint8_t* prg_ram;        // 512 KiB program RAM, 68000 byte order
  uint32_t write_protect;  // program RAM below write_protect x 512 is protected
  TableSpanOp writable_span;  // null: program RAM above the protected area only
  void* span_user;
};

// Builds the exponent, logarithm and identity tables of GF(2^m), m = 6 or 8.
// 1, or 0 (nothing written) when m is not 6 or 8, a pointer is null, or the
// sequence does not run through every value exactly once.
int build_gf_tables(int m, uint32_t feedback_mask, uint8_t* identity, uint8_t* exponent,
                    uint8_t* logarithm);

// Number (1-9) of the first run condition that fails, or 0 when all hold.
int bios_table_service_check(const TableServiceMemory* memory, const CpuContext* cpu);

// The native routine: 1 done (tables written, processor left as the routine's
// return leaves it), 0 declined without any change.
int run_bios_table_service_on(const TableServiceMemory* memory, CpuContext* cpu);

// The InstructionHandler of the service record.
void bios_table_service_handler(CpuContext* cpu);

// Installation without the machine: checks the firmware (exactly 131,072 bytes
// whose SHA-256 is the qualified image's), finds the firmware's record for
// 0x50D8 in the sub CPU's list (1 to 511 images) and builds the service list
// (the service image, then the previous list). Returns the new list's length
// and sets *list_out, or returns 0 changing nothing.
uint64_t bios_table_service_prepare(const uint8_t* firmware, size_t size,
                                    const ImageDescriptor* const* sub_images, uint64_t sub_count,
                                    const ImageDescriptor* const** list_out);

// 1 when the service image is in the list.
int bios_table_service_listed(const ImageDescriptor* const* images, uint64_t count);

// Names the sub CPU context and the call that runs the native routine for it
// (typically an adapter to run_bios_table_service_on). A null run or context
// makes every call decline.
typedef int (*TableServiceRun)(void* user, CpuContext* cpu);
void bios_table_service_attach(CpuContext* sub_cpu, TableServiceRun run, void* user);

void bios_table_service_counts(uint64_t* completed, uint64_t* declined);

// Sets the two digests the service proves: the SHA-256 of the qualified
// firmware image and of its table routine, build constants of the program.
// Until both are set (a null pointer forgets them) the service never runs
// natively.
void bios_table_service_set_digests(const uint8_t* firmware_sha256, const uint8_t* routine_sha256);
