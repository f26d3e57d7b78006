/*
 * Moves the CD side forward in Subclocks and handles its resets and interrupt acknowledgements.
 * cd_hardware_advance cuts the requested time into chunks that end no later than the next drive
 * event, DMA word or stamp completion, and takes the sound, decoder, stamp, transfer and drive
 * blocks over each chunk in that order. The drive hands sectors back through cdd_sector_sink,
 * which feeds the decoder or the CD audio output. All blocks share one CdHardware: finished work
 * raises bits in gate.irq_pending, and faults stay latched until a reset clears them.
 */
#include "segacd/cd_hardware.h"

#include <cstring>

namespace {

constexpr uint64_t kCddaWrap = kSubclocksPerSecond;

// Times at which the blocks render are those of the drive clock.
void render_pcm(CdHardware* hw, uint64_t start, uint32_t chunk, const CdHostOps* ops) {
  PcmChip* pcm = &hw->pcm;
  if (!ops) {
    pcm_advance_timed(pcm, start, chunk, nullptr, nullptr);
  } else if (ops->pcm_sink) {
    // With a remainder of 300, a chunk of 83 reaches 383 and takes the plain path; 84 goes to the
    // span renderer.
    if (ops->pcm_spans.reserve && uint64_t(pcm->remainder) + chunk > 383)
      pcm_render_spans(hw, start, chunk, ops->pcm_sink, ops->pcm_user, &ops->pcm_spans);
    else
      pcm_advance_timed(pcm, start, chunk, ops->pcm_sink, ops->pcm_user);
  } else {
    pcm_advance(pcm, chunk, ops->pcm_untimed_sink, ops->pcm_untimed_user);
  }
}

void render_cdda(CdHardware* hw, uint64_t until, uint32_t chunk, const CdHostOps* ops) {
  if (hw->cdda_error) return;
  int r;
  uint64_t count = 0;
  if (!ops) {
    r = cdda_render(&hw->cdda, until, nullptr, nullptr, &count);
  } else if (ops->cdda_spans.reserve && uint64_t(chunk) * kCddaRate + hw->cdda.phase > kCddaWrap - 1) {
    r = cdda_render_spans(&hw->cdda, until, ops->cdda_sink, ops->cdda_user, &count, &ops->cdda_spans);
  } else {
    r = cdda_render(&hw->cdda, until, ops->cdda_sink, ops->cdda_user, &count);
  }
  // Latched: later calls return at once, so CD audio is not rendered again until a reset clears
  // the error.
  if (r != 0) hw->cdda_error = uint8_t(r);
}

void check_timer(CdHardware* hw) {
  GateArray* g = &hw->gate;
  if (g->timer_interval == 0) return;
  const uint64_t period = (uint64_t(g->timer_interval) + 1) * 384;
  const uint64_t elapsed = g->sub_time - g->timer_base;
  // Interval 9 gives a period of 3840. After 8000 clocks one interrupt stands for both periods and
  // the base moves to 320 clocks ago, so a late check does not make the timer drift.
  if (elapsed >= period) {
    g->irq_pending |= 1 << 3;
    g->timer_base = g->sub_time - elapsed % period;
  }
}

}  // namespace

int cd_hardware_init(CdHardware* hw, const uint8_t* firmware, size_t size) {
  if (!hw || !firmware || size != kFirmwareSize) return 0;
  // Must precede the reset, which reads sub_time and increments sub_reset_count instead of setting
  // them.
  std::memset(static_cast<void*>(hw), 0, sizeof(*hw));
  std::memcpy(hw->firmware, firmware, kFirmwareSize);
  std::memset(hw->backup_ram, 0xFF, sizeof(hw->backup_ram));
  cd_hardware_reset(hw);
  // A new CD side starts without a fast-read schedule or counted transfers,
  // whatever an earlier machine of the process left there.
  cd_fast_read_reset();
  completed_transfers = transfers_at_last_sector = 0;
  transfer_length = 0;
  fast_reads_on_ticks = 0;
  return 1;
}

void cd_hardware_reset(CdHardware* hw) {
  GateArray* g = &hw->gate;
  pcm_reset(&hw->pcm);
  cdd_reset(&hw->cdd);
  // Takes the drive's clock, so it has to follow cdd_reset.
  cdda_reset(&hw->cdda, hw->cdd.cycles, kFaderUnity);
  hw->cdda_error = 0;
  cdc_reset(&hw->cdc);
  hw->cdc_destination = 0;
  hw->dma_address = 0;
  stamp_reset(&hw->stamp);
  cdc_transfer_reset(&hw->transfer);
  g->sub_reset_count += 1;
  hw->sectors_read = hw->audio_sectors = 0;
  std::memset(g->commands, 0, sizeof(g->commands));
  std::memset(g->statuses, 0, sizeof(g->statuses));
  hw->sector_fault = 0;
  hw->sector_fault_lba = 0;
  g->timer_interval = 0;
  g->main_control = g->write_protect = g->prg_bank = g->irq_mask = g->irq_pending = 0;
  g->flags[0] = g->flags[1] = 0;
  g->memory_mode = MEMORY_MODE_RET;
  g->font_colour = 0;
  g->hint_vector = 0xFFFF;
  g->led_bits = g->dma_word_latch = g->font_bits = 0;
  // sub_time runs on through a reset; the times below are rebased on it.
  g->peripheral_reset_end = g->sub_time + kPeripheralResetClocks;
  g->stopwatch_base = g->timer_base = g->sub_time;
}

// Leaves the gate array's registers and pending interrupts, the stamp unit and a latched sector
// fault as they are.
void cd_peripheral_reset(CdHardware* hw) {
  hw->gate.peripheral_reset_end = hw->gate.sub_time + kPeripheralResetClocks;
  pcm_reset(&hw->pcm);
  cdd_reset(&hw->cdd);
  cdc_reset(&hw->cdc);
  cdda_reset(&hw->cdda, hw->cdd.cycles, kFaderUnity);
  hw->cdda_error = 0;
  cdc_transfer_reset(&hw->transfer);
}

void cdd_sector_sink(void* user, int32_t lba) {
  CdSectorSinkUser* u = static_cast<CdSectorSinkUser*>(user);
  CdHardware* hw = u->hw;
  const CdHostOps* ops = u->ops;
  if (hw->sector_fault) return;
  uint8_t frame[kSectorBytes];
  if (!ops || !ops->read_sector || !ops->read_sector(ops->media_user, lba, frame)) {
    hw->sector_fault = 1;
    hw->sector_fault_lba = lba;
    return;
  }
  hw->sectors_read += 1;
  const DiscToc& toc = hw->cdd.toc;
  // Picks the last entry starting at or before lba, which needs ascending starts; an earlier lba
  // falls to entry 0.
  uint32_t track = 0;
  for (uint32_t i = 0; i < toc.track_count && i < 99; ++i) {
    if (toc.entries[i].start <= lba) track = i;
    else break;
  }
  const DiscTocEntry& e = toc.entries[track];
  if (e.type == 1) {
    cdda_data_sector(&hw->cdda);
    const int check = cd_sector_check(frame);
    // Before index 1, sectors without sync or not in mode 1 are skipped. From index 1 on, only a
    // wrong mode is a fault; other failed checks still reach the decoder, marked bad.
    if (lba < e.index1) {
      if (check == CD_SECTOR_NO_SYNC || check == CD_SECTOR_NOT_MODE1) return;
    } else if (check == CD_SECTOR_NOT_MODE1) {
      hw->sector_fault = 2;
      hw->sector_fault_lba = lba;
      return;
    }
    cdc_decode_sector(&hw->cdc, frame, check == CD_SECTOR_OK);
    return;
  }
  hw->audio_sectors += 1;
  cdda_start(&hw->cdda);
  const int r = cdda_push_sector(&hw->cdda, hw->cdd.cycles, lba, frame);
  // Keeps the first error.
  if (r != 0 && hw->cdda_error == 0) hw->cdda_error = uint8_t(r);
  if (ops->audio_sector_tap) ops->audio_sector_tap(ops->tap_user, hw->cdd.cycles, lba, frame);
}

void cd_hardware_advance(CdHardware* hw, uint32_t n, const CdHostOps* ops) {
  uint32_t left = n;
  CdSectorSinkUser sink_user{hw, ops};
  CddDrive* drive = &hw->cdd;
  while (left > 0) {
    if (drive->status != CDD_PLAYING) cdda_stop(&hw->cdda);
    uint32_t chunk = left;
    const uint64_t next = cdd_next_event(drive);
    // An event due now gives a chunk of 0: time stands still for this pass and cdd_run handles the
    // event. An event time already past does not shorten the chunk.
    if (next >= drive->cycles && next - drive->cycles < left) chunk = uint32_t(next - drive->cycles);
    if (hw->transfer.active) {
      const uint32_t slot = kCdcWordClocks - hw->transfer.remainder;
      if (chunk > slot) chunk = slot;
    }
    // With bit 0 or bit 2 of the memory mode set, a busy stamp operation is held and must not
    // limit the chunk.
    const bool stamp_runs = (hw->gate.memory_mode & 5) == 0;
    if (hw->stamp.busy && stamp_runs && chunk > hw->stamp.remaining_clocks) chunk = hw->stamp.remaining_clocks;
    const uint64_t start = drive->cycles;
    const uint64_t end = start + chunk;

    // Short chunks that complete no sample, line or drive event only move the counters on.
    if (hw->pcm.remainder + uint64_t(chunk) < kPcmSampleClocks)
      hw->pcm.remainder = uint16_t(hw->pcm.remainder + chunk);
    else
      render_pcm(hw, start, chunk, ops);
    CddaOutput* cdda = &hw->cdda;
    // The phase can be advanced by plain addition only if the output has been rendered exactly up
    // to start; otherwise render_cdda has to bring it to end.
    if (hw->cdda_error == 0 && (cdda->errors & 0xC) == 0 && cdda->render_time == start &&
        chunk < (12544099 - cdda->phase) / kCddaRate) {
      cdda->phase += uint64_t(chunk) * kCddaRate;
      cdda->render_time = end;
    } else {
      render_cdda(hw, end, chunk, ops);
    }
    if (hw->cdc.decoder_irq_clocks) cdc_deci_countdown(&hw->cdc, chunk);
    if (stamp_runs && hw->stamp.busy &&
        stamp_render(&hw->stamp, hw->word_ram, (hw->gate.memory_mode >> 3) & 3, chunk))
      hw->gate.irq_pending |= 1 << 1;
    // An idle transfer still counts its position within a word, so one started later keeps to the
    // same word grid.
    if (hw->transfer.active)
      cdc_transfer_run(hw, &hw->transfer, chunk);
    else
      hw->transfer.remainder = uint8_t((hw->transfer.remainder + chunk) % kCdcWordClocks);
    // Runs last, so audio up to end is rendered before a sector arriving at end is pushed.
    if (next > end && !cdd_fast_read_applies(drive)) {
      fast_tick_time = 0;
      drive->cycles = end;
    } else if (cdd_run(drive, chunk, cdd_sector_sink, &sink_user)) {
      hw->gate.irq_pending |= 1 << 4;
    }
    left -= chunk;
  }
  // Moves once per call, so the timer raises at most one interrupt however large n is.
  hw->gate.sub_time += n;
  check_timer(hw);
}

// Level 3 clears bit 3, the timer's; levels outside 1 to 6 are ignored.
void cd_irq_ack(CdHardware* hw, int level) {
  if (level >= 1 && level <= 6) hw->gate.irq_pending &= uint8_t(~(1u << level));
}
