| A small console program used as the firmware of the end-to-end test build.
| It sets up the VDP, draws four vertical colour bars on plane A, starts a
| 440 Hz PSG tone and a YM2612 note, then, once per frame, reads pad 1 and
| turns the first bar yellow while B is held (red otherwise).
|
| Layout: vectors at 0, code from 0x200. Interrupts stay masked; the main
| loop waits for the vertical blanking flag of the VDP status word.

        .equ PSG, 0xC00011
        .equ YM_ADDR, 0xA04000
        .equ YM_DATA, 0xA04001
        .equ PAD1_DATA, 0xA10003
        .equ PAD1_CTRL, 0xA10009
        .equ Z80_BUSREQ, 0xA11100

        .include "console_start.inc"

| Palette 0: black, red, green, blue, white.
        move.l #0xC0000000, (a5)
        lea palette(pc), a0
        moveq #4, d7
2:      move.w (a0)+, (a6)
        dbra d7, 2b

| Tiles 1-4: solid colour 1-4 (VRAM 0x20-0x9F).
        move.l #0x40200000, (a5)
        move.l #0x11111111, d0
        moveq #3, d6
3:      moveq #7, d7
4:      move.l d0, (a6)
        dbra d7, 4b
        add.l #0x11111111, d0
        dbra d6, 3b

| Plane A at 0xC000, 64 x 32 cells: 28 rows of 40 cells in four bars.
        move.l #0x40000003, (a5)
        moveq #27, d6
5:      moveq #0, d5
6:      move.w d5, d0                   | bar = column / 10 as (column x 13) >> 7
        mulu.w #13, d0
        lsr.w #7, d0
        addq.w #1, d0
        move.w d0, (a6)
        addq.w #1, d5
        cmp.w #64, d5
        bne.s 6b
        dbra d6, 5b

| Horizontal scroll 0 (table at 0xFC00), vertical scroll 0.
        move.l #0x7C000003, (a5)
        move.l #0, (a6)
        move.l #0x40000010, (a5)
        move.l #0, (a6)

| PSG: tone channel 0 at 3,579,545 / (32 x 254) = 440.4 Hz, full volume;
| the other channels silent.
        lea PSG, a1
        move.b #0x8E, (a1)
        move.b #0x0F, (a1)
        move.b #0x90, (a1)
        move.b #0xBF, (a1)
        move.b #0xDF, (a1)
        move.b #0xFF, (a1)

| YM2612: take the Z80 bus, then a note on channel 1 (algorithm 7, only
| operator 4 audible) at F-number 0x43B, block 5 (about 880 Hz).
        move.w #0x0100, Z80_BUSREQ
7:      btst #0, Z80_BUSREQ
        bne.s 7b
        lea ym_writes(pc), a0
        lea YM_ADDR, a1
        lea YM_DATA, a2
8:      move.b (a0)+, d0
        move.b (a0)+, d1
        cmp.b #0xFF, d0
        beq.s 9f
        move.b d0, (a1)
        move.b d1, (a2)
        bra.s 8b
9:
| Pad 1: TH as output.
        move.b #0x40, PAD1_CTRL
        move.b #0x40, PAD1_DATA

| Once per frame: wait for the blanking flag to rise, read the pad, set the
| first bar's colour.
frame:  move.w (a5), d0
        btst #3, d0
        bne.s frame
10:     move.w (a5), d0
        btst #3, d0
        beq.s 10b
        move.b PAD1_DATA, d1            | TH = 1: ?1CBRLDU, active low
        move.w #0x000E, d2              | red
        btst #4, d1
        bne.s 11f
        move.w #0x00EE, d2              | yellow while B is held
11:     move.l #0xC0020000, (a5)
        move.w d2, (a6)
        bra.s frame

        .align 2
vdp_regs:
        .word 0x8004                    | no HINT
        .word 0x8144                    | display on, no VINT, no DMA
        .word 0x8230                    | plane A at 0xC000
        .word 0x8407                    | plane B at 0xE000
        .word 0x857C                    | sprites at 0xF800
        .word 0x8700                    | background colour 0
        .word 0x8B00                    | full-screen scrolling
        .word 0x8C81                    | H40
        .word 0x8D3F                    | H scroll table at 0xFC00
        .word 0x8F02                    | auto-increment 2
        .word 0x9001                    | 64 x 32 cells
vdp_regs_end:

palette:
        .word 0x0000, 0x000E, 0x00E0, 0x0E00, 0x0EEE

ym_writes:
        .byte 0x22, 0x00, 0x27, 0x00, 0x28, 0x00, 0x2B, 0x00
        .byte 0xB0, 0x07, 0xB4, 0xC0
        .byte 0x30, 0x01, 0x34, 0x01, 0x38, 0x01, 0x3C, 0x01
        .byte 0x40, 0x7F, 0x44, 0x7F, 0x48, 0x7F, 0x4C, 0x10
        .byte 0x50, 0x1F, 0x54, 0x1F, 0x58, 0x1F, 0x5C, 0x1F
        .byte 0x60, 0x00, 0x64, 0x00, 0x68, 0x00, 0x6C, 0x00
        .byte 0x70, 0x00, 0x74, 0x00, 0x78, 0x00, 0x7C, 0x00
        .byte 0x80, 0x0F, 0x84, 0x0F, 0x88, 0x0F, 0x8C, 0x0F
        .byte 0x90, 0x00, 0x94, 0x00, 0x98, 0x00, 0x9C, 0x00
        .byte 0xA4, 0x2C, 0xA0, 0x3B
        .byte 0x28, 0xF0
        .byte 0xFF, 0xFF
        .align 2
