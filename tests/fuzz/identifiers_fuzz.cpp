// Identifier decoding, sealed and plain, through the public encoders and decoders only. Any text
// is either refused or decoded into something that encodes back to an identifier read the same;
// under a key, an identifier the server made comes back whole exactly when it names a record the
// run knows (a seal proves who made it, not that what it names is still there), and the same
// identifier with one digit changed is refused.
#include "display/views/identifiers.h"
#include "display/views/known_records.h"

#include "recorder/memory/memory_blocks.h"
#include "startup/runtime.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tolvan;

namespace {

uint8_t gKey[kHandleKeyBytes];
// A live heap block, so that a plain memory identifier can name something real.
alignas(8) uint8_t gBlock[64];

bool sameBlock(const MemoryBlock &a, const MemoryBlock &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool decodesTo(int32_t code, const std::string &text, uint64_t address) {
  uint64_t decoded = 0;
  return decodeHandle(code, text, decoded) && decoded == address;
}

bool decodesTo(int32_t code, const std::string &text, const MemoryBlock &block) {
  MemoryBlock decoded{};
  return decodeMemoryHandle(code, text, decoded) && sameBlock(decoded, block);
}

// Another hex digit in place of the one at `at`; a change of case alone reads the same.
std::string withDigitChanged(std::string text, size_t at) {
  text[at] = text[at] == '0' ? '1' : '0';
  return text;
}

// What the decoders give back, they must take back from its own identifier.
void decodeText(int32_t code, bool memory, llvm::StringRef text) {
  if (memory) {
    MemoryBlock block{};
    if (decodeMemoryHandle(code, text, block) && !decodesTo(code, encodeMemoryHandle(code, block), block))
      std::abort();
  } else {
    uint64_t address = 0;
    if (decodeHandle(code, text, address) && !decodesTo(code, encodeHandle(code, address), address))
      std::abort();
  }
}

// The payload is an address or a block record; the byte before it names the digit to change.
template <typename T> void forge(int32_t code, bool sealed, const uint8_t *data, size_t size) {
  if (size < 1 + sizeof(T))
    return;
  T payload;
  std::memcpy(&payload, data + 1, sizeof payload);
  std::string text;
  if constexpr (sizeof(T) == sizeof(uint64_t))
    text = encodeHandle(code, payload);
  else
    text = encodeMemoryHandle(code, payload);
  if (!sealed)
    return decodeText(code, sizeof(T) != sizeof(uint64_t), text);
  bool known;
  if constexpr (sizeof(T) == sizeof(uint64_t))
    known = isKnownRecord(code, payload);
  else
    known = isRegisteredBlock(payload);
  if (text.empty() || decodesTo(code, text, payload) != known)
    std::abort();
  if (data[0] < text.size() && decodesTo(code, withDigitChanged(text, data[0]), payload))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  initRuntime(R"({"mode":"Debug","version":3001002})");
  registerBlock(reinterpret_cast<uint64_t>(gBlock), reinterpret_cast<uint64_t>(gBlock + 64), Heap);
  for (size_t i = 0; i < sizeof gKey; ++i)
    gKey[i] = static_cast<uint8_t>(i * 37 + 11);
  return 0;
}

// The first byte chooses the form (bit 0: sealed), the handle code a text is read as (bits 1-2),
// the kind (bit 3: memory identifiers) and what the rest is (bit 4: a payload to encode under its
// kind's code and forge, else the text of an identifier).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return -1;
  bool sealed = data[0] & 1;
  int32_t code = (data[0] >> 1) & 3;
  bool memory = data[0] & 8;
  setHandleKey(sealed ? gKey : nullptr);
  if (!(data[0] & 16))
    decodeText(code, memory, llvm::StringRef(reinterpret_cast<const char *>(data + 1), size - 1));
  else if (memory)
    forge<MemoryBlock>(MemoryHandle, sealed, data + 1, size - 1);
  else
    forge<uint64_t>(code & 1, sealed, data + 1, size - 1);
  return 0;
}
