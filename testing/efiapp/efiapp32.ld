/* A 32-bit UEFI application, position-independent: objcopy turns the
   sections kept here into a PE32 image (--target=efi-app-ia32), with the
   empty relocation block as its relocation directory. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(efi_main)
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(4096);
  .reloc : { KEEP(*(.reloc)) }
  . = ALIGN(4096);
  .data : {
    *(.rodata .rodata.*)
    *(.got .got.plt)
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
  }
  /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
