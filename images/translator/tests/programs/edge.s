| Edge cases of catalog generation, translated as the full image
| m68k_edge_image at 0x001000 (addresses in the comments).
        .text
        .word   0x23FC, 0x1122, 0x3344, 0x00FF, 0x0000  | 001000 MOVE.L #$11223344,$FF0000.L (5 words)
        .word   0x013C, 0x0005                          | 00100A BTST D0,#5
        .word   0x4248                                  | 00100E CLR A0: no 68000 form
        .word   0x4A48                                  | 001010 TST A0: no 68000 form
        .word   0x323A, 0x0010                          | 001012 MOVE.W $1024(PC),D1
        .word   0x323A, 0x0010                          | 001016 same words: MOVE.W $1028(PC),D1
        .word   0x6100, 0x0010                          | 00101A BSR.W $102C (returns to $101E)
        .word   0x6100, 0x0010                          | 00101E BSR.W $1030 (returns to $1022)
        .word   0x4E71                                  | 001022 NOP
        .word   0xAAAA                                  | 001024 constant read from $1012
        .word   0x4E71                                  | 001026 NOP
        .word   0xBBBB                                  | 001028 constant read from $1016
        .word   0x0802, 0x0014                          | 00102A BTST #20,D2
        .word   0x083A, 0x0001, 0x0010                  | 00102E BTST #1,$1042(PC): base = address + 4
        .word   0x4CBA, 0x0007, 0x0010                  | 001034 MOVEM.W $1048(PC),D0-D2: base = address + 4
        .word   0x4AFC, 0xA000, 0xF000, 0x4E00          | 00103A ILLEGAL, line A, line F, undefined
        .word   0x0202                                  | 001042 byte $02 tested by BTST #1
        .word   0x4E71                                  | 001044
        .word   0x4E71                                  | 001046
        .word   0x8001, 0x0002, 0x7FFF                  | 001048 MOVEM words
        .word   0x303C                                  | 00104E MOVE.W #imm,D0 cut off by the image end
