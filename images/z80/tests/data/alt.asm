; Synthetic Z80 program: the second source image.
	org 0
	ds 0x100 - $
	ld b,0x22		; 0100: second variant
	ds 0x130 - $
	ld b,0x99		; 0130: same compared byte as the first image
	ds 0x180 - $
	ld hl,0x9934		; 0180
