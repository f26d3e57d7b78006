// Audio pipeline: the console's sound-chip writes become time-stamped events
// that are applied in time order at the end of each video frame, while the
// YM2612 and the PSG are clocked up to each write. The frame's FM and PSG
// samples are held for one frame and delivered, with the CD audio of the
// same time span mixed in, at the end of the next frame.
//
// Writes arrive on the thread that runs the machine; the frame end, the
// statistics and the blob operations run on the main thread after that
// thread was joined, so the pipeline takes no lock.
#pragma once

#include <cstdint>

#include "runtime/time_base.h"

#include "sound/cd_audio_spans.h"

// One queued sound-chip write.
struct SoundEvent {
  uint64_t time;         // Subclock time of the write
  uint64_t master_time;  // the same instant in master clocks
  uint64_t sequence;     // running write number
  uint8_t kind;          // 0-3 YM2612 port offset, 4 PSG data port
  uint8_t value;
  uint8_t reserved[6];
};

// The machine's sound-chip write sink: (user, Subclock time, kind, value).
typedef void (*ChipWriteCallback)(void* user, uint64_t time, uint8_t kind, uint8_t value);

struct AudioPipelineStats {
  uint64_t events;               // writes accepted into the queue
  uint64_t applied;              // writes applied to a chip
  uint64_t deferred;             // events left queued after the last frame end
  uint64_t psg_samples;
  uint64_t fm_samples;
  uint64_t intervals_delivered;  // held blocks submitted to the output
  uint64_t overflows;            // writes refused: queue full
  uint64_t backwards;            // writes or events before applied_time
  uint64_t underflows;           // held blocks the CD audio did not cover
  uint64_t audio_output;         // PSG-rate samples on the audio timeline
  uint32_t faults;               // AUDIO_FAULT_* flags
  uint32_t first_error;          // first AUDIO_ERR_* code, 0 while none
};

// Fault flags.
enum : uint32_t {
  AUDIO_FAULT_QUEUE_FULL = 1,
  AUDIO_FAULT_BACKWARDS = 2,
  AUDIO_FAULT_BAD_KIND = 4,
  AUDIO_FAULT_FRAME_SIZE = 8,
  AUDIO_FAULT_CD_AUDIO = 16,
};

// Error codes (first_error and the result of audio_pipeline_end_frame).
enum : uint32_t {
  AUDIO_ERR_NULL = 1,
  AUDIO_ERR_QUEUE_FULL = 3,
  AUDIO_ERR_BACKWARDS = 4,
  AUDIO_ERR_BAD_KIND = 5,
  AUDIO_ERR_FRAME_SIZE = 6,
  AUDIO_ERR_NOT_COVERED = 7,
  AUDIO_ERR_CD_AUDIO = 8,
};

constexpr uint64_t kSoundQueueCapacity = 262144;
constexpr uint64_t kFmBlockFrames = 4096;
constexpr uint64_t kPsgBlockSamples = 16384;
constexpr uint64_t kMasterClocksPerFrame = 896040;
constexpr uint32_t kPsgStepNumerator = 40000000;  // Subclocks per PSG sample: 40,000,000 / 715,909
constexpr uint32_t kPsgStepDenominator = 715909;

struct AudioPipeline {
  SoundEvent* queue;  // host-only
  uint64_t queued;
  uint64_t next_sequence;
  uint64_t applied_time;  // master clock up to which both chips have run
  uint64_t psg_position;  // PSG samples rendered since creation
  uint64_t held_start;
  uint64_t frame_start;
  uint32_t held_frame;
  uint32_t held_realtime;
  uint32_t held_valid;
  uint32_t cdda_enabled;
  uint32_t cdda_started;
  uint32_t device_open;    // host-only
  uint32_t tap_installed;  // host-only
  int16_t fm_blocks[2][kFmBlockFrames * 2];
  int16_t psg_blocks[2][kPsgBlockSamples];
  int16_t* fm_held;  // host-only pointers into the blocks
  int16_t* psg_held;
  int16_t* fm_current;
  int16_t* psg_current;
  uint64_t fm_held_count;
  uint64_t psg_held_count;
  uint64_t fm_current_count;
  uint64_t psg_current_count;
  CdAudioSpans spans;
  AudioPipelineStats stats;
  uint32_t span_report;  // GENESIS_CD_AUDIO_SPANS set (host-only)
  uint64_t span_commits[2];
  uint64_t span_points[2];
  uint64_t constant_commits[2];
  uint64_t constant_points[2];
  uint8_t reserved[16];  // zero; keeps the record image at its established size
};

// Creates the pipeline (chips reset, spans set up, frame tap installed) and,
// with open_device, the audio device. Null on failure.
AudioPipeline* create_audio_pipeline(int open_device);
void destroy_audio_pipeline(AudioPipeline* pipeline);
// The machine's ChipWriteCallback; the user pointer is the pipeline.
void queue_sound_write(void* pipeline, uint64_t time, uint8_t kind, uint8_t value);
// Applies the writes up to `end` (master clocks), renders the frame, delivers
// the held block and holds the new one. 0 or an AUDIO_ERR_* code.
uint32_t audio_pipeline_end_frame(AudioPipeline* pipeline, uint64_t end, uint32_t frame, int realtime);
void audio_pipeline_stats(const AudioPipeline* pipeline, AudioPipelineStats* out);
// Save-state blob: size (buffer null), 0 when too small, else bytes written.
uint64_t save_audio_pipeline(const AudioPipeline* pipeline, uint8_t* buffer, uint64_t size);
// 1 loaded, 0 refused (pipeline unchanged).
int load_audio_pipeline(AudioPipeline* pipeline, const uint8_t* blob, uint64_t size);

// Subclock time -> master clocks, floor(time x 53,693,175 / 12,500,000).
// False when the result does not fit in 64 bits.
bool subclock_to_master(uint64_t time, uint64_t* master);

// The CD side's audio operations; their user pointer is the pipeline.
void pipeline_pcm_sample(void* pipeline, uint64_t time, int16_t left, int16_t right);
void pipeline_cdda_sample(void* pipeline, uint64_t time, int16_t left, int16_t right);
int pipeline_pcm_reserve(void* pipeline, uint64_t first_time, uint64_t last_time, uint64_t count,
                         SpanReservation* out);
int pipeline_cdda_reserve(void* pipeline, uint64_t first_time, uint64_t last_time, uint64_t count,
                          SpanReservation* out);
int pipeline_pcm_constant(void* pipeline, SpanConstant constant, uint64_t count, SpanReservation* out);
int pipeline_cdda_constant(void* pipeline, SpanConstant constant, uint64_t count, SpanReservation* out);
int pipeline_span_commit(void* pipeline, const SpanReservation* reservation);

// Fills the audio part of the CD side's host operations (the CdHostOps record
// of the CD hardware): the per-sample sinks and both span renderer settings,
// every user pointer being the pipeline. A null pipeline clears them.
template <typename HostOps>
void fill_cd_audio_ops(AudioPipeline* pipeline, HostOps* ops) {
  if (!ops) return;
  const bool on = pipeline != nullptr;
  ops->cdda_sink = on ? pipeline_cdda_sample : nullptr;
  ops->cdda_user = pipeline;
  ops->pcm_sink = on ? pipeline_pcm_sample : nullptr;
  ops->pcm_user = pipeline;
  ops->pcm_spans.fallback_sink = on ? pipeline_pcm_sample : nullptr;
  ops->pcm_spans.fallback_user = pipeline;
  ops->pcm_spans.span_user = pipeline;
  ops->pcm_spans.reserve = on ? pipeline_pcm_reserve : nullptr;
  ops->pcm_spans.commit = on ? pipeline_span_commit : nullptr;
  ops->pcm_spans.constant = on ? pipeline_pcm_constant : nullptr;
  ops->cdda_spans.fallback_sink = on ? pipeline_cdda_sample : nullptr;
  ops->cdda_spans.fallback_user = pipeline;
  ops->cdda_spans.span_user = pipeline;
  ops->cdda_spans.reserve = on ? pipeline_cdda_reserve : nullptr;
  ops->cdda_spans.commit = on ? pipeline_span_commit : nullptr;
  ops->cdda_spans.constant = on ? pipeline_cdda_constant : nullptr;
}
