| Main CPU program of the Z80 loads. It loads Z80 programs as the console's
| own loaders do, with the Z80 out of reset and only its bus held while it
| copies, and copies slowly (a frame goes by after every 16 bytes) so that
| frames end inside every copy:
|   1. Z80 RAM cleared with the Z80 held in reset;
|   2. the first program loaded as the firmware loads its sound driver: bus
|      requested, reset released, the grant awaited, the copy, then reset
|      asserted, bus released, reset released (the Z80 starts at 0);
|   3. four bytes into the running program's mailbox with only the bus held,
|      a frame going by halfway, as the firmware's block write does (it does
|      not wait for the grant);
|   4. the second program copied over the first while it runs, as the
|      game's sound relay loads its driver: bus requested and granted, the
|      copy, reset asserted, a frame, reset released, a frame, bus released.
| Between the steps the Z80 runs for a few frames; STAGE in work RAM names
| the step under way. Interrupts stay masked: a frame is counted by the
| VDP's vertical blanking flag.

        .equ Z80_RAM, 0xA00000
        .equ MAILBOX, 0xA01F10
        .equ Z80_BUSREQ, 0xA11100
        .equ Z80_RESET, 0xA11200
        .equ VDP_CTRL, 0xC00004
        .equ STAGE, 0xFF0000

        .text
        .org 0
        .long 0x00FFFE00                | initial stack
        .long start                     | reset
        .rept 62
        .long idle                      | every other vector
        .endr

        .org 0x200
idle:   bra.s idle

start:  move.w #0x2700, sr
        move.w #0x8004, VDP_CTRL
        move.w #0x8144, VDP_CTRL        | display on, mode 5

| 1. Z80 RAM cleared, the Z80 held in reset.
        move.b #1, STAGE
        move.w #0x100, Z80_BUSREQ
        move.w #0, Z80_RESET
        lea Z80_RAM, a1
        move.w #0x1FFF, d0
1:      clr.b (a1)+
        dbra d0, 1b
        move.w #0, Z80_BUSREQ
        bsr frame

| 2. The first program, as the firmware loads its driver.
        move.b #2, STAGE
        move.w #0x100, Z80_BUSREQ
        move.w #0x100, Z80_RESET
        bsr grant
        lea first(pc), a0
        lea Z80_RAM, a1
        move.w #first_end - first - 1, d0
        bsr copy
        move.w #0, Z80_RESET
        move.w #0, Z80_BUSREQ
        move.w #0x100, Z80_RESET
        move.b #3, STAGE
        moveq #5, d0
        bsr frames

| 3. The mailbox: the step, a frame, the mark.
        move.b #4, STAGE
        move.w #0x100, Z80_BUSREQ
        lea block(pc), a0
        lea MAILBOX, a1
        move.b (a0)+, (a1)+
        move.b (a0)+, (a1)+
        bsr frame
        move.b (a0)+, (a1)+
        move.b (a0)+, (a1)+
        move.w #0, Z80_BUSREQ
        move.b #5, STAGE
        moveq #5, d0
        bsr frames

| 4. The second program over the first, as the sound relay loads its driver.
        move.b #6, STAGE
        move.w #0x100, Z80_BUSREQ
        bsr grant
        lea second(pc), a0
        lea Z80_RAM, a1
        move.w #second_end - second - 1, d0
        bsr copy
        move.b #7, STAGE
        move.w #0, Z80_RESET
        bsr frame
        move.b #8, STAGE
        move.w #0x100, Z80_RESET
        bsr frame
        move.w #0, Z80_BUSREQ
        move.b #9, STAGE
2:      bsr frame
        bra.s 2b

| Until the main CPU holds the Z80's bus.
grant:  btst #0, Z80_BUSREQ
        bne.s grant
        rts

| d0.w + 1 bytes from (a0)+ to (a1)+, one at a time; a frame goes by after
| every 16.
copy:   move.b (a0)+, (a1)+
        move.w a1, d1
        and.w #15, d1
        bne.s 1f
        bsr.s frame
1:      dbra d0, copy
        rts

| d0.w + 1 frames.
frames: bsr.s frame
        dbra d0, frames
        rts

| Until the vertical blanking flag has fallen and risen again: one frame's
| end lies in between.
frame:  move.w VDP_CTRL, d1
        btst #3, d1
        bne.s frame
1:      move.w VDP_CTRL, d1
        btst #3, d1
        beq.s 1b
        rts

| The mailbox block: the step 0x0700 and the mark 0xA55A, low bytes first.
block:  .byte 0x00, 0x07, 0x5A, 0xA5

first:
        .incbin "z80.bin"
first_end:
        .align 2
second:
        .incbin "z80_next.bin"
second_end:
        .align 2
