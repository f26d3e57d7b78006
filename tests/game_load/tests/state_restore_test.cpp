// Save states of the game-like load with fast disc loading on (fast seeks,
// and the host's extra sectors between the drive's ticks while its factor is
// 3): a state taken at any frame boundary, inside a host-data read or a
// decoder DMA too, and restored into a fresh machine of a process whose
// fast-read values are anywhere, goes on exactly as the uninterrupted run:
// every digest of the next 200 frames is the same. Saved again at once it is
// the same state, byte for byte, and so are the states saved on the way at
// the frames where the uninterrupted run saved one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/frame_loop.h"
#include "host/sound_link.h"
#include "segacd/cdd.h"
#include "services/frame_digests.h"
#include "services/save_state.h"
#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"
#include "tests/game_load/game_load.h"
#include "tests/support/equivalence.h"
#include "tests/support/temp_dir.h"

namespace {

Machine machine;

constexpr uint32_t kReplayFrames = 200;
// The first decoder DMA at a frame boundary comes after frame 150.
constexpr uint32_t kRunFrames = equivalence::frames(420, 220);
constexpr size_t kMostStates = equivalence::frames(14, 4);

// The host's part of a frame: the fast-read factor it sets (3 on a frozen
// screen; here the load's own screen is never still, so stretches of 3 and 1
// stand for it, switching while sectors stream) and the pad.
void before_frame(Machine* m) {
  const uint64_t f = m->frame_counter;
  fast_read_multiplier = f % 90 < 60 ? 3 : 1;
  machine_set_pad(m, 0, f >= 60 && f < 70 ? PAD_B : 0);
}

// A running game-like load with its sound pipeline, as a headless run wires
// it; made and destroyed whole for every machine.
class LoadWithSound {
 public:
  LoadWithSound() {
    fast_seek = true;
    if (!game_load::create(&machine)) return;
    created_ = true;
    pipeline_ = create_audio_pipeline(0);
    if (!pipeline_) return;
    host_audio_connect(pipeline_, &machine);
    set_state_audio_pipeline(pipeline_);
    if (wav_capture_start(folder_.file("out.wav").c_str()) != 0) return;
    capturing_ = true;
    arm_audio_digest();
    ready_ = machine_arm_code_lease(&machine, 1) == 1;
  }
  ~LoadWithSound() {
    if (capturing_) wav_capture_stop();
    audio_set_frame_tap(nullptr);
    set_state_audio_pipeline(nullptr);
    if (created_) machine_destroy(&machine);
    if (pipeline_) destroy_audio_pipeline(pipeline_);
    fast_seek = false;
    fast_read_multiplier = 1;
  }
  bool ready() const { return ready_; }

  // One frame and its digests; false when the machine or its sound stopped.
  bool frame(FrameDigests* out) {
    before_frame(&machine);
    if (run_frame(&machine) != RUN_OK) return false;
    if (audio_pipeline_end_frame(pipeline_, machine.frame_counter * FRAME_MASTER_CLOCKS,
                                 uint32_t(machine.frame_counter), 0) != 0)
      return false;
    compute_frame_digests(&machine, out);
    return true;
  }

  std::vector<uint8_t> capture() {
    uint8_t* image = nullptr;
    uint64_t size = 0;
    std::vector<uint8_t> bytes;
    if (capture_state(&machine, &image, &size) == STATE_OK) bytes.assign(image, image + size);
    std::free(image);
    return bytes;
  }

 private:
  TestTempDir folder_{"load-states"};
  AudioPipeline* pipeline_ = nullptr;
  bool created_ = false, capturing_ = false, ready_ = false;
};

enum Kind { kInsideDma, kInsideRead, kFastTick, kBetweenReads, kKinds };
const char* const kKindNames[kKinds] = {"inside a decoder DMA", "inside a host-data read",
                                        "with a fast tick scheduled", "between reads"};

struct Saved {
  uint64_t frame;  // the machine's frame counter at the capture
  Kind kind;
  std::vector<uint8_t> image;
};

// Where a state differs from the one wanted (empty: nowhere).
std::string state_difference(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
  equivalence::Run a, b;
  a.state = want;
  b.state = got;
  return equivalence::compare(a, b);
}

TEST(GameLoadStates, FastDiscLoadingGoesOnAfterARestoreAsWithout) {
  // The uninterrupted run: every frame's digests, and states at frame
  // boundaries where a decoder DMA or a host-data read is under way or the
  // drive has a fast tick scheduled, and now and then anyway.
  std::vector<FrameDigests> straight;  // straight[f]: after frame counter f + 1
  std::vector<Saved> saved;
  size_t kinds[kKinds] = {};
  {
    LoadWithSound load;
    ASSERT_TRUE(load.ready());
    const uint32_t total = kRunFrames + kReplayFrames;
    for (uint32_t f = 0; f < total; ++f) {
      const CdHardware& hw = machine.cd_hardware;
      const Kind kind = hw.transfer.active    ? kInsideDma
                        : hw.cdc.active       ? kInsideRead
                        : fast_tick_time != 0 ? kFastTick
                        : f % 37 == 5         ? kBetweenReads
                                              : kKinds;
      if (kind != kKinds && f > 0 && f <= kRunFrames) {
        kinds[kind] += 1;
        saved.push_back({machine.frame_counter, kind, load.capture()});
        ASSERT_FALSE(saved.back().image.empty()) << "frame " << machine.frame_counter;
      }
      FrameDigests d;
      ASSERT_TRUE(load.frame(&d)) << "frame " << f;
      straight.push_back(d);
    }
    EXPECT_GT(game_load::counts(machine).sectors_good, 30u);
  }
  for (const size_t n : kinds) ASSERT_GT(n, 0u);

  // Every state inside a DMA (they are few), the first of the states with a
  // fast tick and between reads, and the states inside a host-data read
  // spread evenly over the rest.
  std::vector<const Saved*> reads, picked;
  for (const Saved& s : saved)
    if (s.kind == kInsideDma) picked.push_back(&s);
  for (const Kind kind : {kFastTick, kBetweenReads})
    for (const Saved& s : saved)
      if (s.kind == kind) {
        picked.push_back(&s);
        break;
      }
  for (const Saved& s : saved)
    if (s.kind == kInsideRead) reads.push_back(&s);
  const size_t spread = std::min(reads.size(), kMostStates - std::min(kMostStates, picked.size()));
  for (size_t i = 0; i < spread; ++i) picked.push_back(reads[i * reads.size() / spread]);

  for (const Saved* s : picked) {
    SCOPED_TRACE("state at frame " + std::to_string(s->frame) + ", " + kKindNames[s->kind]);
    LoadWithSound load;
    ASSERT_TRUE(load.ready());
    // Whatever another machine or process left in the process-wide values.
    fast_tick_time = 12345;
    completed_transfers = 999;
    transfers_at_last_sector = 3;
    transfer_length = 7;
    set_picture_signature_run(0xABCDEF, 9);
    ASSERT_EQ(restore_state(&machine, s->image.data(), s->image.size()), STATE_OK);
    EXPECT_EQ(state_difference(s->image, load.capture()), "") << "saved again at once";
    // The first and the last state the uninterrupted run saved after this one
    // within the frames that follow.
    std::vector<const Saved*> later;
    for (const Saved& t : saved)
      if (t.frame > s->frame && t.frame < s->frame + kReplayFrames) later.push_back(&t);
    if (later.size() > 2) later.erase(later.begin() + 1, later.end() - 1);
    reset_audio_digest();
    for (uint32_t k = 0; k < kReplayFrames; ++k) {
      for (const Saved* t : later) {
        if (t->frame == machine.frame_counter) {
          EXPECT_EQ(state_difference(t->image, load.capture()), "") << "saved at frame " << t->frame;
        }
      }
      FrameDigests d;
      ASSERT_TRUE(load.frame(&d)) << "frame " << machine.frame_counter;
      const FrameDigests& want = straight[s->frame + k];
      for (uint32_t i = 0; i < kDigestCount; ++i)
        ASSERT_EQ(d.digest[i], want.digest[i]) << "frame " << machine.frame_counter << ": " << digest_name(i);
    }
  }
}

// A state saved at any frame boundary of the game-like load restores: saved
// and restored at once after every frame, with the scheduler's shortcuts and
// without them, plain and with fast disc loading, every state is accepted
// and the two runs go on alike.
TEST(GameLoadStates, EveryFrameBoundaryRestores) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast disc loading" : "plain");
    equivalence::Program p;
    p.name = fast ? "game-like load with fast disc loading, restored at every frame"
                  : "game-like load, restored at every frame";
    p.frames = kRunFrames;
    p.create = [fast](Machine* m) {
      fast_seek = fast;
      return game_load::create(m);
    };
    p.before_frame = [fast](Machine* m, uint32_t f) {
      if (fast)
        before_frame(m);
      else
        machine_set_pad(m, 0, f >= 60 && f < 70 ? PAD_B : 0);
    };
    p.release = [] {
      fast_seek = false;
      fast_read_multiplier = 1;
    };
    p.check = [](const Machine& m) { EXPECT_GT(game_load::counts(m).sectors_good, 12u); };
    p.restore_every_frame = true;
    equivalence::expect_equivalent(p);
  }
}

}  // namespace
