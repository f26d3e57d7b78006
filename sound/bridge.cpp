/*
 * Resamples pushed sound to the device rate and covers gaps in the input. Both push functions copy
 * frames into a ring and advance write_count; rab_pull reads at the fractional read_pos through
 * filter_at, which weights ring frames with a row of the coefficient table that rab_init builds.
 * The distance from read_pos to write_count, the fill, decides when output starts, how the step is
 * corrected, and when start_concealment and conceal_frame take over with a loop of old input.
 * Pushes and pulls need a successful rab_init first; without a ring, pushes do nothing and pulls
 * give silence.
 */
#include "sound/bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwo53 = 9007199254740992.0;  // 2^53

double move_toward(double value, double target, double delta) {
  if (value < target) return std::min(value + delta, target);
  if (value > target) return std::max(value - delta, target);
  return value;
}

// The % operator keeps the sign of the dividend, so frame -1 with capacity 10 gives -1 and is
// moved to slot 9. A crossfade position just before the loop start can lead below frame 0.
int64_t wrap(int64_t frame, int64_t capacity) {
  int64_t slot = frame % capacity;
  return slot < 0 ? slot + capacity : slot;
}

// Filter output of every channel at input position r (base = floor(r)).
void filter_at(const AudioBridge* b, double r, float* out) {
  const int channels = b->config.channels;
  const int taps = b->config.taps;
  const int phases = b->config.phases;
  const double base_d = std::floor(r);
  int phase = static_cast<int>((r - base_d) * phases);
  if (phase > phases - 1) phase = phases - 1;
  if (phase < 0) phase = 0;
  const float* row = b->table + static_cast<int64_t>(phase) * taps;
  // With 32 taps and 512 phases, r = 100.25 picks row 128 and frames 85 to 116: half - 1 frames
  // before base, base itself and half after it. The caller must make sure that the ring holds
  // them.
  const int64_t first = static_cast<int64_t>(base_d) - b->half + 1;
  const int64_t cap = b->capacity;
  int64_t slot = wrap(first, cap);
  if (channels == 2) {
    float left = 0.0f, right = 0.0f;
    for (int k = 0; k < taps; ++k) {
      const float* frame = b->ring + slot * 2;
      left += row[k] * frame[0];
      right += row[k] * frame[1];
      if (++slot == cap) slot = 0;
    }
    out[0] = left;
    out[1] = right;
  } else {
    float acc = 0.0f;
    for (int k = 0; k < taps; ++k) {
      acc += row[k] * b->ring[slot];
      if (++slot == cap) slot = 0;
    }
    out[0] = acc;
  }
}

float ring_sample0(const AudioBridge* b, int64_t frame) {
  return b->ring[wrap(frame, b->capacity) * b->config.channels];
}

// Normalised similarity of the newest window ending at u and the window g
// frames earlier, channel 0 only, sampling every `stride`-th frame.
double similarity(const AudioBridge* b, int64_t u, int64_t g, int64_t window, int64_t stride) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (int64_t k = 0; k < window; k += stride) {
    const double x = ring_sample0(b, u - k);
    const double y = ring_sample0(b, u - g - k);
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  // Dividing by both energies keeps loud stretches from winning by level alone; the small term
  // makes silence score 0 instead of dividing by zero.
  return ab / (std::sqrt(aa * bb) + 1e-9);
}

// Picks the stretch of recent input that conceal_frame will loop. It compares the newest min_p
// frames with those g frames earlier and takes the best g as the period; at 48 kHz the default 5
// to 25 ms mean 240 to 1200 frames. A first pass in steps of stride (2 at 48 kHz) finds the region
// with about a quarter of the work, a second one the exact frame.
void start_concealment(AudioBridge* b) {
  const RabConfig& c = b->config;
  const int64_t half = b->half;
  const int64_t written = static_cast<int64_t>(b->write_count);
  const int64_t u = std::max<int64_t>(written - half - 1, half + 2);
  const int64_t oldest = std::max<int64_t>(half, written - b->capacity + half + 2);
  const int64_t min_p = std::max<int64_t>(1, static_cast<int64_t>(c.min_period_ms * c.input_rate / 1000.0));
  const int64_t max_p = static_cast<int64_t>(c.max_period_ms * c.input_rate / 1000.0);
  // Shortened until the earlier comparison window, which reaches back to about u - g - min_p,
  // stays within the frames the ring still holds.
  int64_t largest = std::max(min_p, max_p);
  while (largest > min_p && u - min_p - largest < oldest) --largest;

  int64_t period = min_p;
  // With too little history even for the shortest period, no comparison is made and min_p is used.
  if (u - min_p - min_p >= oldest) {
    const int64_t stride = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(c.input_rate / 24000.0)));
    int64_t best = min_p;
    double best_score = -INFINITY;
    for (int64_t g = min_p; g <= largest; g += stride) {
      const double score = similarity(b, u, g, min_p, stride);
      if (score > best_score) {
        best_score = score;
        best = g;
      }
    }
    const int64_t lo = std::max(best - stride, min_p);
    const int64_t hi = std::min(best + stride, largest);
    best_score = -INFINITY;
    period = lo;
    for (int64_t g = lo; g <= hi; ++g) {
      const double score = similarity(b, u, g, min_p, 1);
      if (score > best_score) {
        best_score = score;
        period = g;
      }
    }
  }
  b->stats.conceals += 1;
  b->concealing = 1;
  b->loop_start = static_cast<double>(std::max<int64_t>(half, u - period));
  b->period = static_cast<double>(period);
  b->conceal_pos = b->loop_start;
}

// Produces one frame from the loop and moves conceal_pos on by the same corrected step as normal
// output, so the pitch stays. read_pos is not touched: real input resumes where it stopped, while
// pushes raise the fill again.
void conceal_frame(AudioBridge* b, float* frame) {
  const RabConfig& c = b->config;
  filter_at(b, b->conceal_pos, frame);
  const double p = b->period;
  const double end = b->loop_start + p;
  const double d = std::max(1.0, c.crossfade_ms * c.input_rate / 1000.0);
  // Over the last d frames of the loop (192 for 4 ms at 48 kHz) the output blends into the signal
  // one period earlier. At the end w is 1 and that signal is the one at loop_start, which hides
  // the jump back. Periods no longer than the crossfade skip this.
  if (b->conceal_pos > end - d && p > d) {
    float earlier[2];
    filter_at(b, b->conceal_pos - p, earlier);
    const double w = std::min(1.0, (b->conceal_pos - (end - d)) / d);
    for (int ch = 0; ch < c.channels; ++ch)
      frame[ch] = static_cast<float>(frame[ch] * (1.0 - w) + earlier[ch] * w);
  }
  b->conceal_pos += b->step;
  if (b->conceal_pos >= end) b->conceal_pos -= p;
  b->stats.repeated += 1;
  b->conceal_frames += 1;
}

// Clamps before converting, because an out-of-range value does not fit the result type: 1.0 at
// full fade gives 32768 and becomes 32767.
int16_t to_s16(float sample, double fade) {
  double v = static_cast<double>(sample) * fade * 32768.0;
  v = std::clamp(v, -32768.0, 32767.0);
  return static_cast<int16_t>(std::lrint(v));
}

bool all_finite(const RabConfig& c) {
  const double values[] = {c.input_rate,  c.output_rate,   c.target_ms,     c.min_buffer_ms, c.drc_gain,
                           c.max_correction, c.smoothing,  c.slew,          c.deadband_ms,   c.reserved0,
                           c.reserved1,   c.preroll_ms,    c.min_period_ms, c.max_period_ms, c.reserved2,
                           c.crossfade_ms};
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// Leaves 40 ms above both the preroll and the target fill. The defaults give max(40, 90, 150) =
// 150 ms, at 48 kHz a ring of 7200 + 32 + 2 frames.
double buffer_span_ms(const RabConfig& c) {
  return std::max({c.preroll_ms + 40.0, c.target_ms + 40.0, c.min_buffer_ms});
}

}  // namespace

void rab_default_config(RabConfig* config) {
  if (!config) return;
  *config = RabConfig{};
  config->version = 0;
  config->channels = 2;
  config->input_rate = 48000.0;
  config->output_rate = 48000.0;
  config->taps = 32;
  config->phases = 512;
  config->target_ms = 50.0;
  config->min_buffer_ms = 150.0;
  config->drc_gain = 0.02;
  config->max_correction = 0.005;
  config->smoothing = 75.0;
  config->slew = 0.75;
  config->deadband_ms = 1.0;
  config->reserved0 = 12.0;
  config->reserved1 = 105.0;
  config->preroll_ms = 0.0;
  config->conceal = 1;
  config->min_period_ms = 5.0;
  config->max_period_ms = 25.0;
  config->reserved2 = 80.0;
  config->crossfade_ms = 4.0;
}

// Checks the configuration before the memset, so a refused one leaves the bridge as it was.
// Existing table and ring pointers are overwritten, not freed.
int rab_init(AudioBridge* bridge, const RabConfig* config) {
  if (!bridge || !config) return RAB_ERR_NULL;
  const RabConfig& c = *config;
  if (c.version > 2) return RAB_ERR_VERSION;
  // Must come before the range tests: comparisons with NaN are false, so tests such as value < 0.0
  // would let it pass.
  if (!all_finite(c)) return RAB_ERR_VALUE;
  if (!(c.target_ms > 0.0) || c.min_buffer_ms < 0.0 || c.preroll_ms < 0.0 || c.smoothing < 0.0 ||
      c.drc_gain < 0.0 || c.max_correction < 0.0 || c.slew < 0.0 || c.deadband_ms < 0.0 ||
      c.min_period_ms < 0.0 || c.crossfade_ms < 0.0 || c.max_correction >= 1.0 ||
      c.min_period_ms > c.max_period_ms)
    return RAB_ERR_VALUE;
  if (c.channels != 1 && c.channels != 2) return RAB_ERR_CHANNELS;
  if (c.taps < 4 || (c.taps & 1) != 0) return RAB_ERR_TAPS;
  if (c.phases < 16) return RAB_ERR_PHASES;
  if (!(c.input_rate > 0.0) || !(c.output_rate > 0.0)) return RAB_ERR_RATE;
  const double frames = buffer_span_ms(c) * c.input_rate / 1000.0;
  if (!std::isfinite(frames) || frames >= 9223372036854775808.0 - c.taps - 2 ||
      frames >= 4611686018427387903.0 / c.channels - c.taps - 2 ||
      c.input_rate * c.max_period_ms / 1000.0 >= 2147483647.0)
    return RAB_ERR_SIZE;

  std::memset(bridge, 0, sizeof(*bridge));
  bridge->config = c;
  bridge->half = c.taps / 2;

  const size_t table_size = static_cast<size_t>(c.phases) * static_cast<size_t>(c.taps);
  float* table = static_cast<float*>(std::malloc(table_size * sizeof(float)));
  if (!table) return RAB_ERR_TABLE_ALLOC;
  // The cutoff stays below the lower of the two Nyquist limits, or frequencies above the output's
  // would fold back. 223721 to 48000 Hz gives 0.92 x 0.2146, about 0.197 of the input's limit.
  const double fc = 0.92 * std::min(1.0, c.output_rate / c.input_rate);
  const double half = bridge->half;
  for (int p = 0; p < c.phases; ++p) {
    float* row = table + static_cast<size_t>(p) * c.taps;
    double sum = 0.0;
    for (int k = 0; k < c.taps; ++k) {
      // Distance of tap k from the read position. Tap half - 1 of row 0 lies exactly on frame
      // base, which matches the first frame chosen in filter_at.
      const double x = (k + 1 - half) - static_cast<double>(p) / c.phases;
      const double u = x / half;
      double w = 0.0;
      if (u > -1.0 && u < 1.0) w = 0.42 - 0.5 * std::cos(kPi * (u + 1.0)) + 0.08 * std::cos(2.0 * kPi * (u + 1.0));
      const double s = std::fabs(fc * x) < 1e-9 ? fc : std::sin(kPi * fc * x) / (kPi * x);
      const double coefficient = s * w;
      row[k] = static_cast<float>(coefficient);
      sum += coefficient;
    }
    // Scales each row to sum 1, so a constant input comes out at the same level in every phase.
    if (sum > 1e-12) {
      const float scale = static_cast<float>(1.0 / sum);
      for (int k = 0; k < c.taps; ++k) row[k] *= scale;
    }
  }

  const int64_t capacity = static_cast<int64_t>(frames) + c.taps + 2;
  float* ring = static_cast<float*>(std::calloc(static_cast<size_t>(capacity) * c.channels, sizeof(float)));
  if (!ring) {
    std::free(table);
    return RAB_ERR_RING_ALLOC;
  }
  bridge->table = table;
  bridge->ring = ring;
  bridge->capacity = capacity;
  rab_reset(bridge);
  return RAB_OK;
}

void rab_free(AudioBridge* bridge) {
  if (!bridge) return;
  std::free(bridge->table);
  std::free(bridge->ring);
  bridge->table = nullptr;
  bridge->ring = nullptr;
}

void rab_reset(AudioBridge* bridge) {
  if (!bridge) return;
  const RabConfig& c = bridge->config;
  if (bridge->ring)
    std::memset(bridge->ring, 0, static_cast<size_t>(bridge->capacity) * c.channels * sizeof(float));
  bridge->write_count = 0;
  // The first filter window then starts at frame 0. The fill is negative at this point (0 - 15
  // with 32 taps), so fill times are clamped to 0.
  bridge->read_pos = bridge->half - 1;
  bridge->step = c.input_rate / c.output_rate;
  bridge->fade = 0.0;
  bridge->started = 0;
  bridge->start_ms = std::max(c.preroll_ms, c.target_ms);
  bridge->concealing = 0;
  bridge->loop_start = 0.0;
  bridge->period = 0.0;
  bridge->conceal_pos = 0.0;
  bridge->conceal_frames = 0;
  bridge->last_left = bridge->last_right = 0.0f;
  bridge->smoothed_error = 0.0;
  bridge->correction = 0.0;
  bridge->stats = RabStats{};
}

void rab_push_s16(AudioBridge* bridge, const int16_t* frames, int64_t count) {
  if (!bridge || !bridge->ring || !frames || count <= 0) return;
  const int channels = bridge->config.channels;
  const int64_t cap = bridge->capacity;
  const double limit = static_cast<double>(cap - 1);
  constexpr float kScale = 1.0f / 32768.0f;
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t frame = bridge->write_count + static_cast<uint64_t>(i);
    // A full ring drops its oldest frame by moving read_pos one whole frame on, which keeps the
    // fraction. Being done per frame, this also handles a count above the capacity.
    if (static_cast<double>(frame) - bridge->read_pos >= limit) {
      bridge->read_pos += 1.0;
      bridge->stats.overflows += 1;
    }
    float* slot = bridge->ring + static_cast<int64_t>(frame % static_cast<uint64_t>(cap)) * channels;
    for (int ch = 0; ch < channels; ++ch) slot[ch] = frames[i * channels + ch] * kScale;
  }
  bridge->write_count += static_cast<uint64_t>(count);
  bridge->stats.frames_in += static_cast<uint64_t>(count);
}

int rab_push_float(AudioBridge* bridge, const float* frames, int64_t count) {
  if (!bridge || !bridge->ring || !frames || count <= 0) return 0;
  const int64_t cap = bridge->capacity;
  if (cap < 2 || static_cast<double>(cap) > kTwo53 || count > cap) return 0;
  if (static_cast<double>(bridge->write_count) + static_cast<double>(count) > kTwo53) return 0;
  const double newest = static_cast<double>(bridge->write_count + static_cast<uint64_t>(count) - 1);
  // The same limit at which rab_push_s16 starts dropping, so a block that would cost buffered
  // frames is refused whole.
  if (!(newest - bridge->read_pos < static_cast<double>(cap - 1))) return 0;
  const int channels = bridge->config.channels;
  const int64_t start = static_cast<int64_t>(bridge->write_count % static_cast<uint64_t>(cap));
  const int64_t first_part = std::min(count, cap - start);
  std::memcpy(bridge->ring + start * channels, frames, static_cast<size_t>(first_part * channels) * sizeof(float));
  if (first_part < count)
    std::memcpy(bridge->ring, frames + first_part * channels,
                static_cast<size_t>((count - first_part) * channels) * sizeof(float));
  bridge->write_count += static_cast<uint64_t>(count);
  bridge->stats.frames_in += static_cast<uint64_t>(count);
  return 1;
}

void rab_pull(AudioBridge* bridge, int16_t* out, int64_t count) {
  if (!bridge || !out) return;
  const RabConfig& c = bridge->config;
  if (!bridge->ring || !bridge->table) {
    if (count > 0) std::memset(out, 0, static_cast<size_t>(count * std::max(c.channels, 1)) * sizeof(int16_t));
    return;
  }
  const int channels = c.channels;
  const double fill = static_cast<double>(bridge->write_count) - bridge->read_pos;
  const double fill_ms = std::max(fill, 0.0) * 1000.0 / c.input_rate;
  bridge->stats.fill_ms = fill_ms;
  // Nothing in rab_pull clears started, so a later underrun goes to concealment or a fade instead
  // of a new preroll.
  if (!bridge->started && fill_ms >= bridge->start_ms) bridge->started = 1;

  double error = 0.0;
  if (!(fill_ms > c.target_ms - c.deadband_ms && fill_ms < c.target_ms + c.deadband_ms))
    error = (fill_ms - c.target_ms) / c.target_ms;
  // Smoothing runs once per pull whatever its count. The default 75 moves the value by 12 / 87,
  // about 14 %, of the remaining difference.
  bridge->smoothed_error += 12.0 / (c.smoothing + 12.0) * (error - bridge->smoothed_error);
  // Too much fill gives a positive correction and a larger step, which drains the ring faster.
  // With the defaults a lasting fill of 75 ms is an error of 0.5 and asks for 0.01, cut to 0.005.
  const double wanted = std::clamp(c.drc_gain * bridge->smoothed_error, -c.max_correction, c.max_correction);
  // The defaults allow 0.00009 per pull, so going from 0 to 0.005 takes 56 pulls and the pitch
  // glides.
  const double limit = c.slew / 100.0 * 0.012;
  bridge->correction += std::clamp(wanted - bridge->correction, -limit, limit);
  bridge->stats.correction = bridge->correction;
  bridge->step = c.input_rate / c.output_rate * (1.0 + bridge->correction);

  // Once concealing, real input waits until the fill is back at the target; resuming on the first
  // new frames could run dry again at once.
  const bool hold = bridge->concealing && fill < c.target_ms * c.input_rate / 1000.0;
  if (count < 1) return;

  const double d = 1.0 / (0.003 * c.output_rate);
  const int64_t half = bridge->half;
  const bool may_conceal = c.conceal && bridge->write_count > static_cast<uint64_t>(2 * half + 4);
  for (int64_t i = 0; i < count; ++i) {
    // Starting from the last output makes a gap without concealment hold its level while the fade
    // goes down, instead of jumping to zero.
    float frame[2] = {bridge->last_left, bridge->last_right};
    if (!bridge->started) {
      bridge->fade = move_toward(bridge->fade, 0.0, d);
    } else {
      const int64_t base = static_cast<int64_t>(std::floor(bridge->read_pos));
      const int64_t written = static_cast<int64_t>(bridge->write_count);
      // filter_at reads frames base - half + 1 to base + half: the last must be written and the
      // first must not lie below 0.
      const bool support = base + half < written && base - half >= -1;
      if (!hold && support) {
        filter_at(bridge, bridge->read_pos, frame);
        bridge->read_pos += bridge->step;
        bridge->concealing = 0;
        bridge->conceal_frames = 0;
        bridge->fade = move_toward(bridge->fade, 1.0, d);
      } else if (may_conceal) {
        if (!bridge->concealing) start_concealment(bridge);
        conceal_frame(bridge, frame);
        bridge->fade = move_toward(bridge->fade, 1.0, d);
      } else {
        if (base + half >= written) bridge->stats.underruns += 1;
        bridge->fade = move_toward(bridge->fade, 0.0, d);
      }
      bridge->last_left = frame[0];
      bridge->last_right = channels == 2 ? frame[1] : frame[0];
    }
    out[i * channels] = to_s16(frame[0], bridge->fade);
    if (channels == 2) out[i * channels + 1] = to_s16(frame[1], bridge->fade);
  }
  bridge->stats.frames_out += static_cast<uint64_t>(count);
}

double rab_buffered_ms(const AudioBridge* bridge) {
  if (!bridge || !(bridge->config.input_rate > 0.0)) return 0.0;
  return std::max(static_cast<double>(bridge->write_count) - bridge->read_pos, 0.0) * 1000.0 /
         bridge->config.input_rate;
}

void rab_stats(const AudioBridge* bridge, RabStats* out) {
  if (!out) return;
  if (!bridge) {
    *out = RabStats{};
    return;
  }
  *out = bridge->stats;
}
