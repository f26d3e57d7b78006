; The Z80's program of the end-to-end test build (its busy mode), copied by
; the console program: it runs the FM chip's timer A (the status flag that the
; Genesis bus keeps) and counts its overflows, keeps PSG channel 1 silent, and
; reads the sub CPU's status word through the 68000 bank.
        org 0
        di
        ld sp, 0x1FF0
        ld hl, 0x6000           ; bank = 0xA12000 >> 15 = 0x142, nine bits low first
        ld (hl), 0
        ld (hl), 1
        ld (hl), 0
        ld (hl), 0
        ld (hl), 0
        ld (hl), 0
        ld (hl), 1
        ld (hl), 0
        ld (hl), 1
        ld a, 0x24              ; timer A: 1024 - 0x300 = 256 ticks of 1008 master clocks
        ld (0x4000), a
        ld a, 0xC0
        ld (0x4001), a
        ld a, 0x25
        ld (0x4000), a
        xor a
        ld (0x4001), a
        ld a, 0x27              ; load and run timer A, its flag on
        ld (0x4000), a
        ld a, 0x05
        ld (0x4001), a
loop:
        ld a, (0x4000)          ; FM status: bit 0 is timer A's flag
        rrca
        jr nc, quiet
        ld a, 0x15              ; clear the flag, keep the timer running
        ld (0x4001), a
        ld hl, (0x1100)         ; overflows counted
        inc hl
        ld (0x1100), hl
        ld a, 0xBF              ; PSG channel 1 off
        ld (0x7F11), a
        ld a, (0xA021)          ; 0xA12021: the sub CPU's status word, low byte
        ld (0x1102), a
quiet:
        ld b, 0
wait:
        djnz wait
        jp loop
