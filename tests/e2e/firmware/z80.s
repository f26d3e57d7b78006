; The Z80's program of the end-to-end test build, copied by the console
; program: it counts in its RAM, writes operator 1 of FM channel 1 (silent
; in the console's note) and the silent PSG channel 1, reads the FM status
; and the sub CPU's status word through the 68000 bank.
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
        ld a, 0x30              ; YM register 0x30: detune and multiple of channel 1, operator 1
        ld (0x4000), a
        ld a, (0x1100)
        and 0x0F
        ld (0x4001), a
        ld a, (0x4000)          ; YM status
        ld (0x1101), a
        ld a, 0xBF              ; PSG channel 1 off
        ld (0x7F11), a
        ld a, (0xA021)          ; 0xA12021: the sub CPU's status word, low byte
        ld (0x1102), a
        ld b, 40
wait:
        djnz wait
        jp loop
