/* The stub's entries that are not plain functions.  The 32-bit ones answer
   as firmware expects of an image that cannot run them yet: the 32-bit PE
   entry returns EFI_UNSUPPORTED, the 32-bit handover entry halts.  The
   64-bit handover entry lies 0x200 past the 32-bit one, as the boot
   protocol places it (the linker script checks). */
	.text
	.code32
	.globl efi32_pe_entry
	.hidden efi32_pe_entry
efi32_pe_entry:
	movl $0x80000003, %eax
	ret

	.globl efi32_handover_entry
	.hidden efi32_handover_entry
	.balign 16
efi32_handover_entry:
	cli
1:	hlt
	jmp 1b
	.code64
	.org efi32_handover_entry + 0x200, 0xcc

/* efi_loader_entry64 (image handle, system table, boot_params): a loader
   that loaded the image itself jumps here in 64-bit mode with the System V
   argument registers.  It gave no guarantee about the zero-initialised
   data, so clear it, then take the main road on the loader's stack. */
	.globl efi_loader_entry64
	.hidden efi_loader_entry64
	.type efi_loader_entry64, @function
efi_loader_entry64:
	cld
	movq %rdi, %r12
	movq %rsi, %r13
	movq %rdx, %r14
	leaq _bss(%rip), %rdi
	leaq _ebss(%rip), %rcx
	subq %rdi, %rcx
	shrq $3, %rcx
	xorl %eax, %eax
	rep stosq
	movq %r12, %rdi
	movq %r13, %rsi
	movq %r14, %rdx
	andq $-16, %rsp
	call efi_stub_entry
2:	hlt
	jmp 2b
	.size efi_loader_entry64, . - efi_loader_entry64

	.section .note.GNU-stack, "", @progbits
