// libFuzzer target for the audio pipeline's save-state loader: a valid blob
// with fuzzed bytes patched in is loaded, and a loaded state is then run for
// a few frames with CD audio, so that nothing a blob can hold leads to an
// access outside the pipeline's storage, a division by zero or a hang.
//
// Input: u32 offset (little-endian), then the patch bytes; an input of
// another shape is loaded as a whole blob.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"

namespace {

constexpr uint64_t kFrame = kMasterClocksPerFrame;

struct Fixture {
  AudioPipeline* p;
  std::vector<uint8_t> blob;
  Fixture() {
    p = create_audio_pipeline(0);
    wav_capture_discard();
    for (uint64_t f = 0; f < 3; ++f) {
      const uint64_t t = (f + 1) * kFrame * kSubclocksPerSecond / kMasterClocksPerSecond + 500;
      queue_sound_write(p, t - 1000, 4, 0x90);
      queue_sound_write(p, t - 900, 0, 0x28);
      queue_sound_write(p, t - 900, 1, 0xF0);
      pipeline_pcm_sample(p, t, 100, -100);
      pipeline_cdda_sample(p, t, 200, -200);
      audio_pipeline_end_frame(p, (f + 1) * kFrame, static_cast<uint32_t>(f), 0);
    }
    queue_sound_write(p, 4 * kFrame * kSubclocksPerSecond / kMasterClocksPerSecond, 4, 0x9F);
    blob.resize(save_audio_pipeline(p, nullptr, 0));
    save_audio_pipeline(p, blob.data(), blob.size());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  std::vector<uint8_t> input;
  if (size >= 4 && size < fx.blob.size()) {
    uint32_t offset;
    std::memcpy(&offset, data, 4);
    input = fx.blob;
    offset %= static_cast<uint32_t>(input.size());
    const size_t n = std::min<size_t>(size - 4, input.size() - offset);
    std::memcpy(input.data() + offset, data + 4, n);
  } else {
    input.assign(data, data + size);
  }
  if (load_audio_pipeline(fx.p, input.data(), input.size()) != 1) return 0;
  const uint64_t start = fx.p->applied_time;
  for (uint64_t f = 1; f <= 3; ++f) {
    if (audio_pipeline_end_frame(fx.p, start + f * kFrame, static_cast<uint32_t>(f), 0) != 0) break;
  }
  // Back to the reference state for the next input.
  load_audio_pipeline(fx.p, fx.blob.data(), fx.blob.size());
  return 0;
}
