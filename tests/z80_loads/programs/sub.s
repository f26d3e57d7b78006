| Sub CPU program of the Z80 loads: the main CPU never starts the sub CPU.

        .text
        .org 0
        .long 0x0007EF00                | initial stack
        .long start
        .org 0x200
start:  bra.s start
