| A small console program used as the firmware of the end-to-end test build.
| It sets up the VDP, draws four vertical colour bars on plane A, starts a
| 440 Hz PSG tone and a YM2612 note, then, once per frame, reads pad 1 and
| turns the first bar yellow while B is held (red otherwise).
|
| With Start held at power-on it also keeps the other processors busy: it
| starts the sub CPU (sub.s: a quiet 1.9 kHz PCM tone now and then,
| interrupts, Word RAM) and the Z80 (z80.s: the FM chip's timer A, reads
| through the 68000 bank), and once per frame gives the sub CPU a command and
| a level 2 interrupt, lets the Z80 run in one frame of four, and every 32
| frames reads Word RAM and hands it to the sub CPU again. While C is held
| the sub CPU saves the game: the frame's command number goes into the
| first two bytes of backup RAM.
|
| Layout: vectors at 0, code from 0x200. Interrupts stay masked; the main
| loop waits for the vertical blanking flag of the VDP status word.

        .equ PSG, 0xC00011
        .equ YM_ADDR, 0xA04000
        .equ YM_DATA, 0xA04001
        .equ PAD1_DATA, 0xA10003
        .equ PAD1_CTRL, 0xA10009
        .equ Z80_BUSREQ, 0xA11100
        .equ Z80_RESET, 0xA11200
        .equ Z80_RAM, 0xA00000
        .equ GA_IRQ, 0xA12000
        .equ GA_RESET, 0xA12001
        .equ GA_MODE, 0xA12003
        .equ GA_CMD, 0xA12010
        .equ GA_STAT, 0xA12020
        .equ PRG_WINDOW, 0x020000
        .equ WORD_RAM, 0x200000
        .equ SUB_ANSWER, 0xFF0100
        .equ WORD_RAM_SEEN, 0xFF0104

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
| Pad 1: TH as output. Start held at power-on asks for the busy mode (d5
| not zero): the Z80 and the sub CPU get programs of their own.
        move.b #0x40, PAD1_CTRL
        move.b #0x00, PAD1_DATA         | TH = 0: ?0SA00DU, active low
        move.b PAD1_DATA, d5
        move.b #0x40, PAD1_DATA
        not.b d5
        and.b #0x20, d5
        beq.s frame

| Busy mode: the Z80's program while its bus is ours, then let it run.
        lea z80_prog(pc), a0
        lea Z80_RAM, a1
        move.w #z80_prog_end - z80_prog - 1, d0
20:     move.b (a0)+, (a1)+
        dbra d0, 20b
        move.w #0x0100, Z80_RESET
        move.w #0, Z80_BUSREQ

| The sub CPU's program into program RAM while the sub CPU is held in
| reset, then release it.
        lea sub_prog(pc), a0
        lea PRG_WINDOW, a1
        move.w #(sub_prog_end - sub_prog) / 2 - 1, d0
21:     move.w (a0)+, (a1)+
        dbra d0, 21b
        move.b #1, GA_RESET
        moveq #0, d4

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
        tst.b d5
        beq.s frame
        addq.w #1, d4                   | a command and a level 2 interrupt for the sub CPU;
        move.w d4, d3                   | bit 15 of the command while C is held: the
        and.w #0x7FFF, d3               | sub CPU saves the game
        btst #5, d1
        bne.s 14f
        bset #15, d3
14:     move.w d3, GA_CMD
        move.b #1, GA_IRQ
        move.w GA_STAT, SUB_ANSWER
        move.w d4, d3                   | the Z80 runs in one frame of four, its bus
        and.w #3, d3                    | is taken in the others
        bne.s 12f
        move.w #0, Z80_BUSREQ
        bra.s 13f
12:     move.w #0x0100, Z80_BUSREQ
13:     move.w d4, d3                   | every 32 frames, once the sub CPU gave Word RAM back
        and.w #31, d3
        bne frame
        btst #0, GA_MODE
        beq frame
        move.l WORD_RAM, WORD_RAM_SEEN
        move.b #2, GA_MODE              | DMNA: Word RAM to the sub CPU
        bra frame

        .align 2
        .include "vdp_registers.inc"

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

z80_prog:
        .incbin "z80.bin"
z80_prog_end:
        .align 2
sub_prog:
        .incbin "sub.bin"
sub_prog_end:
        .align 2
