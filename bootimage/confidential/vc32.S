/* The 32-bit #VC handler, for the CPUID instructions of the 32-bit entry
   (its CPU check among them): each register is fetched from the hypervisor
   with the GHCB MSR protocol.  Anything else ends the guest. */
#define MSR_SEV_ES_GHCB     0xc0010130
#define GHCB_CPUID_REQ      0x004
#define GHCB_CPUID_RESP     0x005
#define GHCB_TERM_REQ       0x100
#define SVM_EXIT_CPUID      0x72
#define X86_TRAP_VC         29
#define SEL_CODE32          0x08
#define GATE_INTR32         0x8e00

	.text
	.code32

/* msr_cpuid_request32: EAX = register index (0 EAX .. 3 EDX), EDX = CPUID
   function.  Returns EAX = 0 and the value in EDX, or EAX = -1.  Clobbers
   ECX. */
	.globl msr_cpuid_request32
	.hidden msr_cpuid_request32
	.type msr_cpuid_request32, @function
msr_cpuid_request32:
	shll $30, %eax
	orl $GHCB_CPUID_REQ, %eax
	movl $MSR_SEV_ES_GHCB, %ecx
	wrmsr
	rep; vmmcall			/* VMGEXIT */
	rdmsr
	/* The answer code, and nothing in bits 12-29. */
	andl $0x3fffffff, %eax
	cmpl $GHCB_CPUID_RESP, %eax
	jne 1f
	xorl %eax, %eax
	ret
1:	movl $-1, %eax
	ret
	.size msr_cpuid_request32, . - msr_cpuid_request32

/* idt32_set_gate: EAX = handler, EDX = vector, ECX = IDT base.  A present
   32-bit interrupt gate of privilege 0 in the 32-bit code segment. */
	.globl idt32_set_gate
	.hidden idt32_set_gate
	.type idt32_set_gate, @function
idt32_set_gate:
	pushl %ecx
	leal (%ecx,%edx,8), %ecx
	movw %ax, (%ecx)
	movw $SEL_CODE32, 2(%ecx)
	movw $GATE_INTR32, 4(%ecx)
	shrl $16, %eax
	movw %ax, 6(%ecx)
	popl %ecx
	ret
	.size idt32_set_gate, . - idt32_set_gate

/* idt32_load_vc: points gate 29 at vc_handler32 and loads the table.  The
   first thing the 32-bit entry does: its CPU check runs CPUID. */
	.globl idt32_load_vc
	.hidden idt32_load_vc
	.type idt32_load_vc, @function
idt32_load_vc:
	pushl %ebx
	call 1f
1:	popl %ebx
	leal (boot_idt32 - 1b)(%ebx), %ecx
	leal (vc_handler32 - 1b)(%ebx), %eax
	movl $X86_TRAP_VC, %edx
	call idt32_set_gate
	leal (boot_idt32_desc - 1b)(%ebx), %eax
	movl %ecx, 2(%eax)
	lidt (%eax)
	popl %ebx
	ret
	.size idt32_load_vc, . - idt32_load_vc

/* Gate 29: the processor pushed EFLAGS, CS, EIP and the exit code. */
	.type vc_handler32, @function
vc_handler32:
	pushl %eax
	pushl %ebx
	pushl %ecx
	pushl %edx
	/* 0 EDX, 4 ECX, 8 EBX, 12 EAX, 16 exit code, 20 EIP */
	cmpl $SVM_EXIT_CPUID, 16(%esp)
	jne .Lterminate
	movl 12(%esp), %ebx		/* the function; the sub-leaf is not passed on */

	xorl %eax, %eax
	movl %ebx, %edx
	call msr_cpuid_request32
	testl %eax, %eax
	jnz .Lterminate
	movl %edx, 12(%esp)

	movl $1, %eax
	movl %ebx, %edx
	call msr_cpuid_request32
	testl %eax, %eax
	jnz .Lterminate
	movl %edx, 8(%esp)

	movl $2, %eax
	movl %ebx, %edx
	call msr_cpuid_request32
	testl %eax, %eax
	jnz .Lterminate
	movl %edx, 4(%esp)

	movl $3, %eax
	movl %ebx, %edx
	call msr_cpuid_request32
	testl %eax, %eax
	jnz .Lterminate
	movl %edx, 0(%esp)

	/* SEV's leaf must exist and report SEV. */
	cmpl $0x80000000, %ebx
	jne 2f
	cmpl $0x8000001f, 12(%esp)
	jb .Lterminate
2:	cmpl $0x8000001f, %ebx
	jne 3f
	testl $2, 12(%esp)
	jz .Lterminate
3:	popl %edx
	popl %ecx
	popl %ebx
	popl %eax
	addl $4, %esp			/* the exit code */
	addl $2, (%esp)			/* past CPUID */
	iret

/* Termination request, reason set 0, code 0; a hypervisor that resumes the
   guest gets the request again. */
.Lterminate:
	movl $MSR_SEV_ES_GHCB, %ecx
	xorl %edx, %edx
	movl $GHCB_TERM_REQ, %eax
	wrmsr
	rep; vmmcall
	hlt
	jmp .Lterminate
	.size vc_handler32, . - vc_handler32

	.code64

/* 32 gates, all absent but #VC's; the descriptor's base is written at run
   time. */
	.data
	.balign 8
boot_idt32:
	.fill 32, 8, 0
boot_idt32_desc:
	.word 32 * 8 - 1
	.long 0

	.section .note.GNU-stack, "", @progbits
