// Identifiers: the plain and sealed text forms, the decoders' limits, and the checks that keep a
// plain identifier from naming anything the process did not hand out.
#include "display/views/identifiers.h"

#include "display_test_records.h"
#include "recorder/calls/builtin_functions.h"
#include "recorder/memory/block_inspection.h"
#include "recorder/memory/memory_blocks.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using namespace tolvan;
using namespace tolvan::test;

namespace {

uint64_t addressOf(const void *p) { return reinterpret_cast<uint64_t>(p); }

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every position of `text` changed to another hex digit.
std::vector<std::string> oneDigitChanged(const std::string &text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string t = text;
    t[i] = t[i] == '0' ? '1' : '0';
    out.push_back(t);
  }
  return out;
}

// A linked module whose metadata graph reaches a record, its field's pointer and typedef types, a
// function and its parameter; plus records of the same kinds that nothing links.
class Identifiers : public ::testing::Test {
protected:
  void SetUp() override {
    setHandleKey(nullptr);
    startTestRuntime();
    intType = kit.intType();
    typedefType = kit.typedefOf("myint", intType);
    pointerType = kit.pointer(typedefType);
    record = kit.recordDecl("S", TagKind::Struct, {{"p", pointerType, 0}});
    fnType = kit.functionType({intType}, {{kit.recordOf(record, 64)}});
    module.decls[0].header.name = "f";
    module.decls[0].type = fnType;
    file.decls = reinterpret_cast<const DeclDesc *const *>(kit.pointers<RecordDecl>({record}));
    file.declCount = 1;
    module.fileTable.push_back(&file);
    module.link();
    unlinkedRecord = kit.recordDecl("U", TagKind::Struct, {});
    unlinkedType = kit.pointer(intType);
  }
  void TearDown() override { setHandleKey(nullptr); }

  bool decodes(int32_t code, const std::string &text, uint64_t *out = nullptr) {
    uint64_t address = 0xdead;
    bool ok = decodeHandle(code, text, address);
    if (out)
      *out = address;
    if (!ok) {
      EXPECT_EQ(address, 0xdeadu) << "a refused text changed the address";
    }
    return ok;
  }

  // Every address an identifier can carry, in whichever form this process makes them: only
  // records of the linked metadata, of the identifier's kind, are taken back.
  void expectAddressesChecked() {
    const FieldDecl *field = record->fields[0];
    struct Case {
      const char *what;
      int32_t code;
      uint64_t address;
      bool accepted;
    } cases[] = {
        {"null declaration", DeclHandle, 0, true},
        {"null type", TypeHandle, 0, true},
        {"file's declaration", DeclHandle, addressOf(record), true},
        {"its field", DeclHandle, addressOf(field), true},
        {"box's declaration", DeclHandle, addressOf(&module.decls[0]), true},
        {"built-in declaration", DeclHandle, addressOf(&builtinFunctions[BuiltinProcess].decl),
         true},
        {"field's pointer type", TypeHandle, addressOf(pointerType), true},
        {"typedef behind it", TypeHandle, addressOf(typedefType), true},
        {"int behind that", TypeHandle, addressOf(intType), true},
        {"function type", TypeHandle, addressOf(fnType), true},
        {"record as a type", TypeHandle, addressOf(record), false},
        {"type as a declaration", DeclHandle, addressOf(pointerType), false},
        {"unlinked declaration", DeclHandle, addressOf(unlinkedRecord), false},
        {"unlinked type", TypeHandle, addressOf(unlinkedType), false},
        {"inside a record", DeclHandle, addressOf(record) + 8, false},
        {"all ones", TypeHandle, ~uint64_t{0}, false},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      uint64_t address = 1;
      EXPECT_EQ(decodes(c.code, encodeHandle(c.code, c.address), &address), c.accepted);
      if (c.accepted) {
        EXPECT_EQ(address, c.address);
      }
    }
  }

  MetadataKit kit;
  TestModule module{1};
  SourceFile file{};
  const TypeDesc *intType, *typedefType, *pointerType, *fnType, *unlinkedType;
  const RecordDecl *record, *unlinkedRecord;
};

TEST_F(Identifiers, PlainFormsAreTheHexOfCodeAndPayload) {
  EXPECT_EQ(encodeHandle(DeclHandle, 0x1000), "000000000010000000000000");
  EXPECT_EQ(encodeHandle(TypeHandle, 0), "01" + std::string(22, '0'));
  MemoryBlock block{Heap, 0, 0x1122334455667788, 0x99, 5, kNoMoment, 7, 0, 0xab};
  std::string text = encodeMemoryHandle(MemoryHandle, block);
  ASSERT_EQ(text.size(), 120u);
  EXPECT_EQ(text.substr(0, 8), "02000000");
  EXPECT_EQ(text.substr(8, 8), "01000000");            // kind at plaintext offset 4
  EXPECT_EQ(text.substr(24, 16), "8877665544332211");  // start at 12
  EXPECT_EQ(text.substr(88, 8), "07000000");           // shadowIndex at 44
  EXPECT_EQ(text.substr(104, 16), "ab00000000000000"); // checksum at 52
}

TEST_F(Identifiers, PlainTextsAcceptedAndRefused) {
  std::string rec = encodeHandle(DeclHandle, addressOf(record));
  struct Case {
    const char *what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"as made", rec, true},
      {"upper case", upper(rec), true},
      {"25th character not read", rec + "z", true},
      {"23 characters", rec.substr(0, 23), false},
      {"26 characters", rec + "00", false},
      {"57 characters", rec + std::string(33, '0'), false},
      {"not hex", rec.substr(0, 23) + "g", false},
      {"type code", encodeHandle(TypeHandle, addressOf(record)), false},
      {"memory code", "02" + rec.substr(2), false},
      {"empty", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t address = 0;
    EXPECT_EQ(decodes(DeclHandle, c.text, &address), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(address, addressOf(record));
    }
  }
}

TEST_F(Identifiers, PlainAddressesMustNameRecordsOfTheirKind) { expectAddressesChecked(); }

TEST_F(Identifiers, PlainBlockRecordsMustMatchTheRegistry) {
  static uint64_t storage[8];
  uint64_t start = addressOf(storage);
  registerBlock(start, start + sizeof storage, Heap);
  MemoryBlock alive = sharedRecord->liveBlocks.find(start)->record;
  registerStaticBlock(start + 16, start + 24);
  MemoryBlock staticBlock = sharedRecord->liveBlocks.find(start + 16)->record;

  MemoryBlock out{};
  EXPECT_TRUE(decodeMemoryHandle(MemoryHandle, encodeMemoryHandle(MemoryHandle, alive), out));
  EXPECT_EQ(out.start, start);
  EXPECT_TRUE(decodeMemoryHandle(MemoryHandle, encodeMemoryHandle(MemoryHandle, staticBlock), out));

  auto refused = [&](const char *what, MemoryBlock b) {
    SCOPED_TRACE(what);
    MemoryBlock untouched{};
    untouched.start = 0x5a;
    EXPECT_FALSE(decodeMemoryHandle(MemoryHandle, encodeMemoryHandle(MemoryHandle, b), untouched));
    EXPECT_EQ(untouched.start, 0x5au);
  };
  MemoryBlock longer = alive;
  longer.end += 4096;
  refused("end moved", longer);
  MemoryBlock otherShadow = alive;
  otherShadow.shadowIndex += 1000000;
  refused("shadow run moved", otherShadow);
  MemoryBlock region = alive;
  region.kind = MappedRegion;
  refused("mapped region", region);
  MemoryBlock unknown = unknownBlock();
  refused("unknown", unknown);
  EXPECT_FALSE(decodeMemoryHandle(MemoryHandle,
                                  encodeMemoryHandle(MemoryHandle, alive).substr(0, 119), out));
  EXPECT_TRUE(decodeMemoryHandle(MemoryHandle, encodeMemoryHandle(MemoryHandle, alive) + "0", out));
  EXPECT_FALSE(
      decodeMemoryHandle(MemoryHandle, encodeMemoryHandle(MemoryHandle, alive) + "00", out));

  // Once the block has ended, its dead copy is what the registry holds: the alive copy is stale.
  retireBlock(start);
  MemoryBlock dead = sharedRecord->deadBlocks.find({start, alive.birthMoment})->record;
  EXPECT_TRUE(decodeMemoryHandle(MemoryHandle, encodeMemoryHandle(MemoryHandle, dead), out));
  EXPECT_EQ(out.deathMoment, dead.deathMoment);
  refused("stale alive copy", alive);
}

class SealedIdentifiers : public Identifiers {
protected:
  void SetUp() override {
    Identifiers::SetUp();
    ASSERT_GE(sodium_init(), 0);
    randombytes_buf(key, sizeof key);
    randombytes_buf(otherKey, sizeof otherKey);
    setHandleKey(key);
    registerBlock(addressOf(storage), addressOf(storage) + sizeof storage, Heap);
    block = sharedRecord->liveBlocks.find(addressOf(storage))->record;
  }
  // Sealed bytes of each text form: nonce, ciphertext, tag.
  size_t addressTextLength() const {
    return 2 * (nonceBytes(handleCipher()) + kAddressPlainBytes + kSealTagBytes);
  }
  size_t memoryTextLength() const {
    return 2 * (nonceBytes(handleCipher()) + kMemoryPlainBytes + kSealTagBytes);
  }

  uint8_t key[kHandleKeyBytes], otherKey[kHandleKeyBytes];
  alignas(8) static inline uint8_t storage[32];
  MemoryBlock block{};
};

TEST_F(SealedIdentifiers, RoundTripAndLengths) {
  std::string decl = encodeHandle(DeclHandle, addressOf(record));
  ASSERT_EQ(decl.size(), addressTextLength());
  EXPECT_EQ(addressTextLength(), handleCipher() == HandleCipher::Aes256Gcm ? 80u : 104u);
  EXPECT_EQ(decl.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(encodeHandle(DeclHandle, addressOf(record)), decl)
      << "one run gives one text per plaintext";
  EXPECT_NE(encodeHandle(TypeHandle, addressOf(record)), decl);

  uint64_t address = 0;
  EXPECT_TRUE(decodes(DeclHandle, decl, &address));
  EXPECT_EQ(address, addressOf(record));
  EXPECT_TRUE(decodes(DeclHandle, upper(decl)));
  EXPECT_FALSE(decodes(TypeHandle, decl));
  EXPECT_FALSE(decodes(DeclHandle, decl + "0"));
  EXPECT_FALSE(decodes(DeclHandle, decl.substr(0, decl.size() - 1)));
  EXPECT_FALSE(decodes(DeclHandle, decl.substr(0, 24))) << "a plain-sized text does not open";
  EXPECT_FALSE(decodes(DeclHandle, decl.substr(2 * nonceBytes(handleCipher()))))
      << "the seal without its nonce does not open";

  std::string memory = encodeMemoryHandle(MemoryHandle, block);
  ASSERT_EQ(memory.size(), memoryTextLength());
  EXPECT_EQ(memoryTextLength(), handleCipher() == HandleCipher::Aes256Gcm ? 176u : 200u);
  MemoryBlock out{};
  ASSERT_TRUE(decodeMemoryHandle(MemoryHandle, memory, out));
  EXPECT_EQ(0, std::memcmp(&out, &block, sizeof block));
  EXPECT_FALSE(decodeMemoryHandle(MemoryHandle, memory + "0", out));
  EXPECT_FALSE(decodeMemoryHandle(DeclHandle, memory, out));
}

// A seal shows only that the server made the text; what it names is checked as in the plain
// form, so a record the run does not know is refused even with a valid seal.
TEST_F(SealedIdentifiers, SealedRecordsAreCheckedLikePlainOnes) {
  expectAddressesChecked();
  MemoryBlock out{};
  MemoryBlock longer = block;
  longer.end += 4096;
  EXPECT_FALSE(decodeMemoryHandle(MemoryHandle, encodeMemoryHandle(MemoryHandle, longer), out));
  MemoryBlock region = block;
  region.kind = MappedRegion;
  EXPECT_FALSE(decodeMemoryHandle(MemoryHandle, encodeMemoryHandle(MemoryHandle, region), out))
      << "no region table holds it";
}

TEST_F(SealedIdentifiers, AnyChangedDigitOrAnotherRunsKeyIsRefused) {
  std::string decl = encodeHandle(DeclHandle, addressOf(record));
  for (const std::string &changed : oneDigitChanged(decl))
    EXPECT_FALSE(decodes(DeclHandle, changed)) << changed;
  MemoryBlock out{};
  std::string memory = encodeMemoryHandle(MemoryHandle, block);
  ASSERT_TRUE(decodeMemoryHandle(MemoryHandle, memory, out));
  for (const std::string &changed : oneDigitChanged(memory))
    EXPECT_FALSE(decodeMemoryHandle(MemoryHandle, changed, out)) << changed;

  setHandleKey(otherKey);
  EXPECT_FALSE(decodes(DeclHandle, decl));
  EXPECT_FALSE(decodeMemoryHandle(MemoryHandle, memory, out));
  // Nor does a process that has a key take a plain identifier.
  EXPECT_FALSE(decodes(DeclHandle, std::string(24, '0')));
}

// Both ciphers, whichever this processor picks: the AArch64 build's libsodium has no AES.
TEST_F(SealedIdentifiers, BothCiphersSealAndOpen) {
  const uint8_t plain[kMemoryPlainBytes] = {2, 0, 0, 0, 0x55, 0x66};
  uint8_t nonceKey[kHandleKeyBytes] = {7};
  for (HandleCipher cipher : {HandleCipher::Aes256Gcm, HandleCipher::XChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    if (cipher == HandleCipher::Aes256Gcm && !crypto_aead_aes256gcm_is_available())
      continue;
    size_t n = nonceBytes(cipher);
    for (size_t length : {kAddressPlainBytes, kMemoryPlainBytes}) {
      uint8_t sealed[kMaxSealedBytes], opened[kMaxSealedBytes];
      size_t total = n + length + kSealTagBytes;
      ASSERT_EQ(sealHandle(cipher, sealed, plain, length, key, nonceKey), total);
      EXPECT_EQ(openHandle(cipher, opened, sealed, total, key), length);
      EXPECT_EQ(0, std::memcmp(opened, plain, length));
      EXPECT_EQ(openHandle(cipher, opened, sealed, total, otherKey), 0u);
      sealed[0] ^= 1; // the nonce
      EXPECT_EQ(openHandle(cipher, opened, sealed, total, key), 0u);
      sealed[0] ^= 1;
      sealed[n + length] ^= 1; // inside the tag
      EXPECT_EQ(openHandle(cipher, opened, sealed, total, key), 0u);
      EXPECT_EQ(openHandle(cipher, opened, sealed, n + kSealTagBytes - 1, key), 0u);
    }
  }
  // The other cipher's seal does not open with the one in use.
  HandleCipher other = handleCipher() == HandleCipher::Aes256Gcm ? HandleCipher::XChaCha20Poly1305
                                                                 : HandleCipher::Aes256Gcm;
  if (other == HandleCipher::Aes256Gcm && !crypto_aead_aes256gcm_is_available())
    return;
  uint8_t sealed[kMaxSealedBytes], opened[kMaxSealedBytes];
  size_t total = sealHandle(other, sealed, plain, kAddressPlainBytes, key, nonceKey);
  ASSERT_NE(total, 0u);
  EXPECT_EQ(decryptHandle(opened, sealed, total, key), 0u);
}

//===-- Forgery -----------------------------------------------------------------------------===//

// GF(2^128) in GCM's bit order: bit 0 is the top bit of byte 0.
struct Block {
  uint64_t hi = 0, lo = 0;
};

Block load(const uint8_t *p, size_t n) {
  uint8_t full[16] = {};
  std::memcpy(full, p, n);
  Block b;
  for (int i = 0; i < 8; ++i) {
    b.hi = b.hi << 8 | full[i];
    b.lo = b.lo << 8 | full[8 + i];
  }
  return b;
}

void store(Block b, uint8_t *p, size_t n) {
  uint8_t full[16];
  for (int i = 7; i >= 0; --i, b.hi >>= 8, b.lo >>= 8) {
    full[i] = static_cast<uint8_t>(b.hi);
    full[8 + i] = static_cast<uint8_t>(b.lo);
  }
  std::memcpy(p, full, n);
}

Block operator^(Block a, Block b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

Block multiply(Block x, Block y) {
  Block z, v = y;
  for (int i = 0; i < 128; ++i) {
    uint64_t bit = i < 64 ? x.hi >> (63 - i) & 1 : x.lo >> (127 - i) & 1;
    if (bit)
      z = z ^ v;
    bool low = v.lo & 1;
    v.lo = v.lo >> 1 | v.hi << 63;
    v.hi >>= 1;
    if (low)
      v.hi ^= 0xe100000000000000;
  }
  return z;
}

Block inverse(Block a) { // a^(2^128 - 2)
  Block result{uint64_t{1} << 63, 0}, power = a;
  for (int i = 1; i < 128; ++i) {
    power = multiply(power, power);
    result = multiply(result, power);
  }
  return result;
}

// The forgery that a repeated GCM nonce allows. Two seals of 12-byte plaintexts under one key and
// one nonce have tags T = C·H² ⊕ L·H ⊕ E(J0) that differ only by (C1 ⊕ C2)·H², which gives H²;
// then any change Δ of the plaintext is the ciphertext C1 ⊕ Δ with the tag T1 ⊕ Δ·H². `prefix`
// bytes (a nonce) come before each ciphertext and are kept from the first seal.
std::vector<uint8_t> forgeFromTwo(const std::vector<uint8_t> &first,
                                  const std::vector<uint8_t> &second, size_t prefix,
                                  const uint8_t delta[kAddressPlainBytes]) {
  const uint8_t *c1 = first.data() + prefix, *c2 = second.data() + prefix;
  Block hSquared = multiply(load(c1 + 12, 16) ^ load(c2 + 12, 16),
                            inverse(load(c1, 12) ^ load(c2, 12)));
  Block change = load(delta, kAddressPlainBytes);
  std::vector<uint8_t> forged = first;
  for (size_t i = 0; i < kAddressPlainBytes; ++i)
    forged[prefix + i] ^= delta[i];
  store(load(c1 + 12, 16) ^ multiply(change, hSquared), forged.data() + prefix + 12, 16);
  return forged;
}

std::vector<uint8_t> bytesOf(const std::string &hex) {
  std::vector<uint8_t> bytes(hex.size() / 2);
  size_t length = 0;
  sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length, nullptr);
  bytes.resize(length);
  return bytes;
}

std::string hexOf(const std::vector<uint8_t> &bytes) {
  std::string text(2 * bytes.size() + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

// Bit 63 of the address, the top bit of plaintext byte 11.
constexpr uint8_t kFlipTopAddressBit[kAddressPlainBytes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};

std::vector<uint8_t> declPlaintext(uint64_t address) {
  std::vector<uint8_t> plain(kAddressPlainBytes, 0);
  std::memcpy(plain.data() + 4, &address, 8);
  return plain;
}

// The attack works against a repeated nonce: two seals made the way every identifier used to be
// (one key, one fixed nonce) give a third, with the address's top bit flipped, that opens.
TEST_F(SealedIdentifiers, ForgeryFromTwoSealsUnderOneNonceWorksAgainstGcm) {
  if (!crypto_aead_aes256gcm_is_available())
    GTEST_SKIP() << "no AES-GCM on this processor";
  const uint8_t fixedNonce[crypto_aead_aes256gcm_NPUBBYTES] = {1, 2, 3};
  auto seal = [&](uint64_t address) {
    std::vector<uint8_t> plain = declPlaintext(address), out(kAddressPlainBytes + kSealTagBytes);
    unsigned long long length = 0;
    crypto_aead_aes256gcm_encrypt(out.data(), &length, plain.data(), plain.size(), nullptr, 0,
                                  nullptr, fixedNonce, key);
    return out;
  };
  std::vector<uint8_t> forged =
      forgeFromTwo(seal(addressOf(record)), seal(addressOf(pointerType)), 0, kFlipTopAddressBit);
  uint8_t opened[kAddressPlainBytes];
  unsigned long long length = 0;
  ASSERT_EQ(crypto_aead_aes256gcm_decrypt(opened, &length, nullptr, forged.data(), forged.size(),
                                          nullptr, 0, fixedNonce, key),
            0);
  uint64_t address;
  std::memcpy(&address, opened + 4, 8);
  EXPECT_EQ(address, addressOf(record) ^ uint64_t{1} << 63);
}

// The same attack on two genuine identifiers, and the keystream reuse behind it, now fail: each
// plaintext has its own nonce. A forged address that did open would still be refused, by the
// record check, without reading anything through it.
TEST_F(SealedIdentifiers, ForgeryFromTwoGenuineIdentifiersIsRefused) {
  uint64_t a1 = addressOf(record), a2 = addressOf(pointerType);
  std::vector<uint8_t> first = bytesOf(encodeHandle(DeclHandle, a1));
  std::vector<uint8_t> second = bytesOf(encodeHandle(DeclHandle, a2));
  ASSERT_EQ(first.size(), second.size());
  size_t n = nonceBytes(handleCipher());
  EXPECT_NE(std::vector<uint8_t>(first.begin(), first.begin() + n),
            std::vector<uint8_t>(second.begin(), second.begin() + n))
      << "two plaintexts share a nonce";

  // Under one nonce, the ciphertexts' difference would be the plaintexts' difference.
  std::vector<uint8_t> p1 = declPlaintext(a1), p2 = declPlaintext(a2);
  bool sameKeystream = true;
  for (size_t i = 0; i < kAddressPlainBytes; ++i)
    sameKeystream &= (first[n + i] ^ second[n + i]) == (p1[i] ^ p2[i]);
  EXPECT_FALSE(sameKeystream);

  for (size_t prefix : {n, size_t{0}}) {
    SCOPED_TRACE(prefix);
    std::vector<uint8_t> forged = forgeFromTwo(first, second, prefix, kFlipTopAddressBit);
    EXPECT_FALSE(decodes(DeclHandle, hexOf(forged)));
  }
  // A seal that opens, made with the run's key as a successful forgery would be.
  std::vector<uint8_t> flipped = declPlaintext(a1 ^ uint64_t{1} << 63);
  uint8_t anyNonceKey[kHandleKeyBytes] = {};
  std::vector<uint8_t> sealed(kMaxSealedBytes);
  sealed.resize(sealHandle(handleCipher(), sealed.data(), flipped.data(), flipped.size(), key,
                           anyNonceKey));
  uint8_t opened[kMaxSealedBytes];
  ASSERT_EQ(decryptHandle(opened, sealed.data(), sealed.size(), key), kAddressPlainBytes);
  EXPECT_FALSE(decodes(DeclHandle, hexOf(sealed)));
}

} // namespace
