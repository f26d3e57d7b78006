| Sub CPU program of the game-like load, in program RAM from 0. It waits for
| the peripherals to leave reset, sets up the decoder, the PCM chip (one
| channel playing a looped wave) and the drive's clock, then loops over:
|   - four work items: 24 steps of a byte-code interpreter over a table each;
|   - the communication words: a new command from the main CPU is answered
|     with its parameter x 3 + its number;
|   - a sector the decoder announced: moved into program RAM by the
|     decoder's DMA or by host-data reads, or into Word RAM by DMA while
|     Word RAM is ours, then checked (its LBA and the sum in its last long);
|   - Word RAM, when the main CPU handed it over: a stamp job on it (a
|     rotating picture), waiting for the level 1 interrupt; then Word RAM
|     goes back with the picture's sum (held first, while reading, until a
|     sector went into it);
|   - once a frame (after the main CPU's level 2): the PCM envelope, in two
|     steps eight stopwatch ticks apart;
|   - then it waits, as a game's sub CPU does most of every frame, until an
|     interrupt wakes it (a flag in program RAM) or a new command comes
|     (the communication words).
| Interrupts: 1 stamp done, 2 the main CPU, 3 the timer, 4 the drive's
| 75 Hz clock (which reads its status and sends the next command: stop,
| seek and play to a batch of 12 sectors, status requests, then CD audio
| from the audio track for 16 ticks, and a new batch), 5 the decoder (a
| sector decoded: its header is checked against the LBA wanted; the
| seventh sector of a batch is not acknowledged: its handler works on past
| the time the decoder's interrupt drops by itself). Before the first batch
| the drive's clock is restarted and the seek sent a fixed time later (see
| first_batch). When the test asks for it (RUN_DRY), the drive's clock goes
| off while CD audio plays, so that CD audio runs dry and the machine
| stops. Everything is counted from 0x7F000.

        .equ GA_PERIPH, 0xFF8001
        .equ GA_MODE, 0xFF8003
        .equ CDC_MODE, 0xFF8004         | destination, end of transfer (bit 7), data ready (bit 6)
        .equ CDC_AR, 0xFF8005
        .equ CDC_REG, 0xFF8007
        .equ CDC_HOST, 0xFF8008
        .equ CDC_DMA_ADDR, 0xFF800A
        .equ STOPWATCH, 0xFF800C
        .equ CMD, 0xFF8010
        .equ PARAM, 0xFF8012
        .equ STAT, 0xFF8020
        .equ RESULT, 0xFF8022
        .equ TIMER, 0xFF8031
        .equ MASK, 0xFF8033
        .equ CDD_CTRL, 0xFF8037
        .equ CDD_STATUS, 0xFF8038
        .equ CDD_COMMAND, 0xFF8042
        .equ STAMP_REGS, 0xFF8058
        .equ STAMP_START, 0xFF8066
        .equ PCM_ENV, 0xFF0001
        .equ PCM_PAN, 0xFF0003
        .equ PCM_FD_LO, 0xFF0005
        .equ PCM_FD_HI, 0xFF0007
        .equ PCM_LS_LO, 0xFF0009
        .equ PCM_LS_HI, 0xFF000B
        .equ PCM_ST, 0xFF000D
        .equ PCM_CTRL, 0xFF000F
        .equ PCM_ONOFF, 0xFF0011
        .equ PCM_ADDR0, 0xFF0021        | channel 0's play address, low byte
        .equ PCM_WAVE, 0xFF2001

        .equ WORD_RAM, 0x080000
        .equ IMAGE, 0x0A0000            | stamp picture, 8 x 4 cells
        .equ IMAGE_SUM, 0x0A0400
        .equ TRACE, 0x0B0000            | trace table
        .equ WRAM_SECTOR, 0x0B8000      | a sector by DMA into Word RAM
        .equ PRG_SECTOR, 0x040000       | a sector in program RAM
        .equ DATA, 0x07E000             | the interpreter's 256 bytes

        .equ BATCH, 12                  | sectors a batch
        .equ IDLE, 16                   | drive ticks of CD audio between batches
        .equ AUDIO_LBA, 4510            | CD audio from here on (the audio track starts at 4500)

| Counters (longs), then state.
        .equ IRQ1, 0x07F000
        .equ IRQ2, 0x07F004
        .equ IRQ3, 0x07F008
        .equ IRQ4, 0x07F00C
        .equ IRQ5, 0x07F010
        .equ STAMP_JOBS, 0x07F014
        .equ WRAM_RETURNS, 0x07F018
        .equ SECTORS_GOOD, 0x07F01C
        .equ SECTORS_BAD, 0x07F020
        .equ SECTORS_SKIPPED, 0x07F024
        .equ HOST_READS, 0x07F028
        .equ DMA_PRG, 0x07F02C
        .equ DMA_WRAM, 0x07F030
        .equ ANSWERS, 0x07F034
        .equ OPS, 0x07F038
        .equ PCM_MOVES, 0x07F03C
        .equ LAST_PRG_LBA, 0x07F040
        .equ LAST_WRAM_LBA, 0x07F044
        .equ BATCHES, 0x07F048
        .equ LOOPS, 0x07F04C
        .equ CDD_REPORT, 0x07F050       | the last status report (10 bytes)
        .equ CMD_BUF, 0x07F05C          | the next command (9 nibbles)
        .equ STAMP_DONE, 0x07F066       | bytes
        .equ SECTOR_READY, 0x07F067
        .equ CD_STATE, 0x07F068
        .equ WRAM_STATE, 0x07F069
        .equ WRAM_SECTOR_IN, 0x07F06A
        .equ FRAME_TICK, 0x07F06B
        .equ PCM_LAST, 0x07F06C
        .equ IDLE_TICKS, 0x07F06E       | words
        .equ BATCH_COUNT, 0x07F070
        .equ SECTOR_PT, 0x07F072
        .equ LAST_CMD, 0x07F074
        .equ IPC, 0x07F076
        .equ WANT_LBA, 0x07F078         | longs
        .equ SECTOR_LBA, 0x07F07C
        .equ NEXT_TARGET, 0x07F080
        .equ ACC, 0x07F084
        .equ ANGLE, 0x07F088            | word
        .equ WAITS, 0x07F08C            | longs: waits for a wake-up
        .equ AUDIO_TICKS, 0x07F090      | drive ticks with CD audio playing
        .equ RUN_DRY, 0x07F094          | bytes: set by the test
        .equ WAKE, 0x07F095             | set by the interrupts that bring work
        .equ BATCH_LBA, 0x07F098        | longs: the batch's first sector
        .equ LEFT_UP, 0x07F09C          | decoder interrupts left to drop

        .text
        .org 0
        .long 0x0007EF00                | initial stack
        .long start
        .rept 23
        .long idle                      | vectors 2-24
        .endr
        .long irq1                      | 25: level 1, stamp done
        .long irq2                      | 26: level 2, the main CPU
        .long irq3                      | 27: level 3, timer
        .long irq4                      | 28: level 4, drive
        .long irq5                      | 29: level 5, decoder
        .rept 34
        .long idle                      | 30-63
        .endr

        .org 0x200
idle:   bra.s idle

irq1:   addq.l #1, IRQ1
        move.b #1, STAMP_DONE
        move.b #1, WAKE
        rte
irq2:   addq.l #1, IRQ2
        move.b #1, FRAME_TICK
        move.b #1, WAKE
        rte
irq3:   addq.l #1, IRQ3
        rte

| ---- the drive's clock: status in, next command out ----------------------------
irq4:   movem.l d0-d3/a0-a1, -(sp)
        addq.l #1, IRQ4
        lea CDD_STATUS, a0
        lea CDD_REPORT, a1
        moveq #9, d0
1:      move.b (a0)+, (a1)+
        dbra d0, 1b
        move.b CDD_REPORT, d1           | drive state
        moveq #0, d0
        move.b CD_STATE, d0
        add.w d0, d0
        move.w cd_states(pc,d0.w), d0
        jmp cd_states(pc,d0.w)
cd_states:
        .word st_start-cd_states, st_toc-cd_states, st_read-cd_states, st_idle-cd_states
st_start:                               | stop: the drive reads its contents
        moveq #1, d0
        bsr send_simple
        move.b #1, CD_STATE
        bra.s irq4_end
st_toc: cmp.b #4, d1                    | until paused at the start
        bne.s status_request
        bsr first_batch
        bra.s irq4_end
st_read:
        cmp.w #BATCH, BATCH_COUNT
        blo.s status_request
        move.b #3, CD_STATE             | CD audio until the next batch
        move.w #0, IDLE_TICKS
        addq.l #1, BATCHES
        bsr play_audio
        bra.s irq4_end
st_idle:
        cmp.b #1, d1                    | ticks count once the drive plays
        bne.s status_request
        addq.w #1, IDLE_TICKS
        addq.l #1, AUDIO_TICKS
        tst.b RUN_DRY
        beq.s 1f
        cmp.w #4, IDLE_TICKS
        bne.s 1f
        move.b #0, CDD_CTRL             | the drive's clock off: CD audio runs dry
        bra.s irq4_end
1:      cmp.w #IDLE, IDLE_TICKS
        blo.s status_request
        bsr start_batch
        bra.s irq4_end
status_request:
        moveq #0, d0
        bsr send_simple
irq4_end:
        movem.l (sp)+, d0-d3/a0-a1
        rte

| The first batch, with every interrupt held off: the drive's clock
| restarted, then the seek sent a fixed time later. The drive's ticks count
| from the restart and the host's fast reads (fast disc loading) from the
| seek's end, so that a fast read falls on a tick (the eighth after the
| restart), with a sector moved since the last one was read.
first_batch:
        move.w sr, -(sp)
        move.w #0x2700, sr
        move.b #0, CDD_CTRL             | the clock off
        move.b #4, CDD_CTRL             | and on: its ticks count from here
        move.w restart_delay(pc), d0
1:      dbra d0, 1b
        bsr.s start_batch
        move.w (sp)+, sr
        rts

| Seek and play to the next batch's first sector (three before it come first).
start_batch:
        move.w #0, BATCH_COUNT
        move.l NEXT_TARGET, d0
        move.l d0, WANT_LBA
        move.l d0, BATCH_LBA
        move.l d0, d1
        add.l #37, d1
        cmp.l #4000, d1
        blo.s 1f
        sub.l #3980, d1
1:      move.l d1, NEXT_TARGET
        bsr.s seek_play
        move.b #2, CD_STATE
        rts
| CD audio from a place in the audio track that moves with every batch.
play_audio:
        move.l BATCHES, d0
        and.l #63, d0
        mulu.w #20, d0
        add.l #AUDIO_LBA, d0
| Seek and play to LBA d0.
seek_play:
        add.l #150, d0                  | absolute frame as minutes, seconds, frames
        divu.w #75, d0
        move.l d0, d1
        swap d1                         | frames
        and.l #0xFFFF, d0
        divu.w #60, d0                  | minutes, seconds in the high word
        lea CMD_BUF, a0
        move.b #3, (a0)+
        move.b #0, (a0)+
        move.w d0, d2
        bsr.s digits                    | minutes
        swap d0
        move.w d0, d2
        bsr.s digits                    | seconds
        move.w d1, d2
        bsr.s digits                    | frames
        move.b #0, (a0)+
        bra.s send_command
digits: and.l #0xFFFF, d2               | d2 as two decimal nibbles at (a0)+
        divu.w #10, d2
        move.b d2, (a0)+
        swap d2
        move.b d2, (a0)+
        rts

| A command without parameters (code in d0).
send_simple:
        lea CMD_BUF, a0
        move.b d0, (a0)+
        moveq #7, d2
1:      move.b #0, (a0)+
        dbra d2, 1b
| The 9 nibbles at CMD_BUF and their checksum to the drive.
send_command:
        lea CMD_BUF, a0
        lea CDD_COMMAND, a1
        moveq #0, d1
        moveq #8, d2
1:      move.b (a0)+, d3
        add.b d3, d1
        move.b d3, (a1)+
        dbra d2, 1b
        not.b d1
        and.b #15, d1
        move.b d1, (a1)                 | the last nibble latches the command
        rts

| ---- the decoder: a sector decoded --------------------------------------------
irq5:   movem.l d0-d3/a0, -(sp)
        addq.l #1, IRQ5
        move.b #4, CDC_AR               | HEAD0-3, PT, WA, STAT0-3
        lea CDC_REG, a0
        moveq #0, d0
        move.b (a0), d0                 | minutes (BCD)
        bsr bcd
        mulu.w #60, d0
        move.w d0, d2
        move.b (a0), d0                 | seconds
        bsr bcd
        add.w d0, d2
        mulu.w #75, d2
        move.b (a0), d0                 | frames
        bsr bcd
        add.l d0, d2
        sub.l #150, d2                  | the sector's LBA
        move.b (a0), d0                 | mode
        move.b (a0), d1                 | PT, low then high
        move.b (a0), d0
        lsl.w #8, d0
        move.b d1, d0
        move.w d0, d3
        move.b (a0), d0                 | WA
        move.b (a0), d0
        move.b (a0), d1                 | STAT0: 0x80 for a good sector
        move.b (a0), d0
        move.b (a0), d0
        cmp.b #2, CD_STATE
        bne.s 5f
        move.l d2, d0                   | the seventh sector of the batch: not
        sub.l BATCH_LBA, d0             | acknowledged, its interrupt drops by
        cmp.l #6, d0                    | itself while the handler works on
        bne.s 5f
        addq.l #1, LEFT_UP
        move.w linger(pc), d0
4:      dbra d0, 4b
        bra.s 6f
5:      move.b (a0), d0                 | STAT3: releases the interrupt
6:      cmp.b #2, CD_STATE
        bne.s 3f
        cmp.l WANT_LBA, d2
        blt.s 3f                        | before the batch
        tst.b SECTOR_READY              | the last one is still being read: this
        bne.s 3f                        | one counts as skipped with the next
        cmp.b #0x80, d1
        beq.s 1f
        addq.l #1, SECTORS_BAD
        bra.s 3f
1:      move.l d2, d0
        sub.l WANT_LBA, d0
        add.l d0, SECTORS_SKIPPED
        move.l d2, SECTOR_LBA
        addq.l #1, d2
        move.l d2, WANT_LBA
        move.w d3, SECTOR_PT
        move.b #1, SECTOR_READY
        move.b #1, WAKE
3:      movem.l (sp)+, d0-d3/a0
        rte
bcd:    and.l #0xFF, d0                 | d0 (a BCD byte) to binary
        move.w d0, d1
        lsr.w #4, d1
        mulu.w #10, d1
        and.w #15, d0
        add.w d1, d0
        rts

| ---- start -----------------------------------------------------------------------
start:  move.w #0x2700, sr
1:      btst #0, GA_PERIPH              | until the peripherals left reset
        beq.s 1b
        move.b #15, CDC_AR              | decoder: reset
        move.b #0, CDC_REG
        move.b #1, CDC_AR
        move.b #0x22, CDC_REG           | IFCTRL: decoder interrupt, data out
        move.b #8, CDC_AR
        move.b #0, CDC_REG              | WA
        move.b #0, CDC_REG
        move.b #0x86, CDC_REG           | CTRL0: decode, write the ring
        move.b #0, CDC_REG              | CTRL1

| PCM: a 256-sample wave in bank 0 with its loop end, channel 0 playing it.
        move.b #0x00, PCM_CTRL          | bank 0
        lea PCM_WAVE, a0
        moveq #0, d0
2:      move.b d0, d1
        and.b #0x7F, d1
        lsr.b #1, d1
        btst #7, d0
        bne.s 3f
        or.b #0x80, d1                  | first half positive
3:      move.b d1, (a0)
        addq.l #2, a0
        addq.w #1, d0
        cmp.w #256, d0
        bne.s 2b
        moveq #15, d0
4:      move.b #0xFF, (a0)              | loop end
        addq.l #2, a0
        dbra d0, 4b
        move.b #0x40, PCM_CTRL          | channel 0
        move.b #0xC0, PCM_ENV
        move.b #0xFF, PCM_PAN
        move.b #0x00, PCM_FD_LO         | a step of 0.5
        move.b #0x04, PCM_FD_HI
        move.b #0x00, PCM_LS_LO
        move.b #0x00, PCM_LS_HI
        move.b #0x00, PCM_ST
        move.b #0xFE, PCM_ONOFF         | channel 0 on
        move.b #0xC0, PCM_CTRL          | sounding

        move.l #16, NEXT_TARGET
        move.b #4, CDD_CTRL             | the drive's clock on
        move.b #0xFF, TIMER
        move.b #0x3E, MASK              | levels 1-5
        move.w #0x2000, sr

| ---- main loop --------------------------------------------------------------
loop:   addq.l #1, LOOPS
        bsr.s work_item
        bsr.s work_item
        bsr.s work_item
        bsr.s work_item
        bsr poll_commands
        bsr sector_task
        bsr word_ram_task
        bsr pcm_task
        bsr idle_wait
        bra.s loop

| Until an interrupt brings work or the main CPU sends a command.
idle_wait:
        addq.l #1, WAITS
        move.w LAST_CMD, d1
1:      tst.b WAKE
        bne.s 2f
        cmp.w CMD, d1
        beq.s 1b
2:      move.b #0, WAKE
        rts

| 24 steps of the interpreter: an opcode and an operand byte each.
work_item:
        lea bytecode(pc), a5
        lea DATA, a4
        move.w IPC, d5
        move.l ACC, d6
        moveq #23, d7
1:      moveq #0, d0
        move.b 0(a5,d5.w), d0
        addq.b #1, d5
        moveq #0, d1
        move.b 0(a5,d5.w), d1
        addq.b #1, d5
        and.w #7, d0
        add.w d0, d0
        move.w ops(pc,d0.w), d0
        jmp ops(pc,d0.w)
ops:    .word op_add-ops, op_xor-ops, op_rol-ops, op_load-ops
        .word op_store-ops, op_mul-ops, op_skip-ops, op_sub-ops
op_add: add.l d1, d6
        bra.s 2f
op_xor: eor.l d1, d6
        bra.s 2f
op_rol: and.w #7, d1
        rol.l d1, d6
        bra.s 2f
op_load:
        move.b 0(a4,d1.w), d1
        add.l d1, d6
        bra.s 2f
op_store:
        move.b d6, 0(a4,d1.w)
        bra.s 2f
op_mul: mulu.w d1, d6
        addq.l #1, d6
        bra.s 2f
op_skip:
        btst #0, d6
        beq.s 2f
        addq.b #2, d5
        bra.s 2f
op_sub: sub.l d1, d6
2:      dbra d7, 1b
        and.w #0xFF, d5
        move.w d5, IPC
        move.l d6, ACC
        add.l #24, OPS
        rts

poll_commands:
        move.w CMD, d0
        cmp.w LAST_CMD, d0
        beq.s 1f
        move.w d0, LAST_CMD
        move.w PARAM, d1
        mulu.w #3, d1
        add.w d0, d1
        move.w d1, RESULT
        move.w d0, STAT
        addq.l #1, ANSWERS
1:      rts

| A sector announced by the decoder: Word RAM by DMA while it is ours,
| otherwise program RAM by DMA or, every other sector, by host-data reads.
sector_task:
        tst.b SECTOR_READY
        beq sector_done
        btst #0, GA_MODE                | RET clear: Word RAM is ours
        bne.s 1f
        tst.b WRAM_STATE
        beq.s 1f
        moveq #7, d0
        move.w #WRAM_SECTOR/8 & 0x7FFF, d1
        lea WRAM_SECTOR, a1
        bra.s 3f
1:      move.l SECTOR_LBA, d0
        btst #0, d0
        beq.s 2f
        moveq #3, d0                    | host data
        lea PRG_SECTOR, a1
        bra.s 3f
2:      moveq #5, d0
        move.w #PRG_SECTOR/8, d1
        lea PRG_SECTOR, a1
3:      move.b d0, CDC_MODE
        cmp.b #3, d0
        beq.s 4f
        move.w d1, CDC_DMA_ADDR
4:      move.b #2, CDC_AR               | DBC 2,047, DAC = PT + 4, DTTRG
        lea CDC_REG, a0
        move.b #0xFF, (a0)
        move.b #0x07, (a0)
        move.w SECTOR_PT, d1
        addq.w #4, d1
        move.b d1, (a0)
        lsr.w #8, d1
        move.b d1, (a0)
        move.b #0, (a0)
        cmp.b #3, d0
        bne.s 7f
        movea.l a1, a2                  | host data: a word whenever one is ready
        move.w #1023, d2
5:      btst #6, CDC_MODE
        beq.s 5b
        move.w CDC_HOST, (a2)+
        dbra d2, 5b
        addq.l #1, HOST_READS
        bra.s 8f
7:      btst #7, CDC_MODE               | DMA: until the end of the transfer
        beq.s 7b
        cmp.b #7, d0
        beq.s 6f
        addq.l #1, DMA_PRG
        bra.s 8f
6:      addq.l #1, DMA_WRAM
        move.b #1, WRAM_SECTOR_IN
8:      move.l SECTOR_LBA, d1           | the sector's check: its LBA, and the
        cmp.l (a1), d1                  | sum of its words 2-1021 in its last long
        bne.s 10f
        moveq #0, d2
        moveq #0, d3
        lea 4(a1), a2
        move.w #1019, d4
9:      move.w (a2)+, d3
        add.l d3, d2
        dbra d4, 9b
        cmp.l (a2), d2
        bne.s 10f
        addq.l #1, SECTORS_GOOD
        cmp.b #7, d0
        beq.s 11f
        move.l d1, LAST_PRG_LBA
        bra.s 12f
11:     move.l d1, LAST_WRAM_LBA
        bra.s 12f
10:     addq.l #1, SECTORS_BAD
12:     addq.w #1, BATCH_COUNT
        move.b #0, SECTOR_READY
sector_done:
        rts

| Word RAM: a stamp job when the main CPU gave it to us, back when done.
word_ram_task:
        tst.b WRAM_STATE
        bne.s 2f
        btst #0, GA_MODE
        bne.s 1f
        bsr build_trace
        move.b #0, STAMP_DONE
        move.b #0, WRAM_SECTOR_IN
        lea STAMP_REGS, a0
        lea stamp_regs(pc), a1
        moveq #6, d0
3:      move.w (a1)+, (a0)+
        dbra d0, 3b
        move.w #TRACE/4 & 0xFFFF, STAMP_START
        addq.l #1, STAMP_JOBS
        move.b #1, WRAM_STATE
1:      rts
2:      tst.b STAMP_DONE
        beq.s 1b
        cmp.b #2, CD_STATE              | while reading, until a sector went in
        bne.s 4f
        tst.b WRAM_SECTOR_IN
        beq.s 1b
4:      lea IMAGE, a0
        moveq #0, d0
        move.w #255, d1
5:      add.l (a0)+, d0
        dbra d1, 5b
        move.l d0, IMAGE_SUM
        move.b #1, GA_MODE              | RET: back to the main CPU
        addq.l #1, WRAM_RETURNS
        move.b #0, WRAM_STATE
        addq.w #3, ANGLE
        rts

| The trace table of a 64 x 32 dot picture turned by ANGLE around (128, 128).
build_trace:
        lea TRACE, a0
        lea sine(pc), a1
        move.w ANGLE, d0
        and.w #63, d0
        add.w d0, d0
        move.w 0(a1,d0.w), d4           | sine
        add.w #32, d0                   | cosine = sine 16 steps on
        and.w #127, d0
        move.w 0(a1,d0.w), d5
        moveq #-16, d7
1:      move.w d5, d0                   | x = 128 - (32 cos + i sin) (13.3 fixed)
        muls.w #32, d0
        move.w d4, d1
        muls.w d7, d1
        add.l d1, d0
        asr.l #8, d0
        neg.w d0
        add.w #1024, d0
        move.w d0, (a0)+
        move.w d4, d0                   | y = 128 - 32 sin + i cos
        muls.w #-32, d0
        move.w d5, d1
        muls.w d7, d1
        add.l d1, d0
        asr.l #8, d0
        add.w #1024, d0
        move.w d0, (a0)+
        move.w d5, (a0)+                | steps along the line
        move.w d4, (a0)+
        addq.w #1, d7
        cmp.w #16, d7
        bne.s 1b
        rts

| Once a frame: the envelope follows the frame, and channel 0 must be moving.
pcm_task:
        tst.b FRAME_TICK
        beq.s 1f
        move.b #0, FRAME_TICK
        move.l IRQ2, d0
        and.b #0x3F, d0
        add.b #0x80, d0
        move.b d0, PCM_ENV
        move.w #0, STOPWATCH
3:      btst #3, STOPWATCH+1
        beq.s 3b
        add.b #0x10, d0
        move.b d0, PCM_ENV
        move.b PCM_ADDR0, d1
        cmp.b PCM_LAST, d1
        beq.s 2f
        addq.l #1, PCM_MOVES
2:      move.b d1, PCM_LAST
1:      rts

        .align 2
| Stamp registers from 0xFF8058: repeat, 16 x 16 stamps on a 256 x 256
| screen; map at 0x10000; picture 4 cells high at 0x20000; offset 0;
| 64 x 32 dots.
stamp_regs:
        .word 0x0001, 0x4000, 0x0003, 0x8000, 0x0000, 64, 32

| Loop counts (10 clocks a pass): from the drive clock's restart to the
| first batch's command, so that the drive's fast reads meet a tick; and
| from the decoder's interrupt to just past the time it drops by itself.
restart_delay:
        .word 5273
linger:
        .word 2123

sine:
        .word 0, 201, 399, 594, 783, 965, 1137, 1299
        .word 1448, 1583, 1703, 1806, 1892, 1960, 2009, 2038
        .word 2048, 2038, 2009, 1960, 1892, 1806, 1703, 1583
        .word 1448, 1299, 1137, 965, 783, 594, 399, 201
        .word 0, -201, -399, -594, -783, -965, -1137, -1299
        .word -1448, -1583, -1703, -1806, -1892, -1960, -2009, -2038
        .word -2048, -2038, -2009, -1960, -1892, -1806, -1703, -1583
        .word -1448, -1299, -1137, -965, -783, -594, -399, -201

| The interpreter's program: 128 pairs of opcode and operand.
bytecode:
        .set i, 0
        .rept 256
        .byte (i * 37 + 11 + (i >> 3)) & 255
        .set i, i + 1
        .endr
