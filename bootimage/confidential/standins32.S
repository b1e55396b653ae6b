/* 32-bit stand-ins for the confidential-guest support called by the 32-bit
   entry: no encryption bit, nothing to check, no #VC table needed. */
	.text
	.code32
	.globl sev_cbit_position
	.hidden sev_cbit_position
sev_cbit_position:
	xorl %eax, %eax
	ret

	.globl cbit_check32
	.hidden cbit_check32
cbit_check32:
	ret

	.globl idt32_load_vc
	.hidden idt32_load_vc
idt32_load_vc:
	ret
	.code64
	.section .note.GNU-stack, "", @progbits
