// Audio output: the last stage of the sound. Each frame's PSG and FM blocks
// are mixed into one stereo block, the frame tap adds the CD audio, the block
// goes to the optional WAV capture, gets the master volume and is pushed
// (through the fast-forward sound layer) into the resampling bridge, which
// the SDL device callback pulls at the device rate.
//
// One output per process. Everything but the callback runs on the main
// thread; every main-thread access to the bridge happens under the SDL audio
// device lock.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <cstdio>

#include "sound/bridge.h"

// The frame tap: (stereo int16 block, frames, sample rate); may change the block in place.
typedef void (*AudioFrameTap)(int16_t* block, uint64_t frames, double rate);

struct WavCapture {
  std::FILE* file;     // a capture runs while it is set (unbuffered: writes go straight to the file)
  void* stream;        // asynchronous writer of the host, when one is used (null: direct writes)
  uint32_t data_bytes; // sample bytes the file holds
  uint32_t failed;     // a write failed: nothing more is written
  int error;           // errno of that write
  char* path;          // own copy
};

// How the last capture ended when it was finished.
enum : int {
  WAV_CAPTURE_COMPLETE = 0,
  WAV_CAPTURE_INCOMPLETE = 1,  // a write failed; the file holds the sound before it, its header says how much
  WAV_CAPTURE_REMOVED = 2,     // a write failed and the file could not be left whole (no sound in it): removed
};
struct WavCaptureResult {
  int outcome;
  int error;            // errno of the failed write
  uint32_t data_bytes;  // sample bytes left in the file
};

constexpr uint64_t kAudioBlockFrames = 16384;

struct AudioOutput {
  SDL_AudioDeviceID device;
  uint32_t bridge_ready;
  uint32_t output_running;
  double internal_rate;
  int32_t requested_rate;
  int32_t gain;         // 0..256, 256 = unity
  int32_t psg_divisor;
  AudioFrameTap frame_tap;
  AudioBridge bridge;
  int16_t mix_block[kAudioBlockFrames * 2];
  float float_block[kAudioBlockFrames * 2];
  uint64_t perf_frequency;
  uint64_t last_realtime_counter;
  uint64_t seen_underruns;
  uint32_t flushes;
  uint32_t underrun_events;
  uint32_t trace;
  WavCapture wav;
  // Trace figures (GENESIS_AUDIO_BUFFER_TRACE).
  uint64_t prepared;
  uint64_t fallback;
  uint64_t prepare_ticks;
  uint64_t publish_ticks;
  uint64_t publish_peak_ticks;
  uint64_t exclusion_ticks;
  uint64_t wait_peak_us;
  uint64_t callbacks;
  uint64_t callback_peak_us;
};

// Opens the default playback device (48,000 Hz requested, S16 stereo, 1,024
// frames) and the bridge from `internal_rate`. 0, or -1 with a message.
int audio_open(int32_t internal_rate);
void audio_close();
void audio_submit_frame(uint32_t frame, int realtime, const int16_t* fm, uint64_t fm_frames, const int16_t* psg,
                        uint64_t psg_samples);
void audio_set_volume(int volume);
void audio_set_frame_tap(AudioFrameTap tap);
void audio_set_running(int on);
void audio_reset_bridge();
// Starts a capture into path: a missing file is made, an earlier capture is
// emptied; anything else is refused as open_output_file refuses it (a FIFO,
// a device, a link, a read-only file ...). Opening never waits. -1 with the
// reason when refused or failed.
int wav_capture_start(const char* path, char* reason = nullptr, size_t reason_size = 0);
// A capture that keeps nothing, for benchmarks and fuzz targets: the sound
// is mixed and handed to the frame tap as during a capture, and goes to the
// null device (which wav_capture_start refuses, as it refuses every device).
// 0, or -1 with errno.
int wav_capture_discard();
void wav_capture_stop();
// The end of the last finished capture (complete before any).
WavCaptureResult wav_capture_result();
void SDLCALL audio_device_callback(void* user, Uint8* buffer, int length);

// Read-only view of the output (tests and diagnostics).
const AudioOutput& audio_output_state();
