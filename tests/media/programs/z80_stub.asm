; The Z80 RAM-clear stub of the firmware (38 bytes at firmware 0x508, copied to
; Z80 RAM 0x0000 by the main CPU's reset): clears 0x0026-0x1FFF, sets every
; register to zero from the cleared RAM, writes JP (HL) at 0x0000 and jumps
; there, where it then loops.
        org 0
        xor a
        ld bc, 0x1FD9
        ld de, 0x0027
        ld hl, 0x0026
        ld sp, hl
        ld (hl), a
        ldir
        pop ix
        pop iy
        ld i, a
        ld r, a
        pop de
        pop hl
        pop af
        ex af, af'
        exx
        pop bc
        pop de
        pop hl
        pop af
        ld sp, hl
        di
        im 1
        ld (hl), 0xE9
        jp (hl)
