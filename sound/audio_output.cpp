/*
 * Mixes the FM and PSG samples of a frame into one stereo block and hands it to a tap, a WAV
 * capture and an SDL audio device. The tap and the capture get the mix before the volume is
 * applied; the device gets it afterwards, through a bridge that converts the internal rate to the
 * device's. Everything hangs on the one g_out state. The bridge is shared with SDL's callback, so
 * once the device runs it is used only under the device lock or inside the callback. A capture
 * works without a device, and its outcome can be read after it has ended.
 */
#include "sound/audio_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/file_checks.h"
#include "sound/fast_forward.h"
#include "sound/wav.h"

namespace {

// Fields not named here start at zero, which means no device, no capture and no tap. A gain of 256
// is full volume. audio_open leaves the requested rate, the gain and the divisor alone, so a
// volume set earlier survives it.
AudioOutput g_out = [] {
  AudioOutput o{};
  o.internal_rate = 223721.0;  // the PSG rate, until audio_open is given the rate
  o.requested_rate = 48000;
  o.gain = 256;
  o.psg_divisor = 8;
  return o;
}();

constexpr double kPrerollMs = 200.0;
// At 48000 Hz a device buffer of 1024 frames lasts about 21.3 ms.
constexpr int kDeviceFrames = 1024;

// Unset, empty and exactly "0" count as off; any other text, even "00", is on.
bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

uint64_t now_ticks() { return SDL_GetPerformanceCounter(); }

// Gives 0 until audio_open has stored the frequency. Multiplying first keeps the fraction, and the
// product fits below about 1.8e13 ticks, which is ample because the callers pass short
// differences.
uint64_t ticks_to_us(uint64_t ticks) {
  return g_out.perf_frequency ? ticks * 1000000ull / g_out.perf_frequency : 0;
}

// Empties the bridge and forgets the delivery history; the caller holds the lock.
void reset_bridge_locked() {
  rab_reset(&g_out.bridge);
  g_out.seen_underruns = 0;
  // Zero makes the next realtime frame report no elapsed time, instead of the whole pause.
  g_out.last_realtime_counter = 0;
}

// Kept apart from the running capture, so the result stays readable after the file is closed and
// while a new capture runs.
WavCaptureResult last_capture{};

// Writes bytes to fd; the number written (all of them, or fewer with *error set).
size_t write_all(int fd, const void* bytes, size_t length, int* error) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing without an error is reported as EIO; trying again could loop
    // forever.
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Stops writing after a failed write; the file keeps what reached it.
void capture_failed(WavCapture& w, int error) {
  // Callers come here only while no failure is recorded, so the error kept is the first one.
  w.failed = 1;
  w.error = error;
}

// The samples count only in whole stereo frames: a frame cut by a failed
// write is taken off a regular file, and the header is rewritten for what
// is left. A failed capture that cannot be left whole that way (no sound
// kept, or a header that cannot be rewritten) is removed.
void finish_capture() {
  WavCapture& w = g_out.wav;
  // With no capture running, the last result stays as it was.
  if (!w.file) return;
  w.stream = nullptr;  // the capture writes directly: there is no stream to flush
  const int fd = fileno(w.file);
  struct stat st;
  // Truncating and removing are kept for regular files, so a capture into /dev/null leaves the
  // device node alone.
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (w.failed) {
    // A stereo frame takes 4 bytes: 1030 bytes written count as 1028.
    w.data_bytes &= ~3u;
    // If the cut frame cannot be taken off, the count of 0 leads to the removal below.
    if (regular && ftruncate(fd, off_t(kWavHeaderBytes) + w.data_bytes) != 0) w.data_bytes = 0;
  }
  uint8_t header[kWavHeaderBytes];
  wav_make_header(header, w.data_bytes);
  int error = 0;
  // The header written at the start gave a length of 0, so it is written again over the same bytes
  // with the final count.
  bool whole = lseek(fd, 0, SEEK_SET) == 0 && write_all(fd, header, sizeof(header), &error) == sizeof(header);
  // When the seek fails, write_all has not run and error is still 0, so the cause is in errno.
  if (!whole && !w.failed) capture_failed(w, error ? error : errno);
  bool removed = false;
  if (w.failed && (!whole || w.data_bytes == 0) && regular && w.path) {
    struct stat named;
    // The path is removed only if it still names the file that is open here; one put in its place
    // meanwhile is kept. This has to come before fclose, because the open file keeps its inode
    // number from being reused.
    removed = stat(w.path, &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino &&
              unlink(w.path) == 0;
  }
  // Closing can report a late failure. The file is then marked incomplete but not removed.
  if (std::fclose(w.file) != 0 && !w.failed) capture_failed(w, errno);
  w.file = nullptr;
  std::free(w.path);
  w.path = nullptr;
  if (removed) w.data_bytes = 0;
  last_capture = WavCaptureResult{w.failed ? (removed ? WAV_CAPTURE_REMOVED : WAV_CAPTURE_INCOMPLETE)
                                           : WAV_CAPTURE_COMPLETE,
                                  w.error, w.data_bytes};
  if (w.failed) std::fprintf(stderr, "[audio] WAV capture write failed\n");
  std::fprintf(stderr, "[audio] WAV capture stopped: %u bytes\n", w.data_bytes);
}

// A sum of 40000 becomes 32767 instead of wrapping to a negative sample.
int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

// Opens the device, sets up the bridge and starts playback; 0, or -1 with the device closed again.
// SDL opens a device paused, so the bridge can be prepared before the first callback asks for
// sound.
int audio_open(int32_t internal_rate) {
  g_out.internal_rate = internal_rate;
  g_out.trace = env_flag("GENESIS_AUDIO_BUFFER_TRACE") ? 1 : 0;
  g_out.prepared = g_out.fallback = 0;
  g_out.prepare_ticks = g_out.publish_ticks = g_out.publish_peak_ticks = g_out.exclusion_ticks = 0;
  g_out.wait_peak_us = g_out.callbacks = g_out.callback_peak_us = 0;

  SDL_AudioSpec desired{};
  SDL_AudioSpec obtained{};
  desired.freq = g_out.requested_rate;
  desired.format = AUDIO_S16LSB;
  desired.channels = 2;
  desired.samples = kDeviceFrames;
  desired.callback = audio_device_callback;
  desired.userdata = nullptr;
  // Only the rate may differ from what was asked; SDL converts the rest, so the callback can count
  // on 16-bit stereo. The bridge takes its output rate from what was obtained.
  const SDL_AudioDeviceID device =
      SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (device == 0) {
    std::fprintf(stderr, "audio: SDL_OpenAudioDevice failed: %s\n", SDL_GetError());
    return -1;
  }
  g_out.device = device;
  if (g_out.trace) {
    const char* driver = SDL_GetCurrentAudioDriver();
    std::fprintf(stderr, "[audio device] driver=%s rate=%d samples=%u channels=%u format=%u\n",
                 driver ? driver : "(none)", obtained.freq, static_cast<unsigned>(obtained.samples),
                 static_cast<unsigned>(obtained.channels), static_cast<unsigned>(obtained.format));
  }

  RabConfig config;
  rab_default_config(&config);
  config.channels = 2;
  config.input_rate = g_out.internal_rate;
  config.output_rate = obtained.freq;
  config.preroll_ms = kPrerollMs;
  config.conceal = 1;
  if (rab_init(&g_out.bridge, &config) != 0) {
    std::fprintf(stderr, "audio: rab_init (DRC bridge) failed\n");
    SDL_CloseAudioDevice(device);
    // A device of 0 makes the other functions treat the output as closed.
    g_out.device = 0;
    return -1;
  }
  g_out.bridge_ready = 1;
  g_out.output_running = 1;
  g_out.seen_underruns = 0;
  g_out.perf_frequency = SDL_GetPerformanceFrequency();
  // Comes last, since the callback uses the bridge and, when tracing, the frequency stored above.
  SDL_PauseAudioDevice(device, 0);
  std::fprintf(stderr, "[audio] DRC bridge: %d Hz internal -> %d Hz device (preroll %.0f ms, conceal %s)\n",
               static_cast<int>(g_out.internal_rate), obtained.freq, kPrerollMs, "on");
  return 0;
}

// Removes the tap even when no device is open, but leaves a running capture alone; that one is
// ended by wav_capture_stop.
void audio_close() {
  g_out.frame_tap = nullptr;
  if (g_out.device == 0) return;
  uint64_t conceals = 0, repeated = 0, underruns = 0, overflows = 0, fill_us = 0;
  // The statistics have to be read before the bridge is freed, and under the lock because the
  // callback may be pulling from it.
  SDL_LockAudioDevice(g_out.device);
  if (g_out.trace) {
    RabStats st;
    rab_stats(&g_out.bridge, &st);
    conceals = st.conceals;
    repeated = st.repeated;
    underruns = st.underruns;
    overflows = st.overflows;
    fill_us = static_cast<uint64_t>(rab_buffered_ms(&g_out.bridge) * 1000.0);
  }
  // From here on a callback plays silence. The bridge is freed only after the device is closed,
  // when no callback can run any more.
  g_out.bridge_ready = 0;
  SDL_UnlockAudioDevice(g_out.device);
  SDL_CloseAudioDevice(g_out.device);
  g_out.device = 0;
  rab_free(&g_out.bridge);
  g_out.output_running = 0;
  if (g_out.trace && g_out.perf_frequency) {
    const uint64_t blocks = g_out.prepared + g_out.fallback;
    const double scale = 1e6 / static_cast<double>(g_out.perf_frequency);
    auto average = [&](uint64_t ticks) { return blocks ? static_cast<double>(ticks) * scale / blocks : 0.0; };
    std::fprintf(stderr,
                 "[audio buffer ownership] prepared=%llu fallback=%llu prepare_us=%.3f publish_body_us=%.3f "
                 "publish_max_us=%.3f exclusion_us=%.3f\n",
                 static_cast<unsigned long long>(g_out.prepared), static_cast<unsigned long long>(g_out.fallback),
                 average(g_out.prepare_ticks), average(g_out.publish_ticks),
                 static_cast<double>(g_out.publish_peak_ticks) * scale, average(g_out.exclusion_ticks));
    std::fprintf(stderr,
                 "[audio callback ownership] callbacks=%llu callback_peak_us=%llu wait_peak_us=%llu conceals=%llu "
                 "repeated=%llu underruns=%llu overflows=%llu fill_us=%llu\n",
                 static_cast<unsigned long long>(g_out.callbacks),
                 static_cast<unsigned long long>(g_out.callback_peak_us),
                 static_cast<unsigned long long>(g_out.wait_peak_us), static_cast<unsigned long long>(conceals),
                 static_cast<unsigned long long>(repeated), static_cast<unsigned long long>(underruns),
                 static_cast<unsigned long long>(overflows), static_cast<unsigned long long>(fill_us));
  }
}

// Called by SDL on its audio thread with the device lock held, so it takes no lock of its own.
void SDLCALL audio_device_callback(void*, Uint8* buffer, int length) {
  if (!g_out.bridge_ready) {
    std::memset(buffer, 0, static_cast<size_t>(length));
    return;
  }
  const uint64_t start = g_out.trace ? now_ticks() : 0;
  // A stereo frame of 16-bit samples takes 4 bytes, so a buffer of 4096 bytes asks for 1024
  // frames.
  rab_pull(&g_out.bridge, reinterpret_cast<int16_t*>(buffer), length / 4);
  if (g_out.trace) {
    g_out.callbacks += 1;
    g_out.callback_peak_us = std::max(g_out.callback_peak_us, ticks_to_us(now_ticks() - start));
  }
}

// Mixes and delivers one frame. Without a device or a capture it returns at once, so the tap is
// not called either. Calls that are not realtime still reach the tap and the capture, but not the
// device.
void audio_submit_frame(uint32_t frame, int realtime, const int16_t* fm, uint64_t fm_frames, const int16_t* psg,
                        uint64_t psg_samples) {
  if ((g_out.device == 0 && !g_out.wav.file) || !psg || psg_samples == 0) return;

  uint64_t dt_us = 0;
  if (realtime) {
    const uint64_t now = now_ticks();
    // A capture can run before any device was opened, when the stored frequency is still 0.
    const uint64_t frequency = g_out.perf_frequency ? g_out.perf_frequency : SDL_GetPerformanceFrequency();
    if (g_out.last_realtime_counter != 0)
      dt_us = (now - g_out.last_realtime_counter) * 1000000ull / frequency;
    g_out.last_realtime_counter = now;
  }

  // At most kAudioBlockFrames samples are used, and the FM frames are spread over that number.
  const uint64_t n = std::min<uint64_t>(psg_samples, kAudioBlockFrames);
  int16_t* block = g_out.mix_block;
  const int32_t divisor = g_out.psg_divisor;
  // The mix with the PSG divisor as a constant where it is the usual one.
  auto mix = [&](auto scale_psg) {
    if (fm && fm_frames > 0) {
      // FM frame f = floor(i x fm_frames / n), stepped without a division.
      const uint64_t whole = fm_frames / n, part = fm_frames % n;
      // With 2 FM frames for 5 samples, whole is 0 and part is 2, so the samples take FM frames 0,
      // 0, 0, 1, 1. The remainder stays below n, and f stays below fm_frames at each read.
      uint64_t f = 0, remainder = 0;
      for (uint64_t i = 0; i < n; ++i) {
        const int32_t p = scale_psg(psg[i]);
        block[2 * i] = clamp16(p + fm[2 * f]);
        block[2 * i + 1] = clamp16(p + fm[2 * f + 1]);
        f += whole;
        remainder += part;
        if (remainder >= n) {
          remainder -= n;
          ++f;
        }
      }
    } else {
      // Without FM both channels carry the PSG alone. The usual divisor of 8 keeps it within -4096
      // to 4095, so no clamp is needed.
      for (uint64_t i = 0; i < n; ++i) block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(scale_psg(psg[i]));
    }
  };
  if (divisor == 8)
    mix([](int32_t v) { return v / 8; });
  else
    mix([divisor](int32_t v) { return v / divisor; });

  if (g_out.frame_tap) g_out.frame_tap(block, n, g_out.internal_rate);

  WavCapture& w = g_out.wav;
  if (w.file && !w.failed) {
    int error = 0;
    // The bytes of a partial write are counted too; finish_capture trims them to whole frames.
    w.data_bytes += static_cast<uint32_t>(write_all(fileno(w.file), block, n * 4, &error));
    if (error) capture_failed(w, error);
  }

  // The gain changes the block in place, so it must follow the tap and the capture. A gain of 128
  // turns 1000 into 500, and since it never exceeds 256 the result fits 16 bits.
  if (g_out.gain != 256) {
    const int32_t gain = g_out.gain;
    for (uint64_t i = 0; i < 2 * n; ++i) block[i] = static_cast<int16_t>(gain * block[i] / 256);
  }

  if (realtime && g_out.bridge_ready) {
    const bool trace = g_out.trace != 0;
    if (g_out.output_running) {
      const uint64_t t0 = trace ? now_ticks() : 0;
      constexpr float kScale = 1.0f / 32768.0f;
      // Converted before the lock is taken, so the callback does not wait for this loop.
      for (uint64_t i = 0; i < 2 * n; ++i) g_out.float_block[i] = block[i] * kScale;
      if (trace) g_out.prepare_ticks += now_ticks() - t0;
    }
    const uint64_t wait_start = trace ? now_ticks() : 0;
    SDL_LockAudioDevice(g_out.device);
    const uint64_t locked = trace ? now_ticks() : 0;
    RabStats st;
    // Read before the push, so the count covers what ran dry since the previous frame.
    rab_stats(&g_out.bridge, &st);
    if (g_out.output_running) {
      // When the bridge does not take the float block, the same frame goes in as 16-bit samples.
      if (ff_push_float(&g_out.bridge, g_out.float_block, static_cast<int64_t>(n))) {
        if (trace) g_out.prepared += 1;
      } else {
        ff_push_s16(&g_out.bridge, block, static_cast<int64_t>(n));
        if (trace) g_out.fallback += 1;
      }
    }
    const uint64_t pushed = trace ? now_ticks() : 0;
    SDL_UnlockAudioDevice(g_out.device);
    if (trace) {
      const uint64_t released = now_ticks();
      g_out.wait_peak_us = std::max(g_out.wait_peak_us, ticks_to_us(locked - wait_start));
      g_out.publish_ticks += pushed - locked;
      g_out.publish_peak_ticks = std::max(g_out.publish_peak_ticks, pushed - locked);
      g_out.exclusion_ticks += released - locked;
    }

    // The first 30 frames are not reported. After that the first 20 events are printed, then every
    // hundredth.
    if (g_out.flushes >= 30 && st.underruns != g_out.seen_underruns) {
      g_out.underrun_events += 1;
      const uint32_t event = g_out.underrun_events;
      if (event <= 20 || event % 100 == 0)
        std::fprintf(stderr, "[AUDIO-DELIVERY] %s frame=%u flush=%u %s=%u (event %u)\n", "UNDERRUN", frame,
                     g_out.flushes, "dt_us", static_cast<unsigned>(dt_us), event);
    }
    // Stored even when nothing is reported, so underruns of the first frames do not turn up as an
    // event later.
    g_out.seen_underruns = st.underruns;
  }
  g_out.flushes += 1;
}

// Volumes outside 0 to 100 are clamped. 100 gives 256, 50 gives 128, and 33 gives 84 after
// rounding down.
void audio_set_volume(int volume) { g_out.gain = std::clamp(volume, 0, 100) * 256 / 100; }

void audio_set_frame_tap(AudioFrameTap tap) { g_out.frame_tap = tap; }

// Does nothing without a device or when the state is already the wanted one.
void audio_set_running(int on) {
  const uint32_t want = on ? 1 : 0;
  if (g_out.device == 0 || g_out.output_running == want) return;
  if (want) {
    SDL_LockAudioDevice(g_out.device);
    // Emptied before the device resumes, so that sound left from before the pause is not played.
    reset_bridge_locked();
    SDL_UnlockAudioDevice(g_out.device);
    g_out.output_running = 1;
    SDL_PauseAudioDevice(g_out.device, 0);
  } else {
    // Paused first, so no callback pulls from the bridge after it has been emptied.
    SDL_PauseAudioDevice(g_out.device, 1);
    SDL_LockAudioDevice(g_out.device);
    reset_bridge_locked();
    SDL_UnlockAudioDevice(g_out.device);
    g_out.output_running = 0;
  }
}

// Drops the queued sound without pausing the device; the lock keeps the callback out meanwhile.
void audio_reset_bridge() {
  if (g_out.device == 0) return;
  SDL_LockAudioDevice(g_out.device);
  reset_bridge_locked();
  SDL_UnlockAudioDevice(g_out.device);
}

namespace {

// Starts the capture into the open file (null: it could not be opened,
// errno tells why); 0, or -1 with errno.
int begin_capture(std::FILE* file, const char* path) {
  char* own_path = file ? strdup(path) : nullptr;
  if (!own_path) {
    // Saved first, because fclose may change errno.
    const int error = file ? ENOMEM : errno;
    if (file) std::fclose(file);
    errno = error;
    return -1;
  }
  const int fd = fileno(file);
  // The data goes straight to the descriptor, so the stream must hold no buffer of its own.
  std::setvbuf(file, nullptr, _IONBF, 0);
  WavCapture& w = g_out.wav;
  // Set before the header is written, because a failure there is recorded in this struct.
  w = WavCapture{file, nullptr, 0, 0, 0, own_path};
  uint8_t header[kWavHeaderBytes];
  wav_make_header(header, 0);
  int error = 0;
  if (write_all(fd, header, sizeof(header), &error) != sizeof(header)) capture_failed(w, error);
  std::fprintf(stderr, "[audio] WAV capture started: %s\n", shown_path(path).c_str());
  return 0;
}

}  // namespace

int wav_capture_start(const char* path, char* reason, size_t reason_size) {
  // A running capture is ended first, even if the new path is then refused.
  finish_capture();
  // Refused before anything waits: a FIFO, a device, a link, a read-only
  // file, a run file of another option or a file that is not a capture.
  char local[kFileReasonBytes];
  std::FILE* file = open_output_stream(path, "--wav", kWavCaptureKind, local, sizeof(local));
  set_reason(reason, reason_size, local);
  return begin_capture(file, path);
}

// Runs a capture whose bytes go to /dev/null, through the same steps as one into a file.
int wav_capture_discard() {
  finish_capture();
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  // Without a stream nobody else would close the descriptor; errno is kept across the close for
  // begin_capture.
  if (fd >= 0 && !file) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return begin_capture(file, "/dev/null");
}

void wav_capture_stop() { finish_capture(); }

// Describes the capture that ended last; one still running does not show here until it is
// finished.
WavCaptureResult wav_capture_result() { return last_capture; }

// A reference to the live state, not a copy, so its values change with later calls.
const AudioOutput& audio_output_state() { return g_out; }
