| The sub CPU's boot program of the synthetic disc (data-track bytes
| 0x800-0x7FFF, program RAM 0x6000-0xD7FF): a module "MAIN_______" with the
| real program's entries, its two file names and its variable area; every
| entry returns or parks. Zero from 0x6B7A on.

        .text
        .org 0
        .ascii "MAIN_______"
        .byte 0                         | flag: install the entries at once
        .word 0x0100, 0
        .long 0, 0, 0x20, 0             | no chained module; entry table at +0x20
        .word init - 0x6020, start - 0x6020, level2 - 0x6020, user_call - 0x6020, 0
        .org 0x30, 0x00
async_entry:
        bra.w async_step_entry
init:   rts
level2: rts
start:  bra.s start
        .org 0x10A, 0xFF
        .ascii "ASTART.BIN"
        .word 0
        .ascii "BSTART.BIN"
        .word 0
user_call:
        bra.w file_call
async_step_entry:
        bra.w async_step
| The file calls 0-8 through their table; other codes return at once.
file_call:
        cmp.w #9, d0
        bcc.s 1f
        add.w d0, d0
        add.w d0, d0
        jmp table(pc, d0.w)
1:      rts
        .org 0x13C, 0xFF
table:  bra.w build_directory
        bra.w find_file
        bra.w seek_file
        bra.w load_file
        bra.w load_file_part
        bra.w start_async_load
        bra.w start_async_load_part
        bra.w stop_async_load
        bra.w async_status
        .org 0x174, 0x00                | variable area
        .word 0x0080                    | PCM control value
        .org 0x1E4, 0x00
async_step:
        rts
        .org 0x3B0, 0xFF
build_directory:
        rts
        .org 0x4D0, 0xFF
find_file:
        rts
        .org 0x614, 0xFF
seek_file:
        rts
        .org 0x698, 0xFF
load_file:
        rts
        .org 0x74C, 0xFF
load_file_part:
        rts
        .org 0x7D8, 0xFF
start_async_load:
        rts
        .org 0x86E, 0xFF
start_async_load_part:
        rts
        .org 0x91C, 0xFF
stop_async_load:
        rts
        .org 0x95E, 0xFF
async_status:
        rts
        .org 0xB7A, 0xFF
        .org 0x7800, 0x00
