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
| The level-2 routines by mode (0, 4, 8, 12, 16).
        .org 0x9A, 0xFF
        bra.w relay
        bra.w anim_level2
        bra.w player_level2
        nop
        rts
        bra.w backup_level2
main:   move.w #0, ccr                  | carry clear: stay
        rts
| The main routines by mode.
        .org 0xF4, 0xFF
        nop
        rts
        bra.w anim_main
        bra.w player_main
        nop
        rts
        bra.w backup_main
user_call:
        rts
        .org 0x140, 0xFF
relay:  rts
        .org 0x104A, 0xFF
player_level2:
        rts
        .org 0x1136, 0xFF
player_main:
        rts
        .org 0x198E, 0xFF
anim_main:
        rts
        .org 0x1AB8, 0xFF
anim_level2:
        rts
        .org 0x35B6, 0xFF
backup_main:
        rts
        .org 0x37CE, 0xFF
backup_level2:
        rts
        .org 0x37E8, 0xFF
