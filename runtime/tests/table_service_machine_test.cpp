// The firmware table service installed on a machine: it goes in front of the
// sub CPU's images only for the qualified firmware, and a call of the
// routine's first instruction on the sub CPU builds the tables natively.
#include <gtest/gtest.h>

#include "runtime/tests/machine_fixture.h"
#include "segacd/sha256.h"
#include "segacd/table_service.h"

namespace {

// Steps the sub CPU at 0x50D8 and checks whether the native table builder or the ordinary record
// there takes the call. The fixture registers digests of its own firmware and program RAM, so that
// this made-up firmware qualifies, and each test then calls the installer itself. The counter in
// the record's handler tells the paths apart: 0 after a completed call, 1 after a declined one.
int firmware_routine_runs;
void h_movem(CpuContext*) { ++firmware_routine_runs; }
const CatalogRecord sub_records[] = {{0x50D8, {0x48E7, 0x0300}, 2, 24, h_movem}};
const ImageDescriptor resident{"sarvo_sub_bios_resident", 0x0, 0x5800, 0, sub_records, 1};

struct TableService : MachineTest {
  uint8_t firmware_digest[32];
  uint8_t routine_digest[32];
  void prepare_firmware() override {
    MachineTest::prepare_firmware();
    firmware[0x1234] = 0x42;
    sub_list = {&resident};
  }
  void SetUp() override {
    MachineTest::SetUp();
    firmware_routine_runs = 0;
    uint8_t* prg = machine->cd_hardware.prg_ram;
    // The record's words 0x48E7 and 0x0300, high byte first. They must be in place before the
    // routine's digest is taken below.
    prg[0x50D8] = 0x48;
    prg[0x50D9] = 0xE7;
    prg[0x50DA] = 0x03;
    prg[0x50DB] = 0x00;
    sha256_builtin(firmware.data(), firmware.size(), firmware_digest);
    sha256_builtin(prg + 0x50D8, 156, routine_digest);
    bios_table_service_set_digests(firmware_digest, routine_digest);
  }
  void TearDown() override {
    bios_table_service_set_digests(nullptr, nullptr);
    MachineTest::TearDown();
  }
};

TEST_F(TableService, OtherFirmwareInstallsNothing) {
  std::vector<uint8_t> changed = firmware;
  changed[5] ^= 1;
  install_bios_table_service(&machine->cd_machine, changed.data(), changed.size());
  EXPECT_EQ(machine->cd_machine.image_counts[1], 1u);
  // Both start at 9, so a sum of 0 shows that the call wrote them.
  uint64_t completed = 9, declined = 9;
  bios_table_service_counts(&completed, &declined);
  EXPECT_EQ(completed + declined, 0u);
}

TEST_F(TableService, CompletedCallOnTheSubCpu) {
  CdMachine& cd = machine->cd_machine;
  install_bios_table_service(&cd, firmware.data(), firmware.size());
  ASSERT_EQ(cd.image_counts[1], 2u);
  EXPECT_STREQ(cd.images[1][0]->name, "Sega CD firmware protection tables");
  install_bios_table_service(&cd, firmware.data(), firmware.size());
  EXPECT_EQ(cd.image_counts[1], 2u) << "installed once";

  uint8_t* prg = machine->cd_hardware.prg_ram;
  const uint8_t poly[8] = {0, 0, 0, 1, 1, 1, 0, 1};  // bits 3, 4, 5, 7
  std::memcpy(prg + 0x7000, poly, 8);
  const uint32_t sp = 0x7E000;
  prg[sp] = 0, prg[sp + 1] = 0, prg[sp + 2] = 0x12, prg[sp + 3] = 0x34;  // return address
  CpuContext& sub = cd.sub_context;
  sub.d[2] = 0x00080100;
  sub.a[0] = 0x8000;
  sub.a[1] = 0x7000;
  sub.a[3] = 0x8100;
  sub.a[4] = 0x8200;
  sub.a[7] = sp;
  sub.sr = 0x2700;
  sub.pc = 0x50D8;
  ASSERT_EQ(catalog_step(cd.pc_index[1], &cd.lookup[1], &sub, cd.images[1], cd.image_counts[1]), RUN_OK);
  uint64_t completed = 0, declined = 0;
  bios_table_service_counts(&completed, &declined);
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(firmware_routine_runs, 0);
  // The service also makes the return: the program counter comes from the long at sp, and sp rises
  // by 4.
  EXPECT_EQ(sub.pc, 0x1234u);
  EXPECT_EQ(sub.a[7], sp + 4);
  EXPECT_EQ(sub.d[0], 0xB0u);
  EXPECT_EQ(sub.cycles, 40u);
  // After the leading 0 and 1 each entry doubles the one before; 0x80 doubled overflows the byte
  // and leaves 0x1D, which is poly read as 00011101.
  const uint8_t prefix[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1D};
  EXPECT_EQ(0, std::memcmp(prg + 0x8100, prefix, sizeof(prefix)));
  // The inverse table: 0x02 stands at index 2 above, so entry 0x02 holds 2.
  EXPECT_EQ(prg[0x8200 + 0x02], 2);

  // A declined call runs the firmware's own instruction.
  sub.d[2] = 0;
  // The completed call left the program counter at 0x1234.
  sub.pc = 0x50D8;
  ASSERT_EQ(catalog_step(cd.pc_index[1], &cd.lookup[1], &sub, cd.images[1], cd.image_counts[1]), RUN_OK);
  bios_table_service_counts(&completed, &declined);
  EXPECT_EQ(declined, 1u);
  EXPECT_EQ(firmware_routine_runs, 1);
}

}  // namespace
