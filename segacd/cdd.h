// The CD drive as the sub CPU sees it: ten-nibble command and status ports,
// the 75 Hz clock, seek and track-skip timing, and sector delivery.
#pragma once

#include <cstdint>

#include "runtime/time_base.h"

#include "segacd/cdd_toc.h"

struct CddDrive {
  DiscToc toc;
  uint8_t command_nibbles[10];
  uint8_t status_nibbles[10];
  uint8_t latched_command[10];
  uint8_t control;  // bit 2 HOCK, bit 0 command unanswered
  uint8_t status;
  uint8_t report;
  uint8_t report_track;
  uint8_t post_seek_state;
  uint8_t report_valid;
  uint8_t tray_open;
  uint8_t command_pending;
  uint8_t unsupported_command;
  uint8_t motor_started;
  uint8_t track_skip_active;
  uint8_t skip_inward;
  uint16_t fader_register;
  int32_t lba;
  int32_t seek_target;
  int32_t skip_start_lba;
  int32_t skip_target;
  int8_t scan_step;
  uint32_t skip_tracks;
  uint32_t skip_steps;
  uint64_t cycles;
  uint64_t tick_base;
  uint64_t tick_count;
  uint64_t answer_time;
  uint64_t seek_deadline;
  uint64_t fader_busy_end;
  uint64_t skip_start_time;
  uint64_t skip_step_time;
};

enum CddState : uint8_t {
  CDD_STOPPED = 0,
  CDD_PLAYING = 1,
  CDD_SEEKING = 2,
  CDD_SCANNING = 3,
  CDD_PAUSED = 4,
  CDD_TRAY_OPEN = 5,
  CDD_READING_TOC = 9,
  CDD_TRACK_SKIP = 10,
  CDD_NO_DISC = 11,
  CDD_END_OF_DISC = 12,
};

constexpr uint64_t kCddAnswerDelay = 1250;

// Process-wide fast-read state, outside the machine record. The multiplier
// and fast_seek are the host's; the schedule and the transfer counters start
// over with each new CD side (cd_hardware_init) and are carried by a save
// state beside the machine record.
extern uint32_t fast_read_multiplier;
extern bool fast_seek;
extern uint64_t fast_tick_time;
extern uint64_t completed_transfers;
extern uint64_t transfers_at_last_sector;
extern uint32_t transfer_length;
// Fast reads that fell on a 75 Hz tick with a transfer completed since the
// last sector (the tick reads the next sector, the fast read none): a count
// for tests, cleared with the schedule by cd_hardware_init.
extern uint64_t fast_reads_on_ticks;

typedef void (*CddSectorSink)(void* user, int32_t lba);

uint8_t cdd_read_reg(const CddDrive* drive, uint32_t offset);
void cdd_write_reg(CddDrive* drive, uint32_t offset, uint8_t value);
int cdd_run(CddDrive* drive, uint32_t n, CddSectorSink sink, void* user);
uint64_t cdd_next_event(const CddDrive* drive);
// True while the host's fast read adds sectors between the 75 Hz ticks.
bool cdd_fast_read_applies(const CddDrive* drive);
void cdd_report_status(CddDrive* drive, uint8_t code);
void cdd_reset(CddDrive* drive);
// The largest leadout a disc can have (99:59:74 less the two-second lead-in).
constexpr int32_t kCddLongestLeadout = 449849;
// 1 when toc describes a disc the drive can play: 1 to 99 tracks from LBA
// -150 on, each starting where the one before ends, index 1 of the first at
// 0, the last ending at the leadout, the leadout at most kCddLongestLeadout.
int cdd_toc_valid(const DiscToc* toc);
int cdd_load_toc(CddDrive* drive, const DiscToc* toc);
void cd_fast_read_reset();
int32_t cdd_lba_at_radius(int32_t first_start, int32_t leadout, int64_t radius);
// Pickup radius at an LBA in 0.1 micrometre; ceiling form rounds up.
int64_t cdd_radius(int32_t lba, bool ceiling);
// Subclock time of 75 Hz tick n counted from tick_base.
uint64_t cdd_tick_time(const CddDrive* drive, uint64_t n);
