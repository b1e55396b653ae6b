/* The probe kernel: linked where the kernel proper is (virtual
   0xFFFFFFFF81000000, physical 0x1000000), entered at the physical address
   of its entry code on the extractor's identity mapping. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRT_START = 0xFFFFFFFF80000000;
KERNEL_VIRT_BASE = 0xFFFFFFFF81000000;

/* An absolute address that does not move with the kernel: PC-relative
   references to it form the inverse relocation run. */
probe_fixed_target = 0xFFFFFFFF80100000;

probe_entry_phys = probe_entry - KERNEL_VIRT_START;
ENTRY(probe_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS {
  . = KERNEL_VIRT_BASE;
  _text = .;
  .text : AT(ADDR(.text) - KERNEL_VIRT_START) {
    *(.text.entry)
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRT_START) {
    *(.rodata .rodata.*)
  } :text

  /* The data segment starts on its own 2 MiB page: the extractor must move
     a second segment whose file offset differs from its destination. */
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - KERNEL_VIRT_START) {
    *(.data .data.*)
  } :data
  _edata = .;
  .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRT_START) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_stop = .;
  } :data
  _end = .;

  /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) }
}
