; Block 1 of the synthetic firmware's Z80 sound driver, loaded at 0x0000:
; leaves the mark 0xA5 at 0x1FF1, plays the YM2612 writes that block 3
; holds at 0x1100 and then counts for ever through block 2's routine.
        org 0
        di
        im 1
        ld sp, 0x1FE0
        ld a, 0xA5
        ld (0x1FF1), a
        ld hl, 0x1100
writes: ld a, (hl)
        cp 0xFF
        jr z, counting
        ld (0x4000), a
        inc hl
        ld a, (hl)
        ld (0x4001), a
        inc hl
        jr writes
counting:
        call 0x0D00
        jr counting
