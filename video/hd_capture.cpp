// Scene capture, producer side. Capture is off until the HD presentation
// path enables it; until that path exists no line is ever accepted, and
// every report is ignored.
#include "video/hd_capture.h"

namespace {
bool capture_enabled = false;
bool line_active = false;
}  // namespace

void hd_capture_enable(int on) {
  (void)on;  // no capture slots yet: enabling counts as off
  capture_enabled = false;
  line_active = false;
}

void hd_capture_reset() { line_active = false; }

void hd_capture_abort() { line_active = false; }

void hd_capture_begin_line(const Vdp*, int, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t,
                           uint8_t, uint8_t) {
  line_active = false;
  (void)capture_enabled;
}

void hd_capture_line_params(uint32_t, uint32_t, uint32_t) {}

void hd_capture_add_span(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t, uint32_t) {}

void hd_capture_pixel_flags(uint32_t, uint32_t, uint32_t) {}

void hd_capture_end_line() { line_active = false; }

void hd_capture_palette_line(int, const uint32_t*, uint32_t) {}

bool hd_capture_line_active() { return line_active; }
