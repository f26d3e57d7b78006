; The Z80 RAM-clear stub of the synthetic firmware (at most 38 bytes, copied
; to Z80 RAM 0x0000 by the main CPU's reset): clears 0x0040-0x1FFF, leaves
; its mark 0x5A at 0x1FF0 and parks.
        org 0
        di
        xor a
        ld hl, 0x0040
        ld de, 0x0041
        ld bc, 0x1FBF
        ld (hl), a
        ldir
        ld a, 0x5A
        ld (0x1FF0), a
park:   jr park
