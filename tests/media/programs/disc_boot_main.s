| The first 0x800 bytes of the synthetic disc's data track: the disc header
| that the sub firmware identifies the disc by (system name, the places and
| sizes of the two boot programs) and the main CPU's boot program, whose
| first byte lies at work RAM 0xFF0000 (disc byte 0x200).

        .text
        .org 0
        .ascii "SEGADISCSYSTEM  "
        .ascii "SYNTHETIC  "
        .byte 0
        .word 0x0100, 0x0001
        .ascii "SEGAOS     "
        .byte 0
        .word 0x0001, 0x0000
        .long 0x200, 0x600, 0, 0        | main boot program: offset, size
        .long 0x800, 0x7800, 0, 0       | sub boot program: offset, size
        .ascii "01012026"
        .org 0x100, 0x20
        .ascii "SEGA GENESIS    "
        .ascii "(C)SYNT 2026.JAN"
        .ascii "SYNTHETIC DISC OF THE MEDIA BUILD TEST          "
        .ascii "SYNTHETIC DISC OF THE MEDIA BUILD TEST          "
        .ascii "GM 00000000-00  "
        .ascii "J               "
        .org 0x1F0, 0x20
        .ascii "U               "

| Work RAM 0xFF0000. The program parks; the hand-over's places that the media
| build checks are there: the two DBRA loops' displacement words and the
| jump to the main game program.
        .org 0x200
boot:   bra.s boot
        .org 0x784, 0xFF
handover:
        bra.s handover
        .org 0x7CC, 0xFF
1:      dbra d0, 1b                     | 0xFF05CC
        .org 0x7E6, 0xFF
2:      dbra d0, 2b                     | 0xFF05E6
        .org 0x7FA, 0xFF
        jmp 0x200000                    | 0xFF05FA
        .org 0x800, 0xFF
