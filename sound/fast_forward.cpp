/*
 * Sits between the audio output and the bridge as a two-stage buffer held in one global state.
 * While the mode is on, pushes append to the collected array; compression averages that array into
 * a single pending block and empties it. The pending block leaves at the start of the next push of
 * either sample type, so it reaches the bridge ahead of newer sound. A compression therefore needs
 * a push after the previous one, or the new collection is dropped and counted as a failure.
 */
#include "sound/fast_forward.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

FfSound g_ff{};

// Makes room for `needed` elements; false when the array cannot grow.
template <typename T>
bool grow(FfArray<T>& a, uint64_t needed) {
  if (needed <= a.capacity && a.data) return true;
  uint64_t capacity = a.capacity ? a.capacity : 8192;
  while (capacity < needed) {
    // Stops before the doubled size in bytes could wrap around 64 bits.
    if (capacity > UINT64_MAX / 2 / sizeof(T)) return false;
    capacity *= 2;
  }
  T* data = static_cast<T*>(std::realloc(a.data, capacity * sizeof(T)));
  // A failed realloc leaves the old block allocated, so data and capacity stay as they were and
  // the samples survive.
  if (!data) return false;
  a.data = data;
  a.capacity = capacity;
  return true;
}

void flush_pending(AudioBridge* bridge) {
  if (g_ff.pending_frames == 0) return;
  const int64_t frames = static_cast<int64_t>(g_ff.pending_frames);
  // Cleared before the push, so the block is offered once and the next compression finds the slot
  // free whatever the outcome.
  g_ff.pending_frames = 0;
  if (rab_push_float(bridge, g_ff.pending.data, frames)) return;
  if (!grow(g_ff.s16_buffer, static_cast<uint64_t>(frames) * 2)) {
    g_ff.failures += 1;
    return;
  }
  for (int64_t i = 0; i < frames * 2; ++i) {
    const float v = std::trunc(g_ff.pending.data[i] * 32768.0f);
    // 0.5 becomes 16384, while 1.0 scales to 32768 and is clamped to 32767.
    g_ff.s16_buffer.data[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
  rab_push_s16(bridge, g_ff.s16_buffer.data, frames);
}

// Appends a block to the collection. T is float or int16_t.
template <typename T>
void collect(const T* frames, int64_t count) {
  if (count <= 0) return;
  const uint64_t n = static_cast<uint64_t>(count);
  if (!grow(g_ff.collected, (g_ff.collected_frames + n) * 2)) {
    g_ff.failures += 1;
    return;
  }
  // Taken only after grow, which may have moved the array.
  float* out = g_ff.collected.data + g_ff.collected_frames * 2;
  for (uint64_t i = 0; i < n * 2; ++i) {
    if constexpr (sizeof(T) == sizeof(float))
      out[i] = frames[i];
    else
      out[i] = static_cast<float>(frames[i]) * (1.0f / 32768.0f);
  }
  g_ff.calls += 1;
  g_ff.emulated_frames += 1;
  g_ff.collected_frames += n;
}

}  // namespace

int ff_push_float(AudioBridge* bridge, const float* frames, int64_t count) {
  flush_pending(bridge);
  if (!g_ff.on) return rab_push_float(bridge, frames, count);
  collect(frames, count);
  return 1;
}

void ff_push_s16(AudioBridge* bridge, const int16_t* frames, int64_t count) {
  flush_pending(bridge);
  if (!g_ff.on) {
    rab_push_s16(bridge, frames, count);
    return;
  }
  collect(frames, count);
}

void ff_sound_compress() {
  const uint32_t k = g_ff.calls;
  if (k == 0) return;
  if (g_ff.pending_frames > 0) {
    g_ff.failures += 1;
  } else {
    // Integer division drops up to k - 1 trailing frames: 3 blocks totalling 2206 frames give 735,
    // and the last frame is lost.
    const uint64_t m = g_ff.collected_frames / k;
    if (!grow(g_ff.pending, 2 * m + 2)) {
      g_ff.failures += 1;
    } else {
      const float divisor = static_cast<float>(k);
      const float* in = g_ff.collected.data;
      float* out = g_ff.pending.data;
      for (uint64_t j = 0; j < m; ++j) {
        float left = 0.0f, right = 0.0f;
        for (uint64_t i = j * k; i < j * k + k; ++i) {
          left += in[2 * i];
          right += in[2 * i + 1];
        }
        out[2 * j] = left / divisor;
        out[2 * j + 1] = right / divisor;
      }
      g_ff.pending_frames = m;
      g_ff.compressed_blocks += 1;
    }
  }
  g_ff.calls = 0;
  g_ff.collected_frames = 0;
}

void set_ff_sound(int on) {
  // Must run before later pushes bypass collecting; the leftover block then goes out ahead of the
  // first direct one.
  if (g_ff.on && !on) ff_sound_compress();
  g_ff.on = on ? 1 : 0;
}

void print_ff_sound_stats() {
  if (g_ff.compressed_blocks == 0 && g_ff.failures == 0) return;
  const double ratio = g_ff.compressed_blocks > 0
                           ? static_cast<double>(g_ff.emulated_frames) / static_cast<double>(g_ff.compressed_blocks)
                           : 0.0;
  std::fprintf(stderr, "[SARVO-FF] fast-forward sound: %llu emulated frames played as %llu frames (%.2fx), failures %llu\n",
               static_cast<unsigned long long>(g_ff.emulated_frames),
               static_cast<unsigned long long>(g_ff.compressed_blocks), ratio,
               static_cast<unsigned long long>(g_ff.failures));
}

const FfSound& ff_sound_state() { return g_ff; }
