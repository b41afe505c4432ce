#include "display/views/value_views.h"

#include "display/views/identifiers.h"
#include "display/views/json_text.h"
#include "display/views/type_views.h"
#include "long_double.h"

#include <cmath>
#include "recorder/memory/write_history.h"
#include "store/shared_record.h"

#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tolvan {

using llvm::json::Array;
using llvm::json::Object;
using llvm::json::Value;

namespace {

// How the builtin ids with a reader are read; ids 165 to 218.
enum class Reading : uint8_t {
  None,       // no reader: the id is printed
  Void,       // nothing is read
  Bool,       // one byte, any non-zero is true
  Signed,     // sign-extended integer
  Unsigned,   // zero-extended, written as a signed integer (it fits)
  Unsigned64, // written as an unsigned integer
  Float,
  Double,
  LongDouble,
  ShortAccum, // signed 16-bit fixed point with 7 fraction bits
};

struct BuiltinReading {
  Reading how;
  uint8_t bytes;
};

constexpr uint32_t kFirstRead = static_cast<uint32_t>(BuiltinKind::Void);
constexpr uint32_t kLastRead = static_cast<uint32_t>(BuiltinKind::NullPtr);

constexpr auto kReadings = [] {
  std::array<BuiltinReading, kLastRead - kFirstRead + 1> t{};
  auto set = [&t](BuiltinKind id, Reading how, uint8_t bytes) {
    t[static_cast<uint32_t>(id) - kFirstRead] = {how, bytes};
  };
  using B = BuiltinKind;
  set(B::Void, Reading::Void, 0);
  set(B::Bool, Reading::Bool, 1);
  // Plain char reads signed whichever id the target gave it; wchar_t reads unsigned.
  for (B id : {B::CharUnsigned, B::CharSigned, B::SChar})
    set(id, Reading::Signed, 1);
  for (B id : {B::UChar, B::Char8})
    set(id, Reading::Unsigned, 1);
  for (B id : {B::Char16, B::UShort})
    set(id, Reading::Unsigned, 2);
  set(B::Short, Reading::Signed, 2);
  for (B id : {B::WCharUnsigned, B::Char32, B::UInt, B::WCharSigned})
    set(id, Reading::Unsigned, 4);
  set(B::Int, Reading::Signed, 4);
  for (B id : {B::Long, B::LongLong})
    set(id, Reading::Signed, 8);
  for (B id : {B::ULong, B::ULongLong, B::NullPtr})
    set(id, Reading::Unsigned64, 8);
  set(B::ShortAccum, Reading::ShortAccum, 2);
  set(B::Float, Reading::Float, 4);
  set(B::Double, Reading::Double, 8);
  set(B::LongDouble, Reading::LongDouble, kLongDoubleBytes);
  return t;
}();

BuiltinReading readingOf(BuiltinKind id) {
  uint32_t n = static_cast<uint32_t>(id);
  if (n < kFirstRead || n > kLastRead)
    return {Reading::None, 0};
  return kReadings[n - kFirstRead];
}

// Ids whose missing reader has been reported: each once per run, not once per value (an array
// of them would print a line per element). Every builtin id is below 256; the ids above, which
// no compiler writes, share the last flag.
std::atomic<uint64_t> reportedIds[5];

void reportMissingReader(BuiltinKind id) {
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(id), 256);
  uint64_t bit = uint64_t{1} << (n % 64);
  if (reportedIds[n / 64].fetch_or(bit, std::memory_order_relaxed) & bit)
    return;
  std::printf("%u\n", static_cast<uint32_t>(id));
  std::fflush(stdout);
}

const BasicTypeDesc &asBasic(const TypeDesc *t) {
  return *reinterpret_cast<const BasicTypeDesc *>(t);
}

uint64_t sizeBytes(const TypeDesc *t) { return t->sizeBits >> 3; }

// Up to 8 bytes as a little-endian number whose bytes above the n read are zero.
uint64_t readWord(const uint8_t *p, uint64_t n) {
  uint64_t x = 0;
  std::memcpy(&x, p, std::min<uint64_t>(n, 8));
  return x;
}

// What a short read throws where the caller asked to go on (readWithoutStopping).
struct ShortRead {};
thread_local bool shortReadsThrow = false;

} // namespace

[[noreturn]] void shortReadStop(const TypeDesc *type) {
  if (shortReadsThrow)
    throw ShortRead{};
  std::string text;
  llvm::raw_string_ostream os(text);
  os << typeToJSON(type, 0);
  os.flush();
  exitWithMessage("readSignal error\n%s\n", text.c_str());
}

namespace {

// Bytes a type's reader takes at most: its size, or more where a reader's width is fixed and the
// descriptor claims less. Consistent metadata never differs from the size; the larger figure
// keeps inconsistent metadata from leading a read past the end.
uint64_t bytesNeeded(const TypeDesc *t) {
  uint64_t size = sizeBytes(t);
  if (t->kind == TypeKind::Basic)
    return std::max<uint64_t>(size, readingOf(asBasic(t).builtinKind).bytes);
  if (t->kind == TypeKind::Pointer)
    return std::max<uint64_t>(size, 8);
  return size;
}

Value typeHandle(const TypeDesc *t) {
  return encodeHandle(TypeHandle, reinterpret_cast<uint64_t>(t));
}

Value basicObject(BuiltinKind id, Value value) {
  return Object{{"kind", builtinName(id)}, {"type", "basic"}, {"value", std::move(value)}};
}

} // namespace

const FunctionDecl *functionDeclAt(uint64_t position) {
  FuncBoxIndex &index = sharedRecord->funcBoxIndex;
  SpinLockGuard guard(index.lock);
  auto *node = index.find(position);
  // The index never changes after linking, so the declaration stays valid without the lock.
  return node != index.nil ? node->record->decl : nullptr;
}

namespace {

Value functionValue(const ValueCursor &c) {
  const FunctionDecl *decl = functionDeclAt(reinterpret_cast<uint64_t>(c.cursor));
  if (!decl)
    return Object{{"decl", nullptr}, {"mangleName", "unknown function"}, {"type", "function"}};
  return Object{{"decl", encodeHandle(DeclHandle, reinterpret_cast<uint64_t>(decl))},
                {"mangleName", jsonText(decl->mangleName)},
                {"type", "function"}};
}

// The basic type a bit-field's type leads to through enums and typedefs, or null.
const BasicTypeDesc *bitFieldBase(const TypeDesc *t) {
  t = layoutType(t);
  return t && t->kind == TypeKind::Basic ? &asBasic(t) : nullptr;
}

} // namespace

Value bitFieldValue(ValueCursor &c, const FieldDecl &field) {
  uint64_t r = field.bitOffset % 8;
  // Only the bits of one 64-bit word can be taken apart; wider fields keep their low bits.
  uint64_t w = std::min<uint64_t>(field.bitWidth, 64 - r);
  const BasicTypeDesc *base = bitFieldBase(field.type);
  BuiltinKind id = base ? base->builtinKind : BuiltinKind::UInt;
  uint32_t n = static_cast<uint32_t>(id);
  bool isSigned = base && n >= static_cast<uint32_t>(BuiltinKind::CharSigned) &&
                  n <= static_cast<uint32_t>(BuiltinKind::Int128);
  // A field of width 0 holds no bits and reads nothing.
  uint64_t x = 0;
  if (w != 0) {
    uint64_t bytes = (r + w + 7) / 8;
    if (c.left() < bytes)
      shortReadStop(field.type);
    x = readWord(c.cursor, bytes);
    c.cursor += bytes;
  }
  uint64_t shifted = w == 0 ? 0 : x << (64 - w - r);
  unsigned down = w == 0 ? 63 : static_cast<unsigned>(64 - w);
  Value value = isSigned ? Value(static_cast<int64_t>(shifted) >> down) : Value(shifted >> down);
  return Object{
      {"kind", base ? builtinName(id) : ""}, {"type", "basic"}, {"value", std::move(value)}};
}

namespace {

Value recordValue(ValueCursor &c, const TypeDesc *type) {
  const uint8_t *start = c.cursor;
  auto at = [start](uint64_t offset) {
    return reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(start) + offset);
  };
  const RecordDecl *decl = reinterpret_cast<const RecordTypeDesc *>(type)->recordDecl;
  if (!decl) {
    c.cursor = at(sizeBytes(type));
    return "unknown record";
  }
  Array members;
  members.reserve(decl->fields ? decl->fieldCount : 0);
  for (uint64_t i = 0; decl->fields && i < decl->fieldCount; ++i) {
    const FieldDecl &field = *decl->fields[i];
    c.cursor = at(field.bitOffset / 8);
    bool plain = field.bitOffset % 8 == 0 && field.type && field.bitWidth == field.type->sizeBits;
    members.push_back(
        Object{{"name", jsonText(field.header.name)},
               {"value", plain ? valueToJSON(c, field.type) : bitFieldValue(c, field)}});
  }
  c.cursor = at(sizeBytes(type));
  return Object{{"members", std::move(members)},
                {"name", jsonText(decl->header.name)},
                {"tagKind", tagKindWord(decl->tagKind)},
                {"type", "record"}};
}

Value enumValue(ValueCursor &c, const TypeDesc *type) {
  uint64_t n = sizeBytes(type);
  uint64_t v = readWord(c.cursor, n);
  c.cursor += n;
  const EnumDecl *decl = reinterpret_cast<const EnumTypeDesc *>(type)->enumDecl;
  for (uint64_t i = 0; decl->enumerators && i < decl->enumeratorCount; ++i)
    if (decl->enumerators[i]->value == v)
      return Object{{"type", "enum"}, {"value", jsonText(decl->enumerators[i]->header.name)}};
  return Object{{"type", "enum"}, {"value", v}};
}

Value arrayValue(ValueCursor &c, const TypeDesc *type) {
  const auto &t = *reinterpret_cast<const ArrayTypeDesc *>(type);
  Array elements;
  // Room for the elements that can fit in what is left; a longer array stops at its first short
  // element, so reserving its whole length could only fail.
  uint64_t elementBytes = t.element ? sizeBytes(t.element) : 0;
  uint64_t fit = elementBytes ? c.left() / elementBytes : t.length;
  elements.reserve(std::min<uint64_t>({t.length, fit, uint64_t{1} << 16}));
  for (uint32_t i = 0; i < t.length; ++i)
    elements.push_back(valueToJSON(c, t.element));
  return Object{{"baseType", typeHandle(t.element)},
                {"elements", std::move(elements)},
                {"length", t.length},
                {"type", "array"}};
}

} // namespace

// JSON has no NaN or infinity, and a bare nan would make the whole reply unreadable, so those
// values travel as the texts a JavaScript viewer would show for them.
static Value floatingValue(double d) {
  if (std::isnan(d))
    return "NaN";
  if (std::isinf(d))
    return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

Value voidValue() { return basicObject(BuiltinKind::Void, "void"); }

Value basicValueToJSON(ValueCursor &c, const TypeDesc *type) {
  BuiltinKind id = asBasic(type).builtinKind;
  Value value = nullptr;
  if (basicScalarToJSON(c, type, value))
    return basicObject(id, std::move(value));
  reportMissingReader(id);
  c.cursor += sizeBytes(type);
  return basicObject(id, nullptr);
}

bool basicScalarToJSON(ValueCursor &c, const TypeDesc *type, Value &value) {
  BuiltinReading reading = readingOf(asBasic(type).builtinKind);
  const uint8_t *p = c.cursor;
  uint64_t raw = readWord(p, reading.bytes);
  switch (reading.how) {
  case Reading::None:
    return false;
  case Reading::Void:
    value = "void";
    break;
  case Reading::Bool:
    value = raw != 0;
    break;
  case Reading::Signed: {
    unsigned shift = 64 - 8 * reading.bytes;
    value = static_cast<int64_t>(raw << shift) >> shift;
    break;
  }
  case Reading::Unsigned:
    value = static_cast<int64_t>(raw);
    break;
  case Reading::Unsigned64:
    value = raw;
    break;
  case Reading::Float: {
    float f;
    std::memcpy(&f, p, 4);
    value = floatingValue(static_cast<double>(f));
    break;
  }
  case Reading::Double: {
    double d;
    std::memcpy(&d, p, 8);
    value = floatingValue(d);
    break;
  }
  case Reading::LongDouble:
    value = floatingValue(longDoubleToDouble(p));
    break;
  case Reading::ShortAccum:
    value = static_cast<int16_t>(raw) / 128.0;
    break;
  }
  c.cursor += reading.bytes;
  return true;
}

Value pointerValueToJSON(ValueCursor &c, const TypeDesc *pointee) {
  if (c.left() < 8) {
    PointerTypeDesc pointer{{TypeKind::Pointer, 64}, pointee};
    shortReadStop(&pointer.header);
  }
  uint64_t address = readWord(c.cursor, 8);
  c.cursor += 8;
  return Object{{"address", address}, {"baseType", typeHandle(pointee)}, {"type", "pointer"}};
}

const TypeDesc *typeToRead(const ValueCursor &c, const TypeDesc *type) {
  for (;;) {
    if (!type)
      return nullptr;
    if (c.left() < bytesNeeded(type))
      shortReadStop(type);
    if (type->kind != TypeKind::Typedef)
      return type;
    type = reinterpret_cast<const TypedefTypeDesc *>(type)->typedefDecl->underlyingType;
  }
}

Value valueToJSON(ValueCursor &c, const TypeDesc *type) {
  type = typeToRead(c, type);
  if (!type)
    return nullptr;
  switch (type->kind) {
  case TypeKind::Basic:
    return basicValueToJSON(c, type);
  case TypeKind::Pointer:
    return pointerValueToJSON(c, reinterpret_cast<const PointerTypeDesc *>(type)->pointee);
  case TypeKind::Function:
    return functionValue(c);
  case TypeKind::Record:
    return recordValue(c, type);
  case TypeKind::Enum:
    return enumValue(c, type);
  case TypeKind::Array:
    return arrayValue(c, type);
  case TypeKind::Typedef:
    break;
  }
  // No other kind occurs in the compiler's output.
  return nullptr;
}

Value namedValueToJSON(ValueCursor &c, llvm::StringRef name, const TypeDesc *type,
                       ArgPassKind passKind) {
  Value value = nullptr;
  switch (passKind) {
  case ArgPassKind::Indirect:
  case ArgPassKind::IndirectAliased:
    value = pointerValueToJSON(c, type);
    break;
  case ArgPassKind::Ignore:
    value = voidValue();
    break;
  default:
    value = valueToJSON(c, type);
    break;
  }
  return Object{{"name", jsonText(name)}, {"value", std::move(value)}};
}

Value argsToJSON(ValueCursor &c, const ParamType *entries, uint64_t entryCount,
                 const LocalVarDecl *const *decls, uint64_t declCount,
                 const ParamType *extraEntries, uint64_t extraCount) {
  Array args;
  args.reserve((entries && decls ? std::min(declCount, entryCount) : 0) +
               (extraEntries ? extraCount : 0));
  if (entries && decls)
    for (uint64_t i = 0; i < declCount && i < entryCount; ++i) {
      const char *name = decls[i]->header.name;
      args.push_back(namedValueToJSON(c, name ? name : "", entries[i].type, entries[i].passKind));
    }
  for (uint64_t i = 0; extraEntries && i < extraCount; ++i)
    args.push_back(namedValueToJSON(c, "", extraEntries[i].type, extraEntries[i].passKind));
  return args;
}

bool readWithoutStopping(llvm::function_ref<Value()> build, Value &out) {
  bool outer = shortReadsThrow;
  shortReadsThrow = true;
  bool built = true;
  try {
    out = build();
  } catch (const ShortRead &) {
    built = false;
  }
  shortReadsThrow = outer;
  return built;
}

Value valueAtMomentToJSON(const ValueRequest &request) {
  // Room for every aligned word that recovery copies for `size` bytes at any alignment.
  constexpr uint32_t kStackLimit = 504;
  size_t bytes = request.size / 8 * 8 + 16;
  alignas(16) uint8_t stackBuffer[(kStackLimit - 1) / 8 * 8 + 16];
  std::unique_ptr<uint8_t[]> heapBuffer;
  uint8_t *buffer = stackBuffer;
  if (request.size < kStackLimit) {
    std::memset(stackBuffer, 0, bytes);
  } else {
    heapBuffer.reset(new uint8_t[bytes]());
    buffer = heapBuffer.get();
  }
  MemorySpan span =
      recoverMemory(request.block, request.address, request.size, request.moment, buffer);
  if (span.size() < request.size)
    return nullptr;
  ValueCursor c{span.begin, span.end};
  return valueToJSON(c, request.type);
}

Value stringAtMomentToJSON(const MemoryBlock &block, uint64_t address, uint64_t moment) {
  constexpr uint64_t kMaxText = 128;
  uint64_t n = address <= block.end ? std::min(block.end - address, kMaxText) : kMaxText;
  alignas(16) uint8_t buffer[kMaxText + 16] = {};
  MemorySpan span = recoverMemory(block, address, n, moment, buffer);
  llvm::StringRef text;
  if (!span.empty()) {
    const auto *zero = static_cast<const uint8_t *>(std::memchr(span.begin, 0, span.size()));
    text = llvm::StringRef(reinterpret_cast<const char *>(span.begin),
                           (zero ? zero : span.end) - span.begin);
  }
  return Object{{"type", "string"}, {"value", jsonText(text)}};
}

} // namespace tolvan
