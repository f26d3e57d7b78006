// WAV (RIFF, PCM) header of a 16-bit stereo capture.
#pragma once

#include <cstdint>

struct FileKind;

constexpr uint32_t kWavHeaderBytes = 44;
constexpr uint32_t kWavCaptureRate = 223721;

// Fills the 44-byte header for `data_bytes` of interleaved int16 left/right
// frames at `rate` frames per second. All fields little-endian.
void wav_make_header(uint8_t out[kWavHeaderBytes], uint32_t data_bytes, uint32_t rate = kWavCaptureRate);


// What an earlier file at a capture's path must be to be replaced: a WAV
// file (RIFF ... WAVE).
extern const FileKind kWavCaptureKind;
