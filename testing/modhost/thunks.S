// The speculation-safe branch thunks modules are built to call: one
// indirect-branch thunk per register (a return-stack trap instead of an
// indirect jump) and the return thunk.
    .text

.macro indirect_thunk reg
    .globl __x86_indirect_thunk_\reg
    .type __x86_indirect_thunk_\reg, @function
    .balign 16
__x86_indirect_thunk_\reg:
    call 1f
2:  pause
    lfence
    jmp 2b
1:  mov %\reg, (%rsp)
    ret
    .size __x86_indirect_thunk_\reg, . - __x86_indirect_thunk_\reg
.endm

    indirect_thunk rax
    indirect_thunk rbx
    indirect_thunk rcx
    indirect_thunk rdx
    indirect_thunk rsi
    indirect_thunk rdi
    indirect_thunk rbp
    indirect_thunk r8
    indirect_thunk r9
    indirect_thunk r10
    indirect_thunk r11
    indirect_thunk r12
    indirect_thunk r13
    indirect_thunk r14
    indirect_thunk r15

    .globl __x86_return_thunk
    .type __x86_return_thunk, @function
    .balign 16
__x86_return_thunk:
    ret
    int3
    .size __x86_return_thunk, . - __x86_return_thunk

    .section .note.GNU-stack, "", @progbits
