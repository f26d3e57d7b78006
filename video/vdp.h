// The Genesis VDP: memories, registers, port state, DMA and line events.
//
// The record is embedded in the Machine and saved byte for byte, so its
// layout is fixed: emulated state first, four host values last.
#pragma once

#include <cstddef>
#include <cstdint>

// (user, 68000 source address) -> the source word of a 68000-to-VDP transfer.
typedef uint16_t (*VdpDmaSourceRead)(void* user, uint32_t address);
// (user, colour RAM index 0-63, stored colour) after every colour RAM write.
typedef void (*VdpCramChange)(void* user, uint32_t index, uint16_t colour);

struct Vdp {
  uint8_t vram[65536];  // 68000 byte order: word at even a is vram[a] << 8 | vram[a + 1]
  uint16_t cram[64];    // masked to 0x0EEE
  uint16_t vsram[40];   // masked to 0x03FF
  uint8_t regs[24];
  uint8_t second_word;  // 1 after the first word of an address/code pair
  uint8_t code;         // CD5-CD0
  uint16_t address;
  uint8_t vblank;
  uint8_t hblank_toggle;  // flips at every status read
  uint8_t dma_busy;       // 1 only while a 68000-to-VDP transfer runs
  uint8_t sprite_overflow;
  uint8_t sprite_collision;
  uint8_t vint_pending;
  uint16_t hint_counter;
  uint16_t scanline;  // line of the last line event (0-261)
  uint8_t fill_pending;
  uint8_t reserved[9];  // zero; keeps the host values at their saved offset

  // Host values, set by the machine after vdp_init.
  VdpDmaSourceRead dma_source_read;
  void* dma_source_user;
  VdpCramChange cram_change;
  void* cram_change_user;
};

static_assert(sizeof(Vdp) == 65824, "Vdp is saved byte for byte");
static_assert(offsetof(Vdp, dma_source_read) == 65824 - 32, "host values end the record");

// Register bits used outside the VDP.
enum : uint8_t {
  VDP_R0_HINT_ENABLE = 0x10,
  VDP_R1_240_LINES = 0x08,
  VDP_R1_DMA_ENABLE = 0x10,
  VDP_R1_VINT_ENABLE = 0x20,
  VDP_R1_DISPLAY = 0x40,
  VDP_R12_H40 = 0x01,
  VDP_R12_SHADOW_HIGHLIGHT = 0x08,
};

// vdp_line_event flags.
enum : uint32_t { VDP_EVENT_HINT = 1u, VDP_EVENT_VINT = 2u };

void vdp_init(Vdp* vdp);
void vdp_write_control(Vdp* vdp, uint16_t value);
void vdp_write_data(Vdp* vdp, uint16_t value);
uint16_t vdp_read_data(Vdp* vdp);
uint16_t vdp_read_status(Vdp* vdp);
uint16_t vdp_read_hv(Vdp* vdp);

// Main-CPU cycles of transfer stall not yet charged; taking it clears it.
uint32_t vdp_take_dma_stall();

// Called at the start of every Genesis line with its line within the frame
// (0-261); returns VDP_EVENT_HINT / VDP_EVENT_VINT.
uint32_t vdp_line_event(Vdp* vdp, int line);

// 240 when register 1 bit 3 is set, else 224 (0 for a null record).
int vdp_visible_lines(const Vdp* vdp);
// vdp_visible_lines, doubled in interlace mode 3.
int vdp_output_lines(const Vdp* vdp);

// ARGB colour table: normal (0-511), shadow (512-1023), highlight
// (1024-1535); index within a bank is B x 64 + G x 8 + R of a colour word.
extern const uint32_t vdp_colour_table[1536];

// Row palette of the current colour RAM: 0-63 normal, 64-127 shadow,
// 128-191 highlight, 192-255 opaque black. Colour indices of the renderer
// index it directly.
void vdp_build_row_palette(const Vdp* vdp, uint32_t palette[256]);
