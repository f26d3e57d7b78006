| Main CPU program of the game-like load (the firmware image at 0). It sets
| up the VDP, loads and starts the Z80 driver, puts the stamp unit's source
| pictures into Word RAM and starts the sub CPU (whose program the test puts
| in program RAM). Then, every frame, as a game does:
|   - the vertical interrupt counts, sets the frame flag, sets channel 4's
|     pitch itself (in the YM2612's second part, which the Z80's driver
|     leaves alone) without taking the Z80's bus, sends the sprite table and
|     the line scroll table to VRAM by DMA from work RAM (the palette every
|     fourth frame, the sub CPU's stamp picture from Word RAM when one came
|     back) and reads pad 1;
|   - the main loop moves 80 sprites, builds the scroll table, runs a table
|     of arithmetic, gives the sub CPU a command through the communication
|     words with a level 2 interrupt and waits for its answer (timed with
|     the gate array's stopwatch), puts a sound command into the Z80's
|     mailbox every 8 frames (with the Z80's bus taken, and kept until the
|     next vertical interrupt's transfers are done), trades Word RAM with
|     the sub CPU, then polls the frame flag.
| Everything it does is counted in work RAM from 0xFF0000 (game_load.h).

        .equ GA_IRQ, 0xA12000
        .equ GA_RESET, 0xA12001
        .equ GA_MODE, 0xA12003
        .equ GA_CMD, 0xA12010
        .equ GA_PARAM, 0xA12012
        .equ GA_STOPWATCH, 0xA1200C
        .equ GA_STAT, 0xA12020
        .equ GA_RESULT, 0xA12022
        .equ Z80_RAM, 0xA00000
        .equ Z80_MAILBOX, 0xA01F00
        .equ Z80_BANK, 0xA06000
        .equ YM2612, 0xA04000
        .equ Z80_BUSREQ, 0xA11100
        .equ Z80_RESET, 0xA11200
        .equ PAD1_DATA, 0xA10003
        .equ PAD1_CTRL, 0xA10009
        .equ VDP_DATA, 0xC00000
        .equ VDP_CTRL, 0xC00004
        .equ WRAM, 0x200000
        .equ WRAM_MAP, 0x210000         | stamp map
        .equ WRAM_IMAGE, 0x220000       | stamp picture (1,024 bytes)
        .equ WRAM_IMAGE_SUM, 0x220400   | its sum, written by the sub CPU

| Counters and flags (work RAM).
        .equ VCOUNT, 0xFF0000           | vertical interrupts
        .equ DMAS, 0xFF0004             | VDP transfers from the 68000 bus
        .equ PAD_FRAMES, 0xFF0008       | frames with a button held
        .equ LOOPS, 0xFF000C            | main loop passes
        .equ SUB_ANSWERS, 0xFF0010      | commands answered by the sub CPU
        .equ SUB_WRONG, 0xFF0014        | answers with a wrong result
        .equ SOUND_SENT, 0xFF0018       | mailbox commands
        .equ WRAM_GIVEN, 0xFF001C       | Word RAM handed to the sub CPU
        .equ WRAM_BACK, 0xFF0020        | Word RAM seen back with a picture
        .equ IMAGE_GOOD, 0xFF0024       | pictures whose sum matched
        .equ IMAGE_BAD, 0xFF0028        | pictures whose sum did not
        .equ IMAGE_DMAS, 0xFF002C       | pictures sent to VRAM
        .equ TABLE_SUM, 0xFF0030        | the arithmetic's running sum
        .equ WAIT_POLLS, 0xFF0034       | answer polls
        .equ PAD, 0xFF0038              | byte: last pad (SACBRLDU, 1 = held)
        .equ VFLAG, 0xFF0039            | byte: set by the vertical interrupt
        .equ GIVEN, 0xFF003A            | byte: Word RAM is with the sub CPU
        .equ IMAGE_READY, 0xFF003B      | byte: a picture waits for VRAM
        .equ SEQ, 0xFF003C              | word: command number
        .equ SND_SEQ, 0xFF003E          | byte
        .equ Z80_HELD, 0xFF003F         | byte: the Z80's bus is taken
        .equ ANSWER_TICKS, 0xFF0040     | stopwatch ticks the answers took
        .equ YM_FLAGS, 0xFF0044         | YM2612 statuses seen with a timer's flag
        .equ YM_STATUS, 0xFF0048        | byte: the last YM2612 status seen
        .equ SPRITES, 0xFF8000          | 80 sprites x 8 bytes
        .equ VELS, 0xFF8400             | 80 x (vx, vy)
        .equ HSCROLL, 0xFF9000          | 224 lines x (plane A, plane B)
        .equ PALETTE, 0xFFA000          | 64 colours
        .equ TABLE, 0xFFA100            | 256 words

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

| ---- vertical interrupt -------------------------------------------------------
vint:   movem.l d0-d3/a0-a2, -(sp)
        addq.l #1, VCOUNT
        move.b #1, VFLAG
        bsr fm_pitch
        lea VDP_CTRL, a2
        move.l #SPRITES, d0             | sprite table to VRAM 0xF800
        move.w #320, d1
        move.l #0x78000083, d2
        bsr dma68k
        move.l #HSCROLL, d0             | line scroll table to VRAM 0xFC00
        move.w #448, d1
        move.l #0x7C000083, d2
        bsr dma68k
        move.l VCOUNT, d0               | the palette every fourth frame
        and.w #3, d0
        bne.s 1f
        move.l #PALETTE, d0
        moveq #64, d1
        move.l #0xC0000080, d2
        bsr dma68k
1:      tst.b IMAGE_READY               | the stamp picture from Word RAM to
        beq.s 2f                        | VRAM 0x2000 (a transfer from Word
        move.l #WRAM_IMAGE+2, d0        | RAM starts one word late)
        move.w #512, d1
        move.l #0x60000080, d2
        bsr dma68k
        addq.l #1, IMAGE_DMAS
        move.b #0, IMAGE_READY
2:      tst.b Z80_HELD                  | the Z80's bus, taken for a mailbox
        beq.s 8f                        | command, goes back after the
        move.b #0, Z80_HELD             | frame's transfers
        move.w #0, Z80_BUSREQ
8:      move.b #0x40, PAD1_DATA         | pad 1: TH = 1 gives ?1CBRLDU,
        nop                             | TH = 0 gives ?0SA00DU, active low
        move.b PAD1_DATA, d0
        move.b #0x00, PAD1_DATA
        nop
        move.b PAD1_DATA, d1
        move.b #0x40, PAD1_DATA
        and.w #0x3F, d0
        and.w #0x30, d1
        lsl.w #2, d1
        or.w d1, d0
        not.b d0
        move.b d0, PAD
        beq.s 3f
        addq.l #1, PAD_FRAMES
3:      movem.l (sp)+, d0-d3/a0-a2
        rte

| Channel 4's block and F-number from the frame count, written to the
| YM2612's second part once the chip is not busy, without the Z80's bus (the
| Z80 runs on; its driver writes only the first part). The status it waited
| on is kept. Also the Z80's bank register, which this side cannot set.
fm_pitch:
        lea YM2612, a0
1:      move.b (a0), d0
        bmi.s 1b
        move.b d0, YM_STATUS
        and.b #3, d0
        beq.s 2f
        addq.l #1, YM_FLAGS
2:      move.l VCOUNT, d0
        move.b #0xA4, 2(a0)
        move.b d0, d1
        and.b #7, d1
        add.b #0x20, d1
        move.b d1, 3(a0)
        move.b #0xA0, 2(a0)
        lsl.b #3, d0
        move.b d0, 3(a0)
        move.b d0, Z80_BANK
        rts

| A VDP transfer from the 68000 bus: d0 source, d1 words, d2 the command
| (its two words), a2 the control port.
dma68k: move.w #0x9300, d3
        move.b d1, d3
        move.w d3, (a2)
        move.w d1, d3
        lsr.w #8, d3
        or.w #0x9400, d3
        move.w d3, (a2)
        lsr.l #1, d0
        move.w #0x9500, d3
        move.b d0, d3
        move.w d3, (a2)
        lsr.l #8, d0
        move.w #0x9600, d3
        move.b d0, d3
        move.w d3, (a2)
        lsr.l #8, d0
        move.w #0x9700, d3
        move.b d0, d3
        and.b #0x7F, d3
        move.w d3, (a2)
        swap d2
        move.w d2, (a2)
        swap d2
        move.w d2, (a2)
        addq.l #1, DMAS
        rts

| ---- start -----------------------------------------------------------------------
start:  move.w #0x2700, sr
        lea VDP_CTRL, a5
        lea VDP_DATA, a6
        lea vdp_regs(pc), a0
        moveq #(vdp_regs_end - vdp_regs) / 2 - 1, d7
1:      move.w (a0)+, (a5)
        dbra d7, 1b

| Tiles 0-15 (VRAM 0-0x1FF): tile k in colours k and k + 1 by rows.
        move.l #0x40000000, (a5)
        moveq #0, d6
2:      moveq #7, d7
3:      move.w d6, d0
        add.w d7, d0
        and.w #15, d0
        move.w d0, d1
        lsl.w #4, d1
        or.w d1, d0
        move.w d0, d1
        lsl.w #8, d1
        or.w d1, d0
        move.w d0, (a6)
        move.w d0, (a6)
        dbra d7, 3b
        addq.w #1, d6
        cmp.w #16, d6
        bne.s 2b

| Planes A (0xC000) and B (0xE000): 64 x 32 cells each of tiles 0-15 and
| the stamp picture's tiles 256-287 in a corner of plane A.
        move.l #0x40000003, (a5)
        move.w #2047, d7
        moveq #0, d0
4:      move.w d0, d1
        and.w #15, d1
        move.w d0, d2
        lsr.w #6, d2
        add.w d2, d1
        and.w #15, d1
        move.w d1, (a6)
        addq.w #1, d0
        dbra d7, 4b
        move.l #0x60000003, (a5)
        move.w #2047, d7
5:      move.w d7, d1
        lsr.w #3, d1
        and.w #15, d1
        or.w #0x2000, d1                | palette 1
        move.w d1, (a6)
        dbra d7, 5b
        moveq #3, d6                    | 8 x 4 cells at row 2, column 2
        move.w #256, d1
        move.l #0x41040003, d2          | 0xC000 + 2 x 128 + 2 x 2
6:      move.l d2, (a5)
        moveq #7, d7
7:      move.w d1, (a6)
        addq.w #4, d1                   | the picture's cells go down its columns
        dbra d7, 7b
        sub.w #31, d1
        add.l #0x00800000, d2           | next row of the plane
        dbra d6, 6b

| The Z80: take its bus, hold it in reset, copy its driver, let it run.
        move.w #0x100, Z80_BUSREQ
        move.w #0, Z80_RESET
        lea z80_prog(pc), a0
        lea Z80_RAM, a1
        move.w #z80_prog_end - z80_prog - 1, d0
8:      move.b (a0)+, (a1)+
        dbra d0, 8b
        move.w #0x100, Z80_RESET
        move.w #0, Z80_BUSREQ

| The stamp unit's sources in Word RAM (ours after reset): stamps 1-4 of
| 16 x 16 dots from byte 0x80, and a 16 x 16 stamp map of them at 0x10000.
        lea WRAM+0x80, a0
        move.w #511, d7
        moveq #0, d0
9:      move.w d0, d1
        mulu.w #7, d1
        move.w d0, d2
        lsr.w #5, d2
        add.w d2, d1
        or.b #0x11, d1                  | no transparent dots
        move.b d1, (a0)+
        addq.w #1, d0
        dbra d7, 9b
        lea WRAM_MAP, a0
        move.w #255, d7
        moveq #0, d0
10:     move.w d0, d1
        move.w d0, d2
        lsr.w #4, d2
        add.w d2, d1
        and.w #3, d1
        addq.w #1, d1
        move.w d1, (a0)+
        addq.w #1, d0
        dbra d7, 10b

| Sprites: 80 of 2 x 2 cells, linked in order; velocities; palette; table.
        lea SPRITES, a0
        lea VELS, a1
        moveq #0, d0
11:     move.w d0, d1                   | y = 128 + (k x 37) & 127
        mulu.w #37, d1
        and.w #127, d1
        add.w #128, d1
        move.w d1, (a0)+
        move.w d0, d1                   | 2 x 2 cells, link k + 1 (0 for the last)
        addq.w #1, d1
        cmp.w #80, d1
        bne.s 12f
        moveq #0, d1
12:     or.w #0x0500, d1
        move.w d1, (a0)+
        move.w d0, d1                   | tiles k & 15, palette 2
        and.w #15, d1
        or.w #0x4000, d1
        move.w d1, (a0)+
        move.w d0, d1                   | x = 128 + (k x 53) & 255
        mulu.w #53, d1
        and.w #255, d1
        add.w #128, d1
        move.w d1, (a0)+
        move.w d0, d1                   | vx = 1-4, negative for odd k
        and.w #3, d1
        addq.w #1, d1
        btst #0, d0
        beq.s 13f
        neg.w d1
13:     move.w d1, (a1)+
        move.w d0, d1                   | vy = 1-3
        lsr.w #1, d1
        and.w #1, d1
        addq.w #1, d1
        move.w d1, (a1)+
        addq.w #1, d0
        cmp.w #80, d0
        bne.s 11b
        lea PALETTE, a0
        moveq #63, d7
        moveq #0, d0
14:     move.w d0, d1
        mulu.w #0x0123, d1
        and.w #0x0EEE, d1
        move.w d1, (a0)+
        addq.w #1, d0
        dbra d7, 14b
        lea TABLE, a0
        move.w #255, d7
15:     move.w d7, (a0)+
        dbra d7, 15b

| Pad 1: TH as output.
        move.b #0x40, PAD1_CTRL
        move.b #0x40, PAD1_DATA

| The sub CPU runs; display, vertical interrupt and DMA on.
        move.b #1, GA_RESET
        move.w #0x8174, (a5)
        move.w #0x2000, sr

| ---- main loop --------------------------------------------------------------
loop:   move.b #0, VFLAG
        addq.l #1, LOOPS
        bsr move_sprites
        bsr build_scroll
        bsr table_work
        bsr sub_command
        bsr sound_command
        bsr word_ram_trade
wait:   tst.b VFLAG
        beq.s wait
        bra loop

| Sprites move and bounce off the edges of the screen.
move_sprites:
        lea SPRITES, a0
        lea VELS, a1
        moveq #79, d7
1:      move.w 6(a0), d0
        add.w (a1), d0
        cmp.w #128, d0
        blt.s 2f
        cmp.w #432, d0
        ble.s 3f
2:      neg.w (a1)
        add.w (a1), d0
        add.w (a1), d0
3:      move.w d0, 6(a0)
        move.w (a0), d0
        add.w 2(a1), d0
        cmp.w #128, d0
        blt.s 4f
        cmp.w #336, d0
        ble.s 5f
4:      neg.w 2(a1)
        add.w 2(a1), d0
        add.w 2(a1), d0
5:      move.w d0, (a0)
        addq.l #8, a0
        addq.l #4, a1
        dbra d7, 1b
        rts

| Plane A waves by a sine of line and frame, plane B drifts.
build_scroll:
        lea HSCROLL, a0
        lea sine(pc), a1
        move.l VCOUNT, d2
        move.w d2, d3
        lsr.w #1, d3
        neg.w d3
        moveq #0, d1
1:      move.w d1, d0
        add.w d2, d0
        and.w #63, d0
        add.w d0, d0
        move.w 0(a1,d0.w), d0
        asr.w #8, d0
        move.w d0, (a0)+
        move.w d3, (a0)+
        addq.w #1, d1
        cmp.w #224, d1
        bne.s 1b
        rts

| A pass of arithmetic over a table of 256 words.
table_work:
        lea TABLE, a0
        move.l VCOUNT, d2
        moveq #0, d3
        moveq #127, d7
1:      move.w (a0), d0
        mulu.w #5, d0
        add.w 2(a0), d0
        eor.w d2, d0
        move.w d0, (a0)+
        add.l d0, d3
        dbra d7, 1b
        add.l d3, TABLE_SUM
        lea PALETTE, a0                 | and the palette cycles
        move.w (a0), d0
        moveq #14, d7
2:      move.w 2(a0), (a0)+
        dbra d7, 2b
        move.w d0, (a0)
        rts

| A command for the sub CPU with a level 2 interrupt; its answer is the
| parameter x 3 + the command number. The stopwatch's ticks until the answer
| are added up.
sub_command:
        addq.w #1, SEQ
        move.w SEQ, d0
        move.l VCOUNT, d1
        and.w #0x0FFF, d1
        move.w d1, GA_PARAM
        move.w d0, GA_CMD
        move.w GA_STOPWATCH, d2
        move.b #1, GA_IRQ
1:      addq.l #1, WAIT_POLLS
        cmp.w GA_STAT, d0
        bne.s 1b
        move.w GA_STOPWATCH, d3
        sub.w d2, d3
        and.l #0x0FFF, d3
        add.l d3, ANSWER_TICKS
        mulu.w #3, d1
        add.w d0, d1
        cmp.w GA_RESULT, d1
        beq.s 2f
        addq.l #1, SUB_WRONG
2:      addq.l #1, SUB_ANSWERS
        rts

| Every 8 frames a command into the Z80's mailbox, with its bus taken.
sound_command:
        move.l VCOUNT, d0
        and.w #7, d0
        bne.s 2f
        move.w #0x100, Z80_BUSREQ
1:      btst #0, Z80_BUSREQ
        bne.s 1b
        addq.b #1, SND_SEQ
        move.b SND_SEQ, d0
        and.b #7, d0
        addq.b #1, d0
        move.b d0, Z80_MAILBOX
        move.b #1, Z80_HELD
        addq.l #1, SOUND_SENT
2:      rts

| Word RAM goes to the sub CPU, which draws a picture with the stamp unit
| (and may put a sector there) and gives it back with the picture's sum;
| the picture then goes to VRAM in the next vertical interrupt, and Word
| RAM to the sub CPU again after that.
word_ram_trade:
        btst #0, GA_MODE                | RET: ours
        beq.s 4f
        tst.b GIVEN
        beq.s 2f
        move.b #0, GIVEN                | back from the sub CPU
        addq.l #1, WRAM_BACK
        lea WRAM_IMAGE, a0
        moveq #0, d0
        move.w #255, d7
1:      add.l (a0)+, d0
        dbra d7, 1b
        cmp.l WRAM_IMAGE_SUM, d0
        bne.s 5f
        addq.l #1, IMAGE_GOOD
        bra.s 6f
5:      addq.l #1, IMAGE_BAD
6:      move.b #1, IMAGE_READY
        rts
2:      tst.b IMAGE_READY               | not before the picture went out
        bne.s 4f
        move.b #2, GA_MODE              | DMNA: Word RAM to the sub CPU
        move.b #1, GIVEN
        addq.l #1, WRAM_GIVEN
4:      rts

        .align 2
vdp_regs:
        .word 0x8004                    | no HINT
        .word 0x8134                    | display off, VINT and DMA on
        .word 0x8230                    | plane A at 0xC000
        .word 0x832C                    | window at 0xB000
        .word 0x8407                    | plane B at 0xE000
        .word 0x857C                    | sprites at 0xF800
        .word 0x8700                    | background colour 0
        .word 0x8A00                    | H counter
        .word 0x8B03                    | line scrolling
        .word 0x8C81                    | H40
        .word 0x8D3F                    | H scroll table at 0xFC00
        .word 0x8F02                    | auto-increment 2
        .word 0x9001                    | 64 x 32 cells
        .word 0x9100                    | no window
        .word 0x9200
vdp_regs_end:

| 64 steps of a sine, 2,048 = 1.
sine:
        .word 0, 201, 399, 594, 783, 965, 1137, 1299
        .word 1448, 1583, 1703, 1806, 1892, 1960, 2009, 2038
        .word 2048, 2038, 2009, 1960, 1892, 1806, 1703, 1583
        .word 1448, 1299, 1137, 965, 783, 594, 399, 201
        .word 0, -201, -399, -594, -783, -965, -1137, -1299
        .word -1448, -1583, -1703, -1806, -1892, -1960, -2009, -2038
        .word -2048, -2038, -2009, -1960, -1892, -1806, -1703, -1583
        .word -1448, -1299, -1137, -965, -783, -594, -399, -201

z80_prog:
        .incbin "z80.bin"
z80_prog_end:
        .align 2
