/* The setup area: one flat 0x5000-byte block at offset 0. */
OUTPUT_FORMAT("elf32-i386")
SECTIONS {
  . = 0;
  .setup : { KEEP(*(.setup)) }
  /DISCARD/ : { *(*) }
}
