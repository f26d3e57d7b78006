| The sound module of the synthetic firmware: 0x8000 bytes that the main CPU
| unpacks to program RAM 0x18000. Its name field and its two entries (update
| at 0x18010, initialise at 0x18014) lead to routines that return at once.

        .text
        .org 0
        .ascii "mc_BNK02.S28    "
        jmp update(pc)
        jmp initialise(pc)

        .org 0x918, 0xFF
update: rts
        .org 0xD7E, 0xFF
channels:
        .byte 7, 0, 1, 2, 3, 4, 5, 7, 6
        .org 0xFAA, 0xFF
initialise:
        rts
        .org 0x7FE7, 0xFF
        .byte 0x00, 0xFF                | after the bank: zero but one byte
        .org 0x8000, 0x00
