/*
 * Drives the whole CD hardware record with stub media and recording sinks, on a clock of
 * 12,500,000 Subclocks per second. The fixture sends drive packets through the gate array; a
 * typical test spins the drive up, starts playing and then steps from tick to tick, where sectors
 * arrive. Several tests copy the record bytewise, run the copy with its own media and compare the
 * two. The fast-read settings and counters are globals outside the record, so the fixture resets
 * them before each test.
 */
#include <gtest/gtest.h>

#include "segacd/tests/cd_test_util.h"

namespace {

using cdtest::make_hardware;
using cdtest::MediaStub;
using cdtest::TimedSample;

struct TapEntry {
  uint64_t time;
  int32_t lba;
};

class CdHardwareTest : public ::testing::Test {
 protected:
  std::unique_ptr<CdHardware> hw = make_hardware();
  MediaStub media;
  CdHostOps ops{};
  std::vector<TimedSample> cdda_out, pcm_out;
  std::vector<TapEntry> taps;

  void SetUp() override {
    fast_read_multiplier = 1;
    fast_seek = false;
    cd_fast_read_reset();
    ASSERT_EQ(cdd_load_toc(&hw->cdd, &media.toc), 1);
    ops.read_sector = MediaStub::read;
    ops.media_user = &media;
    ops.audio_sector_tap = [](void* u, uint64_t t, int32_t lba, const uint8_t*) {
      static_cast<CdHardwareTest*>(u)->taps.push_back({t, lba});
    };
    ops.tap_user = this;
    ops.cdda_sink = cdtest::record_sample;
    ops.cdda_user = &cdda_out;
  }

  // ASSERT returns from this helper only, so the calling test goes on after a failed write. sr8()
  // uses EXPECT because ASSERT needs a void function.
  void sw8(uint32_t off, uint8_t v) { ASSERT_EQ(cd_write8(hw.get(), CD_CPU_SUB, 0xFF8000 + off, v), CD_DONE); }
  uint8_t sr8(uint32_t off) {
    uint8_t v = 0;
    EXPECT_EQ(cd_read8(hw.get(), CD_CPU_SUB, 0xFF8000 + off, &v), CD_DONE);
    return v;
  }
  // cd_hardware_advance gets at most 1,000,000 Subclocks at once: 12,500,000 become twelve full
  // steps and one of 500,000.
  void advance(uint64_t n) {
    while (n) {
      const uint32_t step = n > 1000000 ? 1000000 : uint32_t(n);
      cd_hardware_advance(hw.get(), step, &ops);
      n -= step;
    }
  }
  // The target must not lie before the drive's clock, or the unsigned difference wraps to a huge
  // span.
  void advance_to(uint64_t drive_time) { advance(drive_time - hw->cdd.cycles); }
  // Sends a drive packet through the gate array and waits for its answer.
  void drive(std::initializer_list<uint8_t> nibs) {
    const auto n = cdtest::drive_packet(nibs);
    for (int k = 0; k < 10; ++k) sw8(0x42 + k, n[k]);
    advance(kCddAnswerDelay);
  }
  void spin_up() {
    sw8(0x37, 0x04);
    drive({1});
    // cdd_tick_time() of the current tick_count is the coming tick, so this waits for the one
    // after it.
    advance_to(cdd_tick_time(&hw->cdd, hw->cdd.tick_count + 1));
    ASSERT_EQ(hw->cdd.status, CDD_PAUSED);
  }
  void cdc_reg(uint8_t ar, uint8_t v) {
    sw8(0x05, ar);
    sw8(0x07, v);
  }
  // Plays from an absolute MSF time and returns when the seek has ended.
  void play_from(uint8_t m, uint8_t s, uint8_t f) {
    // The time goes out as decimal digits: 0:44:00 becomes 0, 0, 4, 4, 0, 0 behind the command.
    drive({3, 0, uint8_t(m / 10), uint8_t(m % 10), uint8_t(s / 10), uint8_t(s % 10), uint8_t(f / 10),
           uint8_t(f % 10)});
    advance_to(hw->cdd.seek_deadline);
    ASSERT_EQ(hw->cdd.status, CDD_PLAYING);
  }
  void next_tick() { advance_to(cdd_tick_time(&hw->cdd, hw->cdd.tick_count)); }
  // Wave RAM filled with a counting pattern and channel 0 playing from it.
  void start_pcm_channel(uint8_t wave_step) {
    for (uint32_t i = 0; i < 0x10000; ++i) hw->pcm.wave_ram[i] = uint8_t(i * wave_step);
    // Register 7 first selects channel 0, so that the writes to registers 0, 1 and 3 reach it.
    // Sounding is switched on last, when the channel is fully set.
    pcm_write(hw.get(), 7, 0x40);
    pcm_write(hw.get(), 0, 0x80);
    pcm_write(hw.get(), 1, 0x33);
    pcm_write(hw.get(), 3, 0x09);
    pcm_write(hw.get(), 8, 0xFE);
    pcm_write(hw.get(), 7, 0x80);
  }
};

TEST_F(CdHardwareTest, InitChecksArguments) {
  CdHardware* h = hw.get();
  std::vector<uint8_t> fw(kFirmwareSize, 0xAB);
  EXPECT_EQ(cd_hardware_init(nullptr, fw.data(), fw.size()), 0);
  EXPECT_EQ(cd_hardware_init(h, nullptr, fw.size()), 0);
  // A marker that a rejected call must leave alone and a successful one must clear.
  h->prg_ram[5] = 0x77;
  // What an earlier machine left of the drive's fast reads.
  fast_tick_time = 5;
  completed_transfers = 6;
  transfers_at_last_sector = 7;
  transfer_length = 2048;
  EXPECT_EQ(cd_hardware_init(h, fw.data(), fw.size() - 1), 0);
  EXPECT_EQ(h->prg_ram[5], 0x77);  // untouched
  EXPECT_EQ(completed_transfers, 6u);
  EXPECT_EQ(cd_hardware_init(h, fw.data(), fw.size()), 1);
  EXPECT_EQ(h->prg_ram[5], 0);
  // A new CD side starts its fast reads afresh.
  EXPECT_EQ(fast_tick_time, 0u);
  EXPECT_EQ(completed_transfers, 0u);
  EXPECT_EQ(transfers_at_last_sector, 0u);
  EXPECT_EQ(transfer_length, 0u);
  EXPECT_EQ(h->firmware[100], 0xAB);
  EXPECT_EQ(h->backup_ram[0], 0xFF);
  EXPECT_EQ(h->gate.memory_mode, 1);
  EXPECT_EQ(h->gate.sub_reset_count, 1u);
  EXPECT_EQ(h->cdda.fader.current, 1024);
}

TEST_F(CdHardwareTest, ResetKeepsTimeMemoriesAndToc) {
  // Time moves on before the reset, so that clocks that are kept can be told from clocks restarted
  // at zero; the end of the peripheral reset counts from 5000. The reset count becomes 2 because
  // init already made it 1.
  advance(5000);
  hw->prg_ram[10] = 1;
  hw->word_ram[10] = 2;
  hw->sector_fault = 1;
  hw->gate.commands[3] = 9;
  hw->gate.memory_mode = 6;
  cd_hardware_reset(hw.get());
  EXPECT_EQ(hw->gate.sub_time, 5000u);
  EXPECT_EQ(hw->cdd.cycles, 5000u);
  EXPECT_EQ(hw->prg_ram[10], 1);
  EXPECT_EQ(hw->word_ram[10], 2);
  EXPECT_EQ(hw->cdd.toc.track_count, 2u);
  EXPECT_EQ(hw->sector_fault, 0);
  EXPECT_EQ(hw->gate.commands[3], 0);
  EXPECT_EQ(hw->gate.memory_mode, 1);
  EXPECT_EQ(hw->gate.peripheral_reset_end, 5000u + kPeripheralResetClocks);
  EXPECT_EQ(hw->gate.sub_reset_count, 2u);
}

TEST_F(CdHardwareTest, ZeroAdvanceChangesNothing) {
  spin_up();
  auto copy = make_hardware();
  // A bytewise copy carries the padding too, which memcmp also compares.
  std::memcpy(static_cast<void*>(copy.get()), hw.get(), sizeof(CdHardware));
  cd_hardware_advance(hw.get(), 0, &ops);
  EXPECT_EQ(std::memcmp(copy.get(), hw.get(), sizeof(CdHardware)), 0);
}

TEST_F(CdHardwareTest, TicksRaiseLevelFour) {
  sw8(0x33, 0x10);
  sw8(0x37, 0x04);
  // 75 ticks per second are 166,666.67 Subclocks apart, so the first tick is due at 166,667.
  advance(166666);
  EXPECT_EQ(cd_irq_level(hw.get()), 0);
  advance(1);
  EXPECT_EQ(cd_irq_level(hw.get()), 4);
  cd_irq_ack(hw.get(), 4);
  EXPECT_EQ(cd_irq_level(hw.get()), 0);
}

TEST_F(CdHardwareTest, ReadsDataSectorsOnTheTick) {
  spin_up();
  sw8(0x33, 0x30);
  cdc_reg(1, 0x20);  // DECI interrupt enabled
  cdc_reg(10, 0x84);  // DECEN | WRRQ
  play_from(0, 2, 0);  // LBA 0, reading starts three sectors before
  EXPECT_EQ(sr8(0x36), 1);
  const size_t reads = media.reads.size();
  EXPECT_EQ(reads, 0u);
  next_tick();
  ASSERT_EQ(media.reads, (std::vector<int32_t>{-3}));
  EXPECT_EQ(hw->sectors_read, 1u);
  EXPECT_EQ(cd_irq_level(hw.get()), 5);  // DECI above the tick's level 4
  EXPECT_EQ(hw->gate.irq_pending & 0x10, 0x10);
  uint8_t expected[kSectorBytes];
  cdtest::build_data_sector(expected, -3);
  EXPECT_EQ(std::memcmp(hw->cdc.ring, expected, kSectorBytes), 0);
  // MSF 0:02:00 is LBA 0 because of the 150-sector offset, so LBA -3 is sector 147, one second and
  // 72 frames. The decoder header holds these digits as BCD.
  EXPECT_EQ(hw->cdc.head[0], 0x00);
  EXPECT_EQ(hw->cdc.head[1], 0x01);  // 00:01:72
  EXPECT_EQ(hw->cdc.head[2], 0x72);
  EXPECT_EQ(hw->cdc.stat[0], 0x80);
  // DECI releases itself after 22,500 Subclocks.
  advance(22499);
  EXPECT_EQ(cd_irq_level(hw.get()), 5);
  advance(1);
  // The tick's level 4 has stayed pending below DECI, since nothing acknowledged it.
  EXPECT_EQ(cd_irq_level(hw.get()), 4);
  for (int i = 0; i < 5; ++i) next_tick();
  EXPECT_EQ(media.reads, (std::vector<int32_t>{-3, -2, -1, 0, 1, 2}));
  EXPECT_EQ(hw->cdc.wa, uint16_t(6 * kSectorBytes));
  EXPECT_EQ(hw->cdc.sectors_decoded, 6u);
  EXPECT_FALSE(cd_hardware_faulted(hw.get()));
}

TEST_F(CdHardwareTest, BrokenEdcIsDecodedAsBad) {
  spin_up();
  cdc_reg(10, 0x84);
  media.broken_edc_lba = 0;
  // LBA 3 is asked for so that the first sector read is the broken LBA 0. A bad EDC shows in the
  // decoder status and is no hardware fault.
  play_from(0, 2, 3);
  next_tick();
  EXPECT_EQ(hw->cdc.stat[0], 0x01);
  EXPECT_EQ(hw->cdc.stat[2], 0x14);
  next_tick();
  EXPECT_EQ(hw->cdc.stat[0], 0x80);
  EXPECT_FALSE(cd_hardware_faulted(hw.get()));
}

TEST_F(CdHardwareTest, SectorFaults) {
  spin_up();
  cdc_reg(10, 0x84);
  media.nosync_lba = -2;  // in the pregap: dropped without a fault
  play_from(0, 2, 0);
  next_tick();
  next_tick();
  // The second tick brought LBA -2, which was dropped, so one of two sectors is decoded.
  EXPECT_EQ(hw->cdc.sectors_decoded, 1u);
  EXPECT_EQ(hw->sector_fault, 0);
  media.mode2_lba = 1;  // past index 1: a fault
  // These ticks bring LBA -1, 0 and 1.
  for (int i = 0; i < 3; ++i) next_tick();
  EXPECT_EQ(hw->sector_fault, 2);
  EXPECT_EQ(hw->sector_fault_lba, 1);
  EXPECT_TRUE(cd_hardware_faulted(hw.get()));
  const size_t reads = media.reads.size();
  next_tick();
  EXPECT_EQ(media.reads.size(), reads);  // no further reads
  cd_hardware_reset(hw.get());
  EXPECT_EQ(hw->sector_fault, 0);
}

TEST_F(CdHardwareTest, MissingMediaFaults) {
  spin_up();
  play_from(0, 2, 0);
  ops.read_sector = nullptr;
  next_tick();
  EXPECT_EQ(hw->sector_fault, 1);
  EXPECT_EQ(hw->sector_fault_lba, -3);
  // With the fault cleared by hand reading goes on, at -2: the drive moved past -3 although its
  // read failed.
  hw->sector_fault = 0;
  ops.read_sector = MediaStub::read;
  media.fail = true;
  next_tick();
  EXPECT_EQ(hw->sector_fault, 1);
  EXPECT_EQ(hw->sector_fault_lba, -2);
}

TEST_F(CdHardwareTest, PlaysAudioTrackAt44100) {
  spin_up();
  play_from(0, 44, 0);  // track 2, LBA 3150: reading starts at 3147
  cdda_out.clear();
  const uint64_t first_tick = cdd_tick_time(&hw->cdd, hw->cdd.tick_count);
  // Seventy-five tick intervals make exactly one second, so both ends have a tick and 76 sectors
  // arrive.
  advance_to(first_tick + 12500000);  // one second after the first sector
  ASSERT_EQ(hw->cdda_error, 0);
  ASSERT_FALSE(taps.empty());
  EXPECT_EQ(taps[0].time, first_tick);
  EXPECT_EQ(taps[0].lba, 3147);
  EXPECT_EQ(taps.size(), 76u);
  EXPECT_EQ(hw->audio_sectors, 76u);
  // Silence before the first sector, then exactly 44,100 samples in the second that follows.
  auto first = std::find_if(cdda_out.begin(), cdda_out.end(), [&](auto& x) { return x.time > first_tick; });
  ASSERT_EQ(cdda_out.end() - first, 44100);
  // One sample lasts 12,500,000 / 44,100 = 283.4 Subclocks, rounded up to 284 for the first. A
  // sector holds 588 samples, so first[588] opens LBA 3148.
  EXPECT_EQ(first[0], (TimedSample{first_tick + 284, int16_t(3147 * 4), int16_t(-3147 * 4)}));
  EXPECT_EQ(first[588].left, 3148 * 4);
  EXPECT_EQ(cdda_out.back().time, first_tick + 12500000);
  EXPECT_EQ(first[-1].left, 0);
  EXPECT_EQ(sr8(0x36), 0);  // audio track
  // Pausing stops the stream; rendering goes on as silence.
  drive({6});
  advance(12500000 / 10);
  EXPECT_EQ(hw->cdda_error, 0);
  EXPECT_EQ(hw->cdda.mode, 0);
}

TEST_F(CdHardwareTest, ThirdAudioSectorFaults) {
  spin_up();
  play_from(0, 44, 0);
  next_tick();
  // A sector queued by hand, and the played one rewound, leave both buffers full at the next tick.
  advance_to(cdd_tick_time(&hw->cdd, hw->cdd.tick_count) - 1);
  uint8_t frame[kSectorBytes] = {};
  ASSERT_EQ(cdda_push_sector(&hw->cdda, hw->cdda.render_time, 1, frame), 0);
  hw->cdda.position = 0;
  EXPECT_EQ(hw->cdda_error, 0);
  // This tick brings the sector that finds no free buffer; one Subclock earlier there was no
  // error.
  advance(1);
  EXPECT_EQ(hw->cdda_error, CDDA_BUFFERS_FULL);
  EXPECT_TRUE(cd_hardware_faulted(hw.get()));
}

TEST_F(CdHardwareTest, PcmSamplesOnTheSubclockAxis) {
  ops.pcm_sink = cdtest::record_sample;
  ops.pcm_user = &pcm_out;
  advance(1000);
  advance(384 * 3);
  // 2152 Subclocks hold five periods of 384, the last ending at 1920. A further 3840 bring ten
  // more, from 384 x 6 on.
  ASSERT_EQ(pcm_out.size(), 5u);
  for (size_t i = 0; i < pcm_out.size(); ++i) EXPECT_EQ(pcm_out[i].time, 384 * (i + 1));
  // The batch path takes over when the span reserve is present.
  cdtest::RecordingSpans spans;
  std::vector<TimedSample> fallback;
  ops.pcm_user = &fallback;
  ops.pcm_spans = spans.settings(&fallback);
  advance(384 * 10);
  EXPECT_GT(spans.commits, 0u);
  EXPECT_TRUE(fallback.empty());
  EXPECT_EQ(spans.points.size(), 10u);
  EXPECT_EQ(spans.points.front().time, 384u * 6);
}

TEST_F(CdHardwareTest, RecordIsASnapshot) {
  spin_up();
  sw8(0x33, 0x7E);
  sw8(0x31, 20);
  cdc_reg(10, 0x84);
  play_from(0, 2, 0);
  next_tick();
  auto twin = make_hardware();
  std::memcpy(static_cast<void*>(twin.get()), hw.get(), sizeof(CdHardware));
  // The copy needs media of its own, or both runs would log into one list. The original had read
  // one sector before the copy, hence the minus one below.
  MediaStub media2;
  CdHostOps ops2 = ops;
  ops2.media_user = &media2;
  ops2.audio_sector_tap = nullptr;
  ops2.cdda_sink = nullptr;
  ops.audio_sector_tap = nullptr;
  ops.cdda_sink = nullptr;
  for (int i = 0; i < 20; ++i) {
    cd_hardware_advance(hw.get(), 100003, &ops);
    cd_hardware_advance(twin.get(), 100003, &ops2);
  }
  EXPECT_EQ(std::memcmp(twin.get(), hw.get(), sizeof(CdHardware)), 0);
  EXPECT_EQ(media.reads.size() - 1, media2.reads.size());
}

TEST_F(CdHardwareTest, SmallStepsEqualOneLargeStep) {
  // Everything running at once: drive reading, decoder DMA, stamp unit, PCM, timer.
  spin_up();
  sw8(0x33, 0x7E);
  sw8(0x31, 3);
  cdc_reg(1, 0x22);
  cdc_reg(10, 0x84);
  play_from(0, 2, 0);
  next_tick();
  sw8(0x04, 5);
  cdc_reg(2, 0xFF);
  cdc_reg(3, 0x07);
  cdc_reg(4, 0x00);
  cdc_reg(5, 0x00);
  cdc_reg(6, 0);
  ASSERT_EQ(hw->transfer.active, 1);
  start_pcm_channel(7);
  // Mode 2 gives Word RAM to the sub CPU; while the main CPU holds it, the start at 0xFF8066
  // answers CD_BUSY.
  hw->gate.memory_mode = 2;
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0xFF8062, 40), CD_DONE);
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0xFF8064, 200), CD_DONE);
  ASSERT_EQ(cd_write16(hw.get(), CD_CPU_SUB, 0xFF8066, 0x0100), CD_DONE);
  ops.audio_sector_tap = nullptr;
  ops.cdda_sink = nullptr;
  auto twin = make_hardware();
  std::memcpy(static_cast<void*>(twin.get()), hw.get(), sizeof(CdHardware));
  MediaStub media2;
  CdHostOps ops2 = ops;
  ops2.media_user = &media2;
  const uint32_t total = 700001;
  cd_hardware_advance(twin.get(), total, &ops2);
  uint32_t done = 0, k = 0;
  while (done < total) {
    // Steps of 1 to 23 Subclocks in a scattered order: 1, 8, 15, 22, 6 and so on. The last is
    // trimmed so that both records stop at the same time.
    const uint32_t step = std::min<uint32_t>(total - done, 1 + (k++ * 7919) % 23);
    cd_hardware_advance(hw.get(), step, &ops);
    done += step;
  }
  // Equal records prove little if the units stood still, so the DMA and the stamp unit must have
  // moved on.
  EXPECT_GT(hw->transfer.words, 1000u);
  EXPECT_GT(hw->stamp.lines_done, 0u);
  EXPECT_EQ(std::memcmp(twin.get(), hw.get(), sizeof(CdHardware)), 0);
  EXPECT_EQ(media.reads.size() - 1, media2.reads.size());
}


// The hardware may be advanced in pieces of any size (the scheduler leaves it
// behind between deadlines): what it does and what it hands the sinks must not
// depend on how the time is cut. Audio playing with PCM, and data reading at
// the fast-read speed, each with the timer running.
TEST_F(CdHardwareTest, PieceSizesDoNotChangeTheOutput) {
  struct Case {
    const char* name;
    uint8_t second;  // absolute MSF second to play from
    int fast;        // fast-read multiplier
  };
  const Case cases[] = {{"audio with PCM", 44, 1}, {"data at fast read", 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh record, so the table of contents that SetUp() loaded has to be
    // loaded again.
    hw = make_hardware();
    ASSERT_EQ(cdd_load_toc(&hw->cdd, &media.toc), 1);
    fast_read_multiplier = c.fast;
    cd_fast_read_reset();
    spin_up();
    sw8(0x33, 0x7E);
    sw8(0x31, 5);
    cdc_reg(10, 0x84);
    start_pcm_channel(13);
    play_from(0, c.second, 0);
    auto twin = make_hardware();
    std::memcpy(static_cast<void*>(twin.get()), hw.get(), sizeof(CdHardware));
    std::vector<TimedSample> cdda_whole, pcm_whole, cdda_pieces, pcm_pieces;
    MediaStub media2;
    CdHostOps whole = ops, pieces = ops;
    whole.media_user = &media2;
    whole.audio_sector_tap = pieces.audio_sector_tap = nullptr;
    whole.cdda_user = &cdda_whole;
    whole.pcm_sink = cdtest::record_sample;
    whole.pcm_user = &pcm_whole;
    pieces.cdda_user = &cdda_pieces;
    pieces.pcm_sink = cdtest::record_sample;
    pieces.pcm_user = &pcm_pieces;
    const uint32_t total = 6250001;  // half a second
    cd_fast_read_reset();
    cd_hardware_advance(twin.get(), total, &whole);
    // The first run has moved the fast-read globals, which both runs share; without this reset the
    // second could start from other counters than the first.
    cd_fast_read_reset();
    uint32_t done = 0, k = 0;
    while (done < total) {
      // 1 to 383 Subclocks, shorter than a PCM period of 384, so a piece ends at most one PCM
      // sample.
      const uint32_t step = std::min<uint32_t>(total - done, 1 + (k++ * 7919) % 383);
      cd_hardware_advance(hw.get(), step, &pieces);
      done += step;
    }
    EXPECT_EQ(hw->cdda_error, 0);
    EXPECT_EQ(hw->sector_fault, 0);
    // Half a second at 75 sectors per second is about 37, so this shows that the drive kept
    // reading.
    EXPECT_GT(hw->sectors_read + hw->audio_sectors, 35u);
    EXPECT_EQ(std::memcmp(twin.get(), hw.get(), sizeof(CdHardware)), 0);
    EXPECT_EQ(cdda_pieces, cdda_whole);
    EXPECT_EQ(pcm_pieces, pcm_whole);
    // Two empty lists would also be equal.
    EXPECT_FALSE(pcm_whole.empty());
  }
}

}  // namespace
