; First Z80 program of the Z80 loads, loaded as the firmware loads its sound
; driver: counts its passes, adds the step in its mailbox to a sum that it
; writes to the YM2612, and copies the mailbox's mark.
        org 0
        di
        ld sp, 0x1FF0
loop:
        ld hl, (0x1F00)         ; passes
        inc hl
        ld (0x1F00), hl
        ld hl, (0x1F10)         ; mailbox: the step
        ld de, (0x1F04)         ; the sum
        add hl, de
        ld (0x1F04), hl
        ld a, 0x30              ; YM register 0x30: the sum's high byte
        ld (0x4000), a
        ld a, h
        ld (0x4001), a
        ld hl, (0x1F12)         ; mailbox: the mark
        ld (0x1F06), hl
        ld b, 40
wait:
        djnz wait
        jp loop
