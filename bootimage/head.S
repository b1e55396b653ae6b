/* The protected-mode image's entries.  Both learn their own address at run
   time: the image runs wherever it was loaded.  Offsets within the image
   (rva_*) and sizes come from the linker script as absolute values, so the
   few absolute operands below do not depend on the load address. */

#define BP_SCRATCH          0x1e4
#define BP_KERNEL_ALIGNMENT 0x230
#define BP_INIT_SIZE        0x260
#define MIN_KERNEL_BASE     0x1000000
#define MSR_EFER            0xc0000080
#define EFER_LME            8
#define CR0_LONG_MODE       0x80050033
#define CR4_PAE             0x20
#define CR4_KEEP            0x1060
#define SEL_CODE32          0x08
#define SEL_CODE64          0x10
#define SEL_DATA            0x18
#define SEL_TSS             0x20
#define PAGE_2M_LEAF        0x183
#define TABLE_ENTRY         0x7
#define PAGE_MASK           0xfff

	.section .head.text.entry32, "ax"
	.code32
	.globl boot_entry32
	.hidden boot_entry32
	.type boot_entry32, @function
boot_entry32:
	cld
	cli
	/* Learn L: the record's scratch word serves as a one-word stack. */
	leal (BP_SCRATCH + 4)(%esi), %esp
	call 1f
1:	popl %ebp
	subl $(1b - boot_entry32), %ebp

	/* The GDT's null slot holds its own pseudo-descriptor. */
	leal rva_boot_gdt(%ebp), %eax
	movl %eax, 2(%eax)
	lgdt (%eax)
	movl $SEL_DATA, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	leal rva_boot_stack_end(%ebp), %esp
	pushl $SEL_CODE32
	leal (2f - boot_entry32)(%ebp), %eax
	pushl %eax
	lretl
2:
	call idt32_load_vc
	call verify_cpu
	testl %eax, %eax
	jnz .Lhalt32

	/* T and B.  An alignment that is zero or not a power of two, or an
	   init_size below the image's footprint, would corrupt the move; a T
	   or an init_size that is not a whole number of pages (an alignment
	   below 4 KiB with a load address off a page boundary) would leave
	   the page tables built at B unaligned.  Halt before either (there is
	   no console yet). */
	movl BP_KERNEL_ALIGNMENT(%esi), %eax
	testl %eax, %eax
	jz .Lhalt32
	leal -1(%eax), %edx
	testl %edx, %eax
	jnz .Lhalt32
	movl %ebp, %ebx
	addl %edx, %ebx
	notl %edx
	andl %edx, %ebx
	cmpl $MIN_KERNEL_BASE, %ebx
	jae 3f
	movl $MIN_KERNEL_BASE, %ebx
3:	testl $PAGE_MASK, %ebx
	jnz .Lhalt32
	movl BP_INIT_SIZE(%esi), %eax
	cmpl $image_mem_size, %eax
	jb .Lhalt32
	testl $PAGE_MASK, %eax
	jnz .Lhalt32
	addl %eax, %ebx
	subl $image_mem_size, %ebx		/* ebx = B */

	movl %cr4, %eax
	orl $CR4_PAE, %eax
	movl %eax, %cr4

	/* The encryption bit, for the high half of every entry. */
	call sev_cbit_position
	xorl %edx, %edx
	testl %eax, %eax
	jz 4f
	leal -32(%eax), %ecx
	movl $1, %edx
	shll %cl, %edx
	movl $1, rva_sev_status(%ebp)
4:
	/* Identity-map the first 4 GiB with 2 MiB pages, in the area the image
	   will move to, beyond both the copied and the cleared parts. */
	leal rva_boot_page_tables(%ebx), %edi
	pushl %edi
	xorl %eax, %eax
	movl $(6 * 4096 / 4), %ecx
	rep stosl
	popl %edi
	leal (4096 + TABLE_ENTRY)(%edi), %eax
	movl %eax, 0(%edi)
	movl %edx, 4(%edi)
	leal (2 * 4096 + TABLE_ENTRY)(%edi), %eax
	xorl %ecx, %ecx
5:	movl %eax, 4096(%edi,%ecx,8)
	movl %edx, 4096 + 4(%edi,%ecx,8)
	addl $4096, %eax
	incl %ecx
	cmpl $4, %ecx
	jb 5b
	movl $PAGE_2M_LEAF, %eax
	xorl %ecx, %ecx
6:	movl %eax, 2 * 4096(%edi,%ecx,8)
	movl %edx, 2 * 4096 + 4(%edi,%ecx,8)
	addl $0x200000, %eax
	incl %ecx
	cmpl $2048, %ecx
	jb 6b
	movl %edi, %cr3

	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME, %eax
	wrmsr

	xorl %eax, %eax
	lldt %ax
	movl $SEL_TSS, %eax
	ltr %ax

	call cbit_check32

	/* Entered from 32-bit firmware (the mixed-mode entries cleared the
	   flag): continue in the EFI stub's landing instead of the 64-bit
	   entry. */
	leal 0x200(%ebp), %eax
	cmpb $1, rva_efi_firmware_64bit(%ebp)
	je 8f
	leal rva_mixed_mode_landing64(%ebp), %eax
8:	pushl $SEL_CODE64
	pushl %eax
	movl $CR0_LONG_MODE, %eax
	movl %eax, %cr0
	lretl

.Lhalt32:
	hlt
	jmp .Lhalt32
	.size boot_entry32, . - boot_entry32

	.org 0x200, 0xcc
	.code64
	.globl boot_entry64
	.hidden boot_entry64
	.type boot_entry64, @function
boot_entry64:
	cld
	cli
	xorl %eax, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs

	/* L, T and B, with the same refusals as the 32-bit entry. */
	leaq boot_entry32(%rip), %rbp
	movl BP_KERNEL_ALIGNMENT(%rsi), %eax
	testl %eax, %eax
	jz .Lhalt64
	leaq -1(%rax), %rdx
	testq %rdx, %rax
	jnz .Lhalt64
	leaq (%rbp,%rdx), %r12
	notq %rdx
	andq %rdx, %r12
	movl $MIN_KERNEL_BASE, %eax
	cmpq %rax, %r12
	cmovbq %rax, %r12			/* r12 = T */
	testl $PAGE_MASK, %r12d
	jnz .Lhalt64
	movl BP_INIT_SIZE(%rsi), %eax
	cmpl $image_mem_size, %eax
	jb .Lhalt64
	testl $PAGE_MASK, %eax
	jnz .Lhalt64
	leaq (%r12,%rax), %rbx
	subq $image_mem_size, %rbx		/* rbx = B */
	leaq rva_boot_stack_end(%rbx), %rsp
	movq %rsi, %r15

	leaq boot_gdt64_desc(%rip), %rax
	addq %rax, 2(%rax)
	lgdt (%rax)
	pushq $SEL_CODE64
	leaq 7f(%rip), %rax
	pushq %rax
	lretq
7:
	call idt_load_stage1
	movq %r15, %rdi
	call sev_enable_setup

	movq %cr4, %rax
	andl $CR4_KEEP, %eax
	movq %rax, %cr4

	movq %r15, %rdi
	leaq rva_paging_new_top(%rbx), %rsi
	call paging_mode_switch

	pushq $0
	popfq

	/* Move the code and initialised data to B, from the top down: the
	   areas may overlap and B lies above L. */
	leaq (image_copy_size - 8)(%rbp), %rsi
	leaq (image_copy_size - 8)(%rbx), %rdi
	movl $image_copy_quads, %ecx
	std
	rep movsq
	cld

	leaq rva_boot_gdt64_desc(%rbx), %rax
	leaq rva_boot_gdt(%rbx), %rdx
	movq %rdx, 2(%rax)
	lgdt (%rax)
	leaq rva_relocated_entry(%rbx), %rax
	jmp *%rax

.Lhalt64:
	hlt
	jmp .Lhalt64
	.size boot_entry64, . - boot_entry64

/* Runs in the moved copy with the record in r15 and T in r12. */
	.text
	.globl relocated_entry
	.hidden relocated_entry
	.type relocated_entry, @function
relocated_entry:
	leaq _bss(%rip), %rdi
	leaq _ebss(%rip), %rcx
	subq %rdi, %rcx
	shrq $3, %rcx
	xorl %eax, %eax
	rep stosq
	leaq boot_stack_end(%rip), %rsp

	call idt_load_stage2
	movq %r15, %rdi
	call identity_maps_init
	movq %r15, %rdi
	movq %r12, %rsi
	call decompressor_main
	movq %r15, %rsi
	jmp *%rax
	.size relocated_entry, . - relocated_entry

/* The descriptor tables.  Written before the move (the 32-bit entry stores
   the GDT's own address in its null slot), so in initialised data. */
	.data
	.balign 16
	.globl boot_gdt64_desc
	.hidden boot_gdt64_desc
boot_gdt64_desc:
	.word boot_gdt_end - boot_gdt - 1
	.quad boot_gdt - boot_gdt64_desc
	.balign 16
	.globl boot_gdt
	.hidden boot_gdt
boot_gdt:
	.word boot_gdt_end - boot_gdt - 1	/* null slot: the GDT's own pseudo-descriptor */
	.long 0
	.word 0
	.quad 0x00cf9a000000ffff		/* 0x08: 32-bit code */
	.quad 0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad 0x00cf92000000ffff		/* 0x18: data */
	.quad 0x0080890000000000		/* 0x20: TSS, 16 bytes */
	.quad 0
boot_gdt_end:

	.section .bss.stack, "aw", @nobits
	.balign 16
boot_stack:
	.skip 0x4000
	.globl boot_stack_end
	.hidden boot_stack_end
boot_stack_end:

	.section .note.GNU-stack, "", @progbits
