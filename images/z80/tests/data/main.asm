; Synthetic Z80 program: the first source image of the step-function tests.
	org 0
	di			; 0000
	im 1			; 0001
	ld sp,0x1F00		; 0003
	ei			; 0006
halt_here:
	halt			; 0007
	jr halt_here		; 0008
	ds 0x38 - $
	inc a			; 0038: interrupt handler
	ei			; 0039
	ret			; 003A
	ds 0x100 - $
	ld a,0x11		; 0100: first of three variants
	ds 0x110 - $
	call 0x0300		; 0110
	ds 0x120 - $
	jr 0x0110		; 0120
	ds 0x130 - $
	ld b,0x05		; 0130: dynamic operand
	ds 0x140 - $
	ld hl,(0x1234)		; 0140: dynamic operand
	ds 0x150 - $
	ei			; 0150
	nop			; 0151
	nop			; 0152
	ds 0x160 - $
	ldir			; 0160
	halt			; 0162
	ds 0x170 - $
	in a,(0x10)		; 0170
	out (0x11),a		; 0172
	ds 0x180 - $
	ld hl,0x1234		; 0180
	ds 0x190 - $
	push bc			; 0190
	pop de			; 0191
	ld a,(ix-128)		; 0192
	djnz $+2		; 0195
	jr z,$+2		; 0197
	xor a			; 0199
	cp 0x28			; 019A
	bit 7,a			; 019C
	ld a,r			; 019E
	ld (ix+0x20),a		; 01A0
	ds 0x300 - $
	ret			; 0300
	ds 0x400 - $
loop:				; 0400: benchmark loop
	ld hl,0x1000
	ld b,0
inner:
	ld a,(hl)
	add a,b
	ld (hl),a
	inc hl
	djnz inner
	jp loop
