/* Entered at its physical address on the extractor's identity mapping, with
   the boot-parameters record in RSI.  The virtual mapping of the kernel does
   not exist: everything here is reached RIP-relative. */
	.section .text.entry, "ax"
	.globl probe_entry
	.type probe_entry, @function
probe_entry:
	cli
	cld
	movq %rsi, %r15
	/* The extractor leaves the zero-initialised area as it found it. */
	leaq __bss_start(%rip), %rdi
	leaq __bss_stop(%rip), %rcx
	subq %rdi, %rcx
	xorl %eax, %eax
	rep stosb
	leaq probe_stack_top(%rip), %rsp
	movq %r15, %rdi
	call probe_main
1:	hlt
	jmp 1b
	.size probe_entry, . - probe_entry

	.section .bss
	.balign 16
probe_stack:
	.skip 16384
probe_stack_top:

	.section .note.GNU-stack, "", @progbits
