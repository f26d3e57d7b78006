| The sub CPU's program of the end-to-end test build (its busy mode), copied
| into program RAM by the console program: it plays a quiet 1.9 kHz PCM tone
| for 16 of every 128 frames, counts its timer interrupts and the main CPU's
| level 2 interrupts, answers every command word (one a frame) with itself,
| fills Word RAM whenever the main CPU hands it over and gives it back, saves
| the game (the command number, bit 15 clear, into backup RAM bytes 0 and 1)
| for every command with bit 15 set, and does some arithmetic between its
| polls.

        .equ GA_MODE, 0xFF8003
        .equ STOPWATCH, 0xFF800C
        .equ CMD, 0xFF8010
        .equ STAT, 0xFF8020
        .equ TIMER, 0xFF8031
        .equ MASK, 0xFF8033
        .equ PCM_ENV, 0xFF0001
        .equ PCM_PAN, 0xFF0003
        .equ PCM_FDL, 0xFF0005
        .equ PCM_FDH, 0xFF0007
        .equ PCM_LSL, 0xFF0009
        .equ PCM_LSH, 0xFF000B
        .equ PCM_ST, 0xFF000D
        .equ PCM_CTRL, 0xFF000F
        .equ PCM_ONOFF, 0xFF0011
        .equ PCM_WAVE, 0xFF2001
        .equ WORD_RAM, 0x080000
        .equ BACKUP_RAM, 0xFE0000       | its bytes at the odd addresses
        .equ TICKS, 0x07F000
        .equ IRQ2S, 0x07F004
        .equ ACC, 0x07F008

        .text
        .org 0
        .long 0x0007EF00                | initial stack
        .long start
        .rept 24
        .long idle                      | vectors 2-25
        .endr
        .long irq2                      | 26: level 2
        .long timer                     | 27: level 3
        .rept 36
        .long idle                      | 28-63
        .endr

        .org 0x200
idle:   bra.s idle
irq2:   addq.l #1, IRQ2S
        rte
timer:  addq.l #1, TICKS
        rte

start:  move.w #0x2700, sr
| PCM: a 16-sample square wave in bank 0 (sign and magnitude: 0x98 is +24,
| 0x18 is -24) and the loop marker, whose slot plays the first sample again;
| channel 0 plays it at one sample per output sample (32,552 / 17 = 1,915
| Hz), quietly, on both sides.
        move.b #0x00, PCM_CTRL          | bank 0, sound off
        lea PCM_WAVE, a0
        moveq #15, d0
1:      move.b #0x98, d1
        cmp.w #8, d0
        bcc.s 2f
        move.b #0x18, d1
2:      move.b d1, (a0)
        addq.l #2, a0
        dbra d0, 1b
        move.b #0xFF, (a0)
        move.b #0x40, PCM_CTRL          | channel 0
        move.b #0x40, PCM_ENV
        move.b #0x33, PCM_PAN
        move.b #0x00, PCM_FDL
        move.b #0x08, PCM_FDH
        move.b #0x00, PCM_LSL
        move.b #0x00, PCM_LSH
        move.b #0x00, PCM_ST
        move.b #0xFE, PCM_ONOFF         | channel 0 on
        move.b #0xC0, PCM_CTRL          | sound on

        move.b #3, TIMER                | every 4 x 384 Subclocks
        move.b #0x0C, MASK              | levels 2 and 3
        move.w #0x2000, sr
        moveq #0, d2

loop:   move.w CMD, d0
        cmp.w d2, d0
        beq.s 3f
        move.w d0, d2
        moveq #0, d1
        move.w STOPWATCH, d1
        add.l d1, ACC
        move.w d0, STAT                 | answer
        move.b #0x40, d3                | sound on while bits 4-6 of the command are clear
        move.w d0, d4
        and.w #0x70, d4
        bne.s 5f
        move.b #0xC0, d3
5:      move.b d3, PCM_CTRL
        tst.w d0                        | bit 15: the game saves
        bpl.s 3f
        move.w d0, d6
        move.b d6, BACKUP_RAM+3         | byte 1: the low byte
        lsr.w #8, d6
        and.b #0x7F, d6
        move.b d6, BACKUP_RAM+1         | byte 0: the high byte
3:      btst #0, GA_MODE                | Word RAM is ours while RET is clear
        bne.s 4f
        move.l ACC, WORD_RAM
        move.l TICKS, WORD_RAM+4
        move.l IRQ2S, WORD_RAM+8
        bset #0, GA_MODE                | RET: back to the main CPU
4:      move.l ACC, d5                  | some arithmetic between polls
        mulu.w #3, d5
        add.l d5, ACC+4
        move.l ACC+4, d6
        lsr.l #3, d6
        eor.l d6, ACC+8
        bra loop
