// A running machine for the save-state tests: the two-CPU workload (main CPU,
// busy sub CPU, Z80 writing the FM chip and the PSG) wired to an audio
// pipeline as the host wires it, frames run as the host runs them, and a
// temporary folder for the files of one test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/frame_loop.h"
#include "host/sound_link.h"
#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "services/frame_digests.h"
#include "tests/support/file_size_limit.h"
#include "services/save_state.h"
#include "services/state_streams.h"
#include "sound/audio_output.h"
#include "sound/audio_pipeline.h"
#include "sound/fm.h"
#include "sound/psg.h"
#include "tests/machine/workload.h"
#include "tests/support/temp_dir.h"

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}


// Everything a restore may change, taken whole, for byte-for-byte comparisons.
struct MachineSnapshot {
  std::vector<uint8_t> machine, ram, clock, fm, psg, pipeline;
  // The drive's fast-read schedule and the host's signature run with the
  // factor it sets.
  std::vector<uint64_t> side;
  static std::vector<uint8_t> chip(StateWriter writer) {
    StateBytes b;
    if (!save_state_bytes(writer, &b)) return {};
    std::vector<uint8_t> v(b.data, b.data + b.size);
    release_state_bytes(&b);
    return v;
  }
  MachineSnapshot(const Machine& m, const AudioPipeline* p) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&m);
    machine.assign(bytes, bytes + sizeof(Machine));
    ram.assign(work_ram, work_ram + sizeof(work_ram));
    const auto* c = reinterpret_cast<const uint8_t*>(&genesis_bus_clock);
    clock.assign(c, c + sizeof(genesis_bus_clock));
    side = {fast_tick_time,    completed_transfers, transfers_at_last_sector, transfer_length,
            picture_signature, signature_repeats,   fast_read_multiplier};
    fm = chip(fm_save_state);
    psg = chip(psg_shared_save);
    if (p) {
      pipeline.resize(save_audio_pipeline(p, nullptr, 0));
      save_audio_pipeline(p, pipeline.data(), pipeline.size());
    }
  }
  bool operator==(const MachineSnapshot&) const = default;
};

// The image's section bytes by section number (1-6).
inline std::vector<uint8_t> section(const std::vector<uint8_t>& image, int n) {
  StateHeader h;
  std::memcpy(&h, image.data(), sizeof(h));
  uint64_t at = kStateHeaderBytes;
  for (int i = 1; i < n; ++i) at += h.section_size[i - 1];
  return std::vector<uint8_t>(image.begin() + at, image.begin() + at + h.section_size[n - 1]);
}

// Rewrites the image's CRC-32 after a test changed its sections.
inline void fix_crc(std::vector<uint8_t>* image) { seal_state_image(image->data(), image->size()); }

class RunningMachine : public ::testing::Test {
 protected:
  static inline Machine machine;
  AudioPipeline* pipeline = nullptr;
  TestTempDir folder{"states"};

  void SetUp() override {
    ASSERT_TRUE(workload_create(&machine));
    pipeline = create_audio_pipeline(0);
    ASSERT_NE(pipeline, nullptr);
    host_audio_connect(pipeline, &machine);
    set_state_audio_pipeline(pipeline);
    ASSERT_EQ(machine_arm_code_lease(&machine, 1), 1);
    // A capture of the sound output makes the frame tap run.
    ASSERT_EQ(wav_capture_start(folder.file("out.wav").c_str()), 0);
    arm_audio_digest();
  }
  void TearDown() override {
    wav_capture_stop();
    set_state_audio_pipeline(nullptr);
    destroy_audio_pipeline(pipeline);
    machine_destroy(&machine);
  }

  // One frame as the host runs it: the machine, then the frame's sound.
  void run_frames(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ(run_frame(&machine), RUN_OK) << "frame " << machine.frame_counter;
      ASSERT_EQ(audio_pipeline_end_frame(pipeline, machine.frame_counter * FRAME_MASTER_CLOCKS,
                                         uint32_t(machine.frame_counter), 0),
                0u);
    }
  }

  std::vector<uint8_t> capture() {
    uint8_t* image = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(capture_state(&machine, &image, &size), STATE_OK);
    std::vector<uint8_t> bytes(image, image + size);
    std::free(image);
    return bytes;
  }

  StateStatus restore(const std::vector<uint8_t>& image) {
    return restore_state(&machine, image.data(), image.size());
  }

  MachineSnapshot snapshot() const { return MachineSnapshot(machine, pipeline); }
};
