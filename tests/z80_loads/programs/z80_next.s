; Second Z80 program of the Z80 loads, copied over the first while it runs,
; as the game's sound relay loads its driver: laid out unlike the first, it
; counts its own passes and writes the PSG.
        org 0
        jp start
        ds 0x30 - $, 0          ; zeros up to its start
start:
        di
        ld sp, 0x1FE0
        ld ix, 0x1F20
again:
        inc (ix + 0)            ; passes, low byte first
        jr nz, psg
        inc (ix + 1)
psg:
        ld a, (ix + 0)
        and 0x0F
        or 0xB0                 ; PSG channel 1 attenuation
        ld (0x7F11), a
        ld bc, 0x0100
pause:
        dec bc
        ld a, b
        or c
        jr nz, pause
        jr again
