/* 32-bit code the software processor (cpu32.h) runs around the routines
   under test. */
	.text
	.code32

/* A CPUID whose #VC handler must return to the RET past it. */
	.globl cpu32_cpuid_site
	.type cpu32_cpuid_site, @function
cpu32_cpuid_site:
	cpuid
	ret
	.size cpu32_cpuid_site, . - cpu32_cpuid_site

/* The return address of every call: reaching it ends the run. */
	.globl cpu32_return_site
	.type cpu32_return_site, @function
cpu32_return_site:
	hlt
	.size cpu32_return_site, . - cpu32_return_site

	.code64
	.section .note.GNU-stack, "", @progbits
