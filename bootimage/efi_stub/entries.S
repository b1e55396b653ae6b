/* The stub's entries that are not plain functions: the 32-bit PE entry that
   the .compat record names, the two handover entries of the boot protocol
   (the 64-bit one 0x200 past the 32-bit one, as the protocol places it; the
   linker script checks), and the road from a 32-bit entry through the
   extractor's 32-bit entry code into the stub's 64-bit code.

   On 32-bit firmware the image's 64-bit code runs on the identity tables
   that the 32-bit entry code builds inside the image, on the firmware's
   stack, and reaches the firmware only through efi_call_thunk32 with the
   state saved here. */
#include "efi32_state.h"

#define BP_KERNEL_ALIGNMENT 0x230
#define BP_INIT_SIZE        0x260
#define SCRATCH_BP_SIZE     4096
#define MIN_KERNEL_BASE     0x1000000
#define EFI32_LOAD_ERROR    0x80000001
#define EFI32_UNSUPPORTED   0x80000003

	.text
	.code32
/* efi_loader_entry32 (image handle, system table, boot_params): the 32-bit
   handover entry, called in 32-bit protected mode with the three values on
   the stack behind a return address.  The loader loaded the image itself
   and gave no guarantee about the zero-initialised data. */
	.balign 16
	.globl efi_loader_entry32
	.hidden efi_loader_entry32
	.type efi_loader_entry32, @function
efi_loader_entry32:
	cld
	call efi32_placement_check
	testl %eax, %eax
	jz 1f
	ret
1:	call 2f
2:	popl %ebx
	leal (_bss - 2b)(%ebx), %edi
	leal (_ebss - 2b)(%ebx), %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	xorl %eax, %eax
	rep stosl
	popl %eax			/* the return address: never used */
	popl %ecx
	popl %edx
	popl %eax
	jmp efi32_entry_common
	.size efi_loader_entry32, . - efi_loader_entry32

	.code64
	.org efi_loader_entry32 + 0x200, 0xcc

/* efi_loader_entry64 (image handle, system table, boot_params): a loader
   that loaded the image itself jumps here in 64-bit mode with the System V
   argument registers.  Clear the zero-initialised data, then take the main
   road on the loader's stack. */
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
3:	hlt
	jmp 3b
	.size efi_loader_entry64, . - efi_loader_entry64

	.code32
/* efi_image_entry32 (image handle, system table): the 32-bit PE entry, in
   the IA-32 UEFI convention.  The firmware's image loader cleared the
   zero-initialised data.  Returns only when it cannot run. */
	.globl efi_image_entry32
	.hidden efi_image_entry32
	.type efi_image_entry32, @function
efi_image_entry32:
	cld
	call verify_cpu
	testl %eax, %eax
	jnz 1f
	call efi32_placement_check
	testl %eax, %eax
	jnz 2f
	movl 4(%esp), %ecx
	movl 8(%esp), %edx
	xorl %eax, %eax
	jmp efi32_entry_common
1:	movl $EFI32_UNSUPPORTED, %eax
2:	ret
	.size efi_image_entry32, . - efi_image_entry32

/* 0 in eax when the protected-mode start lies at or above 16 MiB, else
   EFI_LOAD_ERROR: below it the 32-bit entry code would take 16 MiB as its
   target and build its page tables there, in memory the firmware never
   gave this image. */
	.type efi32_placement_check, @function
efi32_placement_check:
	call 1f
1:	popl %eax
	addl $(boot_entry32 - 1b), %eax
	cmpl $MIN_KERNEL_BASE, %eax
	movl $0, %eax
	jae 2f
	movl $EFI32_LOAD_ERROR, %eax
2:	ret
	.size efi32_placement_check, . - efi32_placement_check

/* efi32_entry_common: handle in ecx, system table in edx, boot_params (0 on
   the PE road) in eax, the firmware's stack pointer as the entry found it
   (less what the handover entry took off).  Saves the firmware's state for
   the thunk and enters the extractor's 32-bit entry code with a scratch
   boot_params below the stack pointer; that code builds the identity tables
   and, seeing efi_firmware_64bit clear, comes back at mixed_mode_landing64
   in 64-bit mode. */
	.type efi32_entry_common, @function
efi32_entry_common:
	cli
	call 1f
1:	popl %ebx
	addl $(efi32_boot_state - 1b), %ebx
	sgdtl EFI32_GDTR(%ebx)
	sidtl EFI32_IDTR(%ebx)
	movw %cs, EFI32_CS(%ebx)
	movw %ds, EFI32_DS(%ebx)
	movl %esp, EFI32_ESP(%ebx)
	movl %ecx, EFI32_HANDLE(%ebx)
	movl %edx, EFI32_SYSTAB(%ebx)
	movl %eax, EFI32_BOOT_PARAMS(%ebx)
	movb $0, EFI32_FIRMWARE_64(%ebx)

	/* Only the two fields the entry code reads: with an alignment of one
	   page and init_size equal to the image's footprint it keeps the image
	   where the firmware put it. */
	leal -SCRATCH_BP_SIZE(%esp), %esi
	movl $0x1000, BP_KERNEL_ALIGNMENT(%esi)
	movl $image_mem_size, BP_INIT_SIZE(%esi)

	/* The firmware's tables map identically, so turning paging off here
	   changes no address. */
	movl %cr0, %eax
	btrl $CR0_PG, %eax
	movl %eax, %cr0
	jmp boot_entry32
	.size efi32_entry_common, . - efi32_entry_common

	.code64
/* Where the 32-bit entry code arrives, in 64-bit mode on the image's own
   GDT and identity tables, when it was entered from 32-bit firmware.  Back
   on the firmware's stack (below 4 GiB), it continues in the main road with
   the loader's boot_params, or in the PE entry when there is none. */
	.globl mixed_mode_landing64
	.hidden mixed_mode_landing64
	.type mixed_mode_landing64, @function
mixed_mode_landing64:
	cld
	leaq efi32_boot_state(%rip), %rbx
	movl EFI32_ESP(%rbx), %esp
	andq $-8, %rsp
	movl EFI32_HANDLE(%rbx), %edi
	movl EFI32_SYSTAB(%rbx), %esi
	movl EFI32_BOOT_PARAMS(%rbx), %edx
	andq $-16, %rsp
	testl %edx, %edx
	jz 1f
	call efi_stub_entry
	jmp 2f
1:	/* The UEFI 64-bit convention: arguments in rcx and rdx, the
	   caller's 32-byte home area above the return slot. */
	movq %rdi, %rcx
	movq %rsi, %rdx
	subq $32, %rsp
	call efi_image_entry
2:	hlt
	jmp 2b
	.size mixed_mode_landing64, . - mixed_mode_landing64

/* Written by the 32-bit entries before any 64-bit code runs and read by
   every thunk call: initialised data, which the handover entry's clearing
   of the zero-initialised data leaves alone. */
	.data
	.balign 8
	.globl efi32_boot_state
	.hidden efi32_boot_state
	.type efi32_boot_state, @object
efi32_boot_state:
	.skip EFI32_FIRMWARE_64
	.globl efi_firmware_64bit
	.hidden efi_firmware_64bit
efi_firmware_64bit:
	.byte 1
	.size efi32_boot_state, . - efi32_boot_state

	.section .note.GNU-stack, "", @progbits
