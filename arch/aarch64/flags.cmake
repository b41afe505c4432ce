# The CRC-32C step uses the crc32cx instruction.
set(TOLVAN_ARCH_FLAGS -march=armv8-a+crc)
