/* Relocation sites of every kind the relocation list carries.  The probe
   reads them at run time and checks that all agree on one virtual move; the
   values each should hold are computed in probe_main.cpp from the same
   targets, in the same order. */
	.section .data.sites, "aw"
	.balign 8

	/* R_X86_64_64: absolute 64-bit pointers into text, data and bss. */
	.globl probe_sites64
probe_sites64:
	.quad probe_main
	.quad probe_target_data
	.quad probe_target_data + 24
	.quad probe_target_bss
	.quad probe_target_bss + 4096
	.quad _text
	.quad _edata
	.globl probe_sites64_end
probe_sites64_end:

	/* R_X86_64_32S: sign-extended 32-bit absolute addresses. */
	.balign 4
	.globl probe_sites32
probe_sites32:
	.reloc ., R_X86_64_32S, probe_main
	.long 0
	.reloc ., R_X86_64_32S, probe_target_data+8
	.long 0
	.reloc ., R_X86_64_32S, probe_target_bss
	.long 0
	.reloc ., R_X86_64_32S, _text
	.long 0
	.globl probe_sites32_end
probe_sites32_end:
	/* R_X86_64_PC32 against an absolute address: the inverse run. */
	.balign 4
	.globl probe_sites_inv
probe_sites_inv:
	.long probe_fixed_target - .
	.long probe_fixed_target + 0x40 - .
	.long probe_fixed_target - 0x1000 - .
	.globl probe_sites_inv_end
probe_sites_inv_end:
	.section .data
	.balign 64
	.globl probe_target_data
probe_target_data:
	.quad 0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444

	.section .bss
	.balign 4096
	.globl probe_target_bss
probe_target_bss:
	.skip 8192

	.section .note.GNU-stack, "", @progbits
