/* TDCALL wrappers.  TDCALL (66 0F 01 CC) calls the TDX module with the leaf
   in RAX and its arguments in general registers; the record
   tdx_module_args (tdx.h) holds them in the order RCX, RDX, R8-R15, RBX,
   RDI, RSI. */
#define A_RCX 0
#define A_RDX 8
#define A_R8 16
#define A_R9 24
#define A_R10 32
#define A_R11 40
#define A_R12 48
#define A_R13 56
#define A_R14 64
#define A_R15 72
#define A_RBX 80
#define A_RDI 88
#define A_RSI 96

#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc

/* RCX, RDX, R8-R11 from and into the record at RSI. */
.macro load_args6
	movq A_RCX(%rsi), %rcx
	movq A_RDX(%rsi), %rdx
	movq A_R8(%rsi), %r8
	movq A_R9(%rsi), %r9
	movq A_R10(%rsi), %r10
	movq A_R11(%rsi), %r11
.endm
.macro store_args6
	movq %rcx, A_RCX(%rsi)
	movq %rdx, A_RDX(%rsi)
	movq %r8, A_R8(%rsi)
	movq %r9, A_R9(%rsi)
	movq %r10, A_R10(%rsi)
	movq %r11, A_R11(%rsi)
.endm

	.text

/* u64 __tdcall(u64 leaf, tdx_module_args* args) */
	.globl __tdcall
	.hidden __tdcall
	.type __tdcall, @function
__tdcall:
	movq %rdi, %rax
	load_args6
	TDCALL
	ret
	.size __tdcall, . - __tdcall

/* u64 __tdcall_ret(u64 leaf, tdx_module_args* args) */
	.globl __tdcall_ret
	.hidden __tdcall_ret
	.type __tdcall_ret, @function
__tdcall_ret:
	pushq %rsi
	movq %rdi, %rax
	load_args6
	TDCALL
	popq %rsi
	store_args6
	ret
	.size __tdcall_ret, . - __tdcall_ret

/* u64 __tdcall_saved_ret(u64 leaf, tdx_module_args* args) */
	.globl __tdcall_saved_ret
	.hidden __tdcall_saved_ret
	.type __tdcall_saved_ret, @function
__tdcall_saved_ret:
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rsi			/* the record */
	movq %rdi, %rax
	load_args6
	movq A_R12(%rsi), %r12
	movq A_R13(%rsi), %r13
	movq A_R14(%rsi), %r14
	movq A_R15(%rsi), %r15
	movq A_RBX(%rsi), %rbx
	movq A_RDI(%rsi), %rdi
	movq A_RSI(%rsi), %rsi
	TDCALL
	pushq %rsi			/* the module's RSI */
	movq 8(%rsp), %rsi
	store_args6
	movq %r12, A_R12(%rsi)
	movq %r13, A_R13(%rsi)
	movq %r14, A_R14(%rsi)
	movq %r15, A_R15(%rsi)
	movq %rbx, A_RBX(%rsi)
	movq %rdi, A_RDI(%rsi)
	popq %rcx
	movq %rcx, A_RSI(%rsi)
	addq $8, %rsp
	/* Nothing the VMM chose stays in a register. */
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %r8d, %r8d
	xorl %r9d, %r9d
	xorl %r10d, %r10d
	xorl %r11d, %r11d
	xorl %r12d, %r12d
	xorl %r13d, %r13d
	xorl %r14d, %r14d
	xorl %r15d, %r15d
	xorl %ebx, %ebx
	xorl %edi, %edi
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	ret
	.size __tdcall_saved_ret, . - __tdcall_saved_ret

	.section .note.GNU-stack, "", @progbits
