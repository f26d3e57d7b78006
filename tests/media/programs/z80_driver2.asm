; Block 2 of the synthetic Z80 sound driver, loaded at 0x0D00: the firmware's
; four effect header words, then a routine that adds one to the 16-bit
; counter at 0x1FF2; its last bytes are those of the firmware's data at
; 0x0E78 (a JP P,nn whose operand runs into the next block).
        org 0x0D00
        dw 0x0DA6, 0x0DCE, 0x0DF8, 0x0E28
        ld hl, (0x1FF2)
        inc hl
        ld (0x1FF2), hl
        ret
        ds 0x0E78 - $
        db 0xF2, 0x00
