// The frame loop and the shutdown.
#include "host/frame_loop.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "enhance/video_enhance.h"
#include "host/backup_saves.h"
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
#include "segacd/table_service.h"
#include "services/game_services.h"
#include "sound/audio_output.h"
#include "sound/fast_forward.h"

// run_game_frame_job fills this on the worker. The loop reads it only after engine_worker_wait and
// before the next submit, which is what keeps the two threads from using it at the same time.
FrameJobStats frame_job_stats;
uint8_t backup_committed[8192];
uint64_t picture_signature = 0;
uint32_t signature_repeats = 0;
// Battle frames in a row, counted by decide_fast_forward; a single frame that fails the test sets
// it back to 0. The loop makes that call only when there is a worker.
uint32_t battle_screen_frames = 0;

namespace {

// Whether the frame job times the game's frame for the timing log: set by
// the main thread before it hands the job over, so that the worker never
// looks at the log, which the main thread may end meanwhile.
bool frame_job_timed = false;

// Bytes from one picture row to the next, which is 512 pixels of 4 bytes. With at most 240 rows,
// presented_copy needs room for 491520 bytes.
constexpr uint32_t kCopyStride = 2048;

struct FrameLoopState {
  int local_pause = 0;
  // Whether the next turn of the loop presents the stored copy. It becomes 0 only for frames that
  // fast-forward leaves out.
  int present_next = 1;
  // Nonzero while presented_copy holds a picture that may be presented. It is 0 before the first
  // frame, after a successful load, and after the machine's picture was shown directly.
  int copy_valid = 0;
  uint32_t copy_width = 0;
  uint32_t copy_lines = 0;
  int fast_forward = 0;
  uint32_t frames_since_shown = 0;
  // Running mean of the time an unpresented frame takes, in performance counter ticks; 0 means
  // that none has been measured yet.
  uint64_t unshown_cost = 0;
  int quit = 0;
  char slot_text[160] = {};
};

uint64_t counter_us_since(uint64_t start_us) { return timing_now_us() - start_us; }

void log_slot_text(HostSession* s, const char* text, int close_menu) {
  std::fprintf(stderr, "[SARVO-SLOTS] %s\n", text);
  if (s->presenter) s->presenter->show_status_message(text, close_menu);
}

// Switches sound, video and the loop's own flag together, so that they cannot disagree, and starts
// a new count of unshown frames.
void set_fast_forward(FrameLoopState* st, int on, int factor, bool announce) {
  set_ff_sound(on);
  set_video_fast_forward(on);
  if (announce) std::fprintf(stderr, "[SARVO-FF] battle fast-forward %s (x%d)\n", on ? "on" : "off", factor);
  st->frames_since_shown = 0;
  st->fast_forward = on;
}

// The picture of the frame just run: the enhanced one when offered.
const uint32_t* frame_picture(Machine* m) {
  // The enhanced picture has precedence over the machine's own pixels. The result is null when
  // there is neither, so callers must test it.
  if (const uint32_t* p = enhanced_picture(m->picture_width, m->picture_height)) return p;
  FramePixels* pixels = machine_frame_pixels(m);
  return pixels ? &pixels->pixels[0][0] : nullptr;
}

// Shows the machine's current picture (windowed, no worker); 0 on failure.
int show_machine_picture(HostSession* s, FrameLoopState* st) {
  Machine* m = s->machine;
  const uint32_t* enhanced = enhanced_picture(m->picture_width, m->picture_height);
  FramePixels* own = machine_frame_pixels(m);
  const uint32_t* picture = enhanced ? enhanced : own ? &own->pixels[0][0] : nullptr;
  // The presenter is told that the picture is native only when the machine's own pixels are used,
  // and it must know this before show.
  s->presenter->set_native_picture(!enhanced && picture != nullptr);
  const uint32_t lines = m->picture_height < 240 ? m->picture_height : 240;
  if (!picture || !s->presenter->show(picture, m->picture_width, lines, kCopyStride)) {
    std::fprintf(stderr, "Presentation: %s\n", SDL_GetError());
    return 0;
  }
  // The machine's latest picture is now on the screen. Without this, the first worker frame after
  // a pause would present the stored copy of it once more.
  st->copy_valid = 0;
  return 1;
}

// Battle test and fast-forward decision (worker mode).
void decide_fast_forward(HostSession* s, FrameLoopState* st) {
  if (battle_screen_test(s->machine))
    ++battle_screen_frames;
  else
    battle_screen_frames = 0;
  const int factor = s->presenter->battle_speed_factor();
  // Fast-forward needs 30 battle frames in a row. Since one other frame resets the count, leaving
  // the battle screen ends it at once and every frame is presented again.
  if (battle_screen_frames <= 29) {
    if (st->fast_forward) set_fast_forward(st, 0, factor, true);
    st->present_next = 1;
    return;
  }
  const int want = factor > 1;
  if (want != st->fast_forward) set_fast_forward(st, want, factor, true);
  if (!st->fast_forward) {
    st->present_next = 1;
    return;
  }
  const uint64_t deadline = s->presenter->next_present_deadline();
  ++st->frames_since_shown;
  const uint64_t cost = st->unshown_cost;
  // A frame is shown when factor frames have passed since the last shown one, or when another
  // unshown frame might overrun the display deadline. The estimate has a quarter added: with a
  // mean cost of 4 ms, the frame is shown once 5 ms or less remain. A deadline of 0 leaves only
  // the count.
  const bool shown = st->frames_since_shown >= static_cast<uint32_t>(factor) ||
                     (deadline && SDL_GetPerformanceCounter() + cost + cost / 4 >= deadline);
  if (shown) {
    ff_sound_compress();
    st->frames_since_shown = 0;
  }
  st->present_next = shown;
}

// Runs while the worker is idle. On the next turn the main thread presents this copy while the
// worker already changes the machine's own picture, so in worker mode the display is one frame
// behind the game.
void copy_presented_picture(HostSession* s, FrameLoopState* st) {
  Machine* m = s->machine;
  const uint32_t* picture = frame_picture(m);
  // Without a picture the earlier copy and its validity stay as they were.
  if (!picture) return;
  const uint32_t lines = m->picture_height < 240 ? m->picture_height : 240;
  std::memcpy(s->presented_copy, picture, static_cast<size_t>(lines) * kCopyStride);
  st->copy_width = m->picture_width;
  st->copy_lines = lines;
  st->copy_valid = 1;
}

// One emulated frame, through the worker when there is one. 0 continue,
// otherwise the exit code.
int run_one_frame(HostSession* s, FrameLoopState* st, uint64_t loop_start_us, uint32_t* result) {
  Machine* m = s->machine;
  // Without a worker the frame runs right here, and frame_loop itself ends the video frame and
  // shows the picture afterwards.
  if (!s->worker) {
    *result = run_frame(m);
    return 0;
  }
  OutputLog* timing = timing_log();
  const uint64_t submit_us = timing ? timing_now_us() : 0;
  frame_job_timed = timing != nullptr;
  int shown = 1;
  if (st->fast_forward)
    shown = st->frames_since_shown + 1 >= static_cast<uint32_t>(s->presenter->battle_speed_factor());
  // Tells the video side beforehand whether the coming frame is due by count. The frame is not yet
  // in frames_since_shown, hence the + 1: with a factor of 3, counts 0 and 1 give no and 2 gives
  // yes. The deadline rule can still have a frame presented that was marked as not shown here.
  set_frame_shown(shown);
  const int present_next = st->present_next;
  // From here to engine_worker_wait the machine belongs to the worker. The main thread may use
  // only the presenter and the stored copy, which holds the previous frame.
  engine_worker_submit(s->worker, run_game_frame_job, m);
  const uint64_t submit_counter = SDL_GetPerformanceCounter();
  int ok = 1;
  if (st->copy_valid && present_next) {
    s->presenter->set_fast_forward(st->fast_forward);
    s->presenter->set_native_picture(0);
    ok = s->presenter->show(reinterpret_cast<const uint32_t*>(s->presented_copy), st->copy_width, st->copy_lines,
                            kCopyStride);
  }
  const uint64_t present_end_us = timing ? timing_now_us() : 0;
  // The wait comes before the result of show is looked at, so that even a failed presentation
  // returns with the worker idle and the machine free for the shutdown.
  engine_worker_wait(s->worker);
  if (timing) {
    const uint64_t wait_end_us = timing_now_us();
    // The spans follow one another: loop start to submit, submit to the end of presenting, then
    // the rest of the wait for the worker. The last two values are the job's own times, which
    // overlap the presenting.
    output_log_printf(timing, kTimingFrameLine,
                      static_cast<unsigned long long>(m->frame_counter), static_cast<unsigned long long>(submit_us),
                      static_cast<unsigned long long>(submit_us - loop_start_us),
                      static_cast<unsigned long long>(present_end_us - submit_us),
                      static_cast<unsigned long long>(wait_end_us - present_end_us),
                      static_cast<unsigned long long>(frame_job_stats.job_us),
                      static_cast<unsigned long long>(frame_job_stats.game_us));
  }
  *result = frame_job_stats.result;
  if (st->fast_forward && !present_next) {
    const uint64_t d = SDL_GetPerformanceCounter() - submit_counter;
    // The first sample is taken as it is; later ones weigh one eighth. A mean of 800 and a new
    // value of 1600 give (5600 + 1600) / 8 = 900, so one slow frame moves the estimate only a
    // little.
    st->unshown_cost = st->unshown_cost == 0 ? d : (st->unshown_cost * 7 + d) / 8;
  }
  if (!ok) {
    std::fprintf(stderr, "Presentation: %s\n", SDL_GetError());
    return 2;
  }
  return 0;
}

// The worker is idle at the top of every turn, so saving, loading, pads and pausing may touch the
// machine there. Returns 0 for a normal end, 2 when presenting failed, 3 when the game or the
// audio stopped, and 5 when a self-test failed.
int frame_loop(HostSession* s, FrameLoopState* st) {
  Machine* m = s->machine;
  const RunOptions& o = s->options;
  for (;;) {
    // Tested before a frame is run, so reaching the limit ends the loop without another frame; a
    // limit of 0 means none.
    if (o.frame_limit && m->frame_counter >= o.frame_limit) return 0;
    if (poll_slot_message(st->slot_text, sizeof(st->slot_text))) log_slot_text(s, st->slot_text, 0);
    backup_saves_poll(&s->backup);
    const uint64_t loop_start_us = timing_log() ? timing_now_us() : 0;

    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      if (event.type == SDL_QUIT) st->quit = 1;
      // Without a window only the quit event counts, but the queue is still emptied.
      if (!s->presenter) continue;
      handle_gamepad_event(&event);
      const int consumed = s->presenter->handle_event(event);
      // Key repeats are ignored, as holding P would otherwise switch the pause on and off. When QA
      // control exists it owns the pause, and local_pause is not used.
      if (!consumed && event.type == SDL_KEYDOWN && !event.key.repeat &&
          event.key.keysym.scancode == SDL_SCANCODE_P) {
        if (s->qa)
          qa_set_paused(s->qa, !qa_is_paused(s->qa));
        else
          st->local_pause = !st->local_pause;
      }
    }
    qa_poll(s->qa);
    if (st->quit || qa_quit_requested(s->qa)) return 0;

    int slot = 0;
    const int request = s->presenter ? s->presenter->take_state_request(&slot) : 0;
    if (request == 1) {
      const int r = save_slot(m, slot);
      slot_message(r, slot, 1, st->slot_text, sizeof(st->slot_text));
      log_slot_text(s, st->slot_text, 0);
    } else if (request == 2) {
      // Fast-forward ends before the load replaces the machine's state, and without the usual
      // message. The battle frame count is left alone.
      if (st->fast_forward) set_fast_forward(st, 0, s->presenter->battle_speed_factor(), false);
      const int r = load_slot(m, slot);
      slot_message(r, slot, 0, st->slot_text, sizeof(st->slot_text));
      // After a successful load the stored copy shows the scene from before it and must not be
      // presented. A failed load keeps the copy.
      if (r == 0) st->copy_valid = 0;
      st->present_next = 1;
      st->fast_forward = 0;
      log_slot_text(s, st->slot_text, r == 0);
    }

    int running = 0;
    // An open menu stops the game whatever the pause state is, and closing it returns to that
    // state unchanged.
    if (!(s->presenter && s->presenter->menu_open()))
      running = s->qa ? qa_should_run_frame(s->qa) : !st->local_pause;
    if (s->presenter) s->presenter->set_running(running);
    audio_set_running(running);
    // While paused the loop goes on polling events and slot messages and redraws the picture. The
    // short delay keeps it from using a whole processor core.
    if (!running) {
      if (s->presenter && !show_machine_picture(s, st)) return 2;
      SDL_Delay(5);
      continue;
    }

    // Pads: the script and QA always, live input only in a window.
    PadMask pad0 = pad_script_mask(m->frame_counter) | qa_pad_mask(s->qa, 0);
    if (s->presenter && !o.scripted_input_only && !s->presenter->menu_holds_input()) pad0 |= live_pad_word() & 0xFF;
    machine_set_pad(m, 0, pad0);
    update_world_map_dash(m->cd_hardware.prg_ram, sizeof(m->cd_hardware.prg_ram), mods_word_ram(m),
                          sizeof(m->cd_hardware.word_ram), (pad0 & PAD_BIT_B) != 0, battle_screen_frames != 0);
    machine_set_pad(m, 1, qa_pad_mask(s->qa, 1));
    // The time of the previous job serves as the estimate for the coming one; without a worker it
    // is 0.
    if (s->presenter) s->presenter->pace_before_frame(s->worker ? frame_job_stats.job_ms : 0.0);

    uint32_t result = 0;
    if (const int stop = run_one_frame(s, st, loop_start_us, &result)) return stop;
    if (result != 0) {
      const CdMachine& cd = m->cd_machine;
      std::fprintf(stderr,
                   "Native execution stopped result=%u cpu=%u main=%06X sub=%06X Z80=%04X miss=%04X at "
                   "Subclock=%llu\n",
                   result, cd.last_cpu, cd.main_context.pc & 0xFFFFFF, cd.sub_context.pc & 0xFFFFFF,
                   static_cast<unsigned>(m->z80.registers.pc), static_cast<unsigned>(m->z80.miss_address),
                   static_cast<unsigned long long>(cd.hardware_time));
      return 3;
    }

    motion_log_frame(m);
    // Must run once per frame: a second call would find the same signature and count the picture
    // as repeated.
    const int changed = update_picture_signature(m);
    cd_log_frame(m, changed);
    sub_ram_log_frame(m, battle_screen_frames);
    ram_diff_log_frame(m, battle_screen_frames);
    ram_log_frame(m);

    // In worker mode run_game_frame_job has already ended the video frame, and it must not be
    // ended twice.
    if (!s->worker) video_frame_end(m);
    // In both modes this comes after the end of the video frame and before the picture is fetched
    // for showing or copying.
    video_flip();
    scan_step_counter(mods_word_ram(m), sizeof(m->cd_hardware.word_ram), battle_screen_frames != 0);

    OutputLog* timing = timing_log();
    const uint64_t audio_start_us = timing ? timing_now_us() : 0;
    const uint32_t audio = host_audio_end_frame(s->pipeline, m->frame_counter * FRAME_MASTER_CLOCKS,
                                                    static_cast<uint32_t>(m->frame_counter), !o.headless);
    if (timing)
      output_log_printf(timing, kTimingAudioLine, static_cast<unsigned long long>(m->frame_counter),
                        static_cast<unsigned long long>(counter_us_since(audio_start_us)));
    if (audio != 0) {
      std::fprintf(stderr, "Audio stopped result=%u at frame=%llu\n", audio,
                   static_cast<unsigned long long>(m->frame_counter));
      return 3;
    }

    int test = 0;
    // A test gives 0 while it is still going, a positive value when it ends the run normally, and
    // a negative one when it failed.
    if (s->state_selftest_armed) test = run_state_selftest(m);
    if (s->restart_test_armed) test = run_restart_test(m);
    if (test > 0) return 0;
    if (test < 0) return 5;

    // A failed write is told and the game goes on (see backup_saves.h).
    if (m->frame_counter % 60 == 0) backup_saves_submit(&s->backup, m->cd_hardware.backup_ram);

    if (s->worker) {
      // Only present_next is decided here. The copy below is made for unshown frames as well, so
      // the stored picture is always that of the latest frame that had one.
      decide_fast_forward(s, st);
      copy_presented_picture(s, st);
    } else if (s->presenter && !show_machine_picture(s, st)) {
      return 2;
    }
  }
}

// Reads the machine, the disc and the audio figures, so shut_down calls it before it destroys any
// of them. A missing disc or PC index is allowed for.
void print_statistics_head(HostSession* s, const HostAudioStats& audio) {
  Machine* m = s->machine;
  uint64_t completed = 0, declined = 0;
  bios_table_service_counts(&completed, &declined);
  std::printf("BIOS table services completed=%llu declined=%llu\n", static_cast<unsigned long long>(completed),
              static_cast<unsigned long long>(declined));
  DiscImageStats d{};
  if (s->disc && disc_image_stats(s->disc, &d)) {
    std::printf("Media rawReads=%llu residentReads=%llu hostSeeks=%llu mappedBytes=%zu privateResidentBytes=%zu\n",
                static_cast<unsigned long long>(d.rawReads), static_cast<unsigned long long>(d.residentReads),
                static_cast<unsigned long long>(d.hostSeeks), static_cast<size_t>(d.mappedBytes),
                static_cast<size_t>(d.privateResidentBytes));
    std::printf(
        "Media prefetchJobs=%llu prefetchHits=%llu prefetchFailures=%llu prefetchCancels=%llu prefetchBytes=%zu "
        "syncReadNs=%llu maxSyncReadNs=%llu\n",
        static_cast<unsigned long long>(d.prefetchJobs), static_cast<unsigned long long>(d.prefetchHits),
        static_cast<unsigned long long>(d.prefetchFailures), static_cast<unsigned long long>(d.prefetchCancels),
        static_cast<size_t>(d.prefetchBytes), static_cast<unsigned long long>(d.syncReadNs),
        static_cast<unsigned long long>(d.maxSyncReadNs));
    std::printf("Media wholeIdentityChecked=%d privateSnapshotBytes=%zu\n", d.wholeIdentityChecked,
                static_cast<size_t>(d.privateSnapshotBytes));
  }
  RasterStats r{};
  if (machine_raster_stats(m, &r) == 1)
    std::printf("Raster captured=%llu composed=%llu eager=%llu retainedBytes=%zu deferred=%d\n",
                static_cast<unsigned long long>(r.rows_captured), static_cast<unsigned long long>(r.rows_composed),
                static_cast<unsigned long long>(r.rows_composed_eagerly), static_cast<size_t>(r.retained_bytes),
                static_cast<int>(r.deferred_capture));
  const CdMachine& cd = m->cd_machine;
  std::printf("Catalog lookup hits=%llu/%llu descriptorSearches=%llu/%llu bytes=%zu\n",
              static_cast<unsigned long long>(cd.lookup[0].hits), static_cast<unsigned long long>(cd.lookup[1].hits),
              static_cast<unsigned long long>(cd.lookup[0].descriptor_searches),
              static_cast<unsigned long long>(cd.lookup[1].descriptor_searches), sizeof(cd.lookup));
  std::printf("Event service regionAdvances=%llu\n", 0ull);
  std::printf("Immutable code lease reuses=%llu\n",
              static_cast<unsigned long long>(cd.lookup[0].lease_reuses + cd.lookup[1].lease_reuses +
                                              cd.retired_lease_reuses));
  std::printf("Native regions runs=%llu Main=%llu Sub=%llu\n", 0ull, 0ull, 0ull);
  std::printf("Register spans Main=%llu/%llu Sub=%llu/%llu\n", 0ull, 0ull, 0ull, 0ull);
  std::printf("Owned RMW Main=%llu Sub=%llu\n", 0ull, 0ull);
  std::printf("Flow spans Main=%llu/%llu Sub=%llu/%llu\n", 0ull, 0ull, 0ull, 0ull);
  std::printf("Owned data regions Main=%llu Sub=%llu\n", 0ull, 0ull);
  const PcIndex* main_index = cd.pc_index[0];
  const PcIndex* sub_index = cd.pc_index[1];
  std::printf("Catalog PC index visited=%zu/%zu bytes=%zu/%zu\n",
              static_cast<size_t>(main_index ? main_index->entries : 0),
              static_cast<size_t>(sub_index ? sub_index->entries : 0),
              static_cast<size_t>(main_index ? main_index->bytes_used : 0),
              static_cast<size_t>(sub_index ? sub_index->bytes_used : 0));
  std::printf(
      "Sarvo frames=%llu Subclock=%llu nativeMain=%llu nativeSub=%llu nativeZ80=%llu floor=%llu/%llu "
      "audioFaults=%u audioOutput=%llu\n",
      static_cast<unsigned long long>(m->frame_counter), static_cast<unsigned long long>(cd.hardware_time),
      static_cast<unsigned long long>(cd.native_steps[0]), static_cast<unsigned long long>(cd.native_steps[1]),
      static_cast<unsigned long long>(m->z80.instructions), 0ull, 0ull, audio.faults,
      static_cast<unsigned long long>(audio.audio_output));
}

}  // namespace

void run_game_frame_job(void* machine) {
  Machine* m = static_cast<Machine*>(machine);
  const uint64_t start = SDL_GetPerformanceCounter();
  // Read once, so that the start time and both later tests agree within the job.
  const bool timed = frame_job_timed;
  const uint64_t start_us = timed ? timing_now_us() : 0;
  frame_job_stats.result = run_frame(m);
  if (timed) frame_job_stats.game_us = timing_now_us() - start_us;
  // A frame that stopped with an error is not ended; the loop sees the nonzero result and leaves
  // with exit code 3.
  if (frame_job_stats.result == 0) video_frame_end(m);
  if (timed) frame_job_stats.job_us = timing_now_us() - start_us;
  // Measured even without the timing log, because the pacing of the next frame needs it.
  frame_job_stats.job_ms =
      static_cast<double>(SDL_GetPerformanceCounter() - start) * 1000.0 / static_cast<double>(SDL_GetPerformanceFrequency());
}

// Hashes every fourth pixel of every second row, so a 256 x 224 picture costs 64 * 112 = 7168
// steps. A change that touches only skipped pixels goes unnoticed. The limits of 512 and 240 keep
// the reads inside the pixel array.
uint64_t picture_signature_of(const Machine* m) {
  uint64_t h = kPictureHashBasis;
  const uint32_t w = m->picture_width < 512 ? m->picture_width : 512;
  const uint32_t lines = m->picture_height < 240 ? m->picture_height : 240;
  for (uint32_t y = 0; y < lines; y += 2)
    for (uint32_t x = 0; x < w; x += 4) h = (h ^ m->pixels.pixels[y][x]) * kFnvPrime;
  return h;
}

// Returns 1 when the picture differs from the previous one. The first picture that matches its
// predecessor gives a repeat count of 1.
int update_picture_signature(const Machine* m) {
  const uint64_t sig = picture_signature_of(m);
  const bool same = sig == picture_signature;
  set_picture_signature_run(sig, same ? signature_repeats + 1 : 0);
  return same ? 0 : 1;
}

// Signature, repeat count and read multiplier are set together here, so that the multiplier always
// fits the count.
void set_picture_signature_run(uint64_t signature, uint32_t repeats) {
  picture_signature = signature;
  signature_repeats = repeats;
  // The multiplier becomes 3 at the fourth repeat and falls back to 1 with the first changed
  // picture, or when the option is off.
  fast_read_multiplier = fast_reads_on_frozen_screen && repeats > 3 ? 3 : 1;
}

int battle_screen_test(const Machine* m) {
  const Vdp& vdp = m->vdp;
  // The low six bits of VDP register 13 give the horizontal scroll table's address in steps of
  // 1024 bytes. The highest is 63 * 1024 = 64512, so both bytes read below lie within 64 KB. The
  // table holds words with the high byte first.
  const uint32_t a = (vdp.regs[13] & 0x3Fu) * 1024u;
  const uint16_t hscroll = static_cast<uint16_t>(vdp.vram[a] << 8 | vdp.vram[a + 1]);
  // The picture must be 256 wide, with the first horizontal and vertical scroll values at 0. The
  // last test then asks for a second vertical scroll of 16, as (0 - 16) & 0x3FF is 0x3F0. The
  // masks drop the bits above the ten used for scrolling.
  return m->picture_width == 256 && (hscroll & 0x3FF) == 0 && (vdp.vsram[0] & 0x3FF) == 0 &&
         ((vdp.vsram[0] - vdp.vsram[1]) & 0x3FF) == 0x3F0;
}

int run_frame_loop(HostSession* s) {
  FrameLoopState state;
  return shut_down(s, state_test_exit_code(frame_loop(s, &state)));
}

// Every end of the loop comes through here. The order matters: the worker stops first, then saves,
// dump and capture are finished, then the statistics are printed while their sources exist, and
// only then are the objects destroyed.
int shut_down(HostSession* s, int exit_code) {
  Machine* m = s->machine;
  set_ff_sound(0);
  char text[160];
  // A slot write may still be under way; waiting first lets the poll below pick up its final
  // message.
  wait_slot_write();
  if (poll_slot_message(text, sizeof(text))) std::fprintf(stderr, "[SARVO-SLOTS] %s\n", text);
  // The worker's job uses the machine, so the worker must be gone before the machine is read for
  // the last save and later destroyed.
  engine_worker_destroy(s->worker);
  s->worker = nullptr;
  delete[] s->presented_copy;
  s->presented_copy = nullptr;

  // The last save after a normal end; a save that failed at any time during
  // the run gives exit code 4 and the run's last line.
  char backup_line[3 * kHostPathBytes];
  // The run's exit code decides whether this is treated as a normal end. A lost save changes the
  // code only from 0, so an earlier error keeps its own.
  const int saves_lost = !backup_saves_finish(&s->backup, m->cd_hardware.backup_ram, exit_code == 0, backup_line,
                                              sizeof(backup_line)) &&
                         exit_code == 0;
  if (saves_lost) exit_code = 4;
  if (s->options.dump_folder && !write_dump_folder(s->options.dump_folder, m)) exit_code = 4;
  // The capture has had its last block: it is finished here, so that a
  // failed capture, like a failed dump, gives the exit code and is told in
  // the run's last line.
  WavCaptureResult wav{};
  if (s->wav_started) {
    wav_capture_stop();
    s->wav_started = 0;
    wav = wav_capture_result();
    if (wav.outcome != WAV_CAPTURE_COMPLETE && exit_code == 0) exit_code = 4;
  }

  HostAudioStats audio{};
  // Taken into a local structure, since the audio lines further down are printed partly after the
  // window is gone and the pipeline is destroyed soon after.
  host_audio_stats(s->pipeline, &audio);
  print_statistics_head(s, audio);
  if (!motion_log_close()) say_motion_log_failed();
  video_report();
  presentation_set_timing_log(nullptr);
  close_diagnostic_logs();
  ram_log_close();
  print_mod_stats();
  print_ff_sound_stats();
  std::printf("Audio events=%llu applied=%llu deferred=%llu underflows=%llu overflows=%llu backwards=%llu FM=%llu "
              "PSG=%llu\n",
              static_cast<unsigned long long>(audio.events), static_cast<unsigned long long>(audio.applied),
              static_cast<unsigned long long>(audio.deferred), static_cast<unsigned long long>(audio.underflows),
              static_cast<unsigned long long>(audio.overflows), static_cast<unsigned long long>(audio.backwards),
              static_cast<unsigned long long>(audio.fm_samples), static_cast<unsigned long long>(audio.psg_samples));
  // Needs the window as its parent, so it comes before the window is destroyed. The call returns
  // only when the player closes the box.
  if (s->window && exit_code != 0)
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Sarvo: Duskwater",
                             saves_lost ? "A save of the game could not be written. See the execution log for details."
                                        : "The game stopped. See the execution log for details.",
                             s->window);
  if (s->presenter) close_gamepads();
  // The presenter goes before the renderer and the window, and the renderer before the window it
  // draws to.
  delete s->presenter;
  s->presenter = nullptr;
  if (s->renderer) SDL_DestroyRenderer(s->renderer);
  if (s->window) SDL_DestroyWindow(s->window);
  s->renderer = nullptr;
  s->window = nullptr;
  std::printf("Audio intervals delivered=%llu; final lookahead interval ends at stop.\n",
              static_cast<unsigned long long>(audio.intervals_delivered));
  std::fflush(stdout);
  qa_control_destroy(s->qa);
  s->qa = nullptr;
  host_audio_destroy(s->pipeline);
  s->pipeline = nullptr;
  // m must not be used below this point; the last messages need only local results and the
  // options.
  machine_destroy(m);
  s->machine = nullptr;
  disc_image_close(s->disc);
  s->disc = nullptr;
  SDL_Quit();
  // The run's last line.
  if (wav.outcome == WAV_CAPTURE_INCOMPLETE)
    std::fprintf(stderr, "WAV capture %s is incomplete (%s): it holds the first %u bytes of sound, as its header says\n",
                 shown_path(s->options.wav_path).c_str(), std::strerror(wav.error), wav.data_bytes);
  else if (wav.outcome == WAV_CAPTURE_REMOVED)
    std::fprintf(stderr, "WAV capture %s could not be written (%s); the file is removed\n",
                 shown_path(s->options.wav_path).c_str(),
                 std::strerror(wav.error));
  // An empty line means that the backup saves have nothing to tell.
  if (backup_line[0]) std::fprintf(stderr, "%s\n", backup_line);
  return exit_code;
}
