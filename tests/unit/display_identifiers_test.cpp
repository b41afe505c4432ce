// Identifiers: the plain and sealed text forms, the decoders' limits, and the checks that keep a
// plain identifier from naming anything the process did not hand out.
#include "display/views/identifiers.h"

#include "display_test_records.h"
#include "recorder/builtin_functions.h"
#include "recorder/memory_blocks.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cctype>
#include <string>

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

TEST_F(Identifiers, PlainAddressesMustNameRecordsOfTheirKind) {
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
      {"built-in declaration", DeclHandle, addressOf(&builtinFunctions[BuiltinProcess].decl), true},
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
  }
  uint8_t key[kHandleKeyBytes], otherKey[kHandleKeyBytes];
};

TEST_F(SealedIdentifiers, RoundTripAndLengths) {
  std::string decl = encodeHandle(DeclHandle, 0x1234);
  ASSERT_EQ(decl.size(), 56u);
  EXPECT_EQ(decl.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(encodeHandle(DeclHandle, 0x1234), decl) << "one run gives one text per plaintext";
  EXPECT_NE(encodeHandle(TypeHandle, 0x1234), decl);

  // What this run sealed is taken back as it is: the seal, not the registry, proves it.
  uint64_t address = 0;
  EXPECT_TRUE(decodes(DeclHandle, decl, &address));
  EXPECT_EQ(address, 0x1234u);
  EXPECT_TRUE(decodes(DeclHandle, upper(decl)));
  EXPECT_FALSE(decodes(TypeHandle, decl));
  EXPECT_FALSE(decodes(DeclHandle, decl + "0"));
  EXPECT_FALSE(decodes(DeclHandle, decl.substr(0, 55)));
  EXPECT_FALSE(decodes(DeclHandle, encodeHandle(DeclHandle, 0x1234).substr(0, 24)))
      << "a plain-sized text does not open";

  MemoryBlock block{Static, 0, 0x4000, 0x4010, 0, kNoMoment, 3, 0, 9};
  std::string memory = encodeMemoryHandle(MemoryHandle, block);
  ASSERT_EQ(memory.size(), 152u);
  MemoryBlock out{};
  ASSERT_TRUE(decodeMemoryHandle(MemoryHandle, memory, out));
  EXPECT_EQ(0, std::memcmp(&out, &block, sizeof block));
  EXPECT_FALSE(decodeMemoryHandle(MemoryHandle, memory + "0", out));
  EXPECT_FALSE(decodeMemoryHandle(DeclHandle, memory, out));
}

TEST_F(SealedIdentifiers, AnyChangedDigitOrAnotherRunsKeyIsRefused) {
  std::string decl = encodeHandle(DeclHandle, addressOf(record));
  for (const std::string &changed : oneDigitChanged(decl))
    EXPECT_FALSE(decodes(DeclHandle, changed)) << changed;
  MemoryBlock block{Heap, 0, 0x4000, 0x4010, 1, kNoMoment, 3, 0, 9}, out{};
  std::string memory = encodeMemoryHandle(MemoryHandle, block);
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
  for (HandleCipher cipher : {HandleCipher::Aes256Gcm, HandleCipher::ChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    if (cipher == HandleCipher::Aes256Gcm && !crypto_aead_aes256gcm_is_available())
      continue;
    for (size_t length : {kAddressPlainBytes, kMemoryPlainBytes}) {
      uint8_t sealed[kMemoryPlainBytes + kSealTagBytes], opened[kMemoryPlainBytes];
      ASSERT_EQ(sealHandle(cipher, sealed, plain, length, key), length + kSealTagBytes);
      EXPECT_EQ(openHandle(cipher, opened, sealed, length + kSealTagBytes, key), length);
      EXPECT_EQ(0, std::memcmp(opened, plain, length));
      EXPECT_EQ(openHandle(cipher, opened, sealed, length + kSealTagBytes, otherKey), 0u);
      sealed[length] ^= 1; // inside the tag
      EXPECT_EQ(openHandle(cipher, opened, sealed, length + kSealTagBytes, key), 0u);
      EXPECT_EQ(openHandle(cipher, opened, sealed, kSealTagBytes - 1, key), 0u);
    }
  }
  // The other cipher's seal does not open with the one in use.
  HandleCipher other = handleCipher() == HandleCipher::Aes256Gcm ? HandleCipher::ChaCha20Poly1305
                                                                 : HandleCipher::Aes256Gcm;
  if (other == HandleCipher::Aes256Gcm && !crypto_aead_aes256gcm_is_available())
    return;
  uint8_t sealed[kAddressPlainBytes + kSealTagBytes], opened[kAddressPlainBytes];
  ASSERT_NE(sealHandle(other, sealed, plain, kAddressPlainBytes, key), 0u);
  EXPECT_EQ(decryptHandle(opened, sealed, sizeof sealed, key), 0u);
}

} // namespace
