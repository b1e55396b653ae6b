/* The protected-mode image: code, read-only data with the packed kernel,
   initialised data, then the zero-initialised area (boot heap, page tables,
   stack).  Linked position-independent: it runs wherever it was loaded. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_head)

SECTIONS {
  . = 0;
  _head = .;
  .text : {
    *(.head.text)
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  .data : {
    *(.data .data.*)
  }
  _edata = .;
  . = ALIGN(64);
  .bss : {
    _bss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(64);
    _ebss = .;
  }
  _end = .;

  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rela.dyn : { *(.rela.*) }
  .got : { *(.got) *(.igot) }
  .got.plt : { *(.got.plt) *(.igot.plt) }
  .plt : { *(.plt) *(.plt.*) *(.iplt) }

  /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) *(.interp) }
}
