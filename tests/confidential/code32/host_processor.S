/* void host_processor_run(uint32_t regs[8], uint64_t* flags, const void* code):
   runs code (which ends with RET) on the host processor with the registers
   in x86 numbering (EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI; ESP is not
   loaded) and the flags given, and stores them back.  In 64-bit mode an
   instruction without REX prefix on 32-bit registers means what it means
   in 32-bit mode (a 0x67 prefix gives 32-bit address arithmetic), which
   makes the host a peer for the software processor. */
	.text
	.globl host_processor_run
	.type host_processor_run, @function
host_processor_run:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	movq %rdi, %r12
	movq %rsi, %r13
	movq %rdx, %r11
	pushq (%r13)
	popfq
	movl 0(%r12), %eax
	movl 4(%r12), %ecx
	movl 8(%r12), %edx
	movl 12(%r12), %ebx
	movl 20(%r12), %ebp
	movl 24(%r12), %esi
	movl 28(%r12), %edi
	call *%r11
	pushfq
	popq (%r13)
	movl %eax, 0(%r12)
	movl %ecx, 4(%r12)
	movl %edx, 8(%r12)
	movl %ebx, 12(%r12)
	movl %ebp, 20(%r12)
	movl %esi, 24(%r12)
	movl %edi, 28(%r12)
	cld
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size host_processor_run, . - host_processor_run

	.section .note.GNU-stack, "", @progbits
