// Program entry, options and start-up.
#include "host/startup.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "enhance/video_enhance.h"
#include "host/atomic_file.h"
#include "host/backup_file.h"
#include "host/build_constants.h"
#include "host/engine_worker.h"
#include "host/frame_presenter.h"
#include "host/game_settings.h"
#include "host/host_session.h"
#include "host/logs.h"
#include "host/presentation.h"
#include "host/sound_link.h"
#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "segacd/disc_image.h"
#include "segacd/table_service.h"
#include "services/game_services.h"
#include "sound/audio_output.h"
#include "video/hd_gpu.h"

uint8_t firmware_image[kFirmwareFileBytes];

namespace {

Machine the_machine;
char default_backup_path[kHostPathBytes];
char default_settings_path[kHostPathBytes];

// Base path + name into buffer; 0 when the result would not fit.
int join_base_path(const char* base, const char* name, char* buffer) {
  const int n = std::snprintf(buffer, kHostPathBytes, "%s%s", base, name);
  return n > 0 && static_cast<uint32_t>(n) < kHostPathBytes;
}

int load_firmware(const char* path) {
  SDL_RWops* rw = SDL_RWFromFile(path, "rb");
  if (!rw) return 0;
  const bool ok = SDL_RWsize(rw) == static_cast<Sint64>(kFirmwareFileBytes) &&
                  SDL_RWread(rw, firmware_image, kFirmwareFileBytes, 1) == 1;
  const bool closed = SDL_RWclose(rw) == 0;
  return ok && closed;
}

// Releases what the start-up created, newest first, and ends SDL.
int abandon_startup(HostSession* s) {
  delete s->presenter;
  s->presenter = nullptr;
  if (s->renderer) SDL_DestroyRenderer(s->renderer);
  if (s->window) SDL_DestroyWindow(s->window);
  s->renderer = nullptr;
  s->window = nullptr;
  qa_control_destroy(s->qa);
  s->qa = nullptr;
  if (s->wav_started) wav_capture_stop();
  s->wav_started = 0;
  host_audio_destroy(s->pipeline);
  s->pipeline = nullptr;
  if (s->machine) machine_destroy(s->machine);
  s->machine = nullptr;
  disc_image_close(s->disc);
  s->disc = nullptr;
  SDL_Quit();
  return 2;
}

// Windowed step 22: window, renderer and presenter. 0 on failure.
int open_window(HostSession* s) {
  const char* hidden = std::getenv("SNG_TEST_HIDDEN");
  const Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI |
                       (hidden && !std::strcmp(hidden, "1") ? SDL_WINDOW_HIDDEN : 0);
  s->window = SDL_CreateWindow("Sarvo: Duskwater", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 960, 672, flags);
  if (!s->window) return 0;
  const char* driver = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
  const Uint32 renderer_flags =
      driver && !SDL_strcasecmp(driver, "software") ? SDL_RENDERER_SOFTWARE : SDL_RENDERER_ACCELERATED;
  // The internal scale is known before the presentation exists so that an HD
  // run gets a renderer its GPU path can draw with.
  s->renderer = hd_create_renderer(s->window, renderer_flags, settings_internal_scale(s->settings_path));
  if (!s->renderer) s->renderer = SDL_CreateRenderer(s->window, -1, SDL_RENDERER_SOFTWARE);
  if (!s->renderer) return 0;
  s->presenter = presentation_presenter_create(s->window, s->renderer, s->settings_path, s->options.mute);
  if (!s->presenter) return 0;
  open_gamepads_at_start();
  return 1;
}

// Step 25: the frame worker, windowed and without QA only.
void start_frame_worker(HostSession* s) {
  if (s->qa || s->options.headless || !s->presenter || s->presenter->uses_gpu()) return;
  if (!game_thread_allowed()) return;
  s->worker = engine_worker_create();
  if (!s->worker) return;
  s->presented_copy = new (std::nothrow) uint8_t[240 * 2048];
  if (!s->presented_copy) {
    engine_worker_destroy(s->worker);
    s->worker = nullptr;
    return;
  }
  std::fprintf(stderr, "[SARVO-PRESENT] game frames run on a worker thread\n");
}

}  // namespace

int bios_is_qualified(const uint8_t* bytes, uint64_t length) {
  return bytes && length == kFirmwareFileBytes && crc32_ieee(bytes, length) == kQualifiedFirmwareCrc32;
}

int disc_is_qualified(const uint8_t* payload_digest) {
  return payload_digest && kQualifiedDiscPayloadKnown &&
         std::memcmp(payload_digest, kQualifiedDiscPayloadSha256, 32) == 0;
}

int read_media_sector(void* disc_image, int32_t lba, uint8_t* destination) {
  return disc_image_read_sector(static_cast<DiscImage*>(disc_image), lba, destination);
}

void on_media_invalidate(void* disc_image) { disc_image_invalidate_prefetch(static_cast<DiscImage*>(disc_image)); }

void* prefetch_worker_create() { return engine_worker_create(); }
int prefetch_worker_try_submit(void* worker, void (*job)(void*), void* argument) {
  return engine_worker_try_submit(static_cast<EngineWorker*>(worker), job, argument);
}
int prefetch_worker_busy(void* worker) { return engine_worker_busy(static_cast<EngineWorker*>(worker)); }
void prefetch_worker_destroy(void* worker) { engine_worker_destroy(static_cast<EngineWorker*>(worker)); }

const PrefetchOps kPrefetchOps = {prefetch_worker_create, prefetch_worker_try_submit, prefetch_worker_busy,
                                  prefetch_worker_destroy};

int sarvo_main(int argc, char** argv) {
  static HostSession session;
  HostSession* s = &session;
  *s = HostSession{};
  RunOptions& o = s->options;
  const int parsed = parse_command_line(argc, argv, &o);
  if (parsed >= 0) return parsed;

  // SDL in the mode of the run.
  Uint32 sdl_flags = SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER;
  if (o.headless) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    o.mute = 1;
    sdl_flags = SDL_INIT_TIMER | SDL_INIT_AUDIO;
  } else {
    apply_ps3_hidapi_hint();
  }
  if (SDL_Init(sdl_flags) != 0) {
    std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
    return 2;
  }

  // Default paths beside the program.
  s->backup_path = o.backup_path;
  s->settings_path = o.headless ? nullptr : o.settings_path;
  if (!s->backup_path || (!o.headless && !s->settings_path)) {
    char* base = SDL_GetBasePath();
    int ok = base != nullptr;
    if (ok && !s->backup_path) {
      ok = join_base_path(base, "sarvo.brm", default_backup_path);
      s->backup_path = default_backup_path;
    }
    if (ok && !o.headless && !s->settings_path) {
      ok = join_base_path(base, "sarvo-settings.ini", default_settings_path);
      s->settings_path = default_settings_path;
    }
    SDL_free(base);
    if (!ok) return abandon_startup(s);
  }

  // The two user files.
  if (!load_firmware(o.firmware_path)) {
    std::fprintf(stderr, "BIOS must be exactly %u readable bytes\n", kFirmwareFileBytes);
    return abandon_startup(s);
  }
  if (!bios_is_qualified(firmware_image, kFirmwareFileBytes)) {
    std::fprintf(stderr, "This build requires the qualified US Model 1 v1.10 BIOS (CRC32 %08X).\n",
                 kQualifiedFirmwareCrc32);
    return abandon_startup(s);
  }
  char message[512];
  message[0] = 0;
  s->disc = disc_image_open(o.disc_path, o.expected_digest_given ? o.expected_digest : nullptr, message,
                            sizeof(message));
  if (!s->disc) {
    std::fprintf(stderr, "Disc: %s\n", message);
    return abandon_startup(s);
  }
  if (!disc_is_qualified(disc_image_payload_digest(s->disc))) {
    std::fprintf(stderr, "This build requires the qualified Sarvo: Duskwater (USA) disc image.\n");
    return abandon_startup(s);
  }

  // The machine and what it is wired to.
  if (!machine_create(&the_machine, firmware_image, kFirmwareFileBytes, image_registry())) {
    std::fprintf(stderr, "Native program initialization failed\n");
    return abandon_startup(s);
  }
  s->machine = &the_machine;
  Machine* m = s->machine;
  const int backup = read_backup_ram_file(s->backup_path, m->cd_hardware.backup_ram);
  if (backup == 2) {
    std::fprintf(stderr, "Backup RAM cannot be read as exactly %u bytes; existing file retained\n", 8192u);
    return abandon_startup(s);
  }
  std::memcpy(backup_committed, m->cd_hardware.backup_ram, sizeof(backup_committed));
  if (!cdd_load_toc(&m->cd_hardware.cdd, disc_image_toc(s->disc))) return abandon_startup(s);
  cd_set_media_reader(&m->cd_machine, read_media_sector, s->disc, nullptr, nullptr);
  if (media_prefetch_enabled()) {
    disc_image_set_prefetch(s->disc, &kPrefetchOps);
    cd_set_media_invalidate_hook(&m->cd_machine, on_media_invalidate);
  }
  if (kTableServiceDigestsKnown) bios_table_service_set_digests(kQualifiedFirmwareSha256, kFirmwareTableRoutineSha256);
  install_bios_table_service(&m->cd_machine, firmware_image, kFirmwareFileBytes);

  // Sound.
  s->pipeline = host_audio_create(1);
  if (!s->pipeline) {
    std::fprintf(stderr, "Audio initialization failed\n");
    return abandon_startup(s);
  }
  host_audio_connect(s->pipeline, m);
  set_state_audio_pipeline(s->pipeline);

  // Save states and their tests.
  if (!set_states_folder(s->backup_path))
    std::fprintf(stderr, "[SARVO-SLOTS] no folder for save states (backup path %s)\n", s->backup_path);
  int test = parse_state_selftest(o.headless, o.frame_limit);
  if (test > 0) s->state_selftest_armed = 1;
  if (test == 0) {
    test = parse_restart_test(o.headless);
    if (test > 0) s->restart_test_armed = 1;
  }
  if (test < 0) return abandon_startup(s);

  audio_set_volume(o.mute ? 0 : 100);
  if (o.wav_path) {
    if (wav_capture_start(o.wav_path) != 0) {
      std::fprintf(stderr, "Cannot create WAV capture\n");
      return abandon_startup(s);
    }
    s->wav_started = 1;
  }

  if (o.debug_port_given) {
    message[0] = 0;
    s->qa = qa_control_create(m, static_cast<uint16_t>(o.debug_port), qa_trace_write, qa_write_screenshot, m,
                              message, sizeof(message), s->pipeline);
    if (!s->qa) {
      std::fprintf(stderr, "QA control: %s\n", message);
      return abandon_startup(s);
    }
    qa_set_paused(s->qa, o.start_paused);
    std::printf("QA control listening on 127.0.0.1:%u\n", static_cast<unsigned>(qa_port(s->qa)));
    std::fflush(stdout);
  }

  if (!o.headless && !open_window(s)) {
    std::fprintf(stderr, "Window/settings: %s\n", SDL_GetError());
    return abandon_startup(s);
  }

  // From here on failures lead through the normal shutdown.
  s->backup_writer = snapshot_writer_create(s->backup_path, backup_committed, sizeof(backup_committed),
                                            write_whole_file);
  machine_arm_code_lease(m, 1);
  if (o.motion_log_path && !motion_log_open(o.motion_log_path, o.motion_ram)) {
    std::fprintf(stderr, "Cannot open motion log %s\n", o.motion_log_path);
    s->startup_incomplete = 1;
    s->pending_exit = 2;
  }
  if (!video_capture_start(m, !o.headless)) {
    std::fprintf(stderr, "Cannot start the Sarvo video self-check (SARVO_VIDEO_CHECK)\n");
    s->startup_incomplete = 1;
    s->pending_exit = 2;
  }
  start_frame_worker(s);
  log_encounter_rate();
  open_diagnostic_logs(m);
  presentation_set_timing_log(timing_log_file());
  if (s->startup_incomplete) return shut_down(s, s->pending_exit);
  return run_frame_loop(s);
}
