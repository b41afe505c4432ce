#include "display/views/identifiers.h"

#include "display/views/known_records.h"

#include <sodium.h>

#include <atomic>
#include <cstring>

namespace tolvan {

const uint8_t handleNonce[kHandleNonceBytes] = {0x54, 0x6f, 0x6c, 0x76, 0x61, 0x6e, 0x2d, 0x69,
                                                0x64, 0x65, 0x6e, 0x74, 0x2d, 0x76, 0x33, 0x31};

namespace {

std::atomic<const uint8_t *> runKey{nullptr};

static_assert(crypto_aead_aes256gcm_KEYBYTES == kHandleKeyBytes);
static_assert(crypto_aead_chacha20poly1305_KEYBYTES == kHandleKeyBytes);
static_assert(crypto_aead_aes256gcm_ABYTES == kSealTagBytes);
static_assert(crypto_aead_chacha20poly1305_ABYTES == kSealTagBytes);
static_assert(crypto_aead_aes256gcm_NPUBBYTES <= kHandleNonceBytes);
static_assert(crypto_aead_chacha20poly1305_NPUBBYTES == 8);

constexpr size_t kMaxSealedBytes = kMemoryPlainBytes + kSealTagBytes;

std::string toHex(const uint8_t *bytes, size_t length) {
  char text[2 * kMaxSealedBytes + 1];
  sodium_bin2hex(text, sizeof text, bytes, length);
  return std::string(text, 2 * length);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The plaintext, or its sealed form under the run's key, as text; empty when sealing fails.
std::string makeIdentifier(const uint8_t *plain, size_t length) {
  const uint8_t *key = runKey.load(std::memory_order_acquire);
  if (!key)
    return toHex(plain, length);
  uint8_t sealed[kMaxSealedBytes];
  size_t sealedLength = sealHandle(handleCipher(), sealed, plain, length, key);
  if (sealedLength == 0)
    return std::string();
  return toHex(sealed, sealedLength);
}

// Steps shared by both decoders: length limit, hex, opening, size and code. Fills `plain` with
// exactly `plainLength` bytes on success.
bool openIdentifier(int32_t code, llvm::StringRef text, size_t limit, uint8_t *plain,
                    size_t plainLength) {
  if (text.size() > limit)
    return false;
  uint8_t bytes[kMaxSealedBytes];
  size_t count = text.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0)
      return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  if (const uint8_t *key = runKey.load(std::memory_order_acquire)) {
    uint8_t opened[kMaxSealedBytes];
    if (decryptHandle(opened, bytes, count, key) != plainLength)
      return false;
    std::memcpy(plain, opened, plainLength);
  } else {
    if (count != plainLength)
      return false;
    std::memcpy(plain, bytes, plainLength);
  }
  int32_t found;
  std::memcpy(&found, plain, sizeof found);
  return found == code;
}

} // namespace

void setHandleKey(const uint8_t *key) {
  if (key && sodium_init() < 0)
    key = nullptr;
  runKey.store(key, std::memory_order_release);
}

const uint8_t *currentHandleKey() { return runKey.load(std::memory_order_acquire); }

std::string encodeHandle(int32_t code, uint64_t address) {
  uint8_t plain[kAddressPlainBytes];
  std::memcpy(plain, &code, 4);
  std::memcpy(plain + 4, &address, 8);
  return makeIdentifier(plain, sizeof plain);
}

std::string encodeMemoryHandle(int32_t code, const MemoryBlock &block) {
  static_assert(sizeof(MemoryBlock) + 4 == kMemoryPlainBytes);
  uint8_t plain[kMemoryPlainBytes];
  std::memcpy(plain, &code, 4);
  std::memcpy(plain + 4, &block, sizeof block);
  return makeIdentifier(plain, sizeof plain);
}

bool decodeHandle(int32_t code, llvm::StringRef text, uint64_t &address) {
  uint8_t plain[kAddressPlainBytes];
  if (!openIdentifier(code, text, kAddressTextLimit, plain, sizeof plain))
    return false;
  uint64_t decoded;
  std::memcpy(&decoded, plain + 4, 8);
  // A sealed identifier was made by this process in this run; a plain one may be anything.
  if (!currentHandleKey() && !isKnownRecord(code, decoded))
    return false;
  address = decoded;
  return true;
}

bool decodeMemoryHandle(int32_t code, llvm::StringRef text, MemoryBlock &block) {
  uint8_t plain[kMemoryPlainBytes];
  if (!openIdentifier(code, text, kMemoryTextLimit, plain, sizeof plain))
    return false;
  MemoryBlock decoded;
  std::memcpy(&decoded, plain + 4, sizeof decoded);
  if (!currentHandleKey() && (code != MemoryHandle || !isRegisteredBlock(decoded)))
    return false;
  block = decoded;
  return true;
}

HandleCipher handleCipher() {
  return crypto_aead_aes256gcm_is_available() ? HandleCipher::Aes256Gcm
                                              : HandleCipher::ChaCha20Poly1305;
}

size_t sealHandle(HandleCipher cipher, uint8_t *out, const uint8_t *plain, size_t length,
                  const uint8_t *key) {
  if (length > kMemoryPlainBytes)
    return 0;
  unsigned long long sealedLength = 0;
  int status = cipher == HandleCipher::Aes256Gcm
                   ? crypto_aead_aes256gcm_encrypt(out, &sealedLength, plain, length, nullptr, 0,
                                                   nullptr, handleNonce, key)
                   : crypto_aead_chacha20poly1305_encrypt(out, &sealedLength, plain, length,
                                                          nullptr, 0, nullptr, handleNonce, key);
  return status == 0 ? static_cast<size_t>(sealedLength) : 0;
}

size_t openHandle(HandleCipher cipher, uint8_t *out, const uint8_t *sealed, size_t length,
                  const uint8_t *key) {
  if (length < kSealTagBytes || length > kMaxSealedBytes)
    return 0;
  unsigned long long openedLength = 0;
  int status = cipher == HandleCipher::Aes256Gcm
                   ? crypto_aead_aes256gcm_decrypt(out, &openedLength, nullptr, sealed, length,
                                                   nullptr, 0, handleNonce, key)
                   : crypto_aead_chacha20poly1305_decrypt(out, &openedLength, nullptr, sealed,
                                                          length, nullptr, 0, handleNonce, key);
  return status == 0 ? static_cast<size_t>(openedLength) : 0;
}

size_t decryptHandle(uint8_t *out, const uint8_t *sealed, size_t length, const uint8_t *key) {
  return openHandle(handleCipher(), out, sealed, length, key);
}

} // namespace tolvan
