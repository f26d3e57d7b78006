; Synthetic Z80 program: the third source image.
	org 0
	ds 0x100 - $
	jp 0x0200		; 0100: third variant
