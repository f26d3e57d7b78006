// Program entry, options and start-up.
#include "host/startup.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "enhance/video_enhance.h"
#include "host/atomic_file.h"
#include "host/backup_file.h"
#include "host/build_constants.h"
#include "host/engine_worker.h"
#include "host/file_checks.h"
#include "host/frame_presenter.h"
#include "host/game_settings.h"
#include "host/host_session.h"
#include "host/logs.h"
#include "host/presentation.h"
#include "host/sound_link.h"
#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "segacd/disc_image.h"
#include "segacd/sha256.h"
#include "segacd/table_service.h"
#include "services/game_services.h"
#include "services/state_slots.h"
#include "sound/audio_output.h"
#include "sound/wav.h"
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
  // Opened without waiting: a FIFO or a device at the path is refused.
  FILE* file = open_regular_stream(path);
  SDL_RWops* rw = file ? SDL_RWFromFP(file, SDL_TRUE) : nullptr;
  if (!rw) {
    if (file) std::fclose(file);
    return 0;
  }
  const bool ok = SDL_RWsize(rw) == static_cast<Sint64>(kFirmwareFileBytes) &&
                  SDL_RWread(rw, firmware_image, kFirmwareFileBytes, 1) == 1;
  const bool closed = SDL_RWclose(rw) == 0;
  return ok && closed;
}

// The line after a refusal of a file that should hold `size` bytes (any
// size when 0): the system's reason, or `otherwise` when the file itself
// looks usable.
void say_file_problem(const char* option, const char* path, uint64_t size, const char* otherwise) {
  char reason[kFileReasonBytes];
  describe_file_problem(path, size, reason, sizeof(reason));
  say_file_refused(option, path, reason[0] ? reason : otherwise);
}

// The line after the refusal of a disc whose payload is the qualified one
// but whose track table is not: the table as the image has it.
void describe_disc_table(const DiscImage* disc, char* text, size_t size) {
  const DiscToc* toc = disc_image_toc(disc);
  const DiscTocEntry& first = toc->entries[0];
  std::snprintf(text, size,
                "its track table is not the qualified disc's: %u track%s, track 1 %s, leadout %d (header and track "
                "table SHA-256 %s)",
                toc->track_count, toc->track_count == 1 ? "" : "s", first.type ? "data" : "audio", toc->leadout,
                sha256_hex(disc_image_table_digest(disc)).text);
}

// Takes away the temporary files that saves of the file at path left beside
// it when an earlier run ended in the middle of one; one line says so.
void remove_leftovers(const char* label, const char* path) {
  std::string removed;
  if (remove_abandoned_temporaries(path, &removed) <= 0) return;
  std::fprintf(stderr, "%s %s: removed %s, left beside it by a save that an earlier run did not finish\n", label,
               shown_path(path).c_str(), shown_path(removed.c_str()).c_str());
}

// The settings file of a windowed run before anything reads or writes it: a
// file that does not read as settings is first kept as a copy beside it. 0
// (the reason in SDL_GetError()) when the file must not be used at all: it
// is one of the run's other files or a save state's file or folder, it is
// not a regular file, it cannot be read, or no copy of it can be kept.
int check_settings_file(HostSession* s) {
  const char* path = s->settings_path;
  if (const char* other = run_file_at(path, "--settings")) {
    SDL_SetError("settings file %s is the file given with %s; choose another settings file", shown_path(path).c_str(),
                 other);
    return 0;
  }
  // The save states beside the backup file: a settings save would replace a
  // state, or make a file where their folder belongs.
  for (int slot = 1; slot <= 9; ++slot) {
    char state[kHostPathBytes];
    if (slot_file_path(slot, state, sizeof(state)) && same_file(path, state)) {
      SDL_SetError("settings file %s is the file of save state %d; choose another settings file",
                   shown_path(path).c_str(), slot);
      return 0;
    }
  }
  if (states_folder()[0] && same_file(path, states_folder())) {
    SDL_SetError("settings file %s is the folder of the save states; choose another settings file",
                 shown_path(path).c_str());
    return 0;
  }
  {
    // A name whose new versions could never be written is told once here;
    // the game goes on with the settings it reads.
    char reason[kFileReasonBytes];
    if (resolve_replace_target(path, nullptr, reason, sizeof(reason)).empty() && errno == ENAMETOOLONG) {
      std::fprintf(stderr, "Settings file %s cannot be saved (%s); the game uses it and saves no change to it\n",
                   shown_path(path).c_str(), reason);
      return 1;
    }
  }
  remove_leftovers("--settings", path);
  char problem[64];
  const int kind = examine_settings_file(path, problem, sizeof(problem));
  if (kind == 0) return 1;
  if (kind < 0) {
    SDL_SetError("settings file %s: %s", shown_path(path).c_str(), std::strerror(errno));
    return 0;
  }
  if (kind != 1) {
    SDL_SetError("settings file %s is not a regular file", shown_path(path).c_str());
    return 0;
  }
  struct stat st;
  char reason[kFileReasonBytes];
  if (stat(path, &st) == 0 && (describe_replace_problem(AT_FDCWD, path, st, reason, sizeof(reason)), reason[0])) {
    // Read, never replaced: the writer refuses it too. The reason is said
    // of the file ("it is read-only ...").
    std::fprintf(stderr, "Settings file %s %s; the game uses it and saves no change to it\n",
                 shown_path(path).c_str(), reason + 3);
    return 1;
  }
  if (!problem[0]) return 1;
  char kept[kHostPathBytes + 16];
  if (!keep_copy_beside(path, kept, sizeof(kept), reason, sizeof(reason))) {
    SDL_SetError("settings file %s does not read as settings (%s) and no copy of it can be kept beside it (%s); "
                 "it is left as it is",
                 shown_path(path).c_str(), problem, reason);
    return 0;
  }
  std::fprintf(stderr, "Settings file %s does not read as settings (%s); a copy of it is kept as %s\n",
               shown_path(path).c_str(), problem, shown_path(kept).c_str());
  settings_copy_kept(path);
  return 1;
}

// The audio pipeline with the sound device. Without one (SDL's audio part
// did not start, for the reason in no_sound, or the device does not open)
// the game runs with sound off on SDL's dummy driver, as a headless run
// does, and one line says so. Null when not even that works.
AudioPipeline* create_sound(const char* no_sound) {
  char reason[kFileReasonBytes];
  std::snprintf(reason, sizeof(reason), "%s", no_sound ? no_sound : "");
  if (!reason[0]) {
    if (AudioPipeline* pipeline = host_audio_create(1)) return pipeline;
    std::snprintf(reason, sizeof(reason), "%s", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  AudioPipeline* pipeline = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? host_audio_create(1) : nullptr;
  if (pipeline) std::fprintf(stderr, "No sound device (%s); the game runs without sound\n", reason);
  return pipeline;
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
  if (!check_settings_file(s)) return 0;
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

int disc_table_is_qualified(const uint8_t* table_digest) {
  if (!kQualifiedDiscTableKnown) return 1;
  return table_digest && std::memcmp(table_digest, kQualifiedDiscTableSha256, 32) == 0;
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
  // A file-size limit makes a write fail (EFBIG) as a full disk does, and
  // each file takes its own way of telling so, instead of ending the run.
  signal(SIGXFSZ, SIG_IGN);
  RunOptions& o = s->options;
  const int parsed = parse_command_line(argc, argv, &o);
  if (parsed >= 0) return parsed;
  // The build the tests use has no code images: no file can make it play.
  const ImageRegistry* registry = image_registry();
  if (registry->main_count == 0 && registry->sub_count == 0) {
    std::fprintf(stderr,
                 "This build holds no game code, so it plays no disc: scripts/run.sh --bios FIRMWARE --disc DISC "
                 "builds the program for your files and starts it.\n");
    return 2;
  }

  // SDL in the mode of the run.
  Uint32 sdl_flags = SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER;
  if (o.headless) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    o.mute = 1;
    sdl_flags = SDL_INIT_TIMER | SDL_INIT_AUDIO;
  } else {
    apply_ps3_hidapi_hint();
  }
  // A machine without a sound device still plays, silent: SDL starts again
  // without its audio part.
  char no_sound[kFileReasonBytes] = "";
  if (SDL_Init(sdl_flags) != 0) {
    std::snprintf(no_sound, sizeof(no_sound), "%s", SDL_GetError());
    if (SDL_Init(sdl_flags & ~SDL_INIT_AUDIO) != 0) {
      std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
      return 2;
    }
  }

  // Default paths beside the program.
  s->backup_path = o.backup_path;
  s->settings_path = o.headless ? nullptr : o.settings_path;
  if (!s->backup_path || (!o.headless && !s->settings_path)) {
    char* base = SDL_GetBasePath();
    int ok = base != nullptr;
    if (!ok)
      std::fprintf(stderr, "The program's folder is not known (%s); give --backup and --settings\n", SDL_GetError());
    if (ok && !s->backup_path) {
      ok = join_base_path(base, "sarvo.brm", default_backup_path);
      s->backup_path = default_backup_path;
    }
    if (ok && !o.headless && !s->settings_path) {
      ok = join_base_path(base, "sarvo-settings.ini", default_settings_path);
      s->settings_path = default_settings_path;
    }
    if (base && !ok)
      std::fprintf(stderr, "The program's folder %s is too long for its files; give --backup and --settings\n",
                   shown_path(base).c_str());
    SDL_free(base);
    if (!ok) return abandon_startup(s);
  }
  // The run's files: no writer of the run replaces one of them but its own.
  // The outputs (--wav, --motion-log, the logs) join them as they are
  // opened: one that is refused is none of them.
  note_run_file("--bios", o.firmware_path, 1);
  note_run_file("--disc", o.disc_path, 1);
  note_run_file("--backup", s->backup_path);
  note_run_file("--settings", s->settings_path);

  // The two user files.
  if (!load_firmware(o.firmware_path)) {
    std::fprintf(stderr, "BIOS must be exactly %u readable bytes\n", kFirmwareFileBytes);
    say_file_problem("--bios", o.firmware_path, kFirmwareFileBytes, "cannot be read");
    return abandon_startup(s);
  }
  if (!bios_is_qualified(firmware_image, kFirmwareFileBytes)) {
    std::fprintf(stderr, "This build requires the qualified US Model 1 v1.10 BIOS (CRC32 %08X).\n",
                 kQualifiedFirmwareCrc32);
    char crc[32];
    std::snprintf(crc, sizeof(crc), "CRC32 %08X", crc32_ieee(firmware_image, kFirmwareFileBytes));
    say_file_refused("--bios", o.firmware_path, crc);
    return abandon_startup(s);
  }
  char message[512];
  message[0] = 0;
  s->disc = disc_image_open(o.disc_path, o.expected_digest_given ? o.expected_digest : nullptr, message,
                            sizeof(message));
  if (!s->disc) {
    std::fprintf(stderr, "Disc: %s\n", message);
    say_file_problem("--disc", o.disc_path, 0, message);
    return abandon_startup(s);
  }
  const int payload_qualified = disc_is_qualified(disc_image_payload_digest(s->disc));
  if (!payload_qualified || !disc_table_is_qualified(disc_image_table_digest(s->disc))) {
    std::fprintf(stderr, "This build requires the qualified Sarvo: Duskwater (USA) disc image.\n");
    char text[256];
    if (payload_qualified)
      describe_disc_table(s->disc, text, sizeof(text));
    else
      std::snprintf(text, sizeof(text), "payload SHA-256 %s", sha256_hex(disc_image_payload_digest(s->disc)).text);
    say_file_refused("--disc", o.disc_path, text);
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
    say_file_problem("--backup", s->backup_path, kBackupRamFileSize, "cannot be read");
    return abandon_startup(s);
  }
  {
    // A backup file that could never be written (read-only, a link to
    // nothing, in a folder that is missing or read-only): every save of the
    // game would be lost, so it does not start.
    char reason[kBackupProblemBytes], text[sizeof(reason) + 96];
    const int problem = describe_backup_write_problem(s->backup_path, reason, sizeof(reason));
    if (problem) {
      std::snprintf(text, sizeof(text), "%s, so the game could not save; %s", reason,
                    problem == 1 ? "make it writable or give another backup file" : "give another backup file");
      say_file_refused("--backup", s->backup_path, text);
      return abandon_startup(s);
    }
  }
  remove_leftovers("--backup", s->backup_path);
  std::memcpy(backup_committed, m->cd_hardware.backup_ram, sizeof(backup_committed));
  if (!cdd_load_toc(&m->cd_hardware.cdd, disc_image_toc(s->disc))) {
    say_file_refused("--disc", o.disc_path, "the drive refuses its table of contents");
    return abandon_startup(s);
  }
  cd_set_media_reader(&m->cd_machine, read_media_sector, s->disc, nullptr, nullptr);
  if (media_prefetch_enabled()) {
    disc_image_set_prefetch(s->disc, &kPrefetchOps);
    cd_set_media_invalidate_hook(&m->cd_machine, on_media_invalidate);
  }
  if (kTableServiceDigestsKnown) bios_table_service_set_digests(kQualifiedFirmwareSha256, kFirmwareTableRoutineSha256);
  install_bios_table_service(&m->cd_machine, firmware_image, kFirmwareFileBytes);

  // Sound.
  s->pipeline = create_sound(no_sound);
  if (!s->pipeline) {
    std::fprintf(stderr, "Audio initialization failed\n");
    return abandon_startup(s);
  }
  host_audio_connect(s->pipeline, m);
  set_state_audio_pipeline(s->pipeline);

  // Save states and their tests.
  if (!set_states_folder(s->backup_path)) {
    std::fprintf(stderr, "[SARVO-SLOTS] no folder for save states (backup path %s)\n",
                 shown_path(s->backup_path).c_str());
  } else {
    for (int slot = 1; slot <= 9; ++slot) {
      char path[kHostPathBytes];
      if (slot_file_path(slot, path, sizeof(path))) remove_leftovers("[SARVO-SLOTS]", path);
    }
  }
  int test = parse_state_selftest(o.headless, o.frame_limit);
  if (test > 0) s->state_selftest_armed = 1;
  if (test == 0) {
    test = parse_restart_test(o.headless, o.frame_limit);
    if (test > 0) s->restart_test_armed = 1;
  }
  if (test < 0) return abandon_startup(s);

  audio_set_volume(o.mute ? 0 : 100);
  if (o.wav_path) {
    char reason[kFileReasonBytes];
    describe_output_problem(o.wav_path, "--wav", kWavCaptureKind, reason, sizeof(reason));
    if (reason[0]) {
      std::fprintf(stderr, "--wav %s: %s; it is left as it is and the run goes on without a WAV capture\n",
                   shown_path(o.wav_path).c_str(), reason);
    } else if (wav_capture_start(o.wav_path, reason, sizeof(reason)) != 0) {
      std::fprintf(stderr, "Cannot create WAV capture\n");
      say_file_refused("--wav", o.wav_path, reason[0] ? reason : "cannot be created");
      return abandon_startup(s);
    } else {
      s->wav_started = 1;
    }
  }

  if (o.debug_port_given) {
    message[0] = 0;
    // Captures go to the dump folder only; without one the command is refused.
    set_capture_folder(o.dump_folder);
    s->qa = qa_control_create(m, static_cast<uint16_t>(o.debug_port), qa_trace_write,
                              o.dump_folder ? qa_write_screenshot : nullptr, m, message, sizeof(message),
                              s->pipeline);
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
  backup_saves_start(&s->backup,
                     snapshot_writer_create(s->backup_path, backup_committed, sizeof(backup_committed),
                                            write_backup_snapshot),
                     s->backup_path, backup_committed, s->presenter);
  machine_arm_code_lease(m, 1);
  if (o.motion_log_path) {
    char reason[kFileReasonBytes];
    if (!motion_log_open(o.motion_log_path, o.motion_ram, reason, sizeof(reason))) {
      std::fprintf(stderr, "Cannot open motion log %s\n", shown_path(o.motion_log_path).c_str());
      say_file_refused("--motion-log", o.motion_log_path, reason[0] ? reason : "cannot be written");
      s->startup_incomplete = 1;
      s->pending_exit = 2;
    }
  }
  if (!video_capture_start(m, !o.headless)) {
    std::fprintf(stderr, "Cannot start the Sarvo video self-check (SARVO_VIDEO_CHECK)\n");
    s->startup_incomplete = 1;
    s->pending_exit = 2;
  }
  start_frame_worker(s);
  log_encounter_rate();
  open_diagnostic_logs(m);
  presentation_set_timing_log(timing_log());
  if (s->startup_incomplete) return shut_down(s, s->pending_exit);
  return run_frame_loop(s);
}
