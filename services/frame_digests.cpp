/*
 * Reduces the state of the emulated machine to 17 hashes, one for each part, so that a difference
 * between two runs can be narrowed down. compute_frame_digests fills them by index, some from
 * memory directly and others from what a part's save function writes. The last one builds up over
 * time: audio_digest_hook adds each sound block to running_audio_out, and computing the digests
 * takes that value and starts it anew. A second computation with no sound in between therefore
 * gets only the starting value there.
 */
#include "services/frame_digests.h"

#include <cstdlib>
#include <cstring>

#include "runtime/machine.h"
#include "services/save_state.h"
#include "services/state_selftest.h"
#include "services/state_streams.h"
#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"
#include "sound/cd_audio_spans.h"
#include "sound/fm.h"
#include "sound/psg.h"

namespace {

// The order must match the indices that compute_frame_digests writes, from picture at 0 to
// audio_out at 16.
const char* const kDigestNames[kDigestCount] = {
    "picture", "main_ram",    "prg_ram", "word_ram", "vdp", "main_68k", "sub_68k",        "z80",      "cd_drive",
    "pcm",     "gate_array", "genesis_bus", "timing", "fm",  "psg",      "audio_pipeline", "audio_out"};

uint64_t running_audio_out = kDigestBasis;
// Copies hashed with their host values cleared.
Vdp vdp_scratch;
GenesisBus bus_scratch;

// Chains all input into one hash, so the order of the calls matters. value takes an object's raw
// bytes, including any padding.
struct Fnv {
  uint64_t h = kDigestBasis;
  void bytes(const void* data, size_t size) { h = fnv1a(data, size, h); }
  template <typename T>
  void value(const T& v) {
    bytes(&v, sizeof(v));
  }
};

uint64_t fnv(const void* data, size_t size) { return fnv1a(data, size); }

uint64_t picture_digest(const Machine* m) {
  Fnv f;
  f.value(m->picture_width);
  f.value(m->picture_height);
  // A height of 0 leaves only the two sizes in the hash. The limits below bound the pixels read,
  // but the sizes are hashed uncut: width 600 reads 512 pixels per row and still differs from
  // width 512.
  if (m->picture_height == 0) return f.h;
  const uint32_t w = m->picture_width > 512 ? 512 : m->picture_width;
  const uint32_t h = m->picture_height > 240 ? 240 : m->picture_height;
  for (uint32_t r = 0; r < h; ++r) f.bytes(m->pixels.pixels[r], w * sizeof(uint32_t));
  return f.h;
}

uint64_t z80_digest(const Machine* m) {
  const Z80Context& z = m->z80;
  Fnv f;
  f.value(z.registers);
  f.value(z.time);
  f.value(z.remainder);
  f.value(z.instructions);
  f.value(z.stalled);
  f.value(z.irq_pending);
  // This RAM belongs to genesis_bus, so a difference here also shows in the genesis_bus digest.
  f.bytes(m->genesis_bus.z80_ram, sizeof(m->genesis_bus.z80_ram));
  return f.h;
}

uint64_t drive_digest(const CdHardware& hw) {
  Fnv f;
  f.value(hw.cdd);
  f.value(hw.cdda);
  f.value(hw.cdc);
  f.value(hw.cdc_destination);
  f.value(hw.dma_address);
  f.value(hw.sector_fault_lba);
  f.value(hw.sectors_read);
  f.value(hw.audio_sectors);
  return f.h;
}

// The scheduler's times and hand-over state and the frame counters.
struct TimingDigestBlock {
  uint64_t main_time, sub_time, hardware_time, main_remainder, waits;
  uint64_t line_counter, frame_counter, genesis_time;
  uint32_t reset_generation_seen, wait_address, step_limit, main_irq_level, last_cpu, wait_cpu;
  uint32_t hint_pending, vint_pending, last_result, wait_result;
  uint8_t main_busy, sub_busy, sub_started, sub_running, z80_access, stop_request;
  uint8_t zero[2];
};
// 8 * 8 + 10 * 4 + 6 + 2 = 112, so the block has no padding whose content could vary.
static_assert(sizeof(TimingDigestBlock) == 112, "the timing block is 112 bytes");

uint64_t timing_digest(const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  TimingDigestBlock b;
  std::memset(&b, 0, sizeof(b));
  b.main_time = cd.cpu_time[0];
  b.sub_time = cd.cpu_time[1];
  b.hardware_time = cd.hardware_time;
  b.main_remainder = cd.main_remainder;
  b.waits = cd.waits;
  b.line_counter = m->line_counter;
  b.frame_counter = m->frame_counter;
  b.genesis_time = m->genesis_time;
  b.reset_generation_seen = cd.reset_generation_seen;
  b.wait_address = cd.wait_address;
  b.step_limit = cd.step_limit;
  b.main_irq_level = cd.main_irq_level;
  b.last_cpu = cd.last_cpu;
  b.wait_cpu = cd.wait_cpu;
  b.hint_pending = m->hint_pending;
  b.vint_pending = m->vint_pending;
  b.last_result = cd.last_result;
  b.wait_result = cd.wait_result;
  b.main_busy = cd.busy[0];
  b.sub_busy = cd.busy[1];
  b.sub_started = cd.sub_started;
  b.sub_running = cd.sub_running;
  b.z80_access = cd.z80_access;
  b.stop_request = cd.stop_request;
  return fnv(&b, sizeof(b));
}

uint64_t pipeline_digest() {
  AudioPipeline* p = state_audio_pipeline();
  if (!p) return 0;
  // The call without a buffer asks for the size, and the second call must write exactly that much.
  // If it does not, or memory runs out, the digest is 0.
  const uint64_t size = save_audio_pipeline(p, nullptr, 0);
  uint8_t* blob = size ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
  const uint64_t digest = blob && save_audio_pipeline(p, blob, size) == size ? fnv(blob, size) : 0;
  std::free(blob);
  return digest;
}

}  // namespace

const char* digest_name(uint32_t index) { return index < kDigestCount ? kDigestNames[index] : "?"; }

uint64_t digest_stream_output(int (*writer)(std::FILE* stream)) {
  StateBytes bytes;
  if (!save_state_bytes(writer, &bytes)) return 0;
  const uint64_t digest = fnv(bytes.data, bytes.size);
  release_state_bytes(&bytes);
  return digest;
}

void compute_frame_digests(Machine* m, FrameDigests* out) {
  const CdHardware& hw = m->cd_hardware;
  const CdMachine& cd = m->cd_machine;
  uint64_t* d = out->digest;
  d[0] = picture_digest(m);
  d[1] = fnv(work_ram, sizeof(work_ram));
  d[2] = fnv(hw.prg_ram, sizeof(hw.prg_ram));
  d[3] = fnv(hw.word_ram, sizeof(hw.word_ram));
  std::memcpy(static_cast<void*>(&vdp_scratch), &m->vdp, sizeof(Vdp));
  // Clears dma_source_read and everything declared after it. Emulated state placed behind that
  // member would drop out of the digest.
  std::memset(reinterpret_cast<uint8_t*>(&vdp_scratch) + offsetof(Vdp, dma_source_read), 0,
              sizeof(Vdp) - offsetof(Vdp, dma_source_read));
  d[4] = fnv(&vdp_scratch, sizeof(Vdp));
  // Hashing stops before bus, so the member order of CpuContext decides what counts.
  d[5] = fnv(&cd.main_context, offsetof(CpuContext, bus));
  d[6] = fnv(&cd.sub_context, offsetof(CpuContext, bus));
  d[7] = z80_digest(m);
  d[8] = drive_digest(hw);
  d[9] = fnv(&hw.pcm, sizeof(hw.pcm));
  Fnv gate;
  gate.value(hw.stamp);
  gate.value(hw.transfer);
  gate.value(hw.gate);
  d[10] = gate.h;
  std::memcpy(static_cast<void*>(&bus_scratch), &m->genesis_bus, sizeof(GenesisBus));
  // A pointer can differ from run to run although the emulated state is equal.
  bus_scratch.vdp = nullptr;
  d[11] = fnv(&bus_scratch, sizeof(GenesisBus));
  d[12] = timing_digest(m);
  d[13] = digest_stream_output(fm_save_state);
  d[14] = digest_stream_output(psg_shared_save);
  d[15] = pipeline_digest();
  d[16] = running_audio_out;
  running_audio_out = kDigestBasis;
}

void copy_frame_digests(Machine* m, FrameDigests* out) {
  FrameDigests own;
  compute_frame_digests(m, &own);
  std::memcpy(out, &own, sizeof(own));
}

void audio_digest_hook(int16_t* block, uint64_t frames, double rate) {
  // Runs before the hashing, so the digest covers the samples as this call leaves them. Each frame
  // is 4 bytes, two 16-bit channels.
  cd_audio_output_hook(block, frames, rate);
  if (!block) return;
  Fnv f{running_audio_out};
  f.bytes(block, frames * 4);
  running_audio_out = f.h;
  state_selftest.sound_samples += frames;
}

void arm_audio_digest() {
  audio_set_frame_tap(audio_digest_hook);
  running_audio_out = kDigestBasis;
}

void reset_audio_digest() { running_audio_out = kDigestBasis; }

uint64_t audio_out_digest() { return running_audio_out; }
