| A moving scene used as the firmware of the scene test build: plane B, a
| textured floor with a dither pattern, and plane A, pillars and a band of
| see-through checkers, scroll at different speeds; five sprites (two that
| move on their own and cross each other, one fixed on the screen, one
| fixed to plane B and a large one with high priority) move across them.
|
| The scene is set up with the display off. Every frame the program waits
| for the vertical blanking flag and then writes the new scroll values and
| the sprite table, so the VDP state never changes while lines are drawn. The motion runs in phases of 64 frames:
|   0: plane A 2 px left a frame, plane B 1 px left and every other frame
|      1 px down; on frame 40 plane B's scroll value jumps 8 px while its
|      map is swapped for one moved by a cell (the picture does not jump),
|      and on frame 48 back;
|   1: both planes 3 px left (the whole scene moves as one);
|   2: nothing scrolls;
|   3: both planes 2 px right and 1 px down.
|
| Layout: vectors at 0, code from 0x200; interrupts stay masked. d7 counts
| the frames; the scroll values live in work RAM.

        .equ HSCROLL_A, 0xFF0000
        .equ HSCROLL_B, 0xFF0002
        .equ VSCROLL_A, 0xFF0004
        .equ VSCROLL_B, 0xFF0006

        .include "console_start.inc"

| Palettes 0-3.
        move.l #0xC0000000, (a5)
        lea palette(pc), a0
        moveq #63, d7
2:      move.w (a0)+, (a6)
        dbra d7, 2b

| Tiles 1-5 from the table, then tiles 6-21 all the sprite pattern.
        move.l #0x40200000, (a5)
        lea tiles(pc), a0
        move.w #5 * 8 - 1, d7
3:      move.l (a0)+, (a6)
        dbra d7, 3b
        moveq #15, d6
4:      lea sprite_tile(pc), a0
        moveq #7, d7
5:      move.l (a0)+, (a6)
        dbra d7, 5b
        dbra d6, 4b

| Plane B at 0xE000, 64 x 32 cells: entry = floor[(column + 3 x row) & 7];
| a second map at 0xA000 holds the same moved right by one cell.
        move.l #0x60000003, (a5)
        moveq #0, d3
        bsr plane_b_map
        move.l #0x60000002, (a5)
        moveq #-1, d3
        bsr plane_b_map

| Plane A at 0xC000: a pillar (tile 4) in every fifth column, with priority
| on every fourth row; rows 10 and 11 a band of see-through checkers
| (tile 5); the rest transparent.
        move.l #0x40000003, (a5)
        moveq #0, d6                    | row
8:      moveq #0, d5                    | column
        moveq #0, d4                    | column mod 5
9:      moveq #0, d0
        cmp.w #10, d6
        beq.s 10f
        cmp.w #11, d6
        beq.s 10f
        tst.w d4
        bne.s 11f
        moveq #4, d0                    | pillar
        move.w d6, d1
        and.w #3, d1
        bne.s 11f
        or.w #0x8000, d0                | with priority
        bra.s 11f
10:     move.w #0x2005, d0              | checkers, palette 1
11:     move.w d0, (a6)
        addq.w #1, d4
        cmp.w #5, d4
        bne.s 12f
        moveq #0, d4
12:     addq.w #1, d5
        cmp.w #64, d5
        bne.s 9b
        addq.w #1, d6
        cmp.w #32, d6
        bne.s 8b

| Scroll values 0; the display goes on in the first blanking period.
        clr.l HSCROLL_A
        clr.l VSCROLL_A
        moveq #0, d7
14:     move.w (a5), d0
        btst #3, d0
        bne.s 14b
15:     move.w (a5), d0
        btst #3, d0
        beq.s 15b
        move.w #0x8144, (a5)            | display on, no VINT, no DMA, 224 lines

| Once per frame: wait for the blanking flag to rise, then move.
frame:  move.w (a5), d0
        btst #3, d0
        bne.s frame
13:     move.w (a5), d0
        btst #3, d0
        beq.s 13b
        addq.w #1, d7
        move.w d7, d0
        lsr.w #6, d0
        and.w #3, d0
        lea HSCROLL_A, a1
        cmp.w #1, d0
        beq.s 21f
        cmp.w #2, d0
        beq.s 30f
        cmp.w #3, d0
        beq.s 22f
        subq.w #2, (a1)                 | phase 0
        subq.w #1, 2(a1)
        btst #0, d7
        beq.s 30f
        addq.w #1, 6(a1)
        bra.s 30f
21:     subq.w #3, (a1)                 | phase 1
        subq.w #3, 2(a1)
        bra.s 30f
22:     addq.w #2, (a1)                 | phase 3
        addq.w #2, 2(a1)
        addq.w #1, 4(a1)
        addq.w #1, 6(a1)
| Frame 40: plane B's map is swapped for the one moved by a cell while
| its scroll value jumps by 8 pixels, so the picture does not jump; frame 48
| swaps back.
30:     cmp.w #40, d7
        bne.s 31f
        move.w #0x8405, (a5)            | plane B at 0xA000
        subq.w #8, 2(a1)
        bra.s 32f
31:     cmp.w #48, d7
        bne.s 32f
        move.w #0x8407, (a5)            | plane B at 0xE000
        addq.w #8, 2(a1)
32:     move.l #0x7C000003, (a5)        | H scroll table at 0xFC00
        move.l (a1), (a6)
        move.l #0x40000010, (a5)        | VSRAM
        move.l 4(a1), (a6)

| Sprite table at 0xF800: five entries linked 0 -> 1 -> 2 -> 3 -> 4.
        move.l #0x78000003, (a5)
| 0: 16 x 16, palette 1, moves right 3 px a frame.
        move.w #128 + 96, (a6)
        move.w #0x0501, (a6)
        move.w #0x2006, (a6)
        move.w d7, d0
        mulu.w #3, d0
        and.w #255, d0
        add.w #64, d0
        move.w d0, (a6)
| 1: 32 x 32, palette 2, priority, moves down and right.
        move.w d7, d0
        lsr.w #1, d0
        and.w #127, d0
        add.w #128 + 20, d0
        move.w d0, (a6)
        move.w #0x0F02, (a6)
        move.w #0xC006, (a6)
        move.w d7, d0
        and.w #255, d0
        add.w #128 + 20, d0
        move.w d0, (a6)
| 2: 16 x 16, palette 3, stays put on the screen.
        move.w #128 + 100, (a6)
        move.w #0x0503, (a6)
        move.w #0x6006, (a6)
        move.w #128 + 152, (a6)
| 3: 8 x 8, palette 3, fixed to plane B.
        move.w #128 + 150, (a6)
        move.w #0x0004, (a6)
        move.w #0x6006, (a6)
        move.w HSCROLL_B, d0
        add.w #128 + 200, d0
        and.w #0x1FF, d0
        bne.s 33f
        moveq #1, d0                    | never the masking position 0
33:     move.w d0, (a6)
| 4: 16 x 16, palette 2, moves left 2 px a frame across sprite 0.
        move.w #128 + 104, (a6)
        move.w #0x0500, (a6)
        move.w #0x4006, (a6)
        move.w d7, d0
        add.w d0, d0
        and.w #255, d0
        neg.w d0
        add.w #128 + 300, d0
        move.w d0, (a6)
        bra frame

| One plane B map at the VRAM address already set: entry (column, row) =
| floor[(column + d3 + 3 x row) & 7].
plane_b_map:
        lea floor(pc), a0
        moveq #0, d6                    | row
1:      moveq #0, d5                    | column
2:      move.w d6, d0
        mulu.w #3, d0
        add.w d5, d0
        add.w d3, d0
        and.w #7, d0
        add.w d0, d0
        move.w 0(a0, d0.w), (a6)
        addq.w #1, d5
        cmp.w #64, d5
        bne.s 2b
        addq.w #1, d6
        cmp.w #32, d6
        bne.s 1b
        rts

        .align 2
vdp_regs:
        .word 0x8004                    | no HINT
        .word 0x8104                    | display off while the scene is set up
        .word 0x8230                    | plane A at 0xC000
        .word 0x8407                    | plane B at 0xE000
        .word 0x857C                    | sprites at 0xF800
        .word 0x8700                    | background colour 0
        .word 0x8B00                    | full-screen scrolling
        .word 0x8C81                    | H40
        .word 0x8D3F                    | H scroll table at 0xFC00
        .word 0x8F02                    | auto-increment 2
        .word 0x9001                    | 64 x 32 cells
        .word 0x9100                    | no window
        .word 0x9200
vdp_regs_end:

| 0: backdrop and floor; 1: checkers and sprite 0; 2, 3: sprites.
palette:
        .word 0x0222, 0x0262, 0x0484, 0x0A40, 0x004A, 0x0246, 0x0468, 0x08AC
        .word 0x0CA8, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000
        .word 0x0000, 0x000E, 0x0EEE, 0x0008, 0x0000, 0x0000, 0x0000, 0x0000
        .word 0x0000, 0x0202, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000
        .word 0x0000, 0x00E0, 0x0EEE, 0x0080, 0x0000, 0x0000, 0x0000, 0x0000
        .word 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000
        .word 0x0000, 0x0EE0, 0x0EEE, 0x0880, 0x0000, 0x0000, 0x0000, 0x0000
        .word 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000

| 1: pebbles; 2: a two-colour dither; 3: bricks; 4: a pillar, its right
| half transparent; 5: a see-through checker of colour 9.
tiles:
        .long 0x11111111, 0x12111121, 0x11111111, 0x11121111
        .long 0x11111111, 0x21111112, 0x11111111, 0x11112111
        .long 0x34343434, 0x43434343, 0x34343434, 0x43434343
        .long 0x34343434, 0x43434343, 0x34343434, 0x43434343
        .long 0x55555556, 0x55555556, 0x55555556, 0x66666666
        .long 0x55565555, 0x55565555, 0x55565555, 0x66666666
        .long 0x78870000, 0x87780000, 0x78870000, 0x87780000
        .long 0x78870000, 0x87780000, 0x78870000, 0x87780000
        .long 0x90909090, 0x09090909, 0x90909090, 0x09090909
        .long 0x90909090, 0x09090909, 0x90909090, 0x09090909

| A sprite cell: colour 1 with an outline of colour 2 and a hole of 0.
sprite_tile:
        .long 0x22222222, 0x21111112, 0x21111112, 0x21100112
        .long 0x21100112, 0x21111112, 0x21111112, 0x22222222

| Plane B entries: pebbles, dither, bricks, one brick tile with priority.
floor:
        .word 0x0001, 0x0002, 0x0003, 0x0001, 0x0001, 0x0002, 0x8003, 0x0001
