/*
 * Answers the sub CPU's call of the firmware's table routine with native code. The handler passes
 * the CPU to the attached callback, and run_bios_table_service_on() has check() prove the call,
 * builds the tables and sets the processor as after the return. A callback result other than 1
 * sends the call to the saved firmware handler. Setup and handler share one static ServiceState:
 * prepare succeeds only after the digests are set, and it is prepare that saves the firmware
 * handler to fall back on.
 */
#include "segacd/table_service.h"

#include <cstring>

#include "segacd/sha256.h"

namespace {

struct ServiceState {
  CatalogRecord service_record;
  InstructionHandler firmware_handler;
  uint32_t firmware_cycles;
  ImageDescriptor service_image;
  const ImageDescriptor* service_list[TABLE_SERVICE_MAX_IMAGES];
  uint64_t completed;
  uint64_t declined;
  CpuContext* sub_cpu;
  TableServiceRun run;
  void* run_user;
  uint8_t firmware_digest[32];
  uint8_t routine_digest[32];
  bool digests_known;
};

ServiceState& state() {
  static ServiceState s{};
  return s;
}

constexpr uint32_t kFieldD2[2] = {0x00080100, 0x00060040};

// Half-open ranges [x, x + s) and [y, y + t): ranges that merely touch do not overlap, as 0x6000
// and 0x6100 with 256 bytes each. The 64-bit arguments keep the sums of 32-bit addresses from
// wrapping.
bool overlaps(uint64_t x, uint64_t s, uint64_t y, uint64_t t) { return x < y + t && y < x + s; }

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Program RAM above the protected area, as the CD side gives it for writes.
int prg_ram_span(const TableServiceMemory* mem, uint32_t a, uint32_t size, TableSpan* out) {
  const uint64_t limit = uint64_t(mem->write_protect) * 512;
  // A limit at or past the end of program RAM is refused here, because the span size below would
  // wrap. With write_protect 0x30 the limit is 0x6000 and the span 0x7A000 bytes.
  if (size == 0 || a > 0x7FFFF || a < limit || limit >= SUB_PRG_RAM_BYTES) return 0;
  const TableSpan span{uint32_t(limit), uint32_t(SUB_PRG_RAM_BYTES - limit), mem->prg_ram + limit};
  if (uint64_t(a) + size > uint64_t(span.first) + span.size) return 0;
  *out = span;
  return 1;
}

// The checked call: field size, host pointers of the three tables.
struct Plan {
  int m;
  uint32_t size;
  uint32_t mask;
  uint32_t sp;
  uint32_t return_address;
  uint8_t* host[3];  // A0, A3, A4
};

int check(const TableServiceMemory* mem, const CpuContext* cpu, Plan* plan) {
  // 1. A sub CPU exactly at the routine's first instruction, in supervisor mode.
  if (!mem || !mem->prg_ram || !cpu) return 1;
  if (cpu->instruction_address != TABLE_ROUTINE_PC || cpu->pc != TABLE_ROUTINE_PC + 4) return 1;
  // Supervisor bit set and trace bit clear.
  if ((cpu->sr & 0xA000) != 0x2000 || cpu->fault != 0 || cpu->stopped != 0) return 1;
  // 2. A supported field.
  const uint32_t d2 = cpu->d[2];
  if (d2 != kFieldD2[0] && d2 != kFieldD2[1]) return 2;
  const int m = d2 == kFieldD2[0] ? 8 : 6;
  const uint32_t size = 1u << m;
  // 3. Polynomial bytes in program RAM.
  const uint32_t a1 = cpu->a[1];
  if (a1 > SUB_PRG_RAM_BYTES - uint32_t(m)) return 3;
  // 4. A sane stack: the two pushed longs and the return address in writable RAM.
  const uint32_t sp = cpu->a[7];
  // The call uses the 12 bytes from sp - 8 to sp + 3. An sp below 8 wraps to a huge value and
  // fails the first test. The last range keeps these bytes off the routine at 0x50D8 to 0x5173:
  // with sp 0x50D4 they end just before it, with 0x517C they start just after.
  if (uint32_t(sp - 8) > 0x7FFF4 || (sp & 1) || uint64_t(sp - 8) < uint64_t(mem->write_protect) * 512 ||
      (sp >= 0x50D5 && sp <= 0x517B))
    return 4;
  // 5. Three writable tables that overlap nothing the call uses.
  const uint32_t table_address[3] = {cpu->a[0], cpu->a[3], cpu->a[4]};
  for (int i = 0; i < 3; ++i) {
    const uint32_t a = table_address[i];
    // Starting at 0x6000 or higher also keeps the tables off the routine's own code.
    if (a <= 0x5FFF) return 5;
    TableSpan span{};
    const int got = mem->writable_span ? mem->writable_span(mem->span_user, a, size, &span)
                                       : prg_ram_span(mem, a, size, &span);
    if (!got || !span.host || a < span.first || uint64_t(a) + size > uint64_t(span.first) + span.size) return 5;
    plan->host[i] = span.host + (a - span.first);
    if (overlaps(a, size, uint64_t(sp) - 8, 12) || overlaps(a, size, a1, uint64_t(m))) return 5;
    if (i >= 1 && overlaps(a, size, table_address[0], size)) return 5;
    if (i == 2 && overlaps(a, size, table_address[1], size)) return 5;
  }
  if (overlaps(a1, uint64_t(m), uint64_t(sp) - 8, 12)) return 5;
  // 6. A plausible return address.
  const uint32_t ret = be32(mem->prg_ram + sp);
  if ((ret & 0xFF000001u) != 0) return 6;
  // 7. The routine in program RAM is the firmware's.
  ServiceState& s = state();
  uint8_t digest[32];
  // Program RAM can be rewritten between calls, so the routine is hashed on each call that gets
  // this far.
  sha256_builtin(mem->prg_ram + TABLE_ROUTINE_PC, TABLE_ROUTINE_BYTES, digest);
  if (!s.digests_known || memcmp(digest, s.routine_digest, 32) != 0) return 7;
  // 8. The polynomial the firmware uses for this field.
  uint32_t mask = 0;
  // A nonzero byte counts as a set coefficient: bytes 3, 4, 5 and 7 give 0xB8, bytes 4 and 5 give
  // 0x30.
  for (int i = 0; i < m; ++i)
    if (mem->prg_ram[a1 + uint32_t(i)]) mask |= 1u << i;
  if (mask != (m == 8 ? 0xB8u : 0x30u)) return 8;
  plan->m = m;
  plan->size = size;
  plan->mask = mask;
  plan->sp = sp;
  plan->return_address = ret;
  return 0;
}

}  // namespace

int build_gf_tables(int m, uint32_t feedback_mask, uint8_t* identity, uint8_t* exponent,
                    uint8_t* logarithm) {
  if ((m != 6 && m != 8) || !identity || !exponent || !logarithm) return 0;
  const uint32_t n = 1u << m;
  const uint32_t mask = feedback_mask & (n - 1);
  uint8_t e[256], log[256];
  bool seen[256] = {};
  e[0] = 0;
  for (int j = 1; j <= m; ++j) e[j] = uint8_t(1u << (j - 1));
  // Each new entry XORs the earlier entries chosen by the mask. For m = 6 and mask 0x30 the seeds
  // e[1] to e[6] are 1 to 32, and e[7] = e[2] ^ e[1] = 3. As k stays below m and j starts at m,
  // e[0] is never an input.
  for (uint32_t j = uint32_t(m); j + 1 < n; ++j) {
    uint32_t v = 0;
    for (int k = 0; k < m; ++k)
      if (mask & (1u << k)) v ^= e[j - uint32_t(k)];
    e[j + 1] = uint8_t(v);
  }
  // n values below n without a repeat are a permutation, so log gets an entry for each value.
  // Because e[1] is 1, the logarithms are one higher than the usual ones: log[1] is 1 and log[2]
  // is 2.
  for (uint32_t i = 0; i < n; ++i) {
    if (e[i] >= n || seen[e[i]]) return 0;
    seen[e[i]] = true;
    log[e[i]] = uint8_t(i);
  }
  for (uint32_t i = 0; i < n; ++i) {
    exponent[i] = e[i];
    logarithm[i] = log[i];
    identity[i] = uint8_t(i);
  }
  return 1;
}

int bios_table_service_check(const TableServiceMemory* memory, const CpuContext* cpu) {
  Plan plan{};
  const int failed = check(memory, cpu, &plan);
  if (failed) return failed;
  // 9. The tables can be built (dry run into scratch space).
  uint8_t a[256], b[256], c[256];
  return build_gf_tables(plan.m, plan.mask, a, b, c) ? 0 : 9;
}

int run_bios_table_service_on(const TableServiceMemory* mem, CpuContext* cpu) {
  Plan plan{};
  if (check(mem, cpu, &plan) != 0) return 0;
  // Nothing after this call can fail, so a return of 0 leaves the stack and registers as they
  // were.
  if (!build_gf_tables(plan.m, plan.mask, plan.host[0], plan.host[1], plan.host[2])) return 0;
  // The routine's push leaves D6 and D7 below the final stack pointer, D6 at the lower address, so
  // the native code does too.
  put_be32(mem->prg_ram + plan.sp - 8, cpu->d[6]);
  put_be32(mem->prg_ram + plan.sp - 4, cpu->d[7]);
  cpu->d[0] = plan.m == 8 ? 0x000000B0u : 0x0000003Bu;
  cpu->d[1] = (cpu->d[1] & 0xFFFF0000u) | (plan.size - 1);
  cpu->a[7] = plan.sp + 4;
  cpu->sr = uint16_t((cpu->sr & 0xFFE0) | 4);
  cpu->pc = plan.return_address;
  return 1;
}

void bios_table_service_handler(CpuContext* cpu) {
  ServiceState& s = state();
  if (s.run && s.sub_cpu && cpu == s.sub_cpu && s.run(s.run_user, cpu) == 1) {
    s.completed++;
    return;
  }
  s.declined++;
  if (!s.firmware_handler) return;
  // The service record carries its own cycle count, so the firmware record's count is put back
  // before its handler runs.
  cpu->instruction_cycles = s.firmware_cycles;
  s.firmware_handler(cpu);
}

uint64_t bios_table_service_prepare(const uint8_t* firmware, size_t size,
                                    const ImageDescriptor* const* sub_images, uint64_t sub_count,
                                    const ImageDescriptor* const** list_out) {
  ServiceState& s = state();
  if (!firmware || size != SUB_FIRMWARE_BYTES || !list_out || !s.digests_known) return 0;
  if (!sub_images || sub_count < 1 || sub_count > TABLE_SERVICE_MAX_IMAGES - 1) return 0;
  // A list that already holds the service image would offer the service record as the firmware's,
  // and a declined call would then enter the service handler again without end.
  if (bios_table_service_listed(sub_images, sub_count)) return 0;
  uint8_t digest[32];
  sha256_builtin(firmware, size, digest);
  if (memcmp(digest, s.firmware_digest, 32) != 0) return 0;
  const CatalogRecord* found = nullptr;
  for (uint64_t i = 0; i < sub_count && !found; ++i) {
    const ImageDescriptor* d = sub_images[i];
    if (!d || !d->records) continue;
    for (uint64_t r = 0; r < d->record_count; ++r) {
      const CatalogRecord& rec = d->records[r];
      // These words encode MOVEM.L D6-D7,-(A7), the push that opens the routine. The first match
      // in list order is taken.
      if (rec.pc == TABLE_ROUTINE_PC && rec.length == 2 && rec.words[0] == 0x48E7 && rec.words[1] == 0x0300) {
        found = &rec;
        break;
      }
    }
  }
  if (!found) return 0;

  // From here on nothing can fail. The record, image and list live in the static state, so a later
  // successful call rewrites them in place under a list already handed out.
  s.service_record = CatalogRecord{};
  s.service_record.pc = found->pc;
  memcpy(s.service_record.words, found->words, sizeof found->words);
  s.service_record.length = found->length;
  s.service_record.cycles = TABLE_SERVICE_CYCLES;
  s.service_record.handler = bios_table_service_handler;
  s.firmware_handler = found->handler;
  s.firmware_cycles = found->cycles;
  s.service_image = ImageDescriptor{"Sega CD firmware protection tables", TABLE_ROUTINE_PC, TABLE_ROUTINE_BYTES, 0,
                                    &s.service_record, 1};
  s.service_list[0] = &s.service_image;
  for (uint64_t i = 0; i < sub_count; ++i) s.service_list[i + 1] = sub_images[i];
  s.completed = s.declined = 0;
  *list_out = s.service_list;
  return sub_count + 1;
}

int bios_table_service_listed(const ImageDescriptor* const* images, uint64_t count) {
  if (!images) return 0;
  for (uint64_t i = 0; i < count; ++i)
    if (images[i] == &state().service_image) return 1;
  return 0;
}

void bios_table_service_attach(CpuContext* sub_cpu, TableServiceRun run, void* user) {
  ServiceState& s = state();
  s.sub_cpu = sub_cpu;
  s.run = run;
  s.run_user = user;
}

void bios_table_service_counts(uint64_t* completed, uint64_t* declined) {
  if (completed) *completed = state().completed;
  if (declined) *declined = state().declined;
}

void bios_table_service_set_digests(const uint8_t* firmware_sha256, const uint8_t* routine_sha256) {
  ServiceState& s = state();
  // One null pointer drops both digests; check() then gets no further than step 7 and prepare
  // returns 0.
  s.digests_known = firmware_sha256 && routine_sha256;
  memset(s.firmware_digest, 0, 32);
  memset(s.routine_digest, 0, 32);
  if (!s.digests_known) return;
  memcpy(s.firmware_digest, firmware_sha256, 32);
  memcpy(s.routine_digest, routine_sha256, 32);
}
