/* efi_call_thunk32 (function, eight 32-bit arguments) -> eax: a call into
   32-bit firmware from the stub's 64-bit code.  The firmware runs as it
   expects to: in 32-bit protected mode without paging, on its own GDT and
   IDT and segments, with the argument slots as its stack arguments.  The
   stack (the firmware's, below 4 GiB) and the code lie below 4 GiB, and our
   identity tables map them where they are, so no address changes on the
   way down or back.

   Long mode is left and re-entered around the call; nothing of ours
   survives in registers but the callee-saved ones of the IA-32 convention,
   which carry the function (ebx), our CR3 (ebp), the 64-bit return point
   (esi) and the result (edi).  The upper halves of the 64-bit registers do
   not survive the trip: everything else is saved on the stack. */
#include "efi32_state.h"

#define FRAME_SLOTS     0	/* eight u32 argument slots */
#define FRAME_GDTR      32	/* our GDT and IDT pseudo-descriptors */
#define FRAME_IDTR      42
#define FRAME_SIZE      64
#define SAVED_BYTES     (9 * 8)	/* six registers and three selectors */

	.text
	.code64
	.globl efi_call_thunk32
	.hidden efi_call_thunk32
	.type efi_call_thunk32, @function
efi_call_thunk32:
	pushq %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movl %ds, %eax
	pushq %rax
	movl %es, %eax
	pushq %rax
	movl %ss, %eax
	pushq %rax

	subq $FRAME_SIZE, %rsp
	movl %esi, FRAME_SLOTS + 0(%rsp)
	movl %edx, FRAME_SLOTS + 4(%rsp)
	movl %ecx, FRAME_SLOTS + 8(%rsp)
	movl %r8d, FRAME_SLOTS + 12(%rsp)
	movl %r9d, FRAME_SLOTS + 16(%rsp)
	/* Slots 6 to 8 came on our caller's stack, above the return address. */
	movl (FRAME_SIZE + SAVED_BYTES + 8)(%rsp), %eax
	movl %eax, FRAME_SLOTS + 20(%rsp)
	movl (FRAME_SIZE + SAVED_BYTES + 16)(%rsp), %eax
	movl %eax, FRAME_SLOTS + 24(%rsp)
	movl (FRAME_SIZE + SAVED_BYTES + 24)(%rsp), %eax
	movl %eax, FRAME_SLOTS + 28(%rsp)
	sgdt FRAME_GDTR(%rsp)
	sidt FRAME_IDTR(%rsp)

	movl %edi, %ebx
	movq %cr3, %rbp
	leaq .Lback64(%rip), %rsi
	leaq efi32_boot_state(%rip), %rax
	movzwl EFI32_DS(%rax), %edx
	movzwl EFI32_CS(%rax), %ecx
	lidt EFI32_IDTR(%rax)
	lgdt EFI32_GDTR(%rax)
	pushq %rcx
	leaq .Lfirmware32(%rip), %rcx
	pushq %rcx
	lretq

	.code32
.Lfirmware32:
	movl %edx, %ds
	movl %edx, %es
	movl %edx, %fs
	movl %edx, %gs
	movl %edx, %ss
	movl %cr3, %eax
	movl %eax, %cr3
	movl %cr0, %eax
	btrl $CR0_PG, %eax
	movl %eax, %cr0
	movl $MSR_EFER, %ecx
	rdmsr
	btrl $EFER_LME, %eax
	wrmsr

	call *%ebx

	/* The firmware may have enabled interrupts; its handlers are not
	   reachable from our tables. */
	cli
	movl %eax, %edi
	lgdtl FRAME_GDTR(%esp)
	lidtl FRAME_IDTR(%esp)
	movl %cr4, %eax
	btsl $CR4_PAE, %eax
	movl %eax, %cr4
	movl %ebp, %cr3
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME, %eax
	wrmsr
	xorl %eax, %eax
	lldt %ax
	movl %cr0, %eax
	btsl $CR0_PG, %eax
	movl %eax, %cr0
	pushl $SEL_CODE64
	pushl %esi
	lretl

	.code64
.Lback64:
	movl %esp, %esp
	movl %edi, %eax
	addq $FRAME_SIZE, %rsp
	popq %rcx
	movl %ecx, %ss
	popq %rcx
	movl %ecx, %es
	popq %rcx
	movl %ecx, %ds
	xorl %ecx, %ecx
	movl %ecx, %fs
	movl %ecx, %gs
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
	.size efi_call_thunk32, . - efi_call_thunk32

	.section .note.GNU-stack, "", @progbits
