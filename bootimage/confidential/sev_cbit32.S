/* The 32-bit entry's side of memory encryption: the encryption-bit position
   for its page tables, and the check that those tables map encrypted
   memory.  Position-independent: addresses are taken relative to the
   running code. */
#define MSR_SEV_STATUS   0xc0010131
#define CR0_PE_PG        0x80000001

	.text
	.code32

/* u32 sev_cbit_position(void): the C-bit position, 0 when SEV is not
   usable.  Keeps EBX for the caller. */
	.globl sev_cbit_position
	.hidden sev_cbit_position
	.type sev_cbit_position, @function
sev_cbit_position:
	pushl %ebx
	movl $0x80000000, %eax
	cpuid
	cmpl $0x8000001f, %eax
	jb .Lno_sev
	movl $0x8000001f, %eax
	cpuid
	btl $1, %eax
	jnc .Lno_sev
	movl $MSR_SEV_STATUS, %ecx
	rdmsr
	btl $0, %eax
	jnc .Lno_sev
	movl %ebx, %eax
	andl $0x3f, %eax
	popl %ebx
	ret
.Lno_sev:
	xorl %eax, %eax
	popl %ebx
	ret
	.size sev_cbit_position, . - sev_cbit_position

/* void cbit_check32(void): called with CR3, PAE and long mode enabled but
   paging off.  Writes a random value to encrypted memory, turns paging on
   for a moment and reads it back through the new tables: a different value
   means the tables lack the encryption bit, and the processor halts. */
	.globl cbit_check32
	.hidden cbit_check32
	.type cbit_check32, @function
cbit_check32:
	pushl %ebx
	pushl %esi
	pushl %edi
	call 1f
1:	popl %esi
	cmpl $0, (sev_status - 1b)(%esi)
	je .Ldone
2:	rdrand %ebx
	jnc 2b
3:	rdrand %edi
	jnc 3b
	leal (cbit_check_scratch - 1b)(%esi), %esi
	movl %ebx, (%esi)
	movl %edi, 4(%esi)
	movl %cr0, %edx
	movl $CR0_PE_PG, %eax
	movl %eax, %cr0
	cmpl %ebx, (%esi)
	jne .Lmismatch
	cmpl %edi, 4(%esi)
	jne .Lmismatch
	movl %edx, %cr0
.Ldone:
	popl %edi
	popl %esi
	popl %ebx
	ret
.Lmismatch:
	hlt
	jmp .Lmismatch
	.size cbit_check32, . - cbit_check32

	.code64
	.section .note.GNU-stack, "", @progbits
