/*
 * Drives one machine frame by frame until a list of conditions has come true in order, a frame
 * limit runs out or a frame returns an error. run() builds a State and hands its address to the
 * line and chip-write callbacks, which fill the shared View while run_frame executes. After each
 * good frame the loop adds the once-per-frame values and lets Progress judge the view. Progress
 * works on views alone and keeps only its place in the list. The callbacks point into a local
 * State, so run() clears them before it returns, and the disc is closed after the machine that
 * reads it is destroyed.
 */
#include "tests/media/milestones.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/machine.h"
#include "segacd/cdd.h"
#include "segacd/disc_image.h"
#include "segacd/table_service.h"

namespace milestones {

namespace {

// Static storage keeps the machine off the stack. run() clears it at each start, so two runs must
// not overlap.
Machine the_machine;

// The pointer and the reference inside progress both lead to the caller's Run, which has to
// outlive this object.
struct State {
  explicit State(const Run* r) : run(r), progress(r->milestones) {}
  const Run* run;
  Progress progress;
  View view;
  // The address last written to each part; a data write does not carry its register number, so it
  // has to be remembered here.
  uint8_t ym_address[2] = {};
};

// Runs at each line and once more after each frame. It leaves frame and picture_colours alone, so
// a condition tested in mid-frame sees the picture count of the frame before.
void sample_cpus(State* s, const Machine* m) {
  const CdMachine& cd = m->cd_machine;
  View& v = s->view;
  v.machine = m;
  // 68000 addresses have 24 bits; without the mask, set upper bits would defeat comparisons with
  // plain addresses.
  v.main_pc = cd.main_context.pc & 0xFFFFFF;
  v.sub_pc = cd.sub_context.pc & 0xFFFFFF;
  v.z80_pc = m->z80.registers.pc;
  v.z80_ram = m->genesis_bus.z80_ram;
  v.main_instructions = cd.main_context.instructions;
  v.sub_instructions = cd.sub_context.instructions;
  v.z80_instructions = m->z80.instructions;
  s->progress.sample(v);
}

void on_line(void* user, Machine* m, int) { sample_cpus(static_cast<State*>(user), m); }

void on_chip_write(void* user, uint64_t, uint8_t kind, uint8_t value) {
  State* s = static_cast<State*>(user);
  if (kind == 4) {
    ++s->view.psg_writes;
    return;
  }
  // Kinds 0 to 3 remain: bit 1 picks the part and bit 0 tells data from address, so kind 3 is data
  // for part 1.
  const int part = kind >> 1;
  if ((kind & 1) == 0) {
    s->ym_address[part] = value;
    return;
  }
  ++s->view.ym_data_writes;
  // Register 0x28 exists in part 0 only. Its upper four bits switch operators on: 0xF0 counts as a
  // key-on, 0x00 is a key-off and does not.
  if (part == 0 && s->ym_address[0] == 0x28 && (value & 0xF0)) ++s->view.ym_key_ons;
}

// Distinct colours of the visible picture, sampling every 4th pixel of every
// 2nd line; stops counting at 64.
uint32_t count_colours(const Machine* m) {
  // Both loops test n < 64 before each sample, so the append below stays within this array.
  uint32_t seen[64];
  uint32_t n = 0;
  // A size of 0 is replaced by 320x224, which gives 80 samples on each of 112 lines.
  const uint32_t w = m->picture_width ? m->picture_width : 320, h = m->picture_height ? m->picture_height : 224;
  for (uint32_t y = 0; y < h && y < 240 && n < 64; y += 2)
    for (uint32_t x = 0; x < w && x < 512 && n < 64; x += 4) {
      const uint32_t c = m->pixels.pixels[y][x];
      bool known = false;
      for (uint32_t i = 0; i < n && !known; ++i) known = seen[i] == c;
      if (!known) seen[n++] = c;
    }
  return n;
}

// The order of the names has to follow the numeric results of run_frame.
const char* result_name(uint32_t r) {
  static const char* const kNames[] = {
      "ok", "miss", "stopped", "bus_error", "address_error", "no_wait_handler", "reentered", "unsupported"};
  return r < 8 ? kNames[r] : "unknown";
}

int read_sector(void* disc, int32_t lba, uint8_t* frame) {
  return disc_image_read_sector(static_cast<DiscImage*>(disc), lba, frame);
}

// The attribute lets the compiler check the values from parameter 3 on against the format in
// parameter 2.
void line(std::string* report, const char* format, ...) __attribute__((format(printf, 2, 3)));
void line(std::string* report, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  // Text beyond 511 characters is cut, and the buffer is still terminated.
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  *report += buf;
  *report += '\n';
}

// What was reached, after a failure: a few lines to paste into a report.
void reached(std::string* report, const State& s, const Machine* m, uint32_t result) {
  const Run& r = *s.run;
  const CdMachine& cd = m->cd_machine;
  s.progress.what_was_reached(s.view, report);
  const uint32_t main_pc = cd.main_context.pc & 0xFFFFFF, sub_pc = cd.sub_context.pc & 0xFFFFFF;
  line(report, "  main CPU at 0x%06X: %s", main_pc,
       images_at(r.registry->main_images, r.registry->main_count, main_pc).c_str());
  line(report, "  sub CPU at 0x%06X: %s", sub_pc,
       images_at(r.registry->sub_images, r.registry->sub_count, sub_pc).c_str());
  line(report, "  Z80 at 0x%04X", unsigned(m->z80.registers.pc));
  // Only a miss has an address to add. The Z80 is asked first, because last_cpu tells just the two
  // 68000s apart.
  if (result != RUN_MISS) return;
  if (m->z80.stop_category & Z80_STOP_MISS)
    line(report, "  last miss: Z80 at 0x%04X", unsigned(m->z80.miss_address));
  else
    line(report, "  last miss: %s CPU at 0x%06X", cd.last_cpu ? "sub" : "main", cd.last_cpu ? sub_pc : main_pc);
}

}  // namespace

// Latches a condition that may hold for a few lines only, until end_frame uses it up. Only the
// milestone waited for is tested; a later one that holds early is not remembered.
void Progress::sample(const View& v) {
  if (!done() && milestones_[next_].reached(v)) reached_now_ = true;
}

bool Progress::end_frame(const View& v, std::string* report) {
  // Several milestones may be reached in one frame.
  while (!done() && (reached_now_ || milestones_[next_].reached(v))) {
    line(report, "reached at frame %6llu: %s", static_cast<unsigned long long>(v.frame),
         milestones_[next_].name.c_str());
    since_frame_ = v.frame;
    // The latch belongs to the milestone just passed; left set, it would pass the next one
    // untested.
    reached_now_ = false;
    ++next_;
  }
  // With the previous milestone at frame 100 and a limit of 10, frame 109 still waits and frame
  // 110 is a miss, unless the loop above has just passed the milestone there.
  if (done() || v.frame - since_frame_ < milestones_[next_].frame_limit) return true;
  line(report,
       "missed: %s (not within %llu frames; frame %llu: main 0x%06X, sub 0x%06X, Z80 0x%04X, %llu Z80 "
       "instructions, %llu key-ons, %u colours)",
       milestones_[next_].name.c_str(), static_cast<unsigned long long>(milestones_[next_].frame_limit),
       static_cast<unsigned long long>(v.frame), v.main_pc, v.sub_pc, unsigned(v.z80_pc),
       static_cast<unsigned long long>(v.z80_instructions), static_cast<unsigned long long>(v.ym_key_ons),
       v.picture_colours);
  return false;
}

void Progress::what_was_reached(const View& v, std::string* report) const {
  line(report, "what was reached:");
  if (next_ == 0)
    line(report, "  last milestone passed: none");
  else
    line(report, "  last milestone passed: %s (frame %llu)", milestones_[next_ - 1].name.c_str(),
         static_cast<unsigned long long>(since_frame_));
  line(report, "  frame %llu", static_cast<unsigned long long>(v.frame));
}

std::string images_at(const ImageDescriptor* const* images, uint64_t count, uint32_t pc) {
  std::string first;
  uint64_t more = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const ImageDescriptor* d = images[i];
    if (!d || !d->records) continue;
    const CatalogRecord* end = d->records + d->record_count;
    // The binary search needs each image's records in ascending order of pc.
    const CatalogRecord* at =
        std::lower_bound(d->records, end, pc, [](const CatalogRecord& c, uint32_t p) { return c.pc < p; });
    if (at == end || at->pc != pc) continue;
    if (first.empty())
      first = d->name;
    else
      ++more;
  }
  if (first.empty()) return "none";
  return more ? first + " and " + std::to_string(more) + " more" : first;
}

uint32_t View::pixel(int x, int y) const {
  // These are the limits of the pixel buffer, not of the picture, which may be smaller.
  if (!machine || x < 0 || y < 0 || x >= 512 || y >= 240) return 0;
  return machine->pixels.pixels[y][x];
}

Outcome run(const Run& r, std::string* report) {
  report->clear();
  char message[512] = {0};
  DiscImage* disc = disc_image_open(r.disc_path.c_str(), nullptr, message, sizeof message);
  if (!disc) {
    line(report, "setup failed: disc %s: %s", r.disc_path.c_str(), message);
    return kSetupFailed;
  }
  Machine* m = &the_machine;
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  if (!machine_create(m, r.firmware.data(), r.firmware.size(), r.registry)) {
    disc_image_close(disc);
    line(report, "setup failed: the machine refused the firmware or the registry");
    return kSetupFailed;
  }
  cdd_load_toc(&m->cd_hardware.cdd, disc_image_toc(disc));
  cd_set_media_reader(&m->cd_machine, read_sector, disc, nullptr, nullptr);
  // The digests are set without naming a machine, so they would outlast this run; the two nulls at
  // the end take them back.
  if (r.firmware_sha256 && r.routine_sha256) bios_table_service_set_digests(r.firmware_sha256, r.routine_sha256);
  install_bios_table_service(&m->cd_machine, r.firmware.data(), r.firmware.size());

  State s(&r);
  m->chip_write = on_chip_write;
  m->chip_write_user = &s;
  machine_set_line_callback(m, on_line, &s);

  Outcome outcome = kAllReached;
  while (!s.progress.done()) {
    uint16_t pad = 0;
    // view.frame is the number of frames already run: a press at frame 60 for 2 frames is held in
    // the 61st and 62nd. Overlapping presses are combined.
    for (const PadPress& p : r.pads)
      if (s.view.frame >= p.frame && s.view.frame < p.frame + p.frames) pad |= p.mask;
    machine_set_pad(m, 0, pad);
    const uint32_t result = run_frame(m);
    // Counted before sampling, so that something reached during the very first frame is reported
    // at frame 1.
    ++s.view.frame;
    sample_cpus(&s, m);
    if (result != 0) {
      const CdMachine& cd = m->cd_machine;
      line(report,
           "stopped at frame %llu: %s (cpu %u, main 0x%06X, sub 0x%06X, Z80 0x%04X, Z80 miss 0x%04X) while waiting "
           "for: %s",
           static_cast<unsigned long long>(s.view.frame), result_name(result), cd.last_cpu,
           cd.main_context.pc & 0xFFFFFF, cd.sub_context.pc & 0xFFFFFF, unsigned(m->z80.registers.pc),
           unsigned(m->z80.miss_address), s.progress.waiting().name.c_str());
      reached(report, s, m, result);
      outcome = kStopped;
      break;
    }
    s.view.picture_colours = count_colours(m);
    const PcmChip& pcm = m->cd_hardware.pcm;
    // An off_bits of 0xFF means that all eight channels are off, so such a frame is not counted
    // even with the chip sounding.
    if (pcm.sounding && pcm.off_bits != 0xFF) ++s.view.pcm_frames;
    if (!s.progress.end_frame(s.view, report)) {
      reached(report, s, m, RUN_OK);
      outcome = kMissed;
      break;
    }
  }
  machine_set_line_callback(m, nullptr, nullptr);
  m->chip_write = nullptr;
  m->chip_write_user = nullptr;
  machine_destroy(m);
  bios_table_service_set_digests(nullptr, nullptr);
  disc_image_close(disc);
  return outcome;
}

}  // namespace milestones
