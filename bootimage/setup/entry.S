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

	/* Stack: the loader's when SS equals DS.  Otherwise a new top above
	   the program's own data, or above the heap end the loader gave when
	   that lies higher: a loader that sets the heap flag but keeps the
	   header's own heap end (which lies inside the data) would else get
	   a stack that the data overwrite. */
	movw %ss, %dx
	cmpw %ax, %dx
	movw %sp, %dx
	je 2f
	movw $setup_image_end, %dx
	testb $LF_CAN_USE_HEAP, setup_hdr_loadflags
	jz 1f
	cmpw setup_hdr_heap_end_ptr, %dx
	jae 1f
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

	/* The loader's own stack must leave the reserve above the data.  A
	   new top always does, also one that wrapped to 0xFFFC: the link
	   keeps the data end far below. */
	cmpw $setup_image_end + STACK_RESERVE, %sp
	jb stack_in_data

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
	call bios_puts
	jmp setup_die
no_signature_text:
	.asciz "\aNo setup signature found...\r\n"

/* bios_puts: the NUL-terminated text at SI through the BIOS teletype. */
bios_puts:
	lodsb
	testb %al, %al
	jz 1f
	call bios_putc
	jmp bios_puts
1:	ret

/* bios_putc: the character in AL; keeps SI. */
bios_putc:
	pushw %si
	movb $0x0e, %ah
	movw $0x0007, %bx
	movw $1, %cx
	int $0x10
	popw %si
	ret

	.globl setup_die
setup_die:
	hlt
	jmp setup_die

	.text
/* The loader's stack top (SP) lies inside the program or leaves less
   than the reserve above its data: say so and halt.  The BIOS calls run
   on a stack above the data, clear of the code that prints. */
stack_in_data:
	movw %sp, %ax
	movw $setup_image_end + STACK_RESERVE, %sp
	pushw %ax
	movw $stack_text, %si
	call bios_puts
	popw %ax
	call bios_hex16
	movw $stack_needs_text, %si
	call bios_puts
	movw $setup_image_end + STACK_RESERVE, %ax
	call bios_hex16
	movw $stack_end_text, %si
	call bios_puts
	jmp setup_die

/* bios_hex16: AX as four hexadecimal digits. */
bios_hex16:
	movw $4, %cx
1:	rolw $4, %ax
	pushw %ax
	pushw %cx
	andb $0x0f, %al
	addb $'0', %al
	cmpb $'9', %al
	jbe 2f
	addb $('A' - '9' - 1), %al
2:	call bios_putc
	popw %cx
	popw %ax
	loop 1b
	ret

stack_text:
	.asciz "Stack top 0x"
stack_needs_text:
	.asciz " is below 0x"
stack_end_text:
	.asciz " (setup data + stack room), unable to boot...\r\n"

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
