//===- display/views/identifiers.h - Identifiers that the viewer receives and sends back ----===//
//
// An identifier names a declaration or type record of the compiler's metadata by its address, or
// a memory block by a whole copy of its record. Its plaintext is the handle code followed by the
// payload, little-endian, without a gap:
//
//   DeclHandle, TypeHandle (12 bytes)   +0 code   +4 record address (u64)
//   MemoryHandle (60 bytes)             +0 code   +4 the 56-byte MemoryBlock
//
// Where the process has the run's key (the monitoring parent of the forking modes) the plaintext
// is sealed with libsodium's combined AEAD mode under that key, so the server takes back only what
// it made during this run; everywhere else the identifier is the plain hexadecimal text of the
// plaintext. Text out is lower-case hex; either case is read back.
//
// A sealed identifier is nonce || ciphertext || tag. The nonce is synthetic: a keyed BLAKE2b hash
// of the plaintext under a second per-run key, so the same record always gives the same text
// within a run (the viewer compares identifiers) while two different plaintexts never share a
// nonce under the one key. (One fixed nonce for every identifier gave away the keystream and, for
// GCM, the hash key: two genuine identifiers were enough to forge a tag for any change.)
//
//   cipher                        where                        nonce   decl/type text   memory text
//   AES-256-GCM                   the processor has AES (x86)  12      80               176
//   XChaCha20-Poly1305-IETF       elsewhere (AArch64)          24      104              200
//
// Neither form is trusted on its own: every decoded address must name a declaration or type of a
// linked module, every decoded block record must be what the registry (or, for a read-only
// region, the monitor's region table) holds (see known_records.h). A forged or stale identifier
// is refused like a malformed one.
//
// Concurrency: the operations read only the keys, which are set before the server starts, and
// keep their buffers on the stack; the server's worker threads call them at the same time.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "store/records.h"

#include "llvm/ADT/StringRef.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvan {

/// What an identifier names; the first four bytes of its plaintext.
enum HandleCode : int32_t {
  DeclHandle = 0,   ///< address of a `DeclDesc`; 0 for no declaration
  TypeHandle = 1,   ///< address of a `TypeDesc`; 0 for no type
  MemoryHandle = 2, ///< a whole `MemoryBlock`
};

inline constexpr size_t kHandleKeyBytes = 32;
inline constexpr size_t kAddressPlainBytes = 12;
inline constexpr size_t kMemoryPlainBytes = 60;
inline constexpr size_t kSealTagBytes = 16;
/// The longest synthetic nonce, XChaCha20-Poly1305's.
inline constexpr size_t kMaxNonceBytes = 24;
inline constexpr size_t kMaxSealedBytes = kMaxNonceBytes + kMemoryPlainBytes + kSealTagBytes;

/// Makes `key` (32 bytes, owned by the caller and kept unchanged for the rest of the process) the
/// run's identifier key, or clears it with null. The monitor calls this with its state's
/// `handleKey` when it creates the state; a process that never calls it uses the plain form.
/// Also starts libsodium, which the sealed form needs, and draws the run's second key, the one
/// that makes the nonces, from libsodium's random source.
void setHandleKey(const uint8_t *key);

/// The run's key, or null where the process has no monitor state.
const uint8_t *currentHandleKey();

/// The identifier of the record at `address` (code 0 or 1). The empty text when sealing fails.
std::string encodeHandle(int32_t code, uint64_t address);

/// The identifier of a copy of `block` (code 2). The empty text when sealing fails.
std::string encodeMemoryHandle(int32_t code, const MemoryBlock &block);

/// Reads an identifier of kind `code` back into `address`. False, with `address` untouched, for a
/// text longer than the sealed form (identifierTextLimit), a non-hex digit, a seal that does not
/// open under this run's key, a plaintext of the wrong size or code, or an address that names no
/// record of that kind. A 25th character of a plain text is not read.
bool decodeHandle(int32_t code, llvm::StringRef text, uint64_t &address);

/// Reads a memory identifier back into `block`; as `decodeHandle`, with the memory form's limit
/// and the record checked against the block registry and the region table.
bool decodeMemoryHandle(int32_t code, llvm::StringRef text, MemoryBlock &block);

/// The two ciphers of the sealed form.
enum class HandleCipher : uint8_t {
  Aes256Gcm,         ///< where the processor supports it; a 12-byte nonce
  XChaCha20Poly1305, ///< the IETF construction with its 24-byte nonce
};

/// The cipher that sealing and opening use now. Decided again at every call; it comes out the
/// same throughout a process, so a process always reads back what it sealed.
HandleCipher handleCipher();

/// The nonce length of `cipher`: 12 or 24 bytes.
size_t nonceBytes(HandleCipher cipher);

/// Characters of the longest text a decoder reads for a plaintext of `plainBytes` bytes: the
/// sealed form's length under the cipher in use now.
size_t identifierTextLimit(size_t plainBytes);

/// Seals `length` plaintext bytes (at most 60) under `key`, with the nonce made from the
/// plaintext under `nonceKey` (32 bytes), writing nonce, ciphertext and tag to `out`. Gives the
/// sealed length (nonce + length + 16), or 0 when sealing fails.
size_t sealHandle(HandleCipher cipher, uint8_t *out, const uint8_t *plain, size_t length,
                  const uint8_t *key, const uint8_t *nonceKey);

/// Opens `length` sealed bytes (nonce, ciphertext, tag) under `key`, writing the plaintext to
/// `out`. Gives the plaintext's length, or 0 when the bytes do not open or are shorter than a
/// nonce and a tag or longer than kMaxSealedBytes.
size_t openHandle(HandleCipher cipher, uint8_t *out, const uint8_t *sealed, size_t length,
                  const uint8_t *key);

/// Opens `length` sealed bytes under `key` with the cipher in use now, writing the plaintext (at
/// most 60 bytes) to `out`. Gives the plaintext's length, or 0 when the bytes do not open
/// (another key, a changed byte, too few or too many bytes).
size_t decryptHandle(uint8_t *out, const uint8_t *sealed, size_t length, const uint8_t *key);

} // namespace tolvan
