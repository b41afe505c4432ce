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
// is sealed with libsodium's combined AEAD mode under that key and the fixed `handleNonce`, so the
// server takes back only what it made during this run; everywhere else the identifier is the
// plain hexadecimal text of the plaintext. Text out is lower-case hex; either case is read back.
//
// In the plain form nothing proves that the server made an identifier, so there the decoders also
// check what they decoded against the process's own records before accepting it (see
// known_records.h): an address must name a declaration or type of a linked module, a block record
// must be what the registry holds. A forged or stale identifier is refused like a malformed one.
//
// Concurrency: the operations read only the key pointer and keep their buffers on the stack; the
// server's worker threads call them at the same time.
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
inline constexpr size_t kHandleNonceBytes = 16;
inline constexpr size_t kAddressPlainBytes = 12;
inline constexpr size_t kMemoryPlainBytes = 60;
inline constexpr size_t kSealTagBytes = 16;
/// Longest text each decoder reads: the sealed form's length.
inline constexpr size_t kAddressTextLimit = 2 * (kAddressPlainBytes + kSealTagBytes);
inline constexpr size_t kMemoryTextLimit = 2 * (kMemoryPlainBytes + kSealTagBytes);

/// The one nonce of every identifier of every run. Fixed at build time on purpose: within a run
/// the same plaintext must always give the same text, so that the viewer can compare identifiers;
/// the per-run key keeps runs apart. AES-256-GCM takes the first 12 bytes, ChaCha20-Poly1305 the
/// first 8.
extern const uint8_t handleNonce[kHandleNonceBytes];

/// Makes `key` (32 bytes, owned by the caller and kept unchanged for the rest of the process) the
/// run's identifier key, or clears it with null. The monitor calls this with its state's
/// `handleKey` when it creates the state; a process that never calls it uses the plain form.
/// Also starts libsodium, which the sealed form needs.
void setHandleKey(const uint8_t *key);

/// The run's key, or null where the process has no monitor state.
const uint8_t *currentHandleKey();

/// The identifier of the record at `address` (code 0 or 1). The empty text when sealing fails.
std::string encodeHandle(int32_t code, uint64_t address);

/// The identifier of a copy of `block` (code 2). The empty text when sealing fails.
std::string encodeMemoryHandle(int32_t code, const MemoryBlock &block);

/// Reads an identifier of kind `code` back into `address`. False, with `address` untouched, for a
/// text of more than 56 characters, a non-hex digit, a seal that does not open under this run's
/// key, a plaintext of the wrong size or code, or (plain form) an address that names no record of
/// that kind. A 25th character of a plain text is not read.
bool decodeHandle(int32_t code, llvm::StringRef text, uint64_t &address);

/// Reads a memory identifier back into `block`; as `decodeHandle`, with the limit of 152
/// characters and, in the plain form, the record checked against the block registry.
bool decodeMemoryHandle(int32_t code, llvm::StringRef text, MemoryBlock &block);

/// The two ciphers of the sealed form.
enum class HandleCipher : uint8_t {
  Aes256Gcm,        ///< where the processor supports it; takes 12 nonce bytes
  ChaCha20Poly1305, ///< the original construction with its 8-byte nonce, not the IETF one
};

/// The cipher that sealing and opening use now. Decided again at every call; it comes out the
/// same throughout a process, so a process always reads back what it sealed.
HandleCipher handleCipher();

/// Seals `length` plaintext bytes (at most 60) under `key` and `handleNonce` in combined mode,
/// writing length + 16 bytes to `out`. Gives the sealed length, or 0 when sealing fails.
size_t sealHandle(HandleCipher cipher, uint8_t *out, const uint8_t *plain, size_t length,
                  const uint8_t *key);

/// Opens `length` sealed bytes (16 to 76) under `key`, writing length - 16 bytes to `out`. Gives
/// the plaintext's length, or 0 when the bytes do not open.
size_t openHandle(HandleCipher cipher, uint8_t *out, const uint8_t *sealed, size_t length,
                  const uint8_t *key);

/// Opens `length` sealed bytes under `key` with the cipher the processor supports now, writing
/// the plaintext (length - 16 bytes, at most 60) to `out`. Gives the plaintext's length, or 0
/// when the bytes do not open (another key, a changed byte, fewer than 16 bytes, too many).
size_t decryptHandle(uint8_t *out, const uint8_t *sealed, size_t length, const uint8_t *key);

} // namespace tolvan
