// Scene capture, producer side. The HD presentation path that owns the
// capture slots is not part of the program yet: enabling counts as off, no
// line is ever accepted, and every report is ignored.
#include "video/hd_capture.h"

namespace {
bool line_active = false;
}  // namespace

void hd_capture_enable(int) { line_active = false; }

void hd_capture_reset() { line_active = false; }

void hd_capture_abort() { line_active = false; }

void hd_capture_begin_line(const Vdp*, int, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t,
                           uint8_t, uint8_t) {
  line_active = false;
}

void hd_capture_line_params(uint32_t, uint32_t, uint32_t) {}

void hd_capture_add_span(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t, uint32_t) {}

void hd_capture_pixel_flags(uint32_t, uint32_t, uint32_t) {}

void hd_capture_end_line() { line_active = false; }

void hd_capture_palette_line(int, const uint32_t*, uint32_t) {}

bool hd_capture_line_active() { return line_active; }
