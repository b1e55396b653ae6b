/* A Multiboot kernel that QEMU starts with the boot image as its module.
   The header asks for the memory map; the loader proper is loader.cpp.
   The loader is linked at 2 MiB: its step back to real mode for the 16-bit
   entry is copied below 1 MiB. */
	.section .multiboot, "a"
	.balign 4
	.long 0x1badb002
	.long 0x00000003		/* page-aligned modules, memory information */
	.long -(0x1badb002 + 0x00000003)

	.text
	.code32
	.globl loader_start
loader_start:
	cli
	cld
	movl $loader_stack_top, %esp
	pushl %ebx		/* Multiboot information */
	pushl %eax		/* magic */
	call loader_main
1:	hlt
	jmp 1b

/* enter32(entry, boot_params): the boot protocol's 32-bit entry wants flat
   segments with code at selector 0x10 and data at 0x18. */
	.globl enter32
enter32:
	movl 4(%esp), %ecx
	movl 8(%esp), %esi
	lgdt gdt_descriptor
	movl $0x18, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	xorl %ebp, %ebp
	xorl %edi, %edi
	xorl %ebx, %ebx
	pushl $0x10
	pushl %ecx
	lretl

/* enter64(entry, boot_params, top_table, cr4): long mode on the given
   tables, then the 64-bit entry with RSI = boot_params. */
	.globl enter64
enter64:
	movl 4(%esp), %edi
	movl 8(%esp), %esi
	movl 12(%esp), %eax
	movl 16(%esp), %edx
	movl %edx, %cr4
	movl %eax, %cr3
	movl $0xc0000080, %ecx
	rdmsr
	btsl $8, %eax
	wrmsr
	lgdt gdt_descriptor
	movl %cr0, %eax
	orl $0x80000001, %eax
	movl %eax, %cr0
	ljmpl $0x08, $long_mode
	.code64
long_mode:
	movl $0x18, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %edi, %edi
	movl %esi, %esi
	xorl %ebp, %ebp
	jmp *%rdi
	.code32

/* enter16(): back to real mode through 16-bit protected mode, in the
   real-mode step that loader.cpp copied to REALMODE_BASE. */
#define REALMODE_BASE 0x6000
	.globl enter16
enter16:
	lgdt gdt_descriptor
	ljmpl $0x20, $(REALMODE_BASE + rm_pm16 - realmode_start)

/* The boot protocol's 32-bit entry as the setup program reaches it: every
   register as it came, for standin_main to report. */
	.globl standin_entry
standin_entry:
	movl %eax, standin_regs + 0
	movl %ebx, standin_regs + 4
	movl %ecx, standin_regs + 8
	movl %edx, standin_regs + 12
	movl %esi, standin_regs + 16
	movl %edi, standin_regs + 20
	movl %ebp, standin_regs + 24
	movl %esp, standin_regs + 28
	pushfl
	popl standin_regs + 32
	movw %cs, standin_regs + 36
	movw %ds, standin_regs + 38
	movw %es, standin_regs + 40
	movw %fs, standin_regs + 42
	movw %gs, standin_regs + 44
	movw %ss, standin_regs + 46
	str standin_regs + 48
	sldt standin_regs + 50
	sidt standin_regs + 52
	movl $loader_stack_top, %esp
	pushl $standin_regs
	call standin_main
2:	hlt
	jmp 2b

/* The real-mode step: copied below 1 MiB and run there.  Its data come
   first (filled by loader.cpp); offsets count from its start, with CS and
   DS = REALMODE_BASE >> 4 in real mode. */
	.section .rodata.realmode, "a"
	.code16
	.globl realmode_start, realmode_end, realmode_hook, realmode_hook_count
realmode_start:
rm_seg:		.word 0		/* setup segment */
rm_ss:		.word 0
rm_sp:		.word 0
rm_a20_off:	.byte 0
realmode_hook_count:
		.byte 0
	.globl realmode_a20_was_off
realmode_a20_was_off:
		.byte 0
		.byte 0
rm_ivt:		.word 0x3ff
		.long 0
rm_pm16:
	movw $0x28, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	lidt REALMODE_BASE + rm_ivt - realmode_start
	movl %cr0, %eax
	andb $0xfe, %al
	movl %eax, %cr0
	ljmp $(REALMODE_BASE >> 4), $(rm_real - realmode_start)
rm_real:
	movw %cs, %ax
	movw %ax, %ds
	cmpb $0, rm_a20_off - realmode_start
	je 1f
	inb $0x92, %al			/* A20 off, as a careless loader leaves it */
	andb $~0x02, %al
	outb %al, $0x92
1:	/* Whether A20 is off now: a byte 1 MiB up is the same byte. */
	xorw %ax, %ax
	movw %ax, %fs
	decw %ax
	movw %ax, %gs
	movb %fs:0x7e00, %dl
	movb $0x5a, %fs:0x7e00
	movb $0xa5, %gs:0x7e10
	cmpb $0xa5, %fs:0x7e00
	sete realmode_a20_was_off - realmode_start
	movb %dl, %fs:0x7e00
	movw rm_ss - realmode_start, %bx
	movw rm_sp - realmode_start, %cx
	movw rm_seg - realmode_start, %ax
	movw %bx, %ss
	movw %cx, %sp
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	addw $0x20, %ax
	pushw %ax
	pushw $0
	lretw
/* The real-mode switch hook: counts its calls and, as its contract asks,
   disables interrupts. */
realmode_hook:
	cli
	pushw %ds
	pushw %ax
	movw $(REALMODE_BASE >> 4), %ax
	movw %ax, %ds
	incb realmode_hook_count - realmode_start
	popw %ax
	popw %ds
	lretw
realmode_end:
	.code32

	.data
	.balign 16
gdt:
	.quad 0
	.quad 0x00af9a000000ffff	/* 0x08: 64-bit code */
	.quad 0x00cf9a000000ffff	/* 0x10: 32-bit code */
	.quad 0x00cf92000000ffff	/* 0x18: data */
	.quad 0x00009a000000ffff	/* 0x20: 16-bit code, base 0 */
	.quad 0x000092000000ffff	/* 0x28: 16-bit data, base 0 */
gdt_end:
gdt_descriptor:
	.word gdt_end - gdt - 1
	.long gdt

	.bss
	.balign 16
	.skip 16384
loader_stack_top:
	.globl standin_regs
standin_regs:
	.skip 64

	.section .note.GNU-stack, "", @progbits
