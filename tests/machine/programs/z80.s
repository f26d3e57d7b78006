; Z80 program of the two-CPU workload: counts in its RAM, writes the YM2612
; and the PSG, and reads the sub CPU's status word through the 68000 bank.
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
loop:
        ld a, (0x1100)
        inc a
        ld (0x1100), a
        ld a, 0x30              ; YM register 0x30
        ld (0x4000), a
        ld a, (0x1100)
        ld (0x4001), a
        ld a, (0x4000)          ; YM status
        ld (0x1101), a
        ld a, 0xBF              ; PSG channel 1 attenuation
        ld (0x7F11), a
        ld a, (0xA021)          ; 0xA12021: the sub CPU's status word, low byte
        ld (0x1102), a
        ld b, 20
wait:
        djnz wait
        jp loop
