/* Runs guest code in the test process and catches it when it comes back.
   vc_harness_enter loads the registers of vc_guest and either jumps to
   vc_target, or, with vc_deliver set, builds the exception frame the
   processor builds for a #VC at vc_target (SS, RSP, RFLAGS, CS, RIP, the
   exit code as error code) and enters the boot image's #VC entry stub
   vc_entry, as the processor would.  Guest code ends with a jump to
   vc_harness_landing, which stores the registers back into vc_guest and
   returns to the caller of vc_harness_enter. */
#define G_RAX 0
#define G_RBX 8
#define G_RCX 16
#define G_RDX 24
#define G_RSI 32
#define G_RDI 40
#define G_RBP 48
#define G_R8 56
#define G_R9 64
#define G_R10 72
#define G_R11 80
#define G_R12 88
#define G_R13 96
#define G_R14 104
#define G_R15 112
#define G_FLAGS 120

	.text
	.globl vc_harness_enter
	.type vc_harness_enter, @function
vc_harness_enter:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, vc_saved_rsp(%rip)
	cmpq $0, vc_deliver(%rip)
	je 1f
	movq %rsp, %rax
	andq $-16, %rsp
	pushq vc_ss(%rip)
	pushq %rax
	pushq vc_guest+G_FLAGS(%rip)
	pushq vc_cs(%rip)
	pushq vc_target(%rip)
	pushq vc_exit_code(%rip)
	call load_guest_registers
	jmp *vc_entry(%rip)
1:	pushq vc_guest+G_FLAGS(%rip)
	popfq
	call load_guest_registers
	jmp *vc_target(%rip)
	.size vc_harness_enter, . - vc_harness_enter

/* Called with one word on the stack (its return address); loads every
   general register but RSP. */
load_guest_registers:
	movq vc_guest+G_RAX(%rip), %rax
	movq vc_guest+G_RBX(%rip), %rbx
	movq vc_guest+G_RCX(%rip), %rcx
	movq vc_guest+G_RDX(%rip), %rdx
	movq vc_guest+G_RSI(%rip), %rsi
	movq vc_guest+G_RDI(%rip), %rdi
	movq vc_guest+G_RBP(%rip), %rbp
	movq vc_guest+G_R8(%rip), %r8
	movq vc_guest+G_R9(%rip), %r9
	movq vc_guest+G_R10(%rip), %r10
	movq vc_guest+G_R11(%rip), %r11
	movq vc_guest+G_R12(%rip), %r12
	movq vc_guest+G_R13(%rip), %r13
	movq vc_guest+G_R14(%rip), %r14
	movq vc_guest+G_R15(%rip), %r15
	ret

	.globl vc_harness_landing
	.type vc_harness_landing, @function
vc_harness_landing:
	movq %rax, vc_guest+G_RAX(%rip)
	movq %rbx, vc_guest+G_RBX(%rip)
	movq %rcx, vc_guest+G_RCX(%rip)
	movq %rdx, vc_guest+G_RDX(%rip)
	movq %rsi, vc_guest+G_RSI(%rip)
	movq %rdi, vc_guest+G_RDI(%rip)
	movq %rbp, vc_guest+G_RBP(%rip)
	movq %r8, vc_guest+G_R8(%rip)
	movq %r9, vc_guest+G_R9(%rip)
	movq %r10, vc_guest+G_R10(%rip)
	movq %r11, vc_guest+G_R11(%rip)
	movq %r12, vc_guest+G_R12(%rip)
	movq %r13, vc_guest+G_R13(%rip)
	movq %r14, vc_guest+G_R14(%rip)
	movq %r15, vc_guest+G_R15(%rip)
	pushfq
	popq vc_guest+G_FLAGS(%rip)
	cld
	movq vc_saved_rsp(%rip), %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size vc_harness_landing, . - vc_harness_landing

	.data
	.globl vc_guest, vc_target, vc_entry, vc_deliver, vc_exit_code, vc_cs, vc_ss
	.balign 8
vc_guest:	.fill 16, 8, 0
vc_target:	.quad 0
vc_entry:	.quad 0
vc_deliver:	.quad 0
vc_exit_code:	.quad 0
vc_cs:		.quad 0
vc_ss:		.quad 0
vc_saved_rsp:	.quad 0

	.section .note.GNU-stack, "", @progbits
