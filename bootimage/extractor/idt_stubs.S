/* Exception entry stubs: build a pt_regs frame on the interrupted stack,
   call the handler with (frame, error code), restore the registers from the
   frame (so handler changes take effect) and return from the interrupt. */
	.text
	.code64

.macro ENTRY_STUB name, handler, push_zero
	.globl \name
	.hidden \name
	.type \name, @function
\name:
	.if \push_zero
	pushq $0
	.endif
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	/* The processor keeps the interrupted code's direction flag (a #VC on
	   a backwards string instruction has it set); compiled code expects it
	   clear.  IRETQ restores the interrupted value. */
	cld
	movq %rsp, %rdi
	movq 15*8(%rsp), %rsi
	/* The processor aligned the stack to 16 before its pushes; 21 quadwords
	   later it is 8 off the call's alignment. */
	subq $8, %rsp
	call \handler
	addq $8, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rax
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	addq $8, %rsp
	iretq
	.size \name, . - \name
.endm

ENTRY_STUB pf_entry_stub, early_pf_handler, 0
ENTRY_STUB nmi_entry_stub, early_nmi_count_inc, 1
ENTRY_STUB vc_entry_stub_stage1, do_vc_no_ghcb, 0
ENTRY_STUB vc_entry_stub_stage2, vc_handler_stage2, 0

	.section .note.GNU-stack, "", @progbits
