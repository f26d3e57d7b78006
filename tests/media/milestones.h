// Headless milestone runs: a program's registry on the whole machine, run
// frame by frame from the user's (or a test's) firmware and disc, with a
// scripted pad, watching where the CPUs run, whether the Z80 steps, what the
// picture shows and what the sound chips are sent. Each milestone must be
// reached, in order, within its frame limit; a miss or a fault ends the run.
// The report is a few lines: one per milestone with the frame it was reached
// at and, on a failure, its reason followed by what was reached, to paste
// into a report: the last milestone passed, the frame, both CPUs' program
// counters with the images that hold a record there, the Z80's, and the miss
// that stopped the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ImageDescriptor;
struct ImageRegistry;
struct Machine;

namespace milestones {

// What a milestone looks at. Sampled at every line of every frame (program
// counters) and after every frame (picture); the counters run from the start.
struct View {
  const Machine* machine = nullptr;
  uint64_t frame = 0;  // frames run so far
  uint32_t main_pc = 0;
  uint32_t sub_pc = 0;
  uint16_t z80_pc = 0;
  const uint8_t* z80_ram = nullptr;  // the 8 KiB of Z80 RAM
  uint64_t main_instructions = 0;
  uint64_t sub_instructions = 0;
  uint64_t z80_instructions = 0;
  uint64_t ym_data_writes = 0;
  uint64_t ym_key_ons = 0;  // writes of register 0x28 with an operator bit set
  uint64_t psg_writes = 0;
  uint64_t pcm_frames = 0;             // frames that ended with the PCM chip sounding and a channel on
  uint32_t picture_colours = 0;        // distinct colours of the last finished picture (sampled, capped at 64)
  uint32_t pixel(int x, int y) const;  // of the last finished picture
};

struct Milestone {
  std::string name;
  uint64_t frame_limit = 0;  // frames allowed after the previous milestone was reached
  std::function<bool(const View&)> reached;
};

// A pad held from `frame` for `frames` frames (PadMask bits: up, down, left,
// right, B, C, A, Start, X, Y, Z, Mode from bit 0).
struct PadPress {
  uint64_t frame = 0;
  uint64_t frames = 1;
  uint16_t mask = 0;
};

struct Run {
  std::vector<uint8_t> firmware;
  std::string disc_path;
  const ImageRegistry* registry = nullptr;
  // The firmware table service's digests (both or neither).
  const uint8_t* firmware_sha256 = nullptr;
  const uint8_t* routine_sha256 = nullptr;
  std::vector<Milestone> milestones;
  std::vector<PadPress> pads;
};

// The milestones of a run in order: the one waited for is reached at any view
// sampled while a frame runs or at the frame's end, several may be reached
// at one frame's end, and one not reached within its frame limit after the
// previous one (after the start, for the first) is missed.
class Progress {
 public:
  explicit Progress(const std::vector<Milestone>& milestones) : milestones_(milestones) {}
  // A view sampled while a frame runs.
  void sample(const View& v);
  // The view at a frame's end: a report line for each milestone reached;
  // false, with the line of the miss, when the one waited for missed its
  // frame limit.
  bool end_frame(const View& v, std::string* report);
  // The first lines of what was reached, after a failure at view v: the last
  // milestone passed and the frame.
  void what_was_reached(const View& v, std::string* report) const;
  bool done() const { return next_ == milestones_.size(); }
  size_t passed() const { return next_; }
  const Milestone& waiting() const { return milestones_[next_]; }

 private:
  const std::vector<Milestone>& milestones_;
  size_t next_ = 0;          // the milestone being waited for
  uint64_t since_frame_ = 0;  // frame at which the previous milestone was reached
  bool reached_now_ = false;  // the milestone waited for held at a sampled view
};

enum Outcome { kAllReached = 0, kMissed = 1, kStopped = 2, kSetupFailed = 3 };

// Runs the milestones; the report gets one line per milestone reached and
// one for the failure. The machine is the process's one machine.
Outcome run(const Run& run, std::string* report);

// The names of the images of a CPU's list that hold a record at pc, in list
// order: the first and how many more ("none" when no image does).
std::string images_at(const ImageDescriptor* const* images, uint64_t count, uint32_t pc);

// Ranges of program counters, for milestone conditions.
inline bool in(uint32_t pc, uint32_t from, uint32_t to) { return pc >= from && pc < to; }

}  // namespace milestones
