/* Tiny kernels linked as the kernel proper is (virtual 0xFFFFFFFF81000000,
   physical 0x1000000, 2 MiB alignment, entered at the physical address of
   kernel_entry), in one segment that also holds the ELF headers, so that
   the file stays a few hundred bytes. */
OUTPUT_FORMAT("elf64-x86-64")
KERNEL_VIRT_START = 0xFFFFFFFF80000000;
/* An absolute address that does not move with the kernel. */
kernel_fixed_target = 0xFFFFFFFF80100000;
ENTRY(kernel_entry_phys)
kernel_entry_phys = kernel_entry - KERNEL_VIRT_START;
PHDRS { all PT_LOAD FILEHDR PHDRS FLAGS(7); }
SECTIONS {
  . = 0xFFFFFFFF81000000 + SIZEOF_HEADERS;
  .text : AT(ADDR(.text) - KERNEL_VIRT_START) { *(.text) } :all
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRT_START) { *(.rodata) } :all
  .data : AT(ADDR(.data) - KERNEL_VIRT_START) { *(.data) } :all
  .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRT_START) { *(.bss) } :all
  /DISCARD/ : { *(.note.*) *(.comment) }
}
