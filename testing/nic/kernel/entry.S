/* The NIC test kernel's entry: entered at its physical address on the
   extractor's identity mapping with the boot-parameters record in RSI, like
   any kernel proper.  Everything is reached RIP-relative.  Also the
   descriptor tables' code: a GDT of our own and one gate stub per vector. */
	.section .text.entry, "ax"
	.globl nictest_entry
	.type nictest_entry, @function
nictest_entry:
	cli
	cld
	leaq __bss_start(%rip), %rdi
	leaq __bss_stop(%rip), %rcx
	subq %rdi, %rcx
	xorl %eax, %eax
	rep stosb
	leaq kernel_stack_top(%rip), %rsp
	call nictest_main
1:	hlt
	jmp 1b
	.size nictest_entry, . - nictest_entry

/* Loads the GDT at RDI (its limit in SI) and reloads every segment: code
   0x08, data 0x10. */
	.text
	.globl load_gdt
	.type load_gdt, @function
load_gdt:
	subq $16, %rsp
	movw %si, (%rsp)
	movq %rdi, 2(%rsp)
	lgdt (%rsp)
	addq $16, %rsp
	movl $0x10, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs
	popq %rax
	pushq $0x08
	pushq %rax
	lretq
	.size load_gdt, . - load_gdt

/* One 16-byte stub per vector (the IDT's gate for vector n points at
   vector_stubs + 16 n): an error code where the processor gives none, the
   vector, then the common path, which saves the registers a C call may
   clobber and hands the frame to trap_dispatch. */
	.balign 16
	.globl vector_stubs
vector_stubs:
	.set vec, 0
	.rept 48
	.balign 16
	.if (vec == 8) || (vec >= 10 && vec <= 14) || (vec == 17)
	.else
	pushq $0
	.endif
	pushq $vec
	jmp trap_common
	.set vec, vec + 1
	.endr

trap_common:
	pushq %rbx
	pushq %rax
	pushq %rcx
	pushq %rdx
	pushq %rsi
	pushq %rdi
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	movq %rsp, %rdi
	movq %rsp, %rbx
	andq $-16, %rsp
	call trap_dispatch
	movq %rbx, %rsp
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rdi
	popq %rsi
	popq %rdx
	popq %rcx
	popq %rax
	popq %rbx
	addq $16, %rsp
	iretq

	.section .bss
	.balign 16
kernel_stack:
	.skip 65536
kernel_stack_top:

	.section .note.GNU-stack, "", @progbits
