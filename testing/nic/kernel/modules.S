/* The module files the test kernel loads, built into it. */
	.section .rodata.modules, "a"
	.balign 16
	.globl nsnic_ko, nsnic_ko_end
nsnic_ko:
	.incbin NSNIC_KO
nsnic_ko_end:
	.balign 16
	.globl ne2kboard_ko, ne2kboard_ko_end
ne2kboard_ko:
	.incbin NE2KBOARD_KO
ne2kboard_ko_end:

	.section .note.GNU-stack, "", @progbits
