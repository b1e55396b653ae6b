/* The seed of the ELF fuzzer: a tiny kernel with one site of each kind the
   packing tool sorts into a relocation run. */
	.text
	.globl kernel_entry
kernel_entry:
	movq $seed_data, %rax		/* R_X86_64_32S */
	movl $(seed_data - 0xffffffff80000000), %eax	/* R_X86_64_32 (a physical address) */
	leaq kernel_fixed_target(%rip), %rax	/* R_X86_64_PC32 against an absolute symbol */
	leaq seed_data(%rip), %rax	/* PC-relative inside the kernel: no entry */
	hlt

	.data
seed_data:
	.quad kernel_entry		/* R_X86_64_64 */

	.bss
	.skip 0x3000
	.section .note.GNU-stack, "", @progbits
