/*
 * Writes the PCM WAV header with byte shifts, so its fields are little-endian on any host, and
 * defines the signature that identifies a WAV file.
 */
#include "sound/wav.h"

#include <cstring>

#include "host/file_checks.h"

namespace {

const uint8_t kRiffWave[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
// Zero bytes leave out the RIFF size, which varies with file length.
const uint8_t kRiffWaveMask[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

const FileKind kWavCaptureKind = {0, kRiffWave, sizeof(kRiffWave), "a WAV file", kRiffWaveMask};

void wav_make_header(uint8_t out[kWavHeaderBytes], uint32_t data_bytes, uint32_t rate) {
  constexpr uint32_t kChannels = 2, kBits = 16, kAlign = kChannels * kBits / 8;
  std::memcpy(out, "RIFF", 4);
  // The size excludes the first 8 header bytes: 44 - 8 = 36, plus the samples.
  put32(out + 4, data_bytes + 36);
  std::memcpy(out + 8, "WAVE", 4);
  std::memcpy(out + 12, "fmt ", 4);
  put32(out + 16, 16);
  put16(out + 20, 1);  // PCM
  put16(out + 22, kChannels);
  put32(out + 24, rate);
  // Bytes per second: 223721 frames of 4 bytes give 894884.
  put32(out + 28, rate * kAlign);
  put16(out + 32, kAlign);
  put16(out + 34, kBits);
  std::memcpy(out + 36, "data", 4);
  put32(out + 40, data_bytes);
}
