/* One segment that also holds the ELF headers, so that the seed stays a few
   hundred bytes while keeping the kernel's 2 MiB alignment. */
OUTPUT_FORMAT("elf64-x86-64")
KERNEL_VIRT_START = 0xFFFFFFFF80000000;
seed_fixed = 0xFFFFFFFF80100000;
ENTRY(seed_entry_phys)
seed_entry_phys = seed_entry - KERNEL_VIRT_START;
PHDRS { all PT_LOAD FILEHDR PHDRS FLAGS(7); }
SECTIONS {
  . = 0xFFFFFFFF81000000 + SIZEOF_HEADERS;
  .text : AT(ADDR(.text) - KERNEL_VIRT_START) { *(.text) } :all
  .data : AT(ADDR(.data) - KERNEL_VIRT_START) { *(.data) } :all
  .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRT_START) { *(.bss) } :all
  /DISCARD/ : { *(.note.*) *(.comment) }
}
