// Resampling bridge between the frame-rate emulated sound and the audio
// device callback: a ring of input frames, a polyphase windowed-sinc
// resampler whose step follows a dynamic rate control toward a target fill,
// a preroll, short fades and concealment of underruns by repeating the last
// pitch period of the input.
//
// The bridge takes no lock: the owner keeps pushes and resets (producer) and
// pulls (consumer) from overlapping. rab_pull allocates nothing, locks
// nothing and does no I/O.
#pragma once

#include <cstdint>

struct RabConfig {
  uint32_t version;        // 0..2 accepted; the behaviour is that of version 0
  int32_t channels;        // 1 or 2, interleaved
  double input_rate;       // input frames per second
  double output_rate;      // output frames per second
  int32_t taps;            // filter length, even, >= 4
  int32_t phases;          // filter phases, >= 16
  double target_ms;        // fill the rate control steers to
  double min_buffer_ms;    // lower bound of the ring length
  double drc_gain;         // smoothed fill error -> rate correction
  double max_correction;   // bound of the correction, 0 <= value < 1
  double smoothing;        // smoothing constant of the fill error
  double slew;             // correction change per pull, in units of 0.012 / 100
  double deadband_ms;      // fill error below which the error counts as zero
  double reserved0;        // must be finite
  double reserved1;        // must be finite
  double preroll_ms;       // fill required before output starts
  uint32_t conceal;        // underrun concealment on
  double min_period_ms;    // shortest concealment period, also the comparison window
  double max_period_ms;    // longest concealment period
  double reserved2;        // must be finite
  double crossfade_ms;     // crossfade at the seam of a concealment loop
};

struct RabStats {
  uint64_t frames_in;   // input frames accepted
  uint64_t frames_out;  // output frames requested
  uint64_t underruns;   // output frames held for lack of input
  uint64_t overflows;   // input frames dropped by rab_push_s16
  uint64_t repeated;    // output frames produced by concealment
  uint64_t conceals;    // concealment episodes started
  double fill_ms;       // fill at the start of the last pull
  double correction;    // rate correction after the last pull
};

struct AudioBridge {
  RabConfig config;
  int32_t half;            // taps / 2
  float* table;            // phases x taps coefficients, row p for phase p
  float* ring;             // capacity x channels samples
  int64_t capacity;        // frames
  uint64_t write_count;    // input frames ever written
  double read_pos;         // next output position, in input frames
  double step;             // input frames per output frame
  double smoothed_error;
  double correction;
  double fade;             // output gain 0..1
  uint32_t started;
  double start_ms;         // fill at which output starts
  float last_left;         // last output frame before the fade gain
  float last_right;
  uint32_t concealing;
  double loop_start;
  double period;
  double conceal_pos;
  uint64_t conceal_frames;  // frames concealed in the current episode
  RabStats stats;
};

// rab_init results.
enum : int {
  RAB_OK = 0,
  RAB_ERR_NULL = 1,
  RAB_ERR_CHANNELS = 2,
  RAB_ERR_TAPS = 3,
  RAB_ERR_PHASES = 4,
  RAB_ERR_RATE = 5,
  RAB_ERR_TABLE_ALLOC = 6,
  RAB_ERR_RING_ALLOC = 7,
  RAB_ERR_VERSION = 8,
  RAB_ERR_VALUE = 9,
  RAB_ERR_SIZE = 10,
};

void rab_default_config(RabConfig* config);
// Configures the bridge (zero-initialised or freed storage), allocates its
// tables and resets it. 0 on success, else one of the codes above; a
// failure leaves no allocation behind.
int rab_init(AudioBridge* bridge, const RabConfig* config);
void rab_free(AudioBridge* bridge);
void rab_reset(AudioBridge* bridge);
// Always accepts; drops the oldest buffered frames when the ring is full.
void rab_push_s16(AudioBridge* bridge, const int16_t* frames, int64_t count);
// 1 when every frame was stored, 0 (nothing stored) otherwise.
int rab_push_float(AudioBridge* bridge, const float* frames, int64_t count);
// Always writes count x channels samples.
void rab_pull(AudioBridge* bridge, int16_t* out, int64_t count);
double rab_buffered_ms(const AudioBridge* bridge);
void rab_stats(const AudioBridge* bridge, RabStats* out);
