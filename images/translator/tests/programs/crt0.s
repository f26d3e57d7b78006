| Start-up of the 68000 test programs: vector table, dispatcher, and the
| programs written in assembly (decimal arithmetic, exception round trips).
| Memory: the image from 0, work RAM at 0x180000, stacks below 0x200000.
|
| The host stores a program number at SELECT, resets the CPU and runs until
| STOP; the program's result is then at RESULT.

        .equ    SELECT, 0x180000
        .equ    RESULT, 0x180004
        .equ    COUNTS, 0x180010      | exception counters, ten longs
        .equ    BCD_OUT, 0x180100     | decimal results, four longs
        .equ    USTACK, 0x1F0000

        .section .vectors, "ax"
        .long   0x200000, _start
        .long   unexpected, unexpected
        .long   h_illegal, h_div0, h_chk, h_trapv, h_priv, h_trace, h_linea, h_linef
        .rept   20
        .long   unexpected
        .endr
        .long   unexpected, unexpected, unexpected, h_trap3, unexpected, h_trap5
        .rept   218
        .long   unexpected
        .endr

        .text
        .globl  _start
_start:
        move.l  SELECT, d0
        add.w   d0, d0
        add.w   d0, d0
        lea     programs(pc), a0
        move.l  (a0, d0.w), a0
        jsr     (a0)
        move.l  d0, RESULT
        stop    #0x2700

programs:
        .long   prog_crc32, prog_sort, prog_unpack, prog_mix, prog_bcd, prog_exceptions

unexpected:
        move.l  #0xDEADDEAD, RESULT
        stop    #0x2700

h_trap3:  addq.l  #1, COUNTS+0
          rte
h_div0:   addq.l  #1, COUNTS+4
          rte
h_chk:    addq.l  #1, COUNTS+8
          rte
h_illegal:
          addq.l  #1, COUNTS+12
          addq.l  #2, 2(a7)           | the stacked PC is the instruction's own
          rte
h_linea:  addq.l  #1, COUNTS+16
          addq.l  #2, 2(a7)
          rte
h_linef:  addq.l  #1, COUNTS+20
          addq.l  #2, 2(a7)
          rte
h_priv:   addq.l  #1, COUNTS+24
          addq.l  #4, 2(a7)           | skip the 4-byte MOVE #imm,SR
          rte
h_trap5:  addq.l  #1, COUNTS+28
          ori.w   #0x2000, (a7)       | return in supervisor mode
          rte
h_trace:  addq.l  #1, COUNTS+32
          andi.w  #0x7FFF, (a7)       | one traced instruction only
          rte
h_trapv:  addq.l  #1, COUNTS+36
          rte

| Exception round trips. D0 = the ten counters packed three bits each (the
| first one highest), or -1 when a handler disturbed a register.
        .globl  prog_exceptions
prog_exceptions:
        movem.l d2-d5, -(a7)
        move.l  #0x12345678, d2
        trap    #3
        moveq   #0, d1
        move.l  #100, d3
        divu.w  d1, d3                | divide by zero
        moveq   #-1, d4
        chk.w   #10, d4               | negative: trap
        move.w  #20, d4
        chk.w   #10, d4               | above the bound: trap
        move.w  #5, d4
        chk.w   #10, d4               | inside: no trap
        .word   0x4AFC                | ILLEGAL
        .word   0xA123                | line A
        .word   0xF800                | line F
        move.l  #USTACK, a1
        move.l  a1, usp
        andi.w  #0xDFFF, sr           | user mode
        move.w  #0x2700, sr           | privilege violation, skipped
        trap    #5                    | back to supervisor mode
        ori.w   #0x8000, sr           | trace the next instruction
        nop
        move.w  #0x7FFF, d5
        addq.w  #1, d5                | V set
        trapv
        cmp.l   #0x12345678, d2
        bne.s   1f
        cmp.l   #100, d3
        bne.s   1f
        moveq   #0, d0
        lea     COUNTS, a0
        moveq   #9, d1
0:      lsl.l   #3, d0
        add.l   (a0)+, d0
        dbra    d1, 0b
        movem.l (a7)+, d2-d5
        rts
1:      moveq   #-1, d0
        movem.l (a7)+, d2-d5
        rts

| Decimal arithmetic over 8-digit packed numbers in work RAM:
| BCD_OUT+0 = 12345678 + 87654329 (ABCD chain), BCD_OUT+4 = 00000000 - 00000001
| (SBCD chain), BCD_OUT+8 = ten's complement of 00000250 (NBCD chain),
| BCD_OUT+12 = the X, Z flags after each chain (bits 4 and 2, three bytes).
        .globl  prog_bcd
prog_bcd:
        lea     BCD_OUT, a2
        move.l  #0x12345678, (a2)
        move.l  #0x87654329, 16(a2)
        lea     4(a2), a1
        lea     20(a2), a0
        move.w  #4, ccr               | X clear, Z set
        abcd    -(a0), -(a1)
        abcd    -(a0), -(a1)
        abcd    -(a0), -(a1)
        abcd    -(a0), -(a1)
        move.w  sr, d0
        move.b  d0, 12(a2)
        clr.l   4(a2)
        move.l  #1, 20(a2)
        lea     8(a2), a1
        lea     24(a2), a0
        move.w  #4, ccr
        sbcd    -(a0), -(a1)
        sbcd    -(a0), -(a1)
        sbcd    -(a0), -(a1)
        sbcd    -(a0), -(a1)
        move.w  sr, d0
        move.b  d0, 13(a2)
        move.l  #0x250, 8(a2)
        lea     12(a2), a1
        move.w  #4, ccr
        nbcd    -(a1)
        nbcd    -(a1)
        nbcd    -(a1)
        nbcd    -(a1)
        move.w  sr, d0
        move.b  d0, 14(a2)
        move.l  (a2), d0
        rts
