/* Is this processor fit to run the kernel?  Callable from 32-bit code;
   returns 0 in eax when it is, 1 when not.  Saves and restores EFLAGS. */
#define MSR_MISC_ENABLE     0x1a0
#define REQUIRED_EDX        0x07008161	/* FPU MSR PAE CX8 CMOV FXSR SSE SSE2 */
#define LONG_MODE_BIT       29

	.text
	.code32
	.globl verify_cpu
	.hidden verify_cpu
	.type verify_cpu, @function
verify_cpu:
	pushfl
	pushl %ebx
	pushl %ecx
	pushl %edx
	pushl $0
	popfl

	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb .Lunfit

	/* Intel parts from family 6 model 0x0D on may have XD disabled by the
	   firmware: enable it. */
	cmpl $0x756e6547, %ebx
	jne .Lfeatures
	cmpl $0x49656e69, %edx
	jne .Lfeatures
	cmpl $0x6c65746e, %ecx
	jne .Lfeatures
	movl $1, %eax
	cpuid
	movl %eax, %ecx
	andl $0x0ff00f00, %eax
	shrl $8, %eax
	andl $0x000f00f0, %ecx
	shrl $4, %ecx
	cmpl $6, %eax
	ja .Lxd
	jb .Lfeatures
	cmpl $0x0d, %ecx
	jb .Lfeatures
.Lxd:
	movl $MSR_MISC_ENABLE, %ecx
	rdmsr
	btrl $2, %edx			/* bit 34: XD disable */
	jnc .Lfeatures
	wrmsr

.Lfeatures:
	movl $1, %eax
	cpuid
	andl $REQUIRED_EDX, %edx
	cmpl $REQUIRED_EDX, %edx
	jne .Lunfit
	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb .Lunfit
	movl $0x80000001, %eax
	cpuid
	btl $LONG_MODE_BIT, %edx
	jnc .Lunfit

	xorl %eax, %eax
	jmp .Lout
.Lunfit:
	movl $1, %eax
.Lout:
	popl %edx
	popl %ecx
	popl %ebx
	popfl
	ret
	.size verify_cpu, . - verify_cpu
	.code64

	.section .note.GNU-stack, "", @progbits
