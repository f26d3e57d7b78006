; Block 1 of the synthetic firmware's Z80 sound driver (firmware 0x10400,
; loaded at 0x0000): the reset entry of the console's driver, then a start-up
; that leaves the mark 0xA5 at 0x1FF1, loads an FM voice into channel 1 (the
; register order at 0x07B8, the voice and the note in block 3), keys the note
; on and then counts for ever through the routine that block 2's first table
; entry names.
        org 0
        di
        di
        im 1
        jr start
        db 0, 0
        defs 0x0052 - $, 0xFF
start:  ld sp, 0x1FE0
        ld a, 0xA5
        ld (0x1FF1), a
        ld hl, voice_registers
        ld de, voice
        ld b, 21
load:   ld a, (hl)
        ld (0x4000), a
        ld a, (de)
        ld (0x4001), a
        inc hl
        inc de
        djnz load
        ld hl, writes
more:   ld a, (hl)
        cp 0xFF
        jr z, counting
        ld (0x4000), a
        inc hl
        ld a, (hl)
        ld (0x4001), a
        inc hl
        jr more
counting:
        ld hl, (0x0D00)
        call jump_hl
        jr counting
jump_hl:
        jp (hl)

; The YM2612 registers of a channel's voice, operators in the chip's order.
        defs 0x07B8 - $, 0xFF
voice_registers:
        db 0xB0, 0x30, 0x38, 0x34, 0x3C, 0x50, 0x58, 0x54, 0x5C, 0x60, 0x68, 0x64
        db 0x6C, 0x70, 0x78, 0x74, 0x7C, 0x80, 0x88, 0x84, 0x8C

voice:  equ 0x1114
writes: equ 0x1129
