| The resident sub program of the synthetic firmware: 0x37E8 bytes that the
| main CPU unpacks to program RAM 0x6000. Only its module header and its
| entries are there: a module "MAINBOOTUSR" whose four entries return at once.

        .text
        .org 0
        .ascii "MAINBOOTUSR"
        .byte 0                         | flag: install the entries at once
        .word 0x0010, 0
        .long 0, 0, 0x20                | no chained module; entry table at +0x20
        .long 0x1F2A                    | variable area after the code
        .word init - 0x6020, main - 0x6020, level2 - 0x6020, user_call - 0x6020, 0

        .org 0x2A
init:   rts
        .org 0x6A, 0xFF
level2: rts
        .org 0xAE, 0xFF
main:   move.w #0, ccr                  | carry clear: stay
        rts
        .org 0x108, 0xFF
user_call:
        rts
        .org 0x37E8, 0xFF
