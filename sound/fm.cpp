// YM2612 glue: clocks the one FM chip of the process by master clocks,
// scales and low-pass filters its output into a ring of 16-bit stereo frames,
// and saves / restores it as the FM section of a save state.
#include "sound/fm.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

YmfmIface g_iface;
FmUnit g_fm;

constexpr uint32_t kMaxChipState = 0x100000;
constexpr uint32_t kBlock = 64;

inline int32_t scale(int32_t k) {
  // Gain 195/256, rounding toward zero.
  return static_cast<int32_t>(static_cast<int64_t>(k) * 195 / 256);
}

inline int32_t lowpass(int32_t s, int32_t last_scaled, int32_t last_filtered) {
  const int64_t acc = static_cast<int64_t>(last_filtered) * 46568 + (static_cast<int64_t>(s) + last_scaled) * 9484;
  return static_cast<int32_t>(std::clamp<int64_t>(acc / 65536, -32768, 32767));
}

void ensure_initialised() {
  if (!g_fm.initialised) fm_init();
}

void render(uint64_t n) {
  n = std::min<uint64_t>(n, FmUnit::kRingFrames - g_fm.write_index);
  if (n == 0) return;
  Ym2612Output block[kBlock];
  int16_t* dst = g_fm.ring + g_fm.write_index * 2;
  int32_t sl = g_fm.last_scaled_left, sr = g_fm.last_scaled_right;
  int32_t fl = g_fm.last_filtered_left, fr = g_fm.last_filtered_right;
  for (uint64_t done = 0; done < n;) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kBlock, n - done));
    g_fm.chip->generate(block, count);
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t l = scale(block[i].data[0]);
      const int32_t r = scale(block[i].data[1]);
      fl = lowpass(l, sl, fl);
      fr = lowpass(r, sr, fr);
      sl = l;
      sr = r;
      *dst++ = static_cast<int16_t>(fl);
      *dst++ = static_cast<int16_t>(fr);
    }
    done += count;
  }
  g_fm.last_scaled_left = sl;
  g_fm.last_scaled_right = sr;
  g_fm.last_filtered_left = fl;
  g_fm.last_filtered_right = fr;
  g_fm.write_index += n;
  g_fm.rendered_since_reset = 1;
}

bool write_all(std::FILE* f, const void* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }
bool read_all(std::FILE* f, void* p, size_t n) { return std::fread(p, 1, n, f) == n; }

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void fm_init() {
  if (!g_fm.chip) g_fm.chip = new Ym2612(g_iface);
  g_fm.chip->reset();
  g_fm.write_index = g_fm.read_index = 0;
  g_fm.last_scaled_left = g_fm.last_scaled_right = 0;
  g_fm.last_filtered_left = g_fm.last_filtered_right = 0;
  g_fm.residual = 0;
  g_fm.rendered_since_reset = 0;
  std::memset(g_fm.masked_history, 0, sizeof g_fm.masked_history);
  g_fm.initialised = 1;
}

void fm_advance(uint32_t master_clocks) {
  if (master_clocks == 0) return;
  ensure_initialised();
  const uint64_t sum = static_cast<uint64_t>(g_fm.residual) + master_clocks;
  g_fm.residual = static_cast<uint32_t>(sum % FmUnit::kClocksPerSample);
  if (sum >= FmUnit::kClocksPerSample) render(sum / FmUnit::kClocksPerSample);
}

void fm_write(uint8_t port, uint8_t value) {
  if (port > 3) return;
  ensure_initialised();
  g_fm.chip->write(port, value);
}

uint64_t fm_available() { return g_fm.write_index - g_fm.read_index; }

uint64_t fm_read_samples(int16_t* dest, uint64_t frames) {
  if (!dest || frames == 0) return 0;
  const uint64_t n = std::min(frames, g_fm.write_index - g_fm.read_index);
  std::memcpy(dest, g_fm.ring + g_fm.read_index * 2, n * 2 * sizeof(int16_t));
  g_fm.read_index += n;
  if (g_fm.read_index == g_fm.write_index) g_fm.read_index = g_fm.write_index = 0;
  return n;
}

int fm_save_state(std::FILE* stream) {
  if (!stream) return 0;
  ensure_initialised();
  std::vector<uint8_t> chip;
  g_fm.chip->save_state(chip);
  uint8_t len[4];
  put32(len, static_cast<uint32_t>(chip.size()));
  const bool live = g_fm.rendered_since_reset != 0;
  const int32_t history[4] = {g_fm.last_scaled_left, g_fm.last_scaled_right, g_fm.last_filtered_left,
                              g_fm.last_filtered_right};
  uint8_t tail[40];
  put32(tail, g_fm.residual);
  for (int i = 0; i < 4; ++i) put32(tail + 4 + 4 * i, static_cast<uint32_t>(history[i]));
  put32(tail + 20, g_fm.channel_mask);
  for (int i = 0; i < 4; ++i)
    put32(tail + 24 + 4 * i, static_cast<uint32_t>(live ? history[i] : g_fm.masked_history[i]));
  if (!write_all(stream, len, sizeof len)) return 0;
  if (!chip.empty() && !write_all(stream, chip.data(), chip.size())) return 0;
  if (!write_all(stream, tail, sizeof tail)) return 0;
  return 1;
}

int fm_load_state(std::FILE* stream) {
  if (!stream) return 0;
  ensure_initialised();
  uint8_t word[4];
  if (!read_all(stream, word, 4)) return 0;
  const uint32_t n = get32(word);
  if (n > kMaxChipState) return 0;
  std::vector<uint8_t> chip(n);
  if (n && !read_all(stream, chip.data(), n)) return 0;
  if (!read_all(stream, word, 4)) return 0;
  const uint32_t residual = get32(word);
  if (residual >= FmUnit::kClocksPerSample) return 0;
  uint8_t history[16];
  if (!read_all(stream, history, sizeof history)) return 0;
  uint8_t tail[20];
  if (!read_all(stream, tail, sizeof tail)) return 0;
  const uint32_t mask = get32(tail);
  if (mask >= 128) return 0;
  // Only a complete, valid chip image is taken.
  if (!g_fm.chip->restore_state(chip.data(), chip.size())) return 0;
  g_fm.write_index = g_fm.read_index = 0;
  g_fm.rendered_since_reset = 0;
  g_fm.residual = residual;
  g_fm.last_scaled_left = static_cast<int32_t>(get32(history));
  g_fm.last_scaled_right = static_cast<int32_t>(get32(history + 4));
  g_fm.last_filtered_left = static_cast<int32_t>(get32(history + 8));
  g_fm.last_filtered_right = static_cast<int32_t>(get32(history + 12));
  g_fm.channel_mask = mask;
  for (int i = 0; i < 4; ++i) g_fm.masked_history[i] = static_cast<int32_t>(get32(tail + 4 + 4 * i));
  return 1;
}

const FmUnit& fm_unit() { return g_fm; }
