/* A kernel of a user's kind, for the tests of what `make run` calls a pass:
   no report format, no exit device.  With SAY_HELLO it writes a line on
   COM1 first.  Then it executes an undefined instruction: the boot image
   leaves no exception table behind, so the machine resets. */
	.text
	.globl kernel_entry
kernel_entry:
#ifdef SAY_HELLO
	leaq hello(%rip), %rsi
	movw $0x3f8, %dx
1:	lodsb
	testb %al, %al
	jz 2f
	outb %al, %dx
	jmp 1b
2:
#endif
	ud2

	.section .rodata
hello:	.asciz "hello from a user's kernel\r\n"

	.data
	/* Kernels carry relocations: one absolute address. */
	.quad kernel_entry
	.section .note.GNU-stack, "", @progbits
