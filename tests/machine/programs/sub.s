| Sub CPU program of the two-CPU workload, in program RAM from 0: a timer
| interrupt and the main CPU's level 2 count in program RAM; every new
| command is answered with itself after reading the stopwatch; a Word RAM job
| writes two longs into Word RAM (waiting for the main CPU to hand it over)
| and gives it back.

        .equ GA_MODE, 0xFF8003
        .equ STOPWATCH, 0xFF800C
        .equ CMD, 0xFF8010
        .equ STAT, 0xFF8020
        .equ TIMER, 0xFF8031
        .equ MASK, 0xFF8033
        .equ WORD_RAM, 0x080000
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
        move.b #3, TIMER                | every 4 x 384 Subclocks
        move.b #0x0C, MASK              | levels 2 and 3
        move.w #0x2000, sr
        moveq #0, d2

loop:   move.w CMD, d0
        cmp.w d2, d0
        beq.s 1f
        move.w d0, d2
        moveq #0, d1
        move.w STOPWATCH, d1
        add.l d1, ACC
        move.w d0, STAT                 | answer
1:      cmp.w #0x8000, CMD+2
        bne.s 2f
        cmp.w #0x8000, STAT+2
        beq.s 3f
        move.l ACC, WORD_RAM            | waits for Word RAM
        move.l TICKS, WORD_RAM+4
        move.b #1, GA_MODE              | RET: back to the main CPU
        move.w #0x8000, STAT+2
        bra.s 3f
2:      move.w #0, STAT+2
3:      move.l ACC, d5                  | some arithmetic between polls
        mulu.w #3, d5
        add.l d5, ACC+4
        move.l ACC+4, d6
        lsr.l #3, d6
        eor.l d6, ACC+8
        bra loop
