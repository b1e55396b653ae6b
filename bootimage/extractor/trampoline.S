/* The paging-depth switch.  Called from 64-bit code with the new top-level
   table (below 4 GiB) in %rdi; it runs from a copy below 4 GiB, drops to
   32-bit compatibility mode, turns paging off, loads CR3, toggles CR4.LA57,
   turns paging on again and returns to 64-bit mode.  Needs a 32-bit code
   descriptor at selector 0x08 and a 64-bit one at 0x10.  Touches no memory
   while paging is off: with null data selectors it could not. */
	.section .rodata.trampoline, "a"
	.code64
	.balign 16
	.globl paging_trampoline32
	.hidden paging_trampoline32
paging_trampoline32:
	pushq %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	/* 32-bit code sees only the low half of the stack pointer. */
	movq %rsp, %rbx
	shrq $32, %rbx
	pushq $0x08
	leaq .Lcompat(%rip), %rax
	pushq %rax
	lretq

	.code32
.Lcompat:
	movl %cr0, %eax
	btrl $31, %eax
	movl %eax, %cr0
	movl %edi, %cr3
	movl $0xc0000080, %ecx
	rdmsr
	btsl $8, %eax
	jc 1f
	wrmsr
1:	movl %cr4, %eax
	btcl $12, %eax
	movl %eax, %cr4
	movl %cr0, %eax
	btsl $31, %eax
	movl %eax, %cr0
	/* Far jump whose 32-bit target the user patches: it holds the offset
	   of .Llong and gets the copy's address added. */
	.byte 0xea
.Ljump_target:
	.long .Llong - paging_trampoline32
	.word 0x10

	.code64
.Llong:
	shlq $32, %rbx
	movl %esp, %esp
	orq %rbx, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
.Lend:
	/* Offset of the far jump's target field, for the patch. */
	.globl paging_trampoline32_patch
	.hidden paging_trampoline32_patch
paging_trampoline32_patch:
	.word .Ljump_target - paging_trampoline32
	.globl paging_trampoline32_size
	.hidden paging_trampoline32_size
paging_trampoline32_size:
	.word .Lend - paging_trampoline32

	.section .note.GNU-stack, "", @progbits
