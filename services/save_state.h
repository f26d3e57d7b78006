// Save states: the byte image of the whole emulated console ("SARST01"
// header with the build fingerprint, six sections, CRC-32), its capture from
// the running machine between two frames and its restore into it.
//
// Sections: 1 the Machine record with its host values zeroed, 2 work RAM,
// 3 the values kept beside the Machine (the Genesis bus clock, the drive's
// fast-read schedule and the host's picture-signature run that sets the
// fast-read factor), 4 FM, 5 PSG, 6 the audio pipeline (empty when none is
// registered). An image is valid only for the build that wrote it. Every
// byte of sections 1 to 6 is one that a capture right after restoring the
// image writes again: a restore refuses host-only or padding bytes that are
// not zero.
#pragma once

#include <cstddef>
#include <cstdint>

struct Machine;
struct AudioPipeline;

// Result of capture_state and restore_state.
typedef int StateStatus;
enum : int {
  STATE_OK = 0,
  STATE_NOT_AT_FRAME_BOUNDARY = 1,
  STATE_OUT_OF_MEMORY = 2,
  STATE_OTHER_VERSION = 3,
  STATE_DAMAGED = 4,
  STATE_ERROR = 5,
};

// The 88-byte header at the start of every image; integers little-endian.
struct StateHeader {
  uint8_t magic[8];  // "SARST01" and a zero byte
  uint8_t fingerprint[32];
  uint32_t header_size;    // 88
  uint32_t section_count;  // 6
  uint32_t section_size[6];
  uint32_t crc;       // CRC-32 (crc32_ieee) of every byte after the header
  uint32_t reserved;  // 0
  uint64_t frame;     // the machine's frame counter at the capture
};
static_assert(sizeof(StateHeader) == 88, "the state header is 88 bytes");

enum : uint32_t {
  kStateHeaderBytes = 88,
  kStateSections = 6,
  kMachineSectionBytes = 1650040,
  kWorkRamSectionBytes = 65536,
  kBusClockSectionBytes = 64,
};

// Section 3, little-endian, in this order whatever order the values have in
// memory.
struct StateSideValues {
  // The Genesis bus clock.
  uint64_t bus_frame;
  uint32_t last_sound_writer_pc;
  uint32_t bus_cycles;
  uint32_t bus_offset;
  uint32_t zero;  // 0
  // The drive's fast-read schedule and the transfers it counts.
  uint64_t fast_tick_time;
  uint64_t completed_transfers;
  uint64_t transfers_at_last_sector;
  uint32_t transfer_length;
  // The host's picture-signature run.
  uint32_t signature_repeats;
  uint64_t picture_signature;
};
static_assert(sizeof(StateSideValues) == kBusClockSectionBytes, "section 3 is the side values without padding");
// Header and the three fixed sections: where the FM section starts.
constexpr uint64_t kStateFixedBytes =
    uint64_t(kStateHeaderBytes) + kMachineSectionBytes + kWorkRamSectionBytes + kBusClockSectionBytes;
extern const uint8_t kStateMagic[8];

// "ok", "not at a frame boundary", "out of memory", "made by another
// version", "damaged state"; "state error" for every other code.
const char* state_status_text(int status);

// The pipeline whose state becomes section 6 (null: none).
void set_state_audio_pipeline(AudioPipeline* pipeline);
AudioPipeline* state_audio_pipeline();

// A new image (malloc, the caller frees it) of the machine at a frame
// boundary; 1, 2 or 5 leave *image null and *size 0.
StateStatus capture_state(Machine* machine, uint8_t** image, uint64_t* size);
// capture_state in two steps, for a caller that checksums the image on
// another thread: the image without its CRC-32, then the CRC-32 put in.
StateStatus capture_state_unsealed(Machine* machine, uint8_t** image, uint64_t* size);
void seal_state_image(uint8_t* image, uint64_t size);
// Checks the image and puts it back; a refusal changes nothing. The image
// stays the caller's.
StateStatus restore_state(Machine* machine, const uint8_t* image, uint64_t size);

// True while the machine is inside a step (or a line callback).
bool state_machine_busy(const Machine* machine);
// The first emulated value of a machine record that the runtime could not run
// with (an index or position outside its array, clocks that disagree, a
// program counter without code, a running Z80 that would run into an
// instruction without a translation, YM2612 timers that never run out), or
// null when the record is sound.
const char* machine_section_problem(const Machine* machine);
// The main CPU's longest step in Subclocks (an instruction charged the stall
// of the longest VDP transfer from its memory): how far the main CPU may lie
// ahead of the hardware's clock between frames, and a CPU held by the main
// CPU behind it.
uint64_t main_cpu_longest_step();
// The first value of an audio pipeline section that disagrees with the
// machine record beside it (the sound rendered up to another frame's end, CD
// audio points that do not follow the drive's clock), or null.
const char* pipeline_section_problem(const Machine* machine, const uint8_t* section, uint64_t size);
// The first value of the FM or PSG section that the audio pipeline beside
// them (at the end of the machine's last frame) could not render on from:
// the chips' remainders of a sample not yet rendered not those of its time,
// a PSG noise register that would never sound again. Null when none, or
// when a section is too short to hold it (its loader refuses that).
const char* chip_sections_problem(const Machine* machine, const uint8_t* fm, uint64_t fm_size, const uint8_t* psg,
                                  uint64_t psg_size);
// The first value of section 3 that the machine record beside it could not
// run with (a fast-read tick outside the drive's next tick, a zero word that
// is not), or null.
const char* side_section_problem(const Machine* machine, const StateSideValues& side);
