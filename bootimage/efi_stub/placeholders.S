/* Until the UEFI face is built, its entry points answer as firmware
   expects of an image that cannot run: the PE entries return
   EFI_UNSUPPORTED, the handover entries halt. */
	.text
	.code64
	.globl efi_pe_entry
	.hidden efi_pe_entry
efi_pe_entry:
	movabsq $0x8000000000000003, %rax
	ret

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
	.globl efi64_handover_entry
	.hidden efi64_handover_entry
efi64_handover_entry:
	cli
2:	hlt
	jmp 2b

	.section .note.GNU-stack, "", @progbits
