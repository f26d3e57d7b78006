| Main CPU program of the two-CPU workload: it loads and starts the Z80,
| starts the sub CPU (whose program the test puts in program RAM), then hands
| commands to the sub CPU through the communication words, lends it Word RAM
| every 16 commands, interrupts it every 8, takes the bus from the Z80 every
| 64, and reads the VDP's counters, with its vertical interrupt on.

        .equ GA_IRQ, 0xA12000
        .equ GA_RESET, 0xA12001
        .equ GA_MODE, 0xA12003
        .equ GA_CMD, 0xA12010
        .equ GA_STAT, 0xA12020
        .equ Z80_RAM, 0xA00000
        .equ Z80_BUSREQ, 0xA11100
        .equ Z80_RESET, 0xA11200
        .equ VDP_CTRL, 0xC00004
        .equ VDP_HV, 0xC00008
        .equ PSG, 0xC00011
        .equ WRAM, 0x200000
        .equ VBLANKS, 0xFF0000
        .equ SUM, 0xFF0004

        .text
        .org 0
        .long 0x00FFFE00                | initial stack
        .long start                     | reset
        .rept 28
        .long idle                      | vectors 2-29
        .endr
        .long vint                      | 30: level 6
        .rept 33
        .long idle                      | 31-63
        .endr

        .org 0x200
idle:   bra.s idle

vint:   addq.l #1, VBLANKS
        move.w VDP_CTRL, d7
        rte

start:  move.w #0x2700, sr
        move.w #0x8004, VDP_CTRL
        move.w #0x8164, VDP_CTRL        | display, vertical interrupt, mode 5

| The Z80: take its bus, hold it in reset, copy its program, let it run.
        move.w #0x100, Z80_BUSREQ
        move.w #0, Z80_RESET
        lea z80_prog(pc), a0
        lea Z80_RAM, a1
        move.w #z80_prog_end - z80_prog - 1, d0
1:      move.b (a0)+, (a1)+
        dbra d0, 1b
        move.w #0x100, Z80_RESET
        move.w #0, Z80_BUSREQ

        move.b #1, GA_RESET             | the sub CPU runs
        move.w #0x2000, sr
        moveq #0, d0
        moveq #0, d3

loop:   addq.w #1, d0
        move.w d0, GA_CMD
2:      move.w GA_STAT, d1              | until the sub CPU answers the command
        add.l d1, SUM
        move.w VDP_HV, d2
        add.w d2, d3
        cmp.w d0, d1
        bne.s 2b
        move.b d0, d4
        and.b #0x0F, d4
        or.b #0x90, d4
        move.b d4, PSG                  | channel 0 attenuation

        move.w d0, d4                   | every 8 commands: level 2 on the sub CPU
        and.w #7, d4
        bne.s 3f
        move.b #1, GA_IRQ

3:      move.w d0, d4                   | every 16: Word RAM job
        and.w #15, d4
        bne.s 6f
        move.w #0x8000, GA_CMD+2
        moveq #40, d4                   | the sub CPU asks for Word RAM meanwhile
9:      dbra d4, 9b
        move.b #2, GA_MODE              | DMNA: Word RAM to the sub CPU
4:      cmp.w #0x8000, GA_STAT+2
        bne.s 4b
        move.w #0, GA_CMD+2
5:      btst #0, GA_MODE                | until it returns Word RAM
        beq.s 5b
        move.l WRAM, d5
        add.l d5, SUM
        move.l WRAM+4, d5
        add.l d5, SUM

6:      move.w d0, d4                   | every 64: a Z80 bus round trip
        and.w #63, d4
        bne.s 8f
        move.w #0x100, Z80_BUSREQ
7:      btst #0, Z80_BUSREQ
        bne.s 7b
        moveq #0, d4
        move.b Z80_RAM+0x1100, d4
        add.l d4, SUM
        move.w #0, Z80_BUSREQ
8:      bra loop

z80_prog:
        .incbin "z80.bin"
z80_prog_end:
        .align 2
