/* One empty base-relocation block.  The code is position-independent and
   needs no fixups, but firmware loads an image without a relocation
   directory only at its link address. */
	.section .reloc, "a", @progbits
	.long 0		/* page */
	.long 10	/* block size: this header and one entry */
	.word 0		/* an absolute entry: nothing to fix */
	.section .note.GNU-stack, "", @progbits
