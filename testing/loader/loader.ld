OUTPUT_FORMAT("elf32-i386")
ENTRY(loader_start)
SECTIONS {
  . = 0x200000;
  .text : { *(.multiboot) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) }
}
