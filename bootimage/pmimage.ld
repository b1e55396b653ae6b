/* The protected-mode image.  In memory, from its first byte:
     head code (32-bit entry at 0, 64-bit entry at 0x200), the packed
     kernel, the rest of the code and read-only data, the initialised data
     (to image_copy_size: the part that moves), the zero-initialised data
     (stack first; cleared after the move), the identity-mapping table
     space and the top-level page handed to the paging switch
     (to image_mem_size).
   Linked at 0 and position-independent: it runs wherever it was loaded.
   The rva_* symbols are offsets from the first byte, for the entry code. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(boot_entry32)

SECTIONS {
  . = 0;
  _head = .;
  .head.text : {
    KEEP(*(.head.text.entry32))
    KEEP(*(.head.text))
  }
  .rodata.payload : {
    packed_kernel_start = .;
    KEEP(*(.rodata.payload))
  }
  .text : {
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  .got : { *(.got) *(.igot) }
  .got.plt : { *(.got.plt) *(.igot.plt) }
  .plt : { *(.plt) *(.plt.*) *(.iplt) }
  .rela.dyn : { *(.rela.*) }

  . = ALIGN(4096);
  _data = .;
  .data : {
    *(.data .data.*)
    . = ALIGN(64);
  }
  _edata = .;

  .bss (NOLOAD) : {
    _bss = .;
    *(.bss.stack)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(64);
    _ebss = .;
  }
  . = ALIGN(4096);
  .pgtable (NOLOAD) : {
    boot_page_tables = .;
    . += 0x20000;
    paging_new_top = .;
    . += 0x1000;
  }
  _end = .;

  /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}

image_copy_size = ABSOLUTE(_edata - _head);
image_copy_quads = ABSOLUTE((_edata - _head) / 8);
image_mem_size = ABSOLUTE(_end - _head);
rva_boot_gdt = ABSOLUTE(boot_gdt - _head);
rva_boot_gdt64_desc = ABSOLUTE(boot_gdt64_desc - _head);
rva_boot_stack_end = ABSOLUTE(boot_stack_end - _head);
rva_boot_page_tables = ABSOLUTE(boot_page_tables - _head);
rva_paging_new_top = ABSOLUTE(paging_new_top - _head);
rva_relocated_entry = ABSOLUTE(relocated_entry - _head);
rva_sev_status = ABSOLUTE(sev_status - _head);
rva_efi_firmware_64bit = ABSOLUTE(efi_firmware_64bit - _head);
rva_mixed_mode_landing64 = ABSOLUTE(mixed_mode_landing64 - _head);

ASSERT(boot_entry64 - _head == 0x200, "the 64-bit entry must lie 0x200 past the 32-bit entry")
ASSERT(_head == 0, "the image is linked at 0")
ASSERT(efi_loader_entry64 - efi_loader_entry32 == 0x200,
       "the 64-bit handover entry must lie 0x200 past the handover offset")
