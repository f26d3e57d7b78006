| Instructions whose accesses fault part-way, translated as the full image
| m68k_fault_image at 0x002000 (addresses in the comments).
        .text
        .word   0x2CDC                  | 002000 MOVE.L (A4)+,(A6)+
        .word   0xD91F                  | 002002 ADD.B D4,(A7)+
        .word   0x2F01                  | 002004 MOVE.L D1,-(A7)
        .word   0x2010                  | 002006 MOVE.L (A0),D0
        .word   0x4CD8, 0x000F          | 002008 MOVEM.L (A0)+,D0-D3
        .word   0x4E75                  | 00200C RTS
        .word   0x6100, 0x0100          | 00200E BSR.W $2110
        .word   0x80D0                  | 002012 DIVU.W (A0),D0
        .word   0x4252                  | 002014 CLR.W (A2)
        .word   0x46D0                  | 002016 MOVE (A0),SR
        .word   0x4E54, 0xFFF8          | 002018 LINK A4,#-8
        .word   0x4E5C                  | 00201C UNLK A4
        .word   0x4850                  | 00201E PEA (A0)
        .word   0x4451                  | 002020 NEG.W (A1)
        .word   0xD161                  | 002022 ADD.W D0,-(A1)
        .word   0x4E71                  | 002024 NOP
