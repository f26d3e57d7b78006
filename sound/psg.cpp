// SN76489 PSG: mono core at the chip's internal tick rate.
#include "sound/psg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// 2 dB per attenuation step from 8,191; the last step is silence.
const int16_t kPsgVolumeTable[16] = {8191, 6506, 5168, 4105, 3261, 2590, 2057, 1634,
                                     1298, 1031, 819,  650,  516,  410,  326,  0};

namespace {

constexpr uint32_t kDivider = 240;
constexpr uint32_t kSharedClock = 53693175;

// Noise shift period for a noise control value (rate 3 follows tone 2).
inline uint32_t noise_period(const PsgCore* c) {
  switch (c->noise_ctrl & 3) {
    case 0: return 16;
    case 1: return 32;
    case 2: return 64;
    default: return c->tone_p[2] ? c->tone_p[2] : 1;
  }
}

// One shift of the noise register (periodic: rotate; white: taps 0 and 3).
inline uint16_t lfsr_step(uint16_t lfsr, bool white) {
  uint16_t feedback = lfsr & 1;
  if (white) feedback ^= (lfsr >> 3) & 1;
  return static_cast<uint16_t>((lfsr >> 1) | (feedback << 15));
}

// Applies a 16x16 GF(2) matrix given by its columns.
inline uint16_t matrix_apply(const uint16_t cols[16], uint16_t v) {
  uint16_t r = 0;
  for (int j = 0; j < 16; ++j)
    if (v & (1u << j)) r ^= cols[j];
  return r;
}

void build_lfsr_steps(PsgCore* c) {
  // Column j is the image of bit j under one white-noise step.
  for (int j = 0; j < 16; ++j) c->lfsr_steps[0][j] = lfsr_step(static_cast<uint16_t>(1u << j), true);
  for (int k = 1; k < 13; ++k)
    for (int j = 0; j < 16; ++j)
      c->lfsr_steps[k][j] = matrix_apply(c->lfsr_steps[k - 1], c->lfsr_steps[k - 1][j]);
  c->lfsr_steps_built = 1;
}

void core_reset(PsgCore* c) {
  for (int i = 0; i < 3; ++i) {
    c->tone_p[i] = 1;
    c->tone_c[i] = 1;
    c->tone_o[i] = 0;
  }
  for (int i = 0; i < 4; ++i) c->vol[i] = 15;
  c->noise_ctrl = 0;
  c->noise_c = 16;
  c->lfsr = 0x8000;
  c->noise_ff = 0;
  c->noise_o = 0;
  c->latch = 0;
  c->leftover = 0;
  c->last_output = 0;
  c->last_input = 0;
  c->masked_input = 0;
  c->masked_output = 0;
  c->write_index = 0;
  c->read_index = 0;
  c->rendered_since_reset = 0;
}

PsgCore* core_create() {
  auto* c = static_cast<PsgCore*>(std::calloc(1, sizeof(PsgCore)));
  if (!c) return nullptr;
  c->mask = 15;
  core_reset(c);
  return c;
}

void core_destroy(PsgCore* c) { std::free(c); }

void core_write(PsgCore* c, uint8_t v) {
  if (v & 0x80) {
    c->latch = (v >> 4) & 7;
    const int ch = (v >> 5) & 3;
    if (v & 0x10) {
      c->vol[ch] = v & 15;
    } else if (ch < 3) {
      c->tone_p[ch] = static_cast<uint16_t>((c->tone_p[ch] & 0x3F0) | (v & 15));
    } else {
      c->noise_ctrl = v & 7;
      c->lfsr = 0x8000;
    }
  } else {
    const int ch = (c->latch >> 1) & 3;
    if (c->latch & 1) {
      c->vol[ch] = v & 15;
    } else if (ch < 3) {
      c->tone_p[ch] = static_cast<uint16_t>(((v << 4) & 0x3F0) | (c->tone_p[ch] & 15));
    } else {
      c->noise_ctrl = v & 7;
      c->lfsr = 0x8000;
    }
  }
}

inline int32_t filter(int32_t m, int32_t last_input, int32_t last_output) {
  const int64_t acc = (static_cast<int64_t>(m) + last_input) * 2517 + static_cast<int64_t>(last_output) * 60504;
  const int64_t y = acc / 65536;  // truncates toward zero
  return static_cast<int32_t>(std::clamp<int64_t>(y, -32768, 32767));
}

// Advances tone i by w samples in closed form.
void advance_tone(PsgCore* c, int i, uint32_t w) {
  const uint32_t cnt = static_cast<uint32_t>(std::max<int32_t>(c->tone_c[i], 1));
  const uint32_t p = c->tone_p[i] ? c->tone_p[i] : 1;
  if (w < cnt) {
    c->tone_c[i] = static_cast<int32_t>(cnt - w);
  } else {
    const uint32_t flips = (w - cnt) / p + 1;
    c->tone_o[i] ^= flips & 1;
    c->tone_c[i] = static_cast<int32_t>(p - (w - cnt) % p);
  }
}

// Advances the noise generator by w samples in closed form.
void advance_noise(PsgCore* c, uint32_t w) {
  const uint32_t cnt = std::max<uint32_t>(c->noise_c, 1);
  const uint32_t period = noise_period(c);
  if (w < cnt) {
    c->noise_c = cnt - w;
    return;
  }
  const uint32_t toggles = (w - cnt) / period + 1;
  c->noise_c = period - (w - cnt) % period;
  const uint32_t shifts = ((c->noise_ff ^ 1u) + toggles) / 2;
  c->noise_ff ^= toggles & 1;
  if (shifts == 0) return;
  if (!(c->noise_ctrl & 4)) {
    const uint32_t r = shifts % 16;
    c->lfsr = static_cast<uint16_t>((c->lfsr >> r) | (c->lfsr << ((16 - r) % 16)));
  } else if (shifts < 16) {
    for (uint32_t k = 0; k < shifts; ++k) c->lfsr = lfsr_step(c->lfsr, true);
  } else {
    if (!c->lfsr_steps_built) build_lfsr_steps(c);
    for (int k = 0; k < 13; ++k)
      if (shifts & (1u << k)) c->lfsr = matrix_apply(c->lfsr_steps[k], c->lfsr);
  }
  c->noise_o = c->lfsr & 1;
}

// Renders w samples. Generators at zero amplitude cannot be heard and are
// advanced in closed form afterwards (each generator runs on its own: the
// noise follows tone 2's period register, not its counter). The audible ones
// are stepped one event at a time: between two counter expiries the mix is
// constant and only the filter runs.
void render_samples(PsgCore* c, int16_t* out, uint32_t w) {
  const int32_t amp[4] = {
      (c->mask & 1) ? kPsgVolumeTable[c->vol[0]] : 0, (c->mask & 2) ? kPsgVolumeTable[c->vol[1]] : 0,
      (c->mask & 4) ? kPsgVolumeTable[c->vol[2]] : 0, (c->mask & 8) ? kPsgVolumeTable[c->vol[3]] : 0};
  const bool white = c->noise_ctrl & 4;
  const bool noise_heard = amp[3] != 0;
  int tones[3];
  int heard = 0;
  for (int i = 0; i < 3; ++i)
    if (amp[i]) tones[heard++] = i;
  int32_t last_input = c->last_input;
  int32_t last_output = c->last_output;
  for (uint32_t s = 0; s < w;) {
    // Samples before the next expiry of a heard counter: the counters only
    // count down and the mix stays as it is.
    uint32_t run = w - s;
    for (int k = 0; k < heard; ++k)
      run = std::min(run, static_cast<uint32_t>(std::max<int32_t>(c->tone_c[tones[k]], 1)) - 1);
    if (noise_heard) run = std::min(run, std::max<uint32_t>(c->noise_c, 1) - 1);
    if (run > 0) {
      int32_t m = 0;
      for (int k = 0; k < heard; ++k) {
        const int i = tones[k];
        m += c->tone_o[i] ? amp[i] : -amp[i];
        c->tone_c[i] -= static_cast<int32_t>(run);
      }
      if (noise_heard) {
        m += c->noise_o ? amp[3] : -amp[3];
        c->noise_c -= run;
      }
      for (uint32_t k = 0; k < run; ++k) {
        const int32_t y = filter(m, last_input, last_output);
        out[s + k] = static_cast<int16_t>(y);
        last_input = m;
        last_output = y;
      }
      s += run;
      continue;
    }
    // One sample on which some heard counter expires.
    int32_t m = 0;
    for (int k = 0; k < heard; ++k) {
      const int i = tones[k];
      if (c->tone_c[i] <= 1) {
        c->tone_c[i] = c->tone_p[i] ? c->tone_p[i] : 1;
        c->tone_o[i] ^= 1;
      } else {
        --c->tone_c[i];
      }
      m += c->tone_o[i] ? amp[i] : -amp[i];
    }
    if (noise_heard) {
      if (c->noise_c <= 1) {
        c->noise_c = noise_period(c);
        c->noise_ff ^= 1;
        if (c->noise_ff) {
          c->lfsr = lfsr_step(c->lfsr, white);
          c->noise_o = c->lfsr & 1;
        }
      } else {
        --c->noise_c;
      }
      m += c->noise_o ? amp[3] : -amp[3];
    }
    const int32_t y = filter(m, last_input, last_output);
    out[s] = static_cast<int16_t>(y);
    last_input = m;
    last_output = y;
    ++s;
  }
  c->last_input = last_input;
  c->last_output = last_output;
  for (int i = 0; i < 3; ++i)
    if (!amp[i]) advance_tone(c, i, w);
  if (!noise_heard) advance_noise(c, w);
}

// Advances the generators by w samples in closed form; the output is zero.
void skip_silent(PsgCore* c, int16_t* out, uint32_t w) {
  std::memset(out, 0, sizeof(int16_t) * w);
  for (int i = 0; i < 3; ++i) advance_tone(c, i, w);
  advance_noise(c, w);
}

void core_run(PsgCore* c, uint32_t m) {
  const uint64_t t = static_cast<uint64_t>(c->leftover) + m;
  c->leftover = static_cast<uint32_t>(t % kDivider);
  uint64_t due = t / kDivider;
  while (due > 0 && c->write_index < PsgCore::kOutputSamples) {
    const uint32_t chunk =
        static_cast<uint32_t>(std::min<uint64_t>(due, PsgCore::kOutputSamples - c->write_index));
    int16_t* out = c->output + c->write_index;
    const bool silent = c->vol[0] == 15 && c->vol[1] == 15 && c->vol[2] == 15 && c->vol[3] == 15 &&
                        c->last_input == 0 && c->last_output == 0;
    if (silent)
      skip_silent(c, out, chunk);
    else
      render_samples(c, out, chunk);
    c->write_index += chunk;
    c->rendered_since_reset = 1;
    due -= chunk;
  }
}

uint64_t core_available(const PsgCore* c) { return c->write_index - c->read_index; }

uint64_t core_read(PsgCore* c, int16_t* dest, uint64_t count) {
  if (!dest || count == 0) return 0;
  const uint64_t n = std::min(count, c->write_index - c->read_index);
  std::memcpy(dest, c->output + c->read_index, n * sizeof(int16_t));
  c->read_index += n;
  if (c->read_index == c->write_index) c->read_index = c->write_index = 0;
  return n;
}

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int core_save(const PsgCore* c, std::FILE* f) {
  if (!f) return 0;
  uint8_t block[48] = {};
  for (int i = 0; i < 3; ++i) put16(block + 2 * i, c->tone_p[i]);
  for (int i = 0; i < 3; ++i) put32(block + 8 + 4 * i, static_cast<uint32_t>(c->tone_c[i]));
  for (int i = 0; i < 3; ++i) block[20 + i] = c->tone_o[i];
  for (int i = 0; i < 4; ++i) block[23 + i] = c->vol[i];
  block[27] = c->noise_ctrl;
  put32(block + 28, c->noise_c);
  put16(block + 32, c->lfsr);
  block[34] = c->noise_ff;
  block[35] = c->noise_o;
  block[36] = c->latch;
  put32(block + 40, static_cast<uint32_t>(c->last_output));
  put32(block + 44, static_cast<uint32_t>(c->last_input));
  uint8_t left[4];
  put32(left, c->leftover);
  uint8_t tail[12];
  put32(tail, c->mask);
  const bool live = c->rendered_since_reset != 0;
  put32(tail + 4, static_cast<uint32_t>(live ? c->last_input : c->masked_input));
  put32(tail + 8, static_cast<uint32_t>(live ? c->last_output : c->masked_output));
  if (std::fwrite(block, 1, sizeof block, f) != sizeof block) return 0;
  if (std::fwrite(left, 1, sizeof left, f) != sizeof left) return 0;
  if (std::fwrite(tail, 1, sizeof tail, f) != sizeof tail) return 0;
  return 1;
}

bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

int core_load(PsgCore* c, std::FILE* f) {
  if (!f) return 0;
  uint8_t block[48];
  uint8_t word[4];
  if (std::fread(block, 1, sizeof block, f) != sizeof block) return 0;
  if (std::fread(word, 1, 4, f) != 4) return 0;
  const uint32_t leftover = get32(word);
  if (leftover >= kDivider) return 0;
  if (std::fread(word, 1, 4, f) != 4) return 0;
  const uint32_t mask = get32(word);
  if (mask > 15) return 0;
  uint8_t hist[8];
  if (std::fread(hist, 1, sizeof hist, f) != sizeof hist) return 0;

  // The new state is built apart from the live one; only the register and
  // generator fields matter, the output buffer and step matrices stay.
  PsgCore n;
  for (int i = 0; i < 3; ++i) n.tone_p[i] = get16(block + 2 * i);
  for (int i = 0; i < 3; ++i) n.tone_c[i] = static_cast<int32_t>(get32(block + 8 + 4 * i));
  for (int i = 0; i < 3; ++i) n.tone_o[i] = block[20 + i];
  for (int i = 0; i < 4; ++i) n.vol[i] = block[23 + i];
  n.noise_ctrl = block[27];
  n.noise_c = get32(block + 28);
  n.lfsr = get16(block + 32);
  n.noise_ff = block[34];
  n.noise_o = block[35];
  n.latch = block[36];
  n.last_output = static_cast<int32_t>(get32(block + 40));
  n.last_input = static_cast<int32_t>(get32(block + 44));
  n.masked_input = static_cast<int32_t>(get32(hist));
  n.masked_output = static_cast<int32_t>(get32(hist + 4));

  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    ok = ok && n.tone_p[i] <= 1023 && in_range(n.tone_c[i], 1, 1023) && n.tone_o[i] <= 1;
  }
  for (int i = 0; i < 4; ++i) ok = ok && n.vol[i] <= 15;
  ok = ok && n.noise_ff <= 1 && n.noise_o <= 1 && n.noise_ctrl <= 7 && n.latch <= 7;
  ok = ok && in_range(n.noise_c, 1, 1023);
  ok = ok && in_range(n.last_output, -32768, 32767) && in_range(n.masked_output, -32768, 32767);
  ok = ok && in_range(n.last_input, -32764, 32764) && in_range(n.masked_input, -32764, 32764);
  // The block's spare bytes are zeros, as core_save writes them.
  ok = ok && block[6] == 0 && block[7] == 0 && block[37] == 0 && block[38] == 0 && block[39] == 0;
  if (!ok) return 0;

  std::memcpy(c->tone_p, n.tone_p, sizeof n.tone_p);
  std::memcpy(c->tone_c, n.tone_c, sizeof n.tone_c);
  std::memcpy(c->tone_o, n.tone_o, sizeof n.tone_o);
  std::memcpy(c->vol, n.vol, sizeof n.vol);
  c->noise_ctrl = n.noise_ctrl;
  c->noise_c = n.noise_c;
  c->lfsr = n.lfsr;
  c->noise_ff = n.noise_ff;
  c->noise_o = n.noise_o;
  c->latch = n.latch;
  c->last_output = n.last_output;
  c->last_input = n.last_input;
  c->masked_input = n.masked_input;
  c->masked_output = n.masked_output;
  c->leftover = leftover;
  c->mask = mask;
  c->rendered_since_reset = 0;
  c->write_index = 0;
  c->read_index = 0;
  return 1;
}

const PsgOps kMonoOps = {core_create, core_reset,  core_write, core_run,    core_available,
                         core_read,   core_save,   core_load,  core_destroy};

Psg* g_shared = nullptr;

}  // namespace

Psg* psg_create(uint32_t kind, uint32_t input_clock) {
  if (kind != 0 || input_clock == 0) return nullptr;
  auto* p = new (std::nothrow) Psg;
  if (!p) return nullptr;
  p->ops = &kMonoOps;
  p->core = p->ops->create();
  if (!p->core) {
    delete p;
    return nullptr;
  }
  p->divider = kDivider;
  p->input_clock = input_clock;
  return p;
}

void psg_destroy(Psg* psg) {
  if (!psg) return;
  psg->ops->destroy(psg->core);
  delete psg;
}

uint32_t psg_native_rate(const Psg* psg) { return psg ? psg->input_clock / psg->divider : 0; }

void psg_reset(Psg* psg) {
  if (psg) psg->ops->reset(psg->core);
}
void psg_write(Psg* psg, uint8_t value) {
  if (psg) psg->ops->write(psg->core, value);
}
void psg_run(Psg* psg, uint32_t master_clocks) {
  if (psg) psg->ops->run(psg->core, master_clocks);
}
uint64_t psg_available(const Psg* psg) { return psg ? psg->ops->available(psg->core) : 0; }
uint64_t psg_read(Psg* psg, int16_t* dest, uint64_t count) {
  return (psg && dest) ? psg->ops->read(psg->core, dest, count) : 0;
}
int psg_save(const Psg* psg, std::FILE* stream) {
  return (psg && stream) ? psg->ops->save(psg->core, stream) : 0;
}
int psg_load(Psg* psg, std::FILE* stream) {
  return (psg && stream) ? psg->ops->load(psg->core, stream) : 0;
}

void psg_shared_fail() {
  std::fputs("Unable to create shared Genesis PSG\n", stderr);
  std::abort();
}

Psg* psg_shared() {
  if (!g_shared) {
    g_shared = psg_create(0, kSharedClock);
    if (!g_shared) psg_shared_fail();
  }
  return g_shared;
}

void psg_shared_reset() { psg_reset(psg_shared()); }
void psg_shared_run(uint32_t master_clocks) { psg_run(psg_shared(), master_clocks); }
void psg_shared_write(uint8_t value) { psg_write(psg_shared(), value); }
uint64_t psg_shared_read(int16_t* dest, uint64_t count) { return psg_read(psg_shared(), dest, count); }
uint64_t psg_shared_available() { return psg_available(psg_shared()); }
uint32_t psg_shared_rate() { return psg_native_rate(psg_shared()); }
int psg_shared_save(std::FILE* stream) {
  Psg* p = psg_shared();
  return stream ? psg_save(p, stream) : 0;
}
int psg_shared_load(std::FILE* stream) {
  Psg* p = psg_shared();
  return stream ? psg_load(p, stream) : 0;
}
