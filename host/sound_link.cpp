// The pipeline calls behind sound_link.h; this file sees only the sound side.
#include "host/sound_link.h"

#include "sound/audio_pipeline.h"

AudioPipeline* host_audio_create(int open_device) { return create_audio_pipeline(open_device); }

// Null is accepted, so start-up can clean up after a failure that came before the pipeline
// existed.
void host_audio_destroy(AudioPipeline* pipeline) {
  if (pipeline) destroy_audio_pipeline(pipeline);
}

uint32_t host_audio_end_frame(AudioPipeline* pipeline, uint64_t end_master_clock, uint32_t frame, int realtime) {
  return audio_pipeline_end_frame(pipeline, end_master_clock, frame, realtime);
}

void host_audio_stats(const AudioPipeline* pipeline, HostAudioStats* out) {
  *out = HostAudioStats{};
  if (!pipeline) return;
  AudioPipelineStats s{};
  audio_pipeline_stats(pipeline, &s);
  // Copied field by field because HostAudioStats is a separate struct that keeps the pipeline's
  // header out of the host code. A new counter must be added to the struct and here, or it stays
  // 0.
  out->events = s.events;
  out->applied = s.applied;
  out->deferred = s.deferred;
  out->underflows = s.underflows;
  out->overflows = s.overflows;
  out->backwards = s.backwards;
  out->fm_samples = s.fm_samples;
  out->psg_samples = s.psg_samples;
  out->intervals_delivered = s.intervals_delivered;
  out->audio_output = s.audio_output;
  out->faults = s.faults;
}
