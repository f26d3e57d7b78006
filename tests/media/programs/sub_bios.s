| The sub-CPU firmware of the synthetic firmware: 0x5800 bytes that the main
| CPU unpacks to program RAM 0. The vector table, the module header and the
| four entries at 0x200 have the real firmware's layout; its reset checks the
| header checksum (which the media maker writes at 0x18E), sums the resident
| program and the sound module that the main CPU unpacked beside it, and
| reports through the communication status words:
|   word 1  header checksum minus the sum of the words 0x200-0x57FF (0 = good)
|   word 2  sum of the words 0x000000-0x0057FF (this program)
|   word 3  sum of the words 0x006000-0x0097E7 (the resident program)
|   word 4  sum of the words 0x018000-0x01FFFF (the sound module)
|   word 5  a counter, raised for ever
|   word 0  0x5EB0, written after words 1-4

        .equ STATUS, 0xFF8020

        .text
        .org 0
        .long 0x5E80                    | initial stack
        .long 0x0200                    | reset
        .long 0x0206                    | bus error
        .long 0x5F40, 0x5F46, 0x5F4C, 0x5F52, 0x5F58, 0x5F5E, 0x5F64, 0x5F6A, 0x5F70
        .rept 13
        .long 0x0206
        .endr
        .long 0x5F76, 0x5F7C, 0x5F82, 0x5F88, 0x5F8E, 0x5F94, 0x5F9A
        .long 0x5FA0, 0x5FA6, 0x5FAC, 0x5FB2, 0x5FB8, 0x5FBE, 0x5FC4, 0x5FCA
        .long 0x5FD0, 0x5FD6, 0x5FDC, 0x5FE2, 0x5FE8, 0x5FEE, 0x5FF4, 0x5FFA
        .rept 16
        .long 0x0206
        .endr

        .org 0x100
        .ascii "SEGA SYNTHETIC  "
        .ascii "SUB TEST 2026   "
        .org 0x18E, 0x20
        .word 0                         | header checksum: the media maker's
        .ascii "                "
        .long 0, 0x57FF, 0x5800, 0x7FFFF
        .ascii "RA"                     | backup RAM
        .word 0xF820
        .long 0xFFFE0001, 0xFFFE3FFF
        .ascii "                                                    "
        .ascii "U               "

        .org 0x200, 0xFF
        jmp 0x0256.l                    | reset entry
        jmp 0x0250.l                    | restart
        rts
        rte
        .org 0x250, 0x00                | zero block 0x210-0x24F

restart:
        movea.l 0x0000.l, sp
start:  move.w #0x2700, sr
        lea 0x200.w, a0                 | the header checksum
        move.w #0x2AFF, d1
        bsr.s sum_words
        sub.w 0x18E.w, d0
        move.w d0, STATUS + 2
        lea 0.w, a0                     | this program
        move.w #0x2BFF, d1
        bsr.s sum_words
        move.w d0, STATUS + 4
        lea 0x6000.w, a0                | the resident program
        move.w #0x1BF3, d1
        bsr.s sum_words
        move.w d0, STATUS + 6
        lea 0x18000, a0                 | the sound module
        move.w #0x3FFF, d1
        bsr.s sum_words
        move.w d0, STATUS + 8
        move.w #0x5EB0, STATUS
1:      addq.w #1, STATUS + 10
        bra.s 1b

| D0 = the sum of D1 + 1 words from (A0)+.
sum_words:
        moveq #0, d0
1:      add.w (a0)+, d0
        dbra d1, 1b
        rts

| The disc identification's data: two drive parameter blocks and the four
| system names it looks for, and two more parameter blocks.
        .org 0x3ECE, 0xFF
        .byte 0x01, 0x01, 0x02, 0xFF, 0x31, 0xFC
        .org 0x3F46, 0xFF
        .ascii "SEGADISC        SEGABOOTDISC    SEGADATADISC    SEGADISCSYSTEM  "
        .org 0x4216, 0xFF
        .byte 0xE0, 0x02, 0x01, 0x00, 0xE0, 0x02, 0x00, 0x00

        .org 0x50D8, 0xFF
        movem.l d6-d7, -(sp)            | the table routine's first instruction
        movem.l (sp)+, d6-d7
        rts

        .org 0x5800, 0xFF
