/* A Multiboot kernel that QEMU starts with the boot image as its module.
   The header asks for the memory map; the loader proper is loader.cpp. */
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

	.data
	.balign 16
gdt:
	.quad 0
	.quad 0x00af9a000000ffff	/* 0x08: 64-bit code */
	.quad 0x00cf9a000000ffff	/* 0x10: 32-bit code */
	.quad 0x00cf92000000ffff	/* 0x18: data */
gdt_end:
gdt_descriptor:
	.word gdt_end - gdt - 1
	.long gdt

	.bss
	.balign 16
	.skip 16384
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
