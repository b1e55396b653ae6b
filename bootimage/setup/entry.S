/* The setup program's entry, its BIOS-call gate, the halt, the far call of
   a loader's real-mode switch hook and the switch to protected mode.
   Called from C++ with -mregparm=3: arguments in EAX, EDX, ECX; 32-bit
   return addresses (calll/retl). */

#define SETUP_SIGNATURE     0x5a5aaa55
#define LF_CAN_USE_HEAP     0x80
#define STACK_RESERVE       0x800   /* SETUP_STACK_RESERVE in setup.h */
#define SEL_CODE32          0x10
#define SEL_DATA            0x18
#define SEL_TSS             0x20

	.code16
	/* The entry lies right after the header, so that an incomplete load
	   still runs it: the signature test and its message need nothing
	   beyond the first sectors. */
	.section .setup_entry, "ax"
	.globl setup_start
setup_start:
	movw %ds, %ax
	movw %ax, %es
	cld

	/* Stack: the loader's when SS equals DS, else a new top above the
	   image end, or above the heap end the loader gave. */
	movw %ss, %dx
	cmpw %ax, %dx
	movw %sp, %dx
	je 2f
	movw $setup_image_end, %dx
	testb $LF_CAN_USE_HEAP, setup_hdr_loadflags
	jz 1f
	movw setup_hdr_heap_end_ptr, %dx
1:	addw $STACK_RESERVE, %dx
	jnc 2f
	xorw %dx, %dx			/* carried out of the segment */
2:	andw $~3, %dx
	jnz 3f
	movw $0xfffc, %dx
3:	movw %ax, %ss
	movzwl %dx, %esp
	sti

	/* Loaders enter with CS = DS + 0x20: make offsets mean the same in CS. */
	pushw %ds
	pushw $4f
	lretw
4:
	cmpl $SETUP_SIGNATURE, setup_signature
	jne no_signature

	movw $setup_zero_start, %di
	movw $setup_zero_end, %cx
	subw %di, %cx
	shrw $2, %cx
	xorl %eax, %eax
	rep; stosl

	calll setup_main
	jmp setup_die

	/* Only the BIOS teletype is safe here: nothing else is set up, and
	   the zero-initialised data still holds whatever the memory held. */
no_signature:
	movw $no_signature_text, %si
5:	lodsb
	testb %al, %al
	jz setup_die
	movb $0x0e, %ah
	movw $0x0007, %bx
	movw $1, %cx
	pushw %si
	int $0x10
	popw %si
	jmp 5b
no_signature_text:
	.asciz "\aNo setup signature found...\r\n"

	.globl setup_die
setup_die:
	hlt
	jmp setup_die

	.text
/* setup_bios_call(int_no: AL, in: EDX, out: ECX) */
	.globl setup_bios_call
setup_bios_call:
	cmpb %al, int_no
	je 1f
	movb %al, int_no
	jmp 1f				/* do not run a stale prefetched copy */
1:
	pushfl
	pushw %fs
	pushw %gs
	pushal

	subw $44, %sp
	movw %dx, %si
	movw %sp, %di
	movw $11, %cx
	rep; movsl
	popal
	popw %gs
	popw %fs
	popw %es
	popw %ds
	popfl

	.byte 0xcd			/* int $n */
int_no:	.byte 0

	pushfl
	pushw %ds
	pushw %es
	pushw %fs
	pushw %gs
	pushal
	cld
	movzwl %sp, %esp
	movw %cs, %ax
	movw %ax, %ds
	movw %ax, %es

	movl 68(%esp), %edi		/* the caller's ECX: out */
	testl %edi, %edi
	jz 2f
	movw %sp, %si
	movw $11, %cx
	rep; movsl
2:	addw $44, %sp
	popal
	popw %gs
	popw %fs
	popfl
	retl

/* setup_call_hook(far_pointer: EAX): the loader's hook may use any
   register. */
	.globl setup_call_hook
setup_call_hook:
	pushal
	pushw %ds
	pushw %es
	pushw %fs
	pushw %gs
	movl %eax, hook_pointer
	lcallw *hook_pointer
	popw %gs
	popw %fs
	popw %es
	popw %ds
	popal
	retl

/* setup_pm_jump(entry: EAX, boot_params: EDX) */
	.globl setup_pm_jump
setup_pm_jump:
	movl %edx, %esi
	xorl %ebx, %ebx
	movw %cs, %bx
	shll $4, %ebx
	addl %ebx, landing_offset	/* the landing's linear address */
	jmp 1f				/* fetch the patched jump afresh */
1:	movw $SEL_DATA, %cx
	movw $SEL_TSS, %di
	movl %cr0, %edx
	orb $1, %dl
	movl %edx, %cr0
	.byte 0x66, 0xea		/* ljmpl $SEL_CODE32, $landing */
landing_offset:
	.long landing
	.word SEL_CODE32

	.code32
landing:
	movw %cx, %ds
	movw %cx, %es
	movw %cx, %fs
	movw %cx, %gs
	movw %cx, %ss
	addl %ebx, %esp			/* the same stack, as a linear address */
	ltr %di
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %ebx, %ebx
	xorl %ebp, %ebp
	xorl %edi, %edi
	lldt %cx
	jmpl *%eax

	.code16
	.bss
	.balign 4
hook_pointer:
	.long 0

	.section .note.GNU-stack, "", @progbits
