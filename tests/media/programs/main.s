| The main CPU's program of the synthetic firmware. Like the console's own
| firmware it starts from the reset vector at 0x42E, runs a Z80 RAM-clear
| stub, unpacks the three sub-CPU programs from the firmware's packed
| streams into program RAM, starts the sub CPU, loads the Z80 sound driver
| and starts it. It then draws five vertical bars, each in its colour when
| its check passed and grey when it failed:
|   bar 0 red     the main CPU's program runs (always)
|   bar 1 green   the sub CPU started at its reset vector: status word 0
|                 reads 0x5EB0 and the sub firmware's header checksum held
|   bar 2 blue    the sums the sub CPU formed over the three unpacked
|                 programs equal the sums the media maker stored at 0x10000
|   bar 3 yellow  the Z80 stub ran: Z80 RAM cleared (a mark at 0x1FF0 gone)
|                 and its loop instruction 0xE9 at 0x0000
|   bar 4 white   the Z80 driver runs: its mark 0xA5 at 0x1FF1 and a
|                 counter at 0x1FF2 that advances between two looks
| The driver also keys an FM note on the YM2612.
|
| The layout is the console firmware's where the media build checks it:
| vectors, header, exception handler 0x200, entry table 0x280, reset 0x42E,
| cold-start table 0x4D2 with the Z80 stub at 0x508-0x52D (placed by the media
| maker, like the packed streams, the Z80 driver and the maker's sums). The
| program runs from 0x600.

        .equ VDP_DATA, 0xC00000
        .equ VDP_CTRL, 0xC00004
        .equ Z80_RAM, 0xA00000
        .equ Z80_BUSREQ, 0xA11100
        .equ Z80_RESET, 0xA11200
        .equ SUB_CONTROL, 0xA12001      | bit 0 sub CPU running, bit 1 bus request
        .equ PRG_CONTROL, 0xA12002      | write protection and program RAM bank
        .equ SUB_STATUS, 0xA12020       | the sub CPU's status words
        .equ PRG_WINDOW, 0x020000       | program RAM bank 0 seen by the main CPU
        .equ MAKER_SUMS, 0x010000       | three words written by the media maker
        .equ STUB, 0x508
        .equ STUB_BYTES, 38
        .equ DRIVER1, 0x10400
        .equ DRIVER2, 0x110A6
        .equ DRIVER3, 0x11220
        .equ GREY, 7

        .text
        .org 0
| Vector table: the stack, the reset, and every exception and interrupt sent
| to the default handler (0x200) or to a slot of the RAM jump table at
| 0xFFFD00, as the console's firmware has them.
        .long 0xFFFFFD00, reset, 0x200, 0xFFFFFD7E, 0xFFFFFD7E, 0xFFFFFD84, 0xFFFFFD78, 0xFFFFFD8A
        .long 0xFFFFFD9C, 0xFFFFFDA2, 0xFFFFFD90, 0xFFFFFD96
        .rept 14
        .long 0x200
        .endr
        .long 0xFFFFFD12, 0x200, 0xFFFFFD0C, 0x200, 0xFFFFFD06, 0x200
        .long 0xFFFFFD18, 0xFFFFFD1E, 0xFFFFFD24, 0xFFFFFD2A, 0xFFFFFD30, 0xFFFFFD36, 0xFFFFFD3C, 0xFFFFFD42
        .long 0xFFFFFD48, 0xFFFFFD4E, 0xFFFFFD54, 0xFFFFFD5A, 0xFFFFFD60, 0xFFFFFD66, 0xFFFFFD6C, 0xFFFFFD72
        .rept 16
        .long 0x200
        .endr

| Header, in the layout of a cartridge header.
        .ascii "SEGA MEGA DRIVE "
        .ascii "SYNTHETIC 2026  "
        .ascii "SEGA-CD BOOT ROM SYNTHETIC FIRMWARE OF THE TEST "
        .ascii "SEGA-CD BOOT ROM                                "
        .ascii "BR 000003-1.10"
        .word 0
        .ascii "J               "
        .long 0, 0x1FFFF, 0xFF0000, 0xFFFFFF
        .ascii "                                                                "
        .ascii "U               "

| The default exception handler: the restart slot gets JMP 0x884, then the
| processor loops at 0x210 (a lone RTE follows).
exception:
        lea 0xFFFFFD00.w, a0
        move.w #0x4EF9, d0
        move.w d0, (a0)+
        move.l #0x884, (a0)+
1:      bra.s 1b
        rte
        .org 0x280, 0xFF

| The entry table: 75 BRA.W slots; this program offers no services, every
| slot leads to the exception loop.
        .rept 75
        bra.w 1b
        .endr

        .org 0x42E, 0xFF
reset:  jmp start

| The cold-start table (read by no code here; its bytes are the console's):
| register bases, VDP register values, the Z80 stub (placed by the media
| maker at 0x508), VDP commands and PSG bytes.
        .org 0x4D2, 0xFF
        .word 0x8000, 0x3FFF, 0x0100
        .long 0xA00000, 0xA11100, 0xA11200, 0xC00000, 0xC00004
        .byte 0x04, 0x14, 0x30, 0x3C, 0x07, 0x6C, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00
        .byte 0x81, 0x37, 0x00, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x80
        .long 0x40000080
        .org STUB + STUB_BYTES, 0xFF
        .long 0x81048F02, 0xC0000000, 0x40000010
        .byte 0x9F, 0xBF, 0xDF, 0xFF

        .org 0x600, 0xFF
start:  move.w #0x2700, sr
        lea VDP_CTRL, a5
        lea VDP_DATA, a6

| VDP registers, palette, tiles 1-7 in solid colours 1-7.
        lea vdp_regs(pc), a0
        moveq #(vdp_regs_end - vdp_regs) / 2 - 1, d7
1:      move.w (a0)+, (a5)
        dbra d7, 1b
        move.l #0xC0000000, (a5)
        lea palette(pc), a0
        moveq #7, d7
2:      move.w (a0)+, (a6)
        dbra d7, 2b
        move.l #0x40200000, (a5)
        move.l #0x11111111, d0
        moveq #6, d6
3:      moveq #7, d7
4:      move.l d0, (a6)
        dbra d7, 4b
        add.l #0x11111111, d0
        dbra d6, 3b
        move.l #0x7C000003, (a5)        | horizontal scroll 0
        move.l #0, (a6)
        move.l #0x40000010, (a5)        | vertical scroll 0
        move.l #0, (a6)

| The Z80 RAM-clear stub: copy it with the bus taken (and a mark at 0x1FF0
| that it must clear), pulse the reset.
        bsr z80_take_bus
        move.w #0x0100, Z80_RESET
        move.b #0x5A, Z80_RAM + 0x1FF0
        lea STUB, a0
        lea Z80_RAM, a1
        moveq #STUB_BYTES - 1, d0
5:      move.b (a0)+, (a1)+
        dbra d0, 5b
        bsr z80_restart

| The sub CPU: held in reset while its three programs are unpacked through
| program RAM bank 0.
6:      bclr #0, SUB_CONTROL
        bne.s 6b
        move.w PRG_CONTROL, d0
        and.w #2, d0
        move.w d0, PRG_CONTROL          | no write protection, bank 0
        lea 0x015800, a0
        lea PRG_WINDOW, a1
        bsr unpack                      | sub firmware at 0x000000
        lea 0x013400, a0
        lea PRG_WINDOW + 0x6000, a1
        bsr unpack                      | resident program at 0x006000
        lea 0x019800, a0
        lea PRG_WINDOW + 0x18000, a1
        bsr unpack                      | sound module at 0x018000
        move.b #0x2A, PRG_CONTROL       | sub CPU writes below 0x5400 refused
7:      bset #0, SUB_CONTROL            | release the reset
        beq.s 7b
8:      bclr #1, SUB_CONTROL            | release the bus
        bne.s 8b

| The stub has long finished (it takes about three frames): it has cleared
| the mark and parked on the JP (HL) it wrote at 0x0000. Then the driver's
| three blocks go over it and the Z80 restarts.
        moveq #0, d4                    | passed checks, bit n for bar n
        bset #0, d4
        bsr z80_take_bus
        tst.b Z80_RAM + 0x1FF0
        bne.s 9f
        cmp.b #0xE9, Z80_RAM
        bne.s 9f
        bset #3, d4
9:      move.w #0x0100, Z80_RESET
        lea DRIVER1, a0
        lea Z80_RAM, a1
        move.w #0xCA6 - 1, d0
        bsr copy_bytes
        lea DRIVER2, a0
        lea Z80_RAM + 0x0D00, a1
        move.w #0x17A - 1, d0
        bsr copy_bytes
        lea DRIVER3, a0
        lea Z80_RAM + 0x1100, a1
        move.w #0x5F8 - 1, d0
        bsr copy_bytes
        bsr z80_restart

| The sub CPU: wait up to 120 frames for its status word 0.
        move.w #120, d7
10:     cmp.w #0x5EB0, SUB_STATUS
        beq.s 11f
        bsr wait_frame
        dbra d7, 10b
        bra.s 12f
11:     tst.w SUB_STATUS + 2            | header checksum difference
        bne.s 12f
        bset #1, d4
        lea MAKER_SUMS, a0
        move.w SUB_STATUS + 4, d0
        cmp.w (a0)+, d0
        bne.s 12f
        move.w SUB_STATUS + 6, d0
        cmp.w (a0)+, d0
        bne.s 12f
        move.w SUB_STATUS + 8, d0
        cmp.w (a0)+, d0
        bne.s 12f
        bset #2, d4

| The Z80 driver: its mark, and its counter over four frames.
12:     moveq #3, d7
13:     bsr wait_frame
        dbra d7, 13b
        bsr z80_take_bus
        move.b Z80_RAM + 0x1FF1, d5
        move.b Z80_RAM + 0x1FF2, d6
        move.w #0, Z80_BUSREQ
        moveq #3, d7
14:     bsr wait_frame
        dbra d7, 14b
        bsr z80_take_bus
        move.b Z80_RAM + 0x1FF2, d0
        move.w #0, Z80_BUSREQ
        cmp.b #0xA5, d5
        bne.s 15f
        cmp.b d0, d6
        beq.s 15f
        bset #4, d4

| Plane A at 0xC000, 64 x 32 cells: 28 rows of five bars of eight cells.
15:     move.l #0x40000003, (a5)
        moveq #27, d6
16:     moveq #0, d5                    | column
17:     move.w d5, d0
        lsr.w #3, d0                    | bar
        moveq #0, d1
        cmp.w #5, d0
        bcc.s 18f
        moveq #GREY, d1
        btst d0, d4
        beq.s 18f
        move.w d0, d1
        addq.w #1, d1                   | tile (and colour) bar + 1
18:     move.w d1, (a6)
        addq.w #1, d5
        cmp.w #64, d5
        bne.s 17b
        dbra d6, 16b

forever:
        bsr wait_frame
        bra.s forever

| ---- subroutines ----------------------------------------------------------

| Waits for the start of the next vertical blanking period.
wait_frame:
        move.w (a5), d0
        btst #3, d0
        bne.s wait_frame
1:      move.w (a5), d0
        btst #3, d0
        beq.s 1b
        rts

z80_take_bus:
        move.w #0x0100, Z80_BUSREQ
1:      btst #0, Z80_BUSREQ
        bne.s 1b
        rts

| Reset asserted, bus released, reset released: the Z80 starts at 0.
z80_restart:
        move.w #0, Z80_RESET
        move.w #0, Z80_BUSREQ
        move.w #0x0100, Z80_RESET
        rts

| D0 + 1 bytes from (A0)+ to (A1)+.
copy_bytes:
        move.b (a0)+, (a1)+
        dbra d0, copy_bytes
        rts

| The firmware's program unpacker: A0 packed stream, A1 output (byte
| accesses only). Flags come sixteen at a time from little-endian words,
| bit 0 first; the next word is read as soon as the sixteenth flag is taken.
|   1          literal byte
|   0 0 x y d  copy 2x + y + 2 bytes from distance d - 256
|   0 1 lo hi  copy (hi & 7) + 2 bytes from distance D, or, when hi & 7 is 0,
|              a count byte c: 0 ends, 1 does nothing, else c + 1 bytes
| with D = 0xE000 | (hi & 0xF8) << 5 | lo. Uses D0-D2, D5, D6, A2.
unpack: bsr.s flag_word
1:      bsr.s flag
        beq.s 2f
        move.b (a0)+, (a1)+             | literal
        bra.s 1b
2:      bsr.s flag
        bne.s 3f
        bsr.s flag                      | short copy
        move.w d0, d1
        add.w d1, d1
        bsr.s flag
        add.w d0, d1
        addq.w #1, d1                   | count - 1
        moveq #0, d2
        move.b (a0)+, d2
        sub.w #256, d2
        bra.s 5f
3:      moveq #0, d2                    | long copy
        move.b (a0)+, d2
        moveq #0, d1
        move.b (a0)+, d1
        move.w d1, d0
        and.w #0xF8, d0
        lsl.w #5, d0
        or.w d0, d2
        or.w #0xE000, d2
        and.w #7, d1
        beq.s 4f
        addq.w #1, d1                   | count (hi & 7) + 2, less one
        bra.s 5f
4:      move.b (a0)+, d1                | count byte
        beq.s 6f
        cmp.w #1, d1
        beq.s 1b
5:      lea (a1, d2.w), a2
7:      move.b (a2)+, (a1)+
        dbra d1, 7b
        bra.s 1b
6:      rts

| Next flag into D0 (0 or 1, Z set for 0).
flag:   moveq #0, d0
        lsr.w #1, d5
        addx.w d0, d0
        subq.w #1, d6
        bne.s 1f
        bsr.s flag_word
1:      tst.w d0
        rts

flag_word:
        move.b 1(a0), d5
        lsl.w #8, d5
        move.b (a0), d5
        addq.l #2, a0
        moveq #16, d6
        rts

        .align 2
        .include "vdp_registers.inc"

| Black, red, green, blue, yellow, white, magenta, grey.
palette:
        .word 0x0000, 0x000E, 0x00E0, 0x0E00, 0x00EE, 0x0EEE, 0x0E0E, 0x0666

        .org 0x1000, 0xFF
