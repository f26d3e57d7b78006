; Block 1 of the synthetic firmware's Z80 sound driver, loaded at 0x0000.
; Like the firmware's driver it starts with DI, DI, IM 1 and a jump to
; 0x0052, and holds the voice register order at 0x07B8. From 0x0052 it leaves
; the mark 0xA5 at 0x1FF1, plays the YM2612 writes that block 3 holds after
; its data header and then counts for ever through block 2's routine.
        org 0
        di
        di
        im 1
        jr start
        ds 0x0052 - $
start:  ld sp, 0x1FE0
        ld a, 0xA5
        ld (0x1FF1), a
        ld hl, 0x1114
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
        call 0x0D08
        jr counting
        ds 0x07B8 - $
        db 0xB0, 0x30, 0x38, 0x34, 0x3C, 0x50, 0x58, 0x54, 0x5C, 0x60, 0x68
        db 0x64, 0x6C, 0x70, 0x78, 0x74, 0x7C, 0x80, 0x88, 0x84, 0x8C
