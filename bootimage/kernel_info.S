/* The record boot loaders read for what the kernel understands. */
	.section .rodata.kernel_info, "a"
	.balign 4
	.globl kernel_info
	.hidden kernel_info
kernel_info:
	.ascii "KnfO"
	.long 16		/* header_len */
	.long 16		/* total_len */
	.long 0x80000009	/* largest setup_data kind, with the indirect bit */
	.section .note.GNU-stack, "", @progbits
