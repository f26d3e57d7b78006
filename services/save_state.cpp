// Capture and restore of save states; the image format is in save_state.h.
#include "services/save_state.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enhance/video_enhance.h"
#include "host/frame_loop.h"
#include "runtime/bytes.h"
#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "services/build_fingerprint.h"
#include "services/game_mods.h"
#include "services/state_streams.h"
#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"
#include "sound/fm.h"
#include "sound/psg.h"

static_assert(std::endian::native == std::endian::little, "state images are written in host byte order");
static_assert(sizeof(Machine) == kMachineSectionBytes, "section 1 is the Machine record");

const uint8_t kStateMagic[8] = {'S', 'A', 'R', 'S', 'T', '0', '1', 0};

namespace {

AudioPipeline* registered_pipeline = nullptr;
// Section 1 of a restore is assembled here, never in the running machine.
Machine scratch;

// Byte ranges of the Machine that hold host values: addresses, host
// operations, caches, indexes and statistics, and the two memories that come
// from the user's files. An image holds zeros there; a restore keeps the
// running machine's.
struct HostRange {
  size_t offset;
  size_t size;
};

constexpr size_t kCd = offsetof(Machine, cd_machine);
constexpr size_t kHw = offsetof(Machine, cd_hardware);
constexpr size_t kZ80 = offsetof(Machine, z80);
constexpr size_t kBus = offsetof(Machine, genesis_bus);
constexpr size_t kVdp = offsetof(Machine, vdp);
constexpr size_t kCpuHost = offsetof(CpuContext, bus);

constexpr HostRange kHostRanges[] = {
    {kHw + offsetof(CdHardware, firmware), sizeof(CdHardware::firmware)},
    {kHw + offsetof(CdHardware, backup_ram), sizeof(CdHardware::backup_ram)},
    {kCd + offsetof(CdMachine, machine), sizeof(Machine*)},
    {kCd + offsetof(CdMachine, main_context) + kCpuHost, sizeof(CpuContext) - kCpuHost},
    {kCd + offsetof(CdMachine, sub_context) + kCpuHost, sizeof(CpuContext) - kCpuHost},
    // Bus users, Genesis bus operations and user, CD host operations, Genesis
    // hooks, image lists and counts.
    {kCd + offsetof(CdMachine, bus_users), offsetof(CdMachine, native_steps) - offsetof(CdMachine, bus_users)},
    // Floor-executor slot, lookup caches, PC indexes, lease, region and
    // deadline caches, media invalidate hook.
    {kCd + offsetof(CdMachine, floor_executor), sizeof(CdMachine) - offsetof(CdMachine, floor_executor)},
    {kZ80 + offsetof(Z80Context, cd_machine), sizeof(Z80Context) - offsetof(Z80Context, cd_machine)},
    {kBus + offsetof(GenesisBus, vdp), sizeof(Vdp*)},
    {kVdp + offsetof(Vdp, dma_source_read), sizeof(Vdp) - offsetof(Vdp, dma_source_read)},
    {offsetof(Machine, lease_armed), sizeof(Machine) - offsetof(Machine, lease_armed)},
};

uint8_t* bytes_of(Machine* m) { return reinterpret_cast<uint8_t*>(m); }

void clear_host_values(uint8_t* record) {
  for (const HostRange& r : kHostRanges) std::memset(record + r.offset, 0, r.size);
}

void keep_host_values(uint8_t* record, const uint8_t* running) {
  for (const HostRange& r : kHostRanges) std::memcpy(record + r.offset, running + r.offset, r.size);
}

// True when every host byte of an image's record is zero, as a capture
// writes it.
bool host_values_clear(const uint8_t* record) {
  for (const HostRange& r : kHostRanges)
    if (!bytes_all_zero(record + r.offset, r.size)) return false;
  return true;
}

// Loads one chip section from a read-only stream over exactly its bytes:
// 1 when the loader took it and read it to its last byte. *changed says
// whether the loader replaced the chip's state.
int load_section(int (*loader)(FILE*), const uint8_t* bytes, uint64_t size, bool* changed) {
  *changed = false;
  FILE* f = fmemopen(const_cast<uint8_t*>(bytes), size, "rb");
  if (!f) return 0;
  *changed = loader(f) == 1;
  const long at = std::ftell(f);
  std::fclose(f);
  return *changed && at >= 0 && uint64_t(at) == size;
}

// Puts a chip state saved before the restore back; 1 when it was taken.
int put_back(int (*loader)(FILE*), const StateBytes& kept) {
  bool changed = false;
  return load_section(loader, reinterpret_cast<const uint8_t*>(kept.data), kept.size, &changed);
}

}  // namespace

const char* state_status_text(int status) {
  switch (status) {
    case STATE_OK: return "ok";
    case STATE_NOT_AT_FRAME_BOUNDARY: return "not at a frame boundary";
    case STATE_OUT_OF_MEMORY: return "out of memory";
    case STATE_OTHER_VERSION: return "made by another version";
    case STATE_DAMAGED: return "damaged state";
    default: return "state error";
  }
}

void set_state_audio_pipeline(AudioPipeline* pipeline) { registered_pipeline = pipeline; }
AudioPipeline* state_audio_pipeline() { return registered_pipeline; }

bool state_machine_busy(const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  return machine_busy(m) || cd.main_context.jump_point || cd.sub_context.jump_point;
}

StateStatus capture_state(Machine* m, uint8_t** image, uint64_t* size) {
  const StateStatus status = capture_state_unsealed(m, image, size);
  if (status == STATE_OK) seal_state_image(*image, *size);
  return status;
}

void seal_state_image(uint8_t* image, uint64_t size) {
  const uint32_t crc = crc32_ieee(image + kStateHeaderBytes, size - kStateHeaderBytes);
  std::memcpy(image + offsetof(StateHeader, crc), &crc, sizeof(crc));
}

StateStatus capture_state_unsealed(Machine* m, uint8_t** image, uint64_t* size) {
  if (image) *image = nullptr;
  if (size) *size = 0;
  if (!m || state_machine_busy(m)) return STATE_NOT_AT_FRAME_BOUNDARY;
  if (!image || !size || !obtain_build_fingerprint()) return STATE_ERROR;
  StateBytes fm, psg;
  if (!save_state_bytes(fm_save_state, &fm)) return STATE_ERROR;
  if (!save_state_bytes(psg_shared_save, &psg)) {
    release_state_bytes(&fm);
    return STATE_ERROR;
  }
  AudioPipeline* pipeline = registered_pipeline;
  const uint64_t audio = pipeline ? save_audio_pipeline(pipeline, nullptr, 0) : 0;

  StateHeader h{};
  std::memcpy(h.magic, kStateMagic, sizeof(h.magic));
  std::memcpy(h.fingerprint, build_fingerprint.digest, sizeof(h.fingerprint));
  h.header_size = kStateHeaderBytes;
  h.section_count = kStateSections;
  const uint64_t sizes[kStateSections] = {kMachineSectionBytes, kWorkRamSectionBytes, kBusClockSectionBytes,
                                          fm.size, psg.size, audio};
  uint64_t total = kStateHeaderBytes;
  for (uint32_t i = 0; i < kStateSections; ++i) {
    h.section_size[i] = static_cast<uint32_t>(sizes[i]);
    total += sizes[i];
  }
  h.frame = m->frame_counter;
  uint8_t* out = fm.size <= UINT32_MAX && psg.size <= UINT32_MAX && audio <= UINT32_MAX
                     ? static_cast<uint8_t*>(std::malloc(total))
                     : nullptr;
  if (!out) {
    release_state_bytes(&fm);
    release_state_bytes(&psg);
    return STATE_OUT_OF_MEMORY;
  }

  uint8_t* at = out + kStateHeaderBytes;
  std::memcpy(at, m, kMachineSectionBytes);
  clear_host_values(at);
  at += kMachineSectionBytes;
  std::memcpy(at, work_ram, kWorkRamSectionBytes);
  at += kWorkRamSectionBytes;
  genesis_bus_clock_settle();
  StateSideValues side{};
  side.bus_frame = genesis_bus_clock.frame;
  side.last_sound_writer_pc = genesis_bus_clock.last_sound_writer_pc;
  side.bus_cycles = genesis_bus_clock.cycles;
  side.bus_offset = genesis_bus_clock.offset;
  side.fast_tick_time = fast_tick_time;
  side.completed_transfers = completed_transfers;
  side.transfers_at_last_sector = transfers_at_last_sector;
  side.transfer_length = transfer_length;
  side.signature_repeats = signature_repeats;
  side.picture_signature = picture_signature;
  std::memcpy(at, &side, sizeof(side));
  at += kBusClockSectionBytes;
  std::memcpy(at, fm.data, fm.size);
  at += fm.size;
  std::memcpy(at, psg.data, psg.size);
  at += psg.size;
  release_state_bytes(&fm);
  release_state_bytes(&psg);
  if (audio && save_audio_pipeline(pipeline, at, audio) != audio) {
    std::free(out);
    return STATE_ERROR;
  }
  std::memcpy(out, &h, sizeof(h));
  *image = out;
  *size = total;
  return STATE_OK;
}

StateStatus restore_state(Machine* m, const uint8_t* image, uint64_t size) {
  // Checks: nothing of the machine, work RAM, bus clock or sound changes
  // before every one of them has passed.
  if (!m || state_machine_busy(m)) return STATE_NOT_AT_FRAME_BOUNDARY;
  if (!image || size < kStateHeaderBytes || std::memcmp(image, kStateMagic, 8) != 0) return STATE_DAMAGED;
  if (!obtain_build_fingerprint()) return STATE_ERROR;
  StateHeader h;
  std::memcpy(&h, image, sizeof(h));
  if (h.header_size != kStateHeaderBytes || h.section_count != kStateSections ||
      std::memcmp(h.fingerprint, build_fingerprint.digest, sizeof(h.fingerprint)) != 0)
    return STATE_OTHER_VERSION;
  if (h.section_size[0] != kMachineSectionBytes || h.section_size[1] != kWorkRamSectionBytes ||
      h.section_size[2] != kBusClockSectionBytes || h.section_size[3] == 0 || h.section_size[4] == 0)
    return STATE_DAMAGED;
  uint64_t total = kStateHeaderBytes;
  for (uint32_t s : h.section_size) total += s;
  if (total != size) return STATE_DAMAGED;
  if (crc32_ieee(image + kStateHeaderBytes, size - kStateHeaderBytes) != h.crc) return STATE_DAMAGED;
  const uint8_t* machine_section = image + kStateHeaderBytes;
  if (!host_values_clear(machine_section)) return STATE_DAMAGED;
  std::memcpy(static_cast<void*>(&scratch), machine_section, kMachineSectionBytes);
  // The record takes the running machine's host values (its image lists
  // answer the program counter checks).
  keep_host_values(bytes_of(&scratch), bytes_of(m));
  if (machine_section_problem(&scratch)) return STATE_DAMAGED;
  StateSideValues side;
  std::memcpy(&side, image + kStateHeaderBytes + kMachineSectionBytes + kWorkRamSectionBytes, sizeof(side));
  if (side_section_problem(&scratch, side)) return STATE_DAMAGED;
  AudioPipeline* pipeline = registered_pipeline;
  if (pipeline && h.section_size[5] == 0) return STATE_DAMAGED;
  const uint8_t* fm_section = image + kStateFixedBytes;
  const uint8_t* psg_section = fm_section + h.section_size[3];
  const uint8_t* audio_section = psg_section + h.section_size[4];
  if (pipeline && (pipeline_section_problem(&scratch, audio_section, h.section_size[5]) ||
                   chip_sections_problem(&scratch, fm_section, h.section_size[3], psg_section, h.section_size[4])))
    return STATE_DAMAGED;

  // The sound sections load first, each refusal putting back what the
  // earlier ones replaced, so that a refused image leaves everything as it was.
  StateBytes fm_kept, psg_kept;
  if (!save_state_bytes(fm_save_state, &fm_kept)) return STATE_ERROR;
  if (!save_state_bytes(psg_shared_save, &psg_kept)) {
    release_state_bytes(&fm_kept);
    return STATE_ERROR;
  }
  bool fm_changed = false, psg_changed = false;
  const bool loaded = load_section(fm_load_state, fm_section, h.section_size[3], &fm_changed) &&
                      load_section(psg_shared_load, psg_section, h.section_size[4], &psg_changed) &&
                      (!pipeline || load_audio_pipeline(pipeline, audio_section, h.section_size[5]));
  StateStatus refused = STATE_DAMAGED;
  if (!loaded) {
    if ((fm_changed && !put_back(fm_load_state, fm_kept)) || (psg_changed && !put_back(psg_shared_load, psg_kept)))
      refused = STATE_ERROR;
  }
  release_state_bytes(&fm_kept);
  release_state_bytes(&psg_kept);
  if (!loaded) return refused;

  // Apply: the record with the running machine's host values, then work RAM
  // and the values beside the record; caches start over.
  std::memcpy(static_cast<void*>(m), &scratch, kMachineSectionBytes);
  CdMachine& cd = m->cd_machine;
  lookup_cache_clear(&cd.lookup[0]);
  lookup_cache_clear(&cd.lookup[1]);
  cd.deadline_cached = 0;
  const bool indexes_on = cd.pc_indexes_on != 0;
  set_pc_indexes(&cd, 0);
  if (indexes_on) set_pc_indexes(&cd, 1);
  std::memcpy(work_ram, image + kStateHeaderBytes + kMachineSectionBytes, kWorkRamSectionBytes);
  genesis_bus_clock_settle();  // nothing may follow the old machine's time
  genesis_bus_clock.frame = side.bus_frame;
  genesis_bus_clock.last_sound_writer_pc = side.last_sound_writer_pc;
  genesis_bus_clock.cycles = side.bus_cycles;
  genesis_bus_clock.offset = side.bus_offset;
  // The drive's fast reads go on as they were scheduled, and the host's
  // signature run with the factor it gives.
  fast_tick_time = side.fast_tick_time;
  completed_transfers = side.completed_transfers;
  transfers_at_last_sector = side.transfers_at_last_sector;
  transfer_length = side.transfer_length;
  set_picture_signature_run(side.picture_signature, side.signature_repeats);
  if (cd.media_invalidate_hook) cd.media_invalidate_hook(cd.host_ops.media_user);
  reset_enhancement_caches();
  reset_step_counter_scan();
  audio_reset_bridge();
  return STATE_OK;
}

bool save_state_bytes(StateWriter writer, StateBytes* out) {
  *out = StateBytes{};
  FILE* f = open_memstream(&out->data, &out->size);
  if (!f) return false;
  const int written = writer(f);
  const int closed = std::fclose(f);
  if (written && closed == 0 && out->size > 0) return true;
  release_state_bytes(out);
  return false;
}

void release_state_bytes(StateBytes* bytes) {
  std::free(bytes->data);
  *bytes = StateBytes{};
}
