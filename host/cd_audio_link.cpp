// Connects the pipeline to the machine. This file sees only the machine's
// side: the pipeline's span operations are declared here with the CD side's
// span records, which have the same layout as the sound side's, and the two
// calls whose parameters differ in form (the commit's constness, the constant
// segment passed by address) go through small adapters.
#include "host/sound_link.h"
#include "runtime/machine.h"

void queue_sound_write(void* pipeline, uint64_t time, uint8_t kind, uint8_t value);
void pipeline_pcm_sample(void* pipeline, uint64_t time, int16_t left, int16_t right);
void pipeline_cdda_sample(void* pipeline, uint64_t time, int16_t left, int16_t right);
int pipeline_pcm_reserve(void* pipeline, uint64_t first_time, uint64_t last_time, uint64_t count,
                         SpanReservation* out);
int pipeline_cdda_reserve(void* pipeline, uint64_t first_time, uint64_t last_time, uint64_t count,
                          SpanReservation* out);
int pipeline_pcm_constant(void* pipeline, SpanConstant constant, uint64_t count, SpanReservation* out);
int pipeline_cdda_constant(void* pipeline, SpanConstant constant, uint64_t count, SpanReservation* out);
int pipeline_span_commit(void* pipeline, const SpanReservation* reservation);

namespace {

int commit(void* pipeline, SpanReservation* reservation) { return pipeline_span_commit(pipeline, reservation); }
int pcm_constant(void* pipeline, const SpanConstant* segment, uint64_t count, SpanReservation* out) {
  return segment ? pipeline_pcm_constant(pipeline, *segment, count, out) : 0;
}
int cdda_constant(void* pipeline, const SpanConstant* segment, uint64_t count, SpanReservation* out) {
  return segment ? pipeline_cdda_constant(pipeline, *segment, count, out) : 0;
}

void fill(SpanRendererSettings* s, AudioPipeline* pipeline, CdSampleSink sink, SpanReserveOp reserve,
          SpanConstantOp constant) {
  const bool on = pipeline != nullptr;
  s->fallback_sink = on ? sink : nullptr;
  s->fallback_user = pipeline;
  s->span_user = pipeline;
  s->reserve = on ? reserve : nullptr;
  s->commit = on ? commit : nullptr;
  s->constant = on ? constant : nullptr;
}

}  // namespace

void host_audio_connect(AudioPipeline* pipeline, Machine* m) {
  CdHostOps* ops = &m->cd_machine.host_ops;
  const bool on = pipeline != nullptr;
  ops->cdda_sink = on ? pipeline_cdda_sample : nullptr;
  ops->cdda_user = pipeline;
  ops->pcm_sink = on ? pipeline_pcm_sample : nullptr;
  ops->pcm_user = pipeline;
  fill(&ops->pcm_spans, pipeline, pipeline_pcm_sample, pipeline_pcm_reserve, pcm_constant);
  fill(&ops->cdda_spans, pipeline, pipeline_cdda_sample, pipeline_cdda_reserve, cdda_constant);
  m->chip_write = on ? queue_sound_write : nullptr;
  m->chip_write_user = pipeline;
}
