// The result registers as the call gate hands them on: x0, x1, d0 and d1, stored as the kit's
// ResultRegisters {uint64_t integer[2]; uint64_t floating[2];}.

    .text

// Loads the registers from the ResultRegisters at x0 and returns, so that a caller that views
// this routine as returning a type T reads T from them exactly as from a real callee.
    .globl tolvan_kit_returnRegisters
    .hidden tolvan_kit_returnRegisters
    .type tolvan_kit_returnRegisters, %function
tolvan_kit_returnRegisters:
    .cfi_startproc
    ldp d0, d1, [x0, #16]
    ldr x1, [x0, #8]
    ldr x0, [x0]
    ret
    .cfi_endproc
    .size tolvan_kit_returnRegisters, .-tolvan_kit_returnRegisters

// tolvan_kit_captureResults(function x0, ResultRegisters *x1): calls the function without
// arguments and stores the registers it returned in.
    .globl tolvan_kit_captureResults
    .hidden tolvan_kit_captureResults
    .type tolvan_kit_captureResults, %function
tolvan_kit_captureResults:
    .cfi_startproc
    stp x29, x30, [sp, #-32]!
    .cfi_def_cfa_offset 32
    .cfi_offset 29, -32
    .cfi_offset 30, -24
    mov x29, sp
    str x19, [sp, #16]
    .cfi_offset 19, -16
    mov x19, x1
    blr x0
    stp x0, x1, [x19]
    stp d0, d1, [x19, #16]
    ldr x19, [sp, #16]
    ldp x29, x30, [sp], #32
    .cfi_restore 19
    .cfi_restore 29
    .cfi_restore 30
    .cfi_def_cfa_offset 0
    ret
    .cfi_endproc
    .size tolvan_kit_captureResults, .-tolvan_kit_captureResults

    .section .note.GNU-stack, "", %progbits
