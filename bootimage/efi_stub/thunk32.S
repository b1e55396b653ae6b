/* efi_call_thunk32 (function, eight 32-bit arguments): the call into 32-bit
   firmware.  Nothing clears efi_firmware_64bit yet (the 32-bit entries only
   refuse), so no call comes here; should one, it fails with EFI_UNSUPPORTED
   in its 32-bit form instead of running 32-bit code in 64-bit mode. */
	.text
	.code64
	.globl efi_call_thunk32
	.hidden efi_call_thunk32
	.type efi_call_thunk32, @function
efi_call_thunk32:
	movl $0x80000003, %eax
	ret
	.size efi_call_thunk32, . - efi_call_thunk32

	.section .note.GNU-stack, "", @progbits
