// The result registers as the call gate hands them on: rax, rdx, xmm0 and xmm1, stored as the
// kit's ResultRegisters {uint64_t integer[2]; uint64_t floating[2];}.

    .text

// Loads the registers from the ResultRegisters at rdi and returns, so that a caller that views
// this routine as returning a type T reads T from them exactly as from a real callee.
    .globl tolvan_kit_returnRegisters
    .hidden tolvan_kit_returnRegisters
    .type tolvan_kit_returnRegisters, @function
tolvan_kit_returnRegisters:
    .cfi_startproc
    movq (%rdi), %rax
    movq 8(%rdi), %rdx
    movq 16(%rdi), %xmm0
    movq 24(%rdi), %xmm1
    ret
    .cfi_endproc
    .size tolvan_kit_returnRegisters, .-tolvan_kit_returnRegisters

// tolvan_kit_captureResults(function rdi, ResultRegisters *rsi): calls the function without
// arguments and stores the registers it returned in.
    .globl tolvan_kit_captureResults
    .hidden tolvan_kit_captureResults
    .type tolvan_kit_captureResults, @function
tolvan_kit_captureResults:
    .cfi_startproc
    pushq %rbx
    .cfi_def_cfa_offset 16
    .cfi_offset %rbx, -16
    movq %rsi, %rbx
    call *%rdi
    movq %rax, (%rbx)
    movq %rdx, 8(%rbx)
    movq %xmm0, 16(%rbx)
    movq %xmm1, 24(%rbx)
    popq %rbx
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size tolvan_kit_captureResults, .-tolvan_kit_captureResults

    .section .note.GNU-stack, "", @progbits
