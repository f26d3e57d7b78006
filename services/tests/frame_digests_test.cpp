// What each frame digest covers and what it leaves out.
#include <gtest/gtest.h>

#include "services/state_selftest.h"
#include "services/tests/state_fixture.h"

namespace {

using Digests = RunningMachine;

// Passing an earlier result as h continues the hash, so hashing two pieces in turn equals hashing
// them joined together.
uint64_t fnv(const void* data, size_t size, uint64_t h = kDigestBasis) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// Computing has a side effect: the sound output digest, index 16, starts over, so two calls in a
// row do not cover the same sound.
FrameDigests digests_of(Machine* m) {
  FrameDigests d;
  compute_frame_digests(m, &d);
  return d;
}

// The indexes of the digests that differ.
std::vector<uint32_t> differing(const FrameDigests& a, const FrameDigests& b) {
  // Index 16 is left out because it depends on the sound since the previous computation and not on
  // the machine's present contents.
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < kDigestCount; ++i)
    if (a.digest[i] != b.digest[i] && i != 16) out.push_back(i);
  return out;
}

TEST(DigestNames, FollowTheTable) {
  EXPECT_STREQ(digest_name(0), "picture");
  EXPECT_STREQ(digest_name(12), "timing");
  EXPECT_STREQ(digest_name(16), "audio_out");
  // The first index past the table and the largest 32-bit value both have to give the fallback
  // name.
  EXPECT_STREQ(digest_name(17), "?");
  EXPECT_STREQ(digest_name(4294967295u), "?");
}

// FNV-1a 64 of "a" as published: a wrong basis or prime in the code, which
// the test's own helper shares, fails here.
TEST(DigestStreamOutput, HashesWhatTheWriterWrote) {
  constexpr uint64_t kPublishedOfA = 0xAF63DC4C8601EC8Cull;
  EXPECT_EQ(fnv("a", 1), kPublishedOfA);
  EXPECT_EQ(digest_stream_output([](FILE* f) { return std::fputs("a", f) >= 0 ? 1 : 0; }), kPublishedOfA);
  EXPECT_EQ(digest_stream_output([](FILE* f) { return std::fputs("abc", f) >= 0 ? 1 : 0; }), fnv("abc", 3));
  // A writer that reports success without output gives 0, not the offset basis. The next line
  // covers the other way to 0: the bytes are written, but the writer reports failure.
  EXPECT_EQ(digest_stream_output([](FILE*) { return 1; }), 0u);
  EXPECT_EQ(digest_stream_output([](FILE* f) { return std::fputs("abc", f) < 0 ? 1 : 0; }), 0u);
}

TEST_F(Digests, PictureFoldsItsSizeAndTheVisiblePixels) {
  run_frames(2);
  const uint32_t width = machine.picture_width, height = machine.picture_height;
  machine.picture_height = 0;
  machine.picture_width = 77;
  // With a height of 0 there are no pixels to add, so the digest is just the two 32-bit sizes, 8
  // bytes in all.
  const uint32_t sizes[2] = {77, 0};
  EXPECT_EQ(digests_of(&machine).digest[0], fnv(sizes, 8));
  machine.picture_width = 600;
  machine.picture_height = 300;
  uint64_t h = fnv(&machine.picture_width, 4);
  h = fnv(&machine.picture_height, 4, h);
  // A picture of 600 by 300 is larger than the pixel array. The sizes are hashed as they stand,
  // but the pixels stop at the bounds of the array, which is then hashed whole.
  h = fnv(machine.pixels.pixels, sizeof(machine.pixels.pixels), h);
  EXPECT_EQ(digests_of(&machine).digest[0], h);
  machine.picture_width = width;
  machine.picture_height = height;
  // A pixel outside the picture is outside the digest.
  const FrameDigests before = digests_of(&machine);
  // This needs the real picture size put back above; at 600 by 300 the same pixel would count.
  machine.pixels.pixels[239][511] ^= 1;
  EXPECT_EQ(differing(before, digests_of(&machine)), std::vector<uint32_t>{});
}

// Each case makes one change and lists the digests that must move, in ascending order as differing
// returns them. An empty list means that the change must stay invisible to all the compared
// digests.
TEST_F(Digests, EachChangeMovesItsOwnDigestsOnly) {
  run_frames(5);
  struct Case {
    const char* name;
    std::vector<uint32_t> moved;
    std::function<void(Machine&)> change;
  };
  const Case cases[] = {
      {"backup RAM", {}, [](Machine& m) { m.cd_hardware.backup_ram[3] ^= 1; }},
      {"firmware copy", {}, [](Machine& m) { m.cd_hardware.firmware[0x300] ^= 1; }},
      {"Z80 stop code and miss address", {},
       [](Machine& m) {
         m.z80.stop_code = 7;
         m.z80.miss_address = 0x1234;
       }},
      {"sector fault flag", {}, [](Machine& m) { m.cd_hardware.sector_fault = 1; }},
      {"host values", {},
       [](Machine& m) {
         // Pointers and counters of the host say nothing about the emulated machine. No frame runs
         // while they are altered, and the copy at the end of the loop puts them back.
         m.vdp.cram_change_user = &m;
         m.genesis_bus.vdp = nullptr;
         m.cd_machine.main_context.owned_rmw += 5;
         m.z80.user = nullptr;
       }},
      {"work RAM", {1}, [](Machine&) { work_ram[100] ^= 1; }},
      {"PRG-RAM", {2}, [](Machine& m) { m.cd_hardware.prg_ram[0x7FFFF] ^= 1; }},
      {"Word RAM", {3}, [](Machine& m) { m.cd_hardware.word_ram[5] ^= 1; }},
      {"VRAM", {4}, [](Machine& m) { m.vdp.vram[9] ^= 1; }},
      {"main CPU", {5}, [](Machine& m) { m.cd_machine.main_context.d[3] ^= 1; }},
      {"sub CPU", {6}, [](Machine& m) { m.cd_machine.sub_context.sr ^= 1; }},
      {"Z80 RAM", {7, 11}, [](Machine& m) { m.genesis_bus.z80_ram[200] ^= 1; }},
      {"faulted sector address", {8}, [](Machine& m) { m.cd_hardware.sector_fault_lba += 1; }},
      {"PCM", {9}, [](Machine& m) { m.cd_hardware.pcm.wave_ram[0] ^= 1; }},
      {"gate array", {10}, [](Machine& m) { m.cd_hardware.gate.commands[2] ^= 1; }},
      {"pad word", {11}, [](Machine& m) { m.genesis_bus.pad[1] ^= 1; }},
      {"frame counter", {12}, [](Machine& m) { m.frame_counter += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static Machine saved;
    // The machine is copied byte by byte, and work_ram separately because it lies outside Machine.
    // Both go back after each case, so changes do not add up.
    std::memcpy(static_cast<void*>(&saved), &machine, sizeof(Machine));
    const std::vector<uint8_t> ram(work_ram, work_ram + sizeof(work_ram));
    const FrameDigests before = digests_of(&machine);
    c.change(machine);
    EXPECT_EQ(differing(before, digests_of(&machine)), c.moved);
    std::memcpy(static_cast<void*>(&machine), &saved, sizeof(Machine));
    std::memcpy(work_ram, ram.data(), ram.size());
  }
}

TEST_F(Digests, SoundDigestsFollowTheChipsAndTheOutput) {
  run_frames(5);
  // This first computation also takes in the sound of the five frames, which is why the next one
  // finds none.
  const FrameDigests a = digests_of(&machine);
  EXPECT_EQ(a.digest[13], digest_stream_output(fm_save_state));
  EXPECT_EQ(a.digest[14], digest_stream_output(psg_shared_save));
  EXPECT_NE(a.digest[15], 0u);
  // Nothing tapped since the last computation: the offset basis.
  EXPECT_EQ(digests_of(&machine).digest[16], kDigestBasis);
  run_frames(1);
  // Read before the hook is called by hand, so that the count can be checked as a difference.
  const uint64_t samples = state_selftest.sound_samples;
  EXPECT_NE(digests_of(&machine).digest[16], kDigestBasis);
  int16_t block[4] = {1, 2, 3, 4};
  const uint64_t basis = audio_out_digest();
  // A block of zero frames must leave the digest alone.
  audio_digest_hook(block, 0, 223721.0);
  EXPECT_EQ(audio_out_digest(), basis);
  audio_digest_hook(block, 2, 223721.0);
  // Two stereo frames are four 16-bit samples, hence 8 bytes hashed, while the sample counter
  // grows by 2 and not by 4.
  EXPECT_EQ(audio_out_digest(), fnv(block, 8, basis));
  EXPECT_EQ(state_selftest.sound_samples, samples + 2);
  set_state_audio_pipeline(nullptr);
  // Without a pipeline the digest is 0, which is why the check for a nonzero value above shows
  // that the pipeline was really read.
  EXPECT_EQ(digests_of(&machine).digest[15], 0u);
  // Puts the fixture's pipeline back after the null one.
  set_state_audio_pipeline(pipeline);
}

}  // namespace
