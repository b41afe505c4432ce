# TLS descriptors for the exported thread-locals, as on AArch64; SSE4.2 for the CRC-32C step.
set(TOLVAN_ARCH_FLAGS -mtls-dialect=gnu2 -msse4.2)
