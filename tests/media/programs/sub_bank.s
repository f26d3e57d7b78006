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
        .org 0xFAA, 0xFF
initialise:
        rts
        .org 0x8000, 0xFF
