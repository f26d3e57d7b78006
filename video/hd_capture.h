// Scene capture for the HD path: the producer calls the renderers make
// while they draw a line.
#pragma once

#include <cstdint>

struct Vdp;

void hd_capture_enable(int on);
void hd_capture_reset();
void hd_capture_abort();
void hd_capture_begin_line(const Vdp* vdp, int line, uint32_t width, uint32_t margin,
                           uint32_t active_width, uint8_t backdrop, uint8_t outside_index,
                           uint8_t display_on, uint8_t shadow_highlight);
void hd_capture_line_params(uint32_t flag, uint32_t scroll, uint32_t mask);
void hd_capture_add_span(uint32_t list, uint32_t x, uint32_t count, uint32_t pattern_row,
                         uint32_t first_column, uint32_t flip, uint32_t colour_base,
                         uint32_t priority, uint32_t mask);
void hd_capture_pixel_flags(uint32_t x, uint32_t highlight, uint32_t high_priority);
void hd_capture_end_line();
void hd_capture_palette_line(int line, const uint32_t* colours, uint32_t count);

// True between a begin_line that the capture accepted and its end_line.
// The renderers test it before reporting spans, so a line that is not
// captured costs nothing.
bool hd_capture_line_active();
