/*
 * Builds the hexadecimal identifiers given to the viewer and reads them back into addresses or
 * memory blocks. Encoding packs the code and payload into a fixed-size plaintext, which
 * makeIdentifier seals if runKey is set and then turns into hex. Decoding runs the same steps
 * backwards in openIdentifier, after which the caller checks the result against the known records
 * before touching its output. Both directions choose the form from runKey, so a text made before
 * the key changed does not read back afterwards.
 */
#include "display/views/identifiers.h"

#include "display/views/known_records.h"

#include <sodium.h>

#include <atomic>
#include <cstring>

namespace tolvan {

namespace {

// Also the switch between the two forms: null selects plain hex. It holds the caller's pointer,
// not a copy of the key.
std::atomic<const uint8_t *> runKey{nullptr};
// The key of the synthetic nonces; written before runKey publishes the run's key.
uint8_t runNonceKey[kHandleKeyBytes];

// These checks tie the header's constants, which size the stack buffers, to libsodium's own, so a
// mismatch stops the build instead of overrunning a buffer.
static_assert(crypto_aead_aes256gcm_KEYBYTES == kHandleKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kHandleKeyBytes);
static_assert(crypto_aead_aes256gcm_ABYTES == kSealTagBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealTagBytes);
static_assert(crypto_aead_aes256gcm_NPUBBYTES == 12);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kMaxNonceBytes);
static_assert(crypto_generichash_KEYBYTES_MIN <= kHandleKeyBytes &&
              kHandleKeyBytes <= crypto_generichash_KEYBYTES_MAX);

// Takes at most kMaxSealedBytes: 100 bytes fill 200 characters, plus one for the terminating zero
// that sodium_bin2hex writes and the returned string leaves out.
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
  // Loaded once, so the key tested for null is the key used for sealing. The acquire pairs with
  // the release in setHandleKey and makes runNonceKey visible too.
  const uint8_t *key = runKey.load(std::memory_order_acquire);
  if (!key)
    return toHex(plain, length);
  uint8_t sealed[kMaxSealedBytes];
  size_t sealedLength = sealHandle(handleCipher(), sealed, plain, length, key, runNonceKey);
  if (sealedLength == 0)
    return std::string();
  return toHex(sealed, sealedLength);
}

// Steps shared by both decoders: length limit, hex, opening, size and code. Fills `plain` with
// exactly `plainLength` bytes on success.
bool openIdentifier(int32_t code, llvm::StringRef text, uint8_t *plain, size_t plainLength) {
  // Must precede the hex loop, because it bounds the writes to the buffer: the longest accepted
  // text, 200 characters, fills its 100 bytes exactly.
  if (text.size() > identifierTextLimit(plainLength))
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
    // Failure gives 0, which never equals the 12 or 60 expected, so one comparison covers both a
    // seal that does not open and a wrong size.
    if (decryptHandle(opened, bytes, count, key) != plainLength)
      return false;
    std::memcpy(plain, opened, plainLength);
  } else {
    if (count != plainLength)
      return false;
    std::memcpy(plain, bytes, plainLength);
  }
  // Declaration and type handles are both 12 bytes, so only the code keeps one from being accepted
  // as the other.
  int32_t found;
  std::memcpy(&found, plain, sizeof found);
  return found == code;
}

} // namespace

void setHandleKey(const uint8_t *key) {
  // sodium_init gives 1 when the library is already running, so only a negative result counts as
  // failure.
  if (key && sodium_init() < 0)
    key = nullptr;
  // Drawn before the store below; the other order would let a thread see the new key and seal with
  // the old nonce key.
  if (key)
    randombytes_buf(runNonceKey, sizeof runNonceKey);
  runKey.store(key, std::memory_order_release);
}

const uint8_t *currentHandleKey() { return runKey.load(std::memory_order_acquire); }

std::string encodeHandle(int32_t code, uint64_t address) {
  uint8_t plain[kAddressPlainBytes];
  // Copied piece by piece because a struct would pad the code to 8 bytes. In plain form, code 1
  // with address 0x1000 becomes "010000000010000000000000".
  std::memcpy(plain, &code, 4);
  std::memcpy(plain + 4, &address, 8);
  return makeIdentifier(plain, sizeof plain);
}

std::string encodeMemoryHandle(int32_t code, const MemoryBlock &block) {
  // The whole record is the payload, so a change to MemoryBlock's size stops the build here until
  // kMemoryPlainBytes follows.
  static_assert(sizeof(MemoryBlock) + 4 == kMemoryPlainBytes);
  uint8_t plain[kMemoryPlainBytes];
  std::memcpy(plain, &code, 4);
  std::memcpy(plain + 4, &block, sizeof block);
  return makeIdentifier(plain, sizeof plain);
}

bool decodeHandle(int32_t code, llvm::StringRef text, uint64_t &address) {
  uint8_t plain[kAddressPlainBytes];
  if (!openIdentifier(code, text, plain, sizeof plain))
    return false;
  uint64_t decoded;
  std::memcpy(&decoded, plain + 4, 8);
  // A seal proves only that the text was not changed; what it names is checked all the same, so
  // that a seal broken some day still reaches nothing but the run's own records.
  if (!isKnownRecord(code, decoded))
    return false;
  address = decoded;
  return true;
}

bool decodeMemoryHandle(int32_t code, llvm::StringRef text, MemoryBlock &block) {
  uint8_t plain[kMemoryPlainBytes];
  if (!openIdentifier(code, text, plain, sizeof plain))
    return false;
  MemoryBlock decoded;
  std::memcpy(&decoded, plain + 4, sizeof decoded);
  // openIdentifier only proves that the text carries the code the caller asked for; this also
  // refuses a caller that asked for anything but a memory block.
  if (code != MemoryHandle || !isRegisteredBlock(decoded))
    return false;
  block = decoded;
  return true;
}

HandleCipher handleCipher() {
  return crypto_aead_aes256gcm_is_available() ? HandleCipher::Aes256Gcm
                                              : HandleCipher::XChaCha20Poly1305;
}

size_t nonceBytes(HandleCipher cipher) {
  return cipher == HandleCipher::Aes256Gcm ? crypto_aead_aes256gcm_NPUBBYTES
                                           : crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
}

size_t identifierTextLimit(size_t plainBytes) {
  // Two digits per byte: 12 plaintext bytes give 2 * (12 + 12 + 16) = 80 with AES-256-GCM. Plain
  // texts pass under the same limit, and openIdentifier then demands their exact byte count.
  return 2 * (nonceBytes(handleCipher()) + plainBytes + kSealTagBytes);
}

size_t sealHandle(HandleCipher cipher, uint8_t *out, const uint8_t *plain, size_t length,
                  const uint8_t *key, const uint8_t *nonceKey) {
  // Keeps the output within kMaxSealedBytes, the size of the buffer that makeIdentifier passes.
  if (length > kMemoryPlainBytes)
    return 0;
  size_t n = nonceBytes(cipher);
  // BLAKE2b gives at least 16 bytes; GCM's nonce takes the first 12.
  uint8_t hash[kMaxNonceBytes];
  static_assert(crypto_generichash_BYTES_MIN <= kMaxNonceBytes);
  size_t hashBytes = n < crypto_generichash_BYTES_MIN ? crypto_generichash_BYTES_MIN : n;
  if (crypto_generichash(hash, hashBytes, plain, length, nonceKey, kHandleKeyBytes) != 0)
    return 0;
  // The nonce leads the output because openHandle needs it before it can decrypt; the encryption
  // below reads it from there and writes only behind it.
  std::memcpy(out, hash, n);
  uint8_t *sealed = out + n;
  unsigned long long sealedLength = 0;
  int status = cipher == HandleCipher::Aes256Gcm
                   ? crypto_aead_aes256gcm_encrypt(sealed, &sealedLength, plain, length, nullptr,
                                                   0, nullptr, out, key)
                   : crypto_aead_xchacha20poly1305_ietf_encrypt(sealed, &sealedLength, plain,
                                                                length, nullptr, 0, nullptr, out,
                                                                key);
  // sealedLength already includes the tag: 12 plaintext bytes give 28, and 40 with the 12-byte
  // nonce.
  return status == 0 ? n + static_cast<size_t>(sealedLength) : 0;
}

size_t openHandle(HandleCipher cipher, uint8_t *out, const uint8_t *sealed, size_t length,
                  const uint8_t *key) {
  size_t n = nonceBytes(cipher);
  // The lower bound keeps length - n from wrapping around. The caller's buffer must hold length
  // less nonce and tag, which for 100 bytes under the 12-byte nonce is 72.
  if (length < n + kSealTagBytes || length > kMaxSealedBytes)
    return 0;
  unsigned long long openedLength = 0;
  int status = cipher == HandleCipher::Aes256Gcm
                   ? crypto_aead_aes256gcm_decrypt(out, &openedLength, nullptr, sealed + n,
                                                   length - n, nullptr, 0, sealed, key)
                   : crypto_aead_xchacha20poly1305_ietf_decrypt(out, &openedLength, nullptr,
                                                                sealed + n, length - n, nullptr, 0,
                                                                sealed, key);
  // An empty plaintext would look like a failure; handles are never empty, as they begin with a
  // 4-byte code.
  return status == 0 ? static_cast<size_t>(openedLength) : 0;
}

size_t decryptHandle(uint8_t *out, const uint8_t *sealed, size_t length, const uint8_t *key) {
  // Takes the cipher from the same call as makeIdentifier; the sealed bytes carry no mark of which
  // one made them.
  return openHandle(handleCipher(), out, sealed, length, key);
}

} // namespace tolvan
