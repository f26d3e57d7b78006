// Connects the pipeline to the machine: the CD side's sinks and span
// renderers, and the sound-chip write callback.
#include "host/sound_link.h"
#include "runtime/machine.h"
#include "sound/audio_pipeline.h"

void host_audio_connect(AudioPipeline* pipeline, Machine* m) {
  fill_cd_audio_ops(pipeline, &m->cd_machine.host_ops);
  m->chip_write = pipeline ? queue_sound_write : nullptr;
  m->chip_write_user = pipeline;
}
