// A created machine with a synthetic firmware image and hand-written images.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/machine.h"

// Gives each test a created machine built from zero-filled firmware and image lists that a derived
// fixture can fill. SetUp writes the firmware vectors first and then calls create(), which points
// the registry at the lists and passes both to machine_create. The Z80 step function only adds 4
// T-states, so Z80 time moves without running any code.
inline void fixture_z80_step() { z80_live.t_states += 4; }

struct MachineTest : ::testing::Test {
  std::unique_ptr<Machine> machine = std::make_unique<Machine>();
  std::vector<uint8_t> firmware = std::vector<uint8_t>(131072, 0);
  std::vector<const ImageDescriptor*> main_list, sub_list;
  ImageRegistry registry{};
  bool created = false;

  void put16(std::vector<uint8_t>& mem, uint32_t a, uint16_t v) {
    mem[a] = uint8_t(v >> 8);
    mem[a + 1] = uint8_t(v);
  }
  void put32(std::vector<uint8_t>& mem, uint32_t a, uint32_t v) {
    put16(mem, a, uint16_t(v >> 16));
    put16(mem, a + 2, uint16_t(v));
  }
  // Firmware vectors: stack 0xFFFE00, reset PC 0x200.
  virtual void prepare_firmware() {
    put32(firmware, 0, 0x00FFFE00);
    put32(firmware, 4, 0x00000200);
  }
  void SetUp() override {
    prepare_firmware();
    create();
  }
  void create() {
    // Takes raw pointers into the vectors, so fill the lists before create() runs.
    registry.main_images = main_list.data();
    registry.main_count = main_list.size();
    registry.sub_images = sub_list.data();
    registry.sub_count = sub_list.size();
    registry.z80_step = fixture_z80_step;
    created = machine_create(machine.get(), firmware.data(), firmware.size(), &registry) == 1;
    ASSERT_TRUE(created);
  }
  void TearDown() override {
    // Skipped when creation failed, so only a created machine is destroyed.
    if (created) machine_destroy(machine.get());
  }
};
