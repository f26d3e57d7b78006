; Block 2 of the synthetic Z80 sound driver (firmware 0x110A6, loaded at
; 0x0D00): a table of four routine addresses, the first of which adds one to
; the 16-bit counter at 0x1FF2, and, as the block's last bytes, a JP P whose
; address runs past the block.
        org 0x0D00
        dw count, 0x0DCE, 0x0DF8, 0x0E28
        defs 0x0DA6 - $, 0xFF
count:  ld hl, (0x1FF2)
        inc hl
        ld (0x1FF2), hl
        ret
        defs 0x0E78 - $, 0xFF
        db 0xF2, 0x00
