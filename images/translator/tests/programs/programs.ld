/* Test programs: one image from address 0 (vectors, code, constants, data);
   zero-initialised data follows in RAM. */
ENTRY(_start)
SECTIONS {
  . = 0;
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) *(.data*) }
  . = 0x181000;
  .bss (NOLOAD) : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
