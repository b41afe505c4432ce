// Typed reading of raw bytes: builtin values, pointers, records with bit-fields, enums, arrays,
// functions, pass kinds, and values and strings rebuilt from recorded memory.
#include "display/views/identifiers.h"
#include "display/views/type_views.h"
#include "display/views/value_views.h"

#include "display_test_records.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

using namespace tolvan;
using namespace tolvan::test;

namespace {

// The quoted handle of a type, as it stands in the `baseType` of pointers and arrays.
std::string typeHandle(const TypeDesc *t) {
  return "\"" + encodeHandle(TypeHandle, reinterpret_cast<uint64_t>(t)) + "\"";
}

class ValueViews : public ::testing::Test {
protected:
  void SetUp() override {
    // The pointer case below spells out a handle digit by digit, so the key has to be the same for
    // every test.
    setHandleKey(nullptr);
    startTestRuntime();
  }

  // Reads `type` from `bytes` and gives the JSON and how far the cursor moved.
  std::pair<std::string, size_t> read(const std::vector<uint8_t> &bytes, const TypeDesc *type) {
    // The end is exactly the end of `bytes`, so a type needing more than the vector holds takes
    // the short-read path and stops the process.
    ValueCursor c{bytes.data(), bytes.data() + bytes.size()};
    std::string json = jsonOf(valueToJSON(c, type));
    return {json, static_cast<size_t>(c.cursor - bytes.data())};
  }

  // Owns the type records; handles and raw pointers in the expected texts refer to them, so it has
  // to outlive the readings.
  MetadataKit kit;
};

// `value` is JSON text pasted into the expected object, so a string result carries its own quotes.
struct BasicCase {
  BuiltinKind id;
  uint32_t bits;
  std::vector<uint8_t> bytes;
  const char *value;
  size_t moved;
};

TEST_F(ValueViews, BuiltinValuesByTheReadingTable) {
  using B = BuiltinKind;
  // The same all-ones bytes serve several ids, so the printed number alone shows whether an id is
  // read as signed.
  const std::vector<uint8_t> ff4(4, 0xff), ff8(8, 0xff);
  // Signedness follows the table and not the id's name: WCharSigned prints 4294967295 and
  // CharUnsigned prints -128. ShortAccum has 7 fraction bits: 40 ff is 0xff40, or -192, and -192 /
  // 128 = -1.5. NaN and the infinities become strings because JSON has no numbers for them.
  const BasicCase cases[] = {
      {B::Int, 32, ff4, "-1", 4},
      {B::UInt, 32, ff4, "4294967295", 4},
      {B::WCharSigned, 32, ff4, "4294967295", 4},
      {B::Long, 64, ff8, "-1", 8},
      {B::LongLong, 64, ff8, "-1", 8},
      {B::ULong, 64, ff8, "18446744073709551615", 8},
      {B::NullPtr, 64, std::vector<uint8_t>(8, 0), "0", 8},
      {B::CharUnsigned, 8, {0x80}, "-128", 1},
      {B::CharSigned, 8, {0x80}, "-128", 1},
      {B::SChar, 8, {0x80}, "-128", 1},
      {B::UChar, 8, {0x80}, "128", 1},
      {B::Char8, 8, {0x80}, "128", 1},
      {B::Short, 16, {0xff, 0xff}, "-1", 2},
      {B::UShort, 16, {0xff, 0xff}, "65535", 2},
      {B::Char16, 16, {0xff, 0xff}, "65535", 2},
      {B::Bool, 8, {0x02}, "true", 1},
      {B::Bool, 8, {0x00}, "false", 1},
      {B::Float, 32, {0x00, 0x00, 0xc0, 0x3f}, "1.5", 4},
      {B::Double, 64, {0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f}, "0.10000000000000001", 8},
      {B::ShortAccum, 16, {0x40, 0xff}, "-1.5", 2},
      {B::Float, 32, {0x00, 0x00, 0xc0, 0x7f}, "\"NaN\"", 4},
      {B::Double, 64, {0, 0, 0, 0, 0, 0, 0xf0, 0xff}, "\"-Infinity\"", 8},
      {B::Void, 0, {}, "\"void\"", 0},
  };
  for (const BasicCase &c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.id));
    const TypeDesc *type = kit.basic(c.id, c.bits);
    std::vector<uint8_t> bytes = c.bytes;
    bytes.push_back(0x55); // never read
    auto [json, moved] = read(bytes, type);
    EXPECT_EQ(json, std::string(R"({"kind":")") + builtinName(c.id) +
                        R"(","type":"basic","value":)" + c.value + "}");
    // The spare byte makes the input longer than the type, so a cursor that ran to the end of the
    // buffer instead of the type's size would show here.
    EXPECT_EQ(moved, c.moved);
  }
}

// The target's own long double layout: binary128 on AArch64, x87 extended on x86_64.
TEST_F(ValueViews, LongDoubleInTheTargetsLayout) {
  // Both start as zeros, so the branches set only the bytes that are not zero, and the x87 padding
  // in bytes 10 to 15 stays zero.
  std::vector<uint8_t> one(16, 0), oneAndHalf(16, 0);
  if (LDBL_MANT_DIG == 113) {
    // binary128 keeps the exponent 0x3fff in the top two bytes and leaves the leading one
    // implicit, so 1 has an empty fraction and 1.5 sets just the fraction's highest bit, in byte
    // 13.
    one[14] = 0xff, one[15] = 0x3f;
    oneAndHalf[13] = 0x80, oneAndHalf[14] = 0xff, oneAndHalf[15] = 0x3f;
  } else {
    // x87 stores the leading one explicitly as the top bit of byte 7, hence 0x80 for 1 and 0xc0
    // for 1.5, with the exponent in bytes 8 and 9.
    one[7] = 0x80, one[8] = 0xff, one[9] = 0x3f;
    oneAndHalf[7] = 0xc0, oneAndHalf[8] = 0xff, oneAndHalf[9] = 0x3f;
  }
  const TypeDesc *ld = kit.basic(BuiltinKind::LongDouble, 128);
  std::vector<uint8_t> bytes = one;
  bytes.insert(bytes.end(), oneAndHalf.begin(), oneAndHalf.end());
  // Two elements show the stride: the second value is found only if the first took its full 16
  // bytes, even where the number itself fills 10.
  auto [json, moved] = read(bytes, kit.array(ld, 2));
  EXPECT_EQ(json,
            R"({"baseType":)" + typeHandle(ld) +
                R"(,"elements":[{"kind":"long double","type":"basic","value":1},)"
                R"({"kind":"long double","type":"basic","value":1.5}],"length":2,"type":"array"})");
  EXPECT_EQ(moved, 32u);
}

// The id is printed the first time the run meets it, not once per value: an array of 16,384 of
// them printed as many lines.
TEST_F(ValueViews, UnsupportedIdPrintsItsIdOnceAndSkipsItsSize) {
  // The four readings meet 1 + 4 + 1 + 2 = 8 values but only two ids, so two lines are expected,
  // in the order the ids are first met.
  testing::internal::CaptureStdout();
  auto [json, moved] = read(std::vector<uint8_t>(16, 1), kit.basic(BuiltinKind::Int128, 128));
  read(std::vector<uint8_t>(64, 1), kit.array(kit.basic(BuiltinKind::Int128, 128), 4));
  read(std::vector<uint8_t>(2, 1), kit.basic(BuiltinKind::Half, 16));
  read(std::vector<uint8_t>(4, 1), kit.array(kit.basic(BuiltinKind::Half, 16), 2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "185\n210\n");
  EXPECT_EQ(json, R"({"kind":"__int128","type":"basic","value":null})");
  // The value is null, yet the cursor passes all 16 bytes, which keeps whatever follows in an
  // array or argument list in its place.
  EXPECT_EQ(moved, 16u);
}

TEST_F(ValueViews, RecordsWithBitFields) {
  const TypeDesc *u = kit.basic(BuiltinKind::UInt, 32), *i = kit.intType();
  const TypeDesc *b = kit.basic(BuiltinKind::Bool, 8);
  // The field of this type below holds binary 11 in two bits. That is 3, the value of `A`, but a
  // bit-field is not looked up among the enumerators: it is sign-extended as the underlying int
  // and gives -1.
  const TypeDesc *e = kit.enumOf(kit.enumDecl("E", i, {{"A", 3}}));
  // Bits count from the lowest bit of the first byte. In 0xff, `a` takes bits 0-2 and gives 7,
  // while `b` takes bits 3-7, all ones, and gives -1. For the field across two bytes the word is
  // 0x00cdab00; shifted right by 12 and cut to 8 bits it is 0xda, or 218.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    const TypeDesc *type;
    std::string json;
    size_t moved;
  } cases[] = {
      {"unsigned and signed fields in one byte",
       {0xff, 0, 0, 0},
       kit.record("R", 32, {{"a", u, 0, 3}, {"b", i, 3, 5}}),
       R"({"members":[{"name":"a","value":{"kind":"unsigned int","type":"basic","value":7}},)"
       R"({"name":"b","value":{"kind":"int","type":"basic","value":-1}}],"name":"R",)"
       R"("tagKind":"struct","type":"record"})",
       4},
      {"field across two bytes",
       {0x00, 0xab, 0xcd, 0x00},
       kit.record("R", 32, {{"x", u, 12, 8}}),
       R"({"members":[{"name":"x","value":{"kind":"unsigned int","type":"basic","value":218}}],)"
       R"("name":"R","tagKind":"struct","type":"record"})",
       4},
      {"bool and enum fields are numbers",
       {0x07, 0, 0, 0},
       kit.record("R", 32, {{"f", b, 0, 1}, {"e", e, 1, 2}}),
       R"({"members":[{"name":"f","value":{"kind":"bool","type":"basic","value":1}},)"
       R"({"name":"e","value":{"kind":"int","type":"basic","value":-1}}],"name":"R",)"
       R"("tagKind":"struct","type":"record"})",
       4},
      {"members at their offsets; the cursor ends at the record's size",
       {1, 0, 0, 0, 0x55, 0x55, 0x55, 0x55, 2, 0, 0, 0, 0x55, 0x55, 0x55, 0x55},
       kit.record("Big", 128, {{"a", i, 0}, {"b", i, 64}}),
       R"({"members":[{"name":"a","value":{"kind":"int","type":"basic","value":1}},)"
       R"({"name":"b","value":{"kind":"int","type":"basic","value":2}}],"name":"Big",)"
       R"("tagKind":"struct","type":"record"})",
       16},
      {"no definition", std::vector<uint8_t>(8, 0), kit.recordOf(nullptr, 64),
       R"("unknown record")", 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto [json, moved] = read(c.bytes, c.type);
    EXPECT_EQ(json, c.json);
    // The cursor moves by the record's size, not to the end of its last member: `Big` ends at 16
    // though `b` ends at byte 12. A record without a definition is skipped by its size as well.
    EXPECT_EQ(moved, c.moved);
  }
}

TEST_F(ValueViews, EnumsTypedefsArraysAndNullTypes) {
  const TypeDesc *i = kit.intType();
  // `One` and `Also` share the value 1, so the order of declaration decides which name is printed.
  // `M` is 64 one bits: four ff bytes are widened with zeros to 4294967295, which does not equal
  // it, so the number is printed.
  const TypeDesc *e =
      kit.enumOf(kit.enumDecl("E", i, {{"Zero", 0}, {"One", 1}, {"Also", 1}, {"M", ~uint64_t{0}}}));
  // Typedefs leave no trace in the output: two levels around int read as a plain int. The pointer
  // bytes are little-endian, 0x0102030405060708. A zero-length array and a null type consume
  // nothing, even with bytes left.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    const TypeDesc *type;
    std::string json;
    size_t moved;
  } cases[] = {
      {"first matching enumerator", {1, 0, 0, 0}, e, R"({"type":"enum","value":"One"})", 4},
      {"no enumerator", {5, 0, 0, 0}, e, R"({"type":"enum","value":5})", 4},
      {"no sign extension",
       {0xff, 0xff, 0xff, 0xff},
       e,
       R"({"type":"enum","value":4294967295})",
       4},
      {"typedef chain",
       {0xfe, 0xff, 0xff, 0xff},
       kit.typedefOf("B", kit.typedefOf("A", i)),
       R"({"kind":"int","type":"basic","value":-2})",
       4},
      {"empty array",
       {1, 2},
       kit.array(i, 0),
       R"({"baseType":)" + typeHandle(i) + R"(,"elements":[],"length":0,"type":"array"})",
       0},
      {"pointer",
       {8, 7, 6, 5, 4, 3, 2, 1},
       kit.pointer(nullptr),
       R"({"address":72623859790382856,"baseType":"01)" + std::string(22, '0') +
           R"(","type":"pointer"})",
       8},
      {"null type", {1}, nullptr, "null", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto [json, moved] = read(c.bytes, c.type);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(moved, c.moved);
  }
}

// A value that needs more than is left stops the process; the diagnostic goes to standard output.
TEST_F(ValueViews, ShortReadStopsWithTheTypesJSON) {
  const TypeDesc *i = kit.intType();
  const TypeDesc *t = kit.typedefOf("T", i);
  const uint8_t bytes[8] = {};
  // `direct` makes `type` the pointee and reads a pointer to it; otherwise `type` itself is read.
  // The lambda runs in the child process of EXPECT_EXIT, so its exit and its redirection leave the
  // test itself alone.
  auto stop = [&](const TypeDesc *type, size_t left, bool direct) {
    // Text still buffered from before must go out through the old descriptor, or it would come
    // ahead of the message and break the match at `^`.
    std::fflush(stdout);
    // EXPECT_EXIT matches standard error only, so standard output is pointed there for the child.
    dup2(2, 1);
    ValueCursor c{bytes, bytes + left};
    if (direct)
      pointerValueToJSON(c, type);
    else
      valueToJSON(c, type);
  };
  // An int needs 4 bytes and has 3.
  EXPECT_EXIT(stop(i, 3, false), testing::ExitedWithCode(1),
              "^readSignal error\n\\{\"kind\":\"int\",\"type\":\"basic\"\\}\n$");
  // The diagnostic shows the type as it was asked for, here the typedef with its base, although
  // the bytes are read as an int.
  EXPECT_EXIT(stop(t, 3, false), testing::ExitedWithCode(1),
              "^readSignal error\n\\{\"baseType\":\\{\"kind\":\"int\",\"type\":\"basic\"\\},"
              "\"name\":\"T\",\"type\":\"typedef\"\\}\n$");
  // A pointer needs 8 bytes and has 7; the JSON printed is that of the pointer, with the int as
  // its base.
  EXPECT_EXIT(stop(i, 7, true), testing::ExitedWithCode(1),
              "^readSignal error\n\\{\"baseType\":\\{\"kind\":\"int\",\"type\":\"basic\"\\},"
              "\"type\":\"pointer\"\\}\n$");
  // A record member past the record's own bytes (inconsistent metadata) stops too.
  const TypeDesc *bad = kit.record("Bad", 32, {{"far", i, 64}});
  // The member starts at bit 64, byte 8, while the reading has 4 bytes. The type printed is the
  // member's int, not the record around it.
  EXPECT_EXIT(stop(bad, 4, false), testing::ExitedWithCode(1),
              "^readSignal error\n\\{\"kind\":\"int\"");
}

// Where the caller asked to go on (the server), a short read ends only that reading, silently,
// at any depth.
TEST_F(ValueViews, ShortReadEndsOnlyTheReadingWhereAsked) {
  const TypeDesc *i = kit.intType();
  const uint8_t bytes[8] = {};
  // Gives a callable and not a value, because the reading has to happen inside
  // readWithoutStopping. The cursor is made within it, so every call starts again at the first
  // byte.
  auto readFrom = [&](const TypeDesc *type, size_t left) {
    return [=] {
      ValueCursor c{bytes, bytes + left};
      return valueToJSON(c, type);
    };
  };
  testing::internal::CaptureStdout();
  // A marker: a reading that fails must leave `out` as it was, so this text has to survive the
  // three failures below.
  llvm::json::Value out = "untouched";
  EXPECT_FALSE(readWithoutStopping(readFrom(i, 3), out));
  // The array claims 2^30 ints over 8 bytes, room for two, so the failure comes from inside a
  // nested reading and must still end the whole of it.
  EXPECT_FALSE(readWithoutStopping(readFrom(kit.array(i, 1u << 30), 8), out));
  EXPECT_FALSE(readWithoutStopping(readFrom(kit.record("Bad", 32, {{"far", i, 64}}), 4), out));
  EXPECT_EQ(jsonOf(out), R"("untouched")");
  // With 4 bytes the same type succeeds, which shows that the earlier failures left nothing behind
  // that blocks later readings.
  EXPECT_TRUE(readWithoutStopping(readFrom(i, 4), out));
  EXPECT_EQ(jsonOf(out), R"({"kind":"int","type":"basic","value":0})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Outside it, the stop is as before.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(2, 1);
        readFrom(i, 3)();
      },
      testing::ExitedWithCode(1), "^readSignal error\n");
}

TEST_F(ValueViews, NamedValuesByPassKindAndArguments) {
  const TypeDesc *i = kit.intType();
  // At 192 bits the record is larger than the 16 bytes given, so reading it by value would run
  // short. The indirect kinds must take only an 8-byte pointer and Ignore nothing.
  const TypeDesc *rec = kit.record("S", 192, {{"a", i, 0}});
  // Read as ints these are 5, 6, 7 and 8; read as one pointer the first eight bytes are 6 * 2^32 +
  // 5 = 25769803781.
  const uint8_t bytes[16] = {5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0};
  struct Case {
    ArgPassKind kind;
    const TypeDesc *type;
    std::string value;
    size_t moved;
  } cases[] = {
      {ArgPassKind::Ignore, rec, R"({"kind":"void","type":"basic","value":"void"})", 0},
      {ArgPassKind::Indirect, rec,
       R"({"address":25769803781,"baseType":)" + typeHandle(rec) + R"(,"type":"pointer"})", 8},
      {ArgPassKind::IndirectAliased, rec,
       R"({"address":25769803781,"baseType":)" + typeHandle(rec) + R"(,"type":"pointer"})", 8},
      {ArgPassKind::Direct, i, R"({"kind":"int","type":"basic","value":5})", 4},
      {ArgPassKind::Extend, i, R"({"kind":"int","type":"basic","value":5})", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ValueCursor cur{bytes, bytes + sizeof bytes};
    EXPECT_EQ(jsonOf(namedValueToJSON(cur, "v", c.type, c.kind)),
              R"({"name":"v","value":)" + c.value + "}");
    EXPECT_EQ(static_cast<size_t>(cur.cursor - bytes), c.moved);
  }

  // Three declarations but two entries (a definition without a prototype): the third is not
  // walked; the extra entry follows, unnamed.
  const ParamType *entries = kit.paramTypes({{i}, {i}});
  const ParamType *extra = kit.paramTypes({{i}});
  // The null name in the middle must come out as an empty string, and "c" must not appear in the
  // answer at all.
  const LocalVarDecl *decls[] = {kit.param("a"), kit.param(nullptr), kit.param("c")};
  ValueCursor cur{bytes, bytes + sizeof bytes};
  EXPECT_EQ(jsonOf(argsToJSON(cur, entries, 2, decls, 3, extra, 1)),
            R"([{"name":"a","value":{"kind":"int","type":"basic","value":5}},)"
            R"({"name":"","value":{"kind":"int","type":"basic","value":6}},)"
            R"({"name":"","value":{"kind":"int","type":"basic","value":7}}])");
  // Two walked parameters and one extra make three ints, 12 bytes; the fourth int stays unread.
  EXPECT_EQ(cur.cursor, bytes + 12);
}

// The position itself is the address of the function's code.
TEST_F(ValueViews, FunctionValueIsTheFunctionBeginningAtThePosition) {
  // Only the address matters, the bytes are not run. The array stands in for a function's code so
  // that the cursor can point at it.
  static const uint8_t code[16] = {0xc3};
  TestModule m(1);
  // Has to be set before link(), which indexes the boxes by what they hold at that time.
  m.boxes[0].address = reinterpret_cast<uint64_t>(code);
  m.decls[0].mangleName = "_Z4workv";
  m.link();
  const TypeDesc *fn = kit.functionType({kit.intType()}, {});
  ValueCursor at{code, code + sizeof code};
  EXPECT_EQ(jsonOf(valueToJSON(at, fn)),
            R"({"decl":")" + encodeHandle(DeclHandle, reinterpret_cast<uint64_t>(&m.decls[0])) +
                R"(","mangleName":"_Z4workv","type":"function"})");
  // A function has no bytes of its own to read, so the cursor stays where it was.
  EXPECT_EQ(at.cursor, code);
  // One byte past the beginning is no match: only the exact start of a function finds it, and an
  // address inside its code gives a null `decl`.
  ValueCursor inside{code + 1, code + sizeof code};
  EXPECT_EQ(jsonOf(valueToJSON(inside, fn)),
            R"({"decl":null,"mangleName":"unknown function","type":"function"})");
}

// Values and strings rebuilt from a recorded block.
class MomentViews : public ValueViews {
protected:
  // The base SetUp must come first, since registering a block needs the runtime it starts.
  void SetUp() override {
    ValueViews::SetUp();
    // The buffer is static and keeps what an earlier test wrote. Refilling it before the block is
    // registered gives the string cases their known run of x's.
    std::memset(memory, 'x', sizeof memory);
    start = reinterpret_cast<uint64_t>(memory);
    registerBlock(start, start + sizeof memory, Heap);
    // The block has to be registered by now, as the result of find() is used directly. `block` is
    // a copy taken at birth, before any write of the test.
    block = sharedRecord->liveBlocks.find(start)->record;
  }
  // Writes `bytes` at `offset` as the program would; gives the write's moment.
  uint64_t write(size_t offset, const void *bytes, size_t n) {
    // The bytes go in first: writeMemory gets an address, a size and a moment but no data, so the
    // new contents must already be in place when it records them.
    std::memcpy(memory + offset, bytes, n);
    uint64_t m = nextMoment();
    writeMemory(start + offset, n, m);
    return m;
  }
  // The size comes from the type, so a test can ask past the block's end simply by choosing a late
  // offset.
  std::string valueAt(size_t offset, const TypeDesc *type, uint64_t moment) {
    ValueRequest request{block, start + offset, type->sizeBits / 8, moment, type};
    return jsonOf(valueAtMomentToJSON(request));
  }
  std::string stringAt(uint64_t address, uint64_t moment) {
    return jsonOf(stringAtMomentToJSON(block, address, moment));
  }

  alignas(8) static inline uint8_t memory[1024];
  uint64_t start = 0;
  MemoryBlock block{};
};

TEST_F(MomentViews, ValueAsItWasAtAMoment) {
  const TypeDesc *i = kit.intType();
  int five = 5, seven = 7;
  uint64_t m1 = write(4, &five, 4);
  uint64_t m2 = write(4, &seven, 4);
  // A moment shows memory before the write that carries it: at m2 the value is still 5, and 7
  // appears from m2 + 1.
  EXPECT_EQ(valueAt(4, i, m2), R"({"kind":"int","type":"basic","value":5})");
  EXPECT_EQ(valueAt(4, i, m2 + 1), R"({"kind":"int","type":"basic","value":7})");
  EXPECT_EQ(valueAt(4, i, m1 + 1), R"({"kind":"int","type":"basic","value":5})");
  // Before the block's birth there is no content to rebuild, so the answer is null rather than the
  // old bytes.
  EXPECT_EQ(valueAt(4, i, block.birthMoment - 1), "null");

  testing::internal::CaptureStdout();
  // The int would cover bytes 1022 to 1025 of a 1024-byte block.
  EXPECT_EQ(valueAt(sizeof memory - 2, i, m2 + 1), "null") << "runs past the block's end";
  EXPECT_NE(testing::internal::GetCapturedStdout().find("out of bounds"), std::string::npos);

  // 600 bytes take the heap buffer; the last element is rebuilt like the first.
  std::vector<int> values(150);
  for (int k = 0; k < 150; ++k)
    values[k] = k;
  uint64_t m3 = write(8, values.data(), 600);
  std::string big = valueAt(8, kit.array(i, 150), m3 + 1);
  // The closing bracket and length in the pattern tie 149 to the last element, so a result cut
  // short would not match.
  EXPECT_NE(big.find(R"({"kind":"int","type":"basic","value":149}],"length":150)"),
            std::string::npos);
  EXPECT_NE(big.find(R"("elements":[{"kind":"int","type":"basic","value":0},)"), std::string::npos);
}

TEST_F(MomentViews, StringAsItWasAtAMoment) {
  // Ends at byte 10, so from offset 16 on the block still holds only x's.
  const uint8_t text[] = {'a', 'b', 0, 'c', 'd', 0, 0, 0, 0xff, 0};
  // One past the write's own moment, so that the text is already visible at `m`.
  uint64_t m = write(0, text, sizeof text) + 1;
  uint64_t end = start + sizeof memory;
  // A lone ff is not valid UTF-8 and becomes U+FFFD, the bytes ef bf bd. From offset 16 there are
  // 1008 x's with no zero, so the limit of 128 ends the string. At the block's end and before its
  // birth the result is an empty string, where a typed value before birth gives null.
  struct Case {
    const char *what;
    uint64_t address;
    uint64_t moment;
    std::string value;
  } cases[] = {
      {"up to the first zero", start, m, "ab"},
      {"a lone FF", start + 8, m, "\xef\xbf\xbd"},
      {"at most 128 bytes", start + 16, m, std::string(128, 'x')},
      {"up to the block's end", end - 5, m, "xxxxx"},
      {"at the block's end", end, m, ""},
      {"before the block's birth", start, block.birthMoment - 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stringAt(c.address, c.moment), R"({"type":"string","value":")" + c.value + "\"}");
  }
}

} // namespace
