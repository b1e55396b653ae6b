/* A 64-bit UEFI application, position-independent and without pointers
   in its data: objcopy turns the sections kept here into a PE32+ image,
   with the empty relocation block as its relocation directory. */
ENTRY(efi_main)
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(0x1000);
  .data : { *(.rodata .rodata.*) *(.data .data.*) *(.bss .bss.*) *(COMMON) }
  . = ALIGN(0x1000);
  .reloc : { *(.reloc) }
  /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
                *(.interp) }
}
