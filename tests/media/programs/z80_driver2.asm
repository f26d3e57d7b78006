; Block 2 of the synthetic Z80 sound driver, loaded at 0x0D00: adds one to
; the 16-bit counter at 0x1FF2.
        org 0x0D00
        ld hl, (0x1FF2)
        inc hl
        ld (0x1FF2), hl
        ret
