/* The NIC test kernel: linked where the kernel proper is (virtual
   0xFFFFFFFF81000000, physical 0x1000000), entered at the physical address
   of its entry on the extractor's identity mapping, where it stays. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRT_START = 0xFFFFFFFF80000000;
KERNEL_VIRT_BASE = 0xFFFFFFFF81000000;
nictest_entry_phys = nictest_entry - KERNEL_VIRT_START;
ENTRY(nictest_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(7);
}

SECTIONS {
  . = KERNEL_VIRT_BASE;
  .text : AT(ADDR(.text) - KERNEL_VIRT_START) {
    *(.text.entry)
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRT_START) {
    *(.rodata .rodata.*)
  } :text
  .data : AT(ADDR(.data) - KERNEL_VIRT_START) {
    *(.data .data.*)
  } :text
  .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRT_START) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_stop = .;
  } :text

  /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) }
}
