// Frame digests: the whole emulated console after a frame, condensed into 17
// FNV-1a 64 digests (picture, memories, video chip, processors, CD blocks,
// scheduler timing, the three sound states and the sound that came out), so
// that two runs can be compared frame by frame and a difference named.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/fnv.h"

struct Machine;

enum : uint32_t { kDigestCount = 17 };
constexpr uint64_t kDigestBasis = kFnvBasis;

// Stored and compared as raw bytes, in digest_name order.
struct FrameDigests {
  uint64_t digest[kDigestCount];
};
static_assert(sizeof(FrameDigests) == 136, "frame digests are 136 bytes");

// "picture", "main_ram", ... "audio_out" for 0..16, "?" otherwise.
const char* digest_name(uint32_t index);

// The 17 digests of the machine's state; digest 16 is the sound folded in
// since the previous computation, which then starts again.
void compute_frame_digests(Machine* machine, FrameDigests* out);
void copy_frame_digests(Machine* machine, FrameDigests* out);
// FNV-1a 64 of what the writer writes to a stream; 0 when it wrote nothing
// usable.
uint64_t digest_stream_output(int (*writer)(std::FILE* stream));

// The audio frame tap of the state tests: CD audio mixed in, then the block
// folded into the running audio_out digest.
void audio_digest_hook(int16_t* block, uint64_t frames, double rate);
// Installs the hook as the frame tap and restarts the audio_out digest.
void arm_audio_digest();
void reset_audio_digest();
// The running audio_out digest.
uint64_t audio_out_digest();
