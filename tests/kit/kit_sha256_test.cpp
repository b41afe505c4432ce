// The kit's compile-time SHA-256 against libsodium's, at the padding boundaries and for bytes
// above 0x7F, since every path and name hash of the kit's records comes from it.
#include "kit/kit_sha256.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace {

using tolvan::kit::textHash;

// SHA-256("abc") begins ba 78 16 bf 8f 01 cf ea; evaluated by the compiler.
static_assert(textHash("abc") == 0xeacf018fbf1678baull);

std::string bytesOf(size_t n, char c) { return std::string(n, c); }

TEST(KitSha256, MatchesLibsodium) {
  const std::string cases[] = {
      "",
      "abc",
      "strlen",
      "tests/e2e/linking/two_modules_main.cpp",
      bytesOf(55, 'a'), // the length still fits after the marker byte
      bytesOf(56, 'a'), // it no longer does: a second block
      bytesOf(63, 'b'),
      bytesOf(64, 'c'), // exactly one block of data
      bytesOf(65, 'd'),
      bytesOf(119, 'e'),
      bytesOf(120, 'f'),
      bytesOf(1000, 'g'),
      std::string("\xff\xfe\x80\x00z", 5), // high bytes and an embedded zero
  };
  for (const std::string &text : cases) {
    unsigned char expected[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(expected, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    auto digest = tolvan::kit::sha256(text);
    EXPECT_EQ(std::memcmp(digest.data(), expected, sizeof expected), 0) << "length " << text.size();
    uint64_t prefix = 0;
    std::memcpy(&prefix, expected, 8); // both targets are little-endian
    EXPECT_EQ(textHash(text), prefix) << "length " << text.size();
  }
}

} // namespace
