; Z80 sound driver of the game-like load: its vertical interrupt (IM 1) sets
; a flag; the loop polls that flag and, between frames, the YM2612's timer
; flags: timer A's (a tempo counter) and timer B's (a beat, on which channel
; 1 swings between both speakers and the left one). Every fourth tempo tick
; it waits for the next tick of either timer with interrupts off (a vertical
; interrupt that comes meanwhile waits until then). Once a frame it takes a
; command from its mailbox (written by the main CPU with the bus taken),
; bends channel 1's pitch and level, and keys a note on every 16 frames and
; for every command.
; Counters from 0x1E00 (game_load.h); the mailbox is 0x1F00.
VFLAG:  equ 0x1E00
VCOUNT: equ 0x1E02
TEMPO:  equ 0x1E04
MAILS:  equ 0x1E06
KEYONS: equ 0x1E08
SONG:   equ 0x1E0A
BEATS:  equ 0x1E0C
MAILBOX: equ 0x1F00

        org 0
        di
        im 1
        ld sp, 0x1FF0
        jp start

        defs 0x38 - $, 0
vint:   push af
        push hl
        ld a, 1
        ld (VFLAG), a
        ld hl, (VCOUNT)
        inc hl
        ld (VCOUNT), hl
        pop hl
        pop af
        ei
        ret                     ; (nothing on this bus waits for RETI)

start:  ld hl, voice             ; channel 1's voice and timer A
init:   ld d, (hl)
        inc hl
        ld e, (hl)
        inc hl
        ld a, d
        cp 0xFF
        jr z, running
        call ym1
        jr init
running:
        ei
loop:   ld a, (VFLAG)
        or a
        jr nz, frame
        ld a, (0x4000)          ; the timers' flags
        bit 1, a
        jp nz, beat
        rrca
        jr nc, loop
        ld de, 0x271F           ; clear timer A's, keep both timers running
        call ym1
        ld hl, (TEMPO)
        inc hl
        ld (TEMPO), hl
        ld a, l
        and 3
        jr nz, loop
        di
hold:   ld a, (0x4000)          ; the next tick of either timer, interrupts off
        and 3
        jr z, hold
        ei
        jr loop

frame:  xor a
        ld (VFLAG), a
        ld a, (MAILBOX)
        or a
        jr z, pitch
        ld (SONG), a
        xor a
        ld (MAILBOX), a
        ld hl, (MAILS)
        inc hl
        ld (MAILS), hl
        call key_on
pitch:  ld a, (SONG)            ; block and F-number high, then low
        and 7
        add a, 0x20
        ld e, a
        ld d, 0xA4
        call ym1
        ld a, (VCOUNT)
        and 15
        add a, 0x69
        ld e, a
        ld d, 0xA0
        call ym1
        ld a, (VCOUNT)          ; operator 4's level
        and 7
        add a, 0x10
        ld e, a
        ld d, 0x4C
        call ym1
        ld a, (VCOUNT)
        and 15
        call z, key_on
        jr loop

key_on: ld de, 0x2800           ; channel 1 off, then on
        call ym1
        ld de, 0x28F0
        call ym1
        ld hl, (KEYONS)
        inc hl
        ld (KEYONS), hl
        ret

beat:   ld de, 0x272F           ; clear timer B's flag, keep both running
        call ym1
        ld hl, (BEATS)
        inc hl
        ld (BEATS), hl
        ld a, l                 ; channel 1 both speakers, then the left one
        and 1
        rrca
        rrca
        xor 0xC0
        ld e, a
        ld d, 0xB4
        call ym1
        jp loop

; YM2612 first register bank: register d, value e, once the chip is not busy.
ym1:    ld a, (0x4000)
        rlca
        jr c, ym1
        ld a, d
        ld (0x4000), a
        ld a, e
        ld (0x4001), a
        ret

voice:  db 0x22, 0x00, 0x27, 0x00, 0x28, 0x00, 0x2B, 0x00
        db 0xB0, 0x07, 0xB4, 0xC0
        db 0x30, 0x01, 0x34, 0x01, 0x38, 0x01, 0x3C, 0x01
        db 0x40, 0x7F, 0x44, 0x7F, 0x48, 0x7F, 0x4C, 0x10
        db 0x50, 0x1F, 0x54, 0x1F, 0x58, 0x1F, 0x5C, 0x1F
        db 0x60, 0x05, 0x64, 0x05, 0x68, 0x05, 0x6C, 0x05
        db 0x70, 0x02, 0x74, 0x02, 0x78, 0x02, 0x7C, 0x02
        db 0x80, 0x1F, 0x84, 0x1F, 0x88, 0x1F, 0x8C, 0x1F
        db 0x90, 0x00, 0x94, 0x00, 0x98, 0x00, 0x9C, 0x00
        db 0xA4, 0x22, 0xA0, 0x69
        db 0x24, 0xC0, 0x25, 0x00, 0x26, 0xE5, 0x27, 0x0F
        db 0xFF, 0xFF
