// The host's view of the sound pipeline: the few calls the frame loop and
// start-up make, kept in one place.
#pragma once

#include <cstdint>

struct AudioPipeline;
struct Machine;

struct HostAudioStats {
  uint64_t events;
  uint64_t applied;
  uint64_t deferred;
  uint64_t underflows;
  uint64_t overflows;
  uint64_t backwards;
  uint64_t fm_samples;
  uint64_t psg_samples;
  uint64_t intervals_delivered;
  uint64_t audio_output;
  uint32_t faults;
};

// create_audio_pipeline / destroy_audio_pipeline.
AudioPipeline* host_audio_create(int open_device);
void host_audio_destroy(AudioPipeline* pipeline);
// audio_pipeline_end_frame: 0 or the pipeline's error code.
uint32_t host_audio_end_frame(AudioPipeline* pipeline, uint64_t end_master_clock, uint32_t frame, int realtime);
// audio_pipeline_stats (zeros for a null pipeline).
void host_audio_stats(const AudioPipeline* pipeline, HostAudioStats* out);
// Makes the pipeline the machine's sound-chip sink and the sink of the CD
// side's PCM and CD-DA samples and spans.
void host_audio_connect(AudioPipeline* pipeline, Machine* machine);
