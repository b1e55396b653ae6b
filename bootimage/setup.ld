/* The setup area: one flat 0x5000-byte block at offset 0 of the setup
   segment, and the setup program's zero-initialised data after it. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(setup_start)

/* The zero-initialised data ends at most here, which leaves the heap room
   to save an 80x25 screen and list the video modes under loaders that give
   the program little of its segment (a stack top at 0x9000). */
SETUP_IMAGE_END_LIMIT = 0x7000;

SECTIONS {
  . = 0;
  .setup_head : { KEEP(*(.setup_head)) }
  . = 0x26c;
  .text : { KEEP(*(.setup_entry)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  /* The last word of the initialised data: a loader that loaded fewer
     sectors than the header asks for leaves it out. */
  .signature : { setup_signature = .; LONG(0x5a5aaa55) }
  setup_data_end = .;
  ASSERT(setup_data_end <= 0x4000, "setup program: code and data reach the .compat record at 0x4000")
  . = 0x4000;
  .setup_tail : { KEEP(*(.setup_tail)) }
  ASSERT(. == 0x5000, "setup area is not 0x5000 bytes")
  .bss (NOLOAD) : {
    setup_zero_start = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(16);
    setup_zero_end = .;
  }
  setup_image_end = .;
  ASSERT(setup_image_end <= SETUP_IMAGE_END_LIMIT, "setup program: zero-initialised data outgrow their room")
  /DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) }
}
