// The call-tree text of recordings built directly: frames pushed with hand-made call sites, their
// value packs written as the compiler's pack routines would, and recorded memory for pointers.
#include "display/views/call_tree_text.h"
#include "display/views/frame_view.h"
#include "display/views/identifiers.h"
#include "display/views/value_views.h"

#include "display_test_records.h"
#include "recorder/calls/builtin_functions.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/threads/thread_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tolvan;
using namespace tolvan::test;

namespace {

template <typename T> void append(std::vector<uint8_t> &pack, T value) {
  const auto *p = reinterpret_cast<const uint8_t *>(&value);
  pack.insert(pack.end(), p, p + sizeof value);
}

std::string textOfValue(const llvm::json::Value &value, uint64_t moment, uint32_t budget) {
  std::string text;
  llvm::raw_string_ostream os(text);
  printValueText(os, value, moment, budget);
  return os.str();
}

std::string treeText(uint32_t frame, uint32_t depth) {
  std::string text;
  llvm::raw_string_ostream os(text);
  printCallTree(os, frame, depth);
  return os.str();
}

// Value objects as the views write them; the text reads nothing else of the recording.
TEST(ValueText, ObjectsOfEveryKind) {
  struct Case {
    const char *json;
    const char *text;
  };
  const Case cases[] = {
      {R"({"kind":"int","type":"basic","value":5})", "5"},
      {R"({"kind":"long","type":"basic","value":-9})", "-9"},
      {R"({"kind":"void","type":"basic","value":"void"})", "void"},
      {R"({"kind":"bool","type":"basic","value":false})", "false"},
      {R"({"kind":"double","type":"basic","value":0.1})", "0.10000000000000001"},
      {R"({"kind":"double","type":"basic","value":2})", "2"},
      {R"({"kind":"double","type":"basic","value":-0.0})", "-0"},
      {R"({"kind":"double","type":"basic","value":"NaN"})", R"("NaN")"},
      {R"({"kind":"float","type":"basic","value":1.5})", "1.5"},
      {R"({"kind":"char","type":"basic","value":65})", "'A'"},
      {R"({"kind":"char","type":"basic","value":10})", "'0x0A'"},
      {R"({"kind":"char","type":"basic","value":-1})", "'0xFF'"},
      {R"({"kind":"char","type":"basic","value":126.0})", "'~'"},
      {R"({"kind":"char","type":"basic","value":65.5})", "'0x00'"},
      {R"({"kind":"char","type":"basic","value":"A"})", "'0x00'"},
      {R"({"kind":"signed char","type":"basic","value":65})", "65"},
      {R"({"kind":"unsigned char","type":"basic","value":200})", "200"},
      {R"({"type":"enum","value":"Green"})", R"("Green")"},
      {R"({"type":"enum","value":7})", "7"},
      {R"({"type":"string","value":"a\"b\\c\td\ne\u0001"})", R"("a\"b\\c\td\ne\u0001")"},
      {R"({"baseType":"","elements":[{"kind":"int","type":"basic","value":1},)"
       R"({"kind":"int","type":"basic","value":2}],"length":2,"type":"array"})",
       "[1, 2]"},
      {R"({"elements":[],"type":"array"})", "[]"},
      {R"({"members":[{"name":"x","value":{"kind":"int","type":"basic","value":1}},)"
       R"({"name":"y","value":{"kind":"int","type":"basic","value":2}}],)"
       R"("name":"Point","tagKind":"struct","type":"record"})",
       "Point {x=1, y=2}"},
      {R"({"members":[],"name":"Empty","type":"record"})", "Empty {}"},
      {R"({"members":[{"name":1,"value":{"type":"enum","value":3}}],"name":null,"type":"record"})",
       "None {None=3}"},
      {R"({"decl":null,"mangleName":"_Z3addii","type":"function"})", "_Z3addii"},
      {R"({"decl":null,"mangleName":null,"type":"function"})", "None"},
      {R"({"address":0,"baseType":"","type":"pointer"})", "0x0"},
      {R"({"address":-4,"baseType":"","type":"pointer"})", "0x0"},
      {R"({"address":4096,"baseType":"","type":"pointer"})", "*"},
      {R"({"address":4096,"baseType":"not hex","type":"pointer"})", "*"},
      {R"({"type":"vector","value":1})", ""},
      {R"({"value":1})", ""},
      {R"("unknown record")", ""},
      {"null", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    llvm::Expected<llvm::json::Value> value = llvm::json::parse(c.json);
    ASSERT_TRUE(bool(value)) << llvm::toString(value.takeError());
    EXPECT_EQ(textOfValue(*value, 0, 1), c.text);
  }
  // The parser has no unsigned 64-bit numbers; the views make them directly.
  llvm::json::Value largest =
      llvm::json::Object{{"kind", "unsigned long"}, {"type", "basic"}, {"value", ~uint64_t{0}}};
  EXPECT_EQ(textOfValue(largest, 0, 1), "18446744073709551615");
}

enum Box { RunBox, AddBox, ScaledBox, ShowBox, BumpBox, HolderBox, BoxCount };

struct Point {
  int32_t x, y;
};
struct Node {
  int32_t value;
  int32_t padding;
  uint64_t next;
};

class CallTreeText : public ::testing::Test {
protected:
  void SetUp() override {
    setHandleKey(nullptr);
    startTestRuntime();
    runtimeThreadState.currentFrame = 0;

    intType = kit.intType();
    const TypeDesc *voidType = kit.basic(BuiltinKind::Void, 0);
    const TypeDesc *charType = kit.basic(BuiltinKind::CharSigned, 8);
    pointType = kit.record("Point", 64, {{"x", intType, 0}, {"y", intType, 32}});
    pointDecl = reinterpret_cast<const RecordTypeDesc *>(pointType)->recordDecl;
    classRef = ClassRef{0, pointType, pointDecl};
    nodeType = kit.record("Node", 128, {{"value", intType, 0}, {"next", kit.pointer(intType), 64}});
    const EnumDecl *color = kit.enumDecl("Color", intType, {{"Red", 0}, {"Green", 1}});
    opaqueType = kit.recordOf(nullptr, 0);
    longType = kit.basic(BuiltinKind::Long, 64);
    voidTypedef = kit.typedefOf("Handle", voidType);
    charType_ = charType;
    voidType_ = voidType;
    typelessPointer = kit.pointer(nullptr);

    auto declare = [&](Box b, const char *name, const TypeDesc *type,
                       std::vector<const LocalVarDecl *> params) {
      module.decls[b].header.name = name;
      module.decls[b].type = type;
      module.decls[b].paramCount = params.size();
      module.decls[b].params = kit.pointers<LocalVarDecl>(std::move(params));
    };
    declare(RunBox, "run", kit.functionType({voidType, ArgPassKind::Ignore}, {}), {});
    declare(AddBox, "add", kit.functionType({intType}, {{intType}, {intType}}),
            {kit.param("a"), kit.param("b")});
    declare(ScaledBox, "scaled", kit.functionType({pointType}, {{kit.pointer(pointType)}, {intType}}),
            {kit.param("scale")});
    module.decls[ScaledBox].classRef = &classRef;
    declare(ShowBox, "show",
            kit.functionType({voidType, ArgPassKind::Ignore},
                             {{charType},
                              {charType},
                              {kit.basic(BuiltinKind::SChar, 8)},
                              {kit.basic(BuiltinKind::UChar, 8)},
                              {kit.basic(BuiltinKind::Bool, 8)},
                              {kit.basic(BuiltinKind::Double, 64)},
                              {kit.enumOf(color)},
                              {kit.enumOf(color)}}),
            {kit.param("c"), kit.param("nl"), kit.param("sc"), kit.param("uc"), kit.param("b"),
             kit.param("d"), kit.param("e"), kit.param("f")});
    declare(BumpBox, "bump", kit.functionType({kit.pointer(intType)}, {{kit.pointer(intType)}}),
            {kit.param("p")});
    // Every pointee type of the pointer cases is reachable from a declaration, as the compiler's
    // types are, so that their handles read back in the plain form.
    declare(HolderBox, "holder",
            kit.functionType({voidType, ArgPassKind::Ignore},
                             {{kit.pointer(nodeType)},
                              {kit.pointer(opaqueType)},
                              {kit.pointer(longType)},
                              {kit.pointer(voidTypedef)},
                              {kit.pointer(charType)},
                              {kit.pointer(typelessPointer)},
                              {kit.pointer(voidType)}}),
            {});
    module.link();

    for (int b = 0; b < BoxCount; ++b) {
      calls[b] = CallExpr{};
      calls[b].caller = &module.boxes[RunBox];
      calls[b].callee = &module.boxes[b];
    }
    calls[RunBox].caller = &builtinFunctions[BuiltinProcess].box;
  }

  // Pushes a frame of `call` under the current one with `pack` as its value pack.
  uint32_t push(CallExpr &call, const std::vector<uint8_t> &pack) {
    call.valueSize = static_cast<uint32_t>(pack.size());
    uint32_t index = pushFrame(&call);
    auto *bytes = static_cast<uint8_t *>(sharedRecord->valueBytes.allocate(pack.size() + 1));
    if (!pack.empty()) // an empty vector's data() may be null, and memcpy wants a pointer
      std::memcpy(bytes, pack.data(), pack.size());
    sharedRecord->frame(index).valueOffset = sharedRecord->valueBytes.indexOf(bytes);
    return index;
  }

  uint32_t pushAdd(int a, int b) {
    std::vector<uint8_t> pack;
    append<int32_t>(pack, a + b);
    append<int32_t>(pack, a);
    append<int32_t>(pack, b);
    return push(calls[AddBox], pack);
  }

  // Writes `bytes` into the program's memory at `address` and records the write.
  void store(void *address, const void *bytes, size_t n) {
    std::memcpy(address, bytes, n);
    writeMemory(reinterpret_cast<uint64_t>(address), n, nextMoment());
  }

  MetadataKit kit;
  TestModule module{BoxCount};
  CallExpr calls[BoxCount];
  ClassRef classRef;
  const RecordDecl *pointDecl;
  const TypeDesc *intType, *pointType, *nodeType, *opaqueType, *longType, *voidTypedef,
      *charType_, *voidType_, *typelessPointer;
};

TEST_F(CallTreeText, RootLineOfAKilledAndOfAnEndedRun) {
  EXPECT_EQ(treeText(0, 0), "- Process() Aborted\n");
  // The finaliser leaves the exit status in the root's pack and closes it.
  int32_t status = 0;
  std::memcpy(sharedRecord->valueBytes.element(sharedRecord->frame(0).valueOffset), &status, 4);
  sharedRecord->frame(0).endMoment = nextMoment();
  EXPECT_EQ(treeText(0, 0), "- Process() => 0\n");
}

TEST_F(CallTreeText, LinesOfPlainMethodVoidAndOpenCalls) {
  uint32_t run = push(calls[RunBox], {});
  uint32_t add = pushAdd(2, 3);
  closeFramesUpTo(add);
  std::vector<uint8_t> pack;
  append(pack, Point{2, 4}); // result
  append<uint64_t>(pack, 0x7ffe0000);
  append<int32_t>(pack, 2);
  uint32_t scaled = push(calls[ScaledBox], pack);
  closeFramesUpTo(scaled);
  uint32_t open = pushAdd(1, 1); // never returns
  (void)open;

  EXPECT_EQ(treeText(add, 1), "  - add(2, 3) => 5\n");
  EXPECT_EQ(treeText(scaled, 0), "- *->scaled(2) => Point {x=2, y=4}\n");
  EXPECT_EQ(treeText(run, 0), "- run() Aborted\n"
                              "  - add(2, 3) => 5\n"
                              "  - *->scaled(2) => Point {x=2, y=4}\n"
                              "  - add(1, 1) Aborted\n");
  closeFramesUpTo(run);
  EXPECT_EQ(treeText(run, 3).substr(0, 15), "      - run()\n ");
}

TEST_F(CallTreeText, BasicArgumentsAsTheValueViewsReadThem) {
  std::vector<uint8_t> pack;
  append<char>(pack, 'A');
  append<char>(pack, '\n');
  append<int8_t>(pack, 65);
  append<uint8_t>(pack, 200);
  append<uint8_t>(pack, 1);
  append<double>(pack, 0.1);
  append<int32_t>(pack, 1);
  append<int32_t>(pack, 7);
  uint32_t show = push(calls[ShowBox], pack);
  closeFramesUpTo(show);
  EXPECT_EQ(treeText(show, 0),
            R"(- show('A', '0x0A', 65, 200, true, 0.10000000000000001, "Green", 7))"
            "\n");
}

TEST_F(CallTreeText, SiblingsInTheOrderTheyBeganEachWithItsSubtree) {
  uint32_t run = push(calls[RunBox], {});
  uint32_t first = pushAdd(1, 0);
  closeFramesUpTo(pushAdd(10, 0));
  closeFramesUpTo(first);
  closeFramesUpTo(pushAdd(2, 0));
  uint32_t third = pushAdd(3, 0);
  closeFramesUpTo(pushAdd(30, 0));
  closeFramesUpTo(pushAdd(31, 0));
  closeFramesUpTo(third);
  closeFramesUpTo(run);
  EXPECT_EQ(treeText(0, 0), "- Process() Aborted\n"
                            "  - run()\n"
                            "    - add(1, 0) => 1\n"
                            "      - add(10, 0) => 10\n"
                            "    - add(2, 0) => 2\n"
                            "    - add(3, 0) => 3\n"
                            "      - add(30, 0) => 30\n"
                            "      - add(31, 0) => 31\n");
}

TEST_F(CallTreeText, ArgumentAtTheCallsStartAndResultAtItsEnd) {
  alignas(8) static int32_t counter;
  registerBlock(reinterpret_cast<uint64_t>(&counter), reinterpret_cast<uint64_t>(&counter) + 4,
                Heap);
  int32_t seven = 7, eight = 8;
  store(&counter, &seven, 4);
  std::vector<uint8_t> pack;
  append<uint64_t>(pack, reinterpret_cast<uint64_t>(&counter)); // result
  append<uint64_t>(pack, reinterpret_cast<uint64_t>(&counter)); // p
  uint32_t bump = push(calls[BumpBox], pack);
  store(&counter, &eight, 4);
  closeFramesUpTo(bump);
  EXPECT_EQ(treeText(bump, 0), "- bump(&7) => &8\n");
}

// Pointers followed into recorded memory with a budget of one level.
class PointerText : public CallTreeText {
protected:
  void SetUp() override {
    CallTreeText::SetUp();
    std::memset(memory, 0, sizeof memory);
    registerBlock(at(0), at(kBlockEnd), Heap);
    registerBlock(at(kShortBlock), at(kShortBlock + 4), Heap);
    int32_t seven = 7;
    store(memory, &seven, 4);
    Node node{7, 0, at(0)};
    store(memory + kNode, &node, sizeof node);
    Node last{9, 0, 0};
    store(memory + kLastNode, &last, sizeof last);
    store(memory + kText, "hello", 6);
    std::string longText(200, 'x');
    store(memory + kLongText, longText.c_str(), longText.size() + 1);
    moment = nextMoment();
  }

  uint64_t at(uint64_t offset) const { return reinterpret_cast<uint64_t>(memory) + offset; }

  std::string text(const TypeDesc *pointee, uint64_t address, uint32_t budget = 1) {
    uint8_t bytes[8];
    std::memcpy(bytes, &address, 8);
    ValueCursor c{bytes, bytes + 8};
    return textOfValue(pointerValueToJSON(c, pointee), moment, budget);
  }

  static constexpr uint64_t kNode = 8, kLastNode = 24, kText = 40, kLongText = 64,
                            kBlockEnd = 280, kShortBlock = 288;
  alignas(16) uint8_t memory[320];
  uint64_t moment;
};

TEST_F(PointerText, PointeesThatAreShownAndThoseThatAreNot) {
  int32_t unrecorded = 5;
  struct Case {
    const char *name;
    const TypeDesc *pointee;
    uint64_t address;
    uint32_t budget;
    std::string text;
  };
  const Case cases[] = {
      {"recorded int", intType, at(0), 1, "&7"},
      {"budget spent", intType, at(0), 0, "*"},
      {"null whatever the budget", intType, 0, 0, "0x0"},
      {"record whose pointer member is not followed", nodeType, at(kNode), 1,
       "&Node {value=7, next=*}"},
      {"record whose pointer member is null", nodeType, at(kLastNode), 1,
       "&Node {value=9, next=0x0}"},
      {"two levels with a budget of two", nodeType, at(kNode), 2, "&Node {value=7, next=&7}"},
      {"recorded text", charType_, at(kText), 1, R"(&"hello")"},
      {"text of at most 128 bytes", charType_, at(kLongText), 1,
       "&\"" + std::string(128, 'x') + "\""},
      {"void", voidType_, at(0), 1, "*"},
      {"typedef of void", voidTypedef, at(0), 1, "*"},
      {"record without a definition", opaqueType, at(0), 1, "*"},
      {"pointer without a pointee type", typelessPointer, at(0), 1, "*"},
      {"memory in no block", intType, reinterpret_cast<uint64_t>(&unrecorded), 1, "*"},
      {"pointee past the block's end", longType, at(kShortBlock), 1, "*"},
      {"pointee that fits the block", intType, at(kShortBlock), 1, "&0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.pointee, c.address, c.budget), c.text);
  }
}

TEST_F(PointerText, SealedTypeHandlesReadBack) {
  // The monitoring parent seals its identifiers; the pointee is found the same way.
  static const uint8_t key[32] = {1, 2, 3};
  setHandleKey(key);
  EXPECT_EQ(text(nodeType, at(kNode)), "&Node {value=7, next=*}");
  setHandleKey(nullptr);
}

TEST_F(PointerText, BlockThatDiedBeforeTheMoment) {
  uint64_t before = moment;
  retireBlock(at(0));
  moment = nextMoment();
  EXPECT_EQ(text(intType, at(0)), "*");
  moment = before;
  EXPECT_EQ(text(intType, at(0)), "&7");
}

// The call tree reads the records themselves; its line for a frame must be what the frame object
// of the views shows, read as the viewer reads it. Each case is one call of the holder box,
// redeclared with the case's types, whose pack holds the case's bytes; its line is compared with
// the line made from frameToJSON and printValueText, with identifiers sealed and plain.
class FrameLineText : public PointerText {
protected:
  static std::string lineFromFrameObject(uint32_t index) {
    llvm::json::Value value = frameToJSON(index);
    const llvm::json::Object &frame = *value.getAsObject();
    std::string text;
    llvm::raw_string_ostream os(text);
    os << "- ";
    if (frame.get("thisPointer")->getAsObject())
      os << "*->";
    os << *frame.getString("funcName") << '(';
    const llvm::json::Array &args = *frame.getArray("args");
    for (size_t i = 0; i < args.size(); ++i) {
      if (i != 0)
        os << ", ";
      printValueText(os, *args[i].getAsObject()->get("value"),
                     unsignedOfJson(frame.get("startMoment")), 1);
    }
    os << ')';
    if (*frame.getBoolean("aborted")) {
      os << " Aborted\n";
      return os.str();
    }
    const llvm::json::Object *result = frame.get("retValue")->getAsObject();
    if (!result || result->getString("type") != llvm::StringRef("basic") ||
        result->getString("kind") != llvm::StringRef("void")) {
      os << " => ";
      printValueText(os, *frame.get("retValue"), unsignedOfJson(frame.get("endMoment")), 1);
    }
    os << '\n';
    return os.str();
  }
};

TEST_F(FrameLineText, EveryKindOfValueAsItsFrameObjectShowsIt) {
  const TypeDesc *uintType = kit.basic(BuiltinKind::UInt, 32);
  const TypeDesc *doubleType = kit.basic(BuiltinKind::Double, 64);
  const TypeDesc *int128 = kit.basic(BuiltinKind::Int128, 128);
  const TypeDesc *bits =
      kit.record("Bits", 64,
                 {{"a", intType, 0, 3}, {"b", uintType, 3, 5}, {"c", charType_, 8, 7},
                  {"d", intType, 32, 0}});
  const TypeDesc *pair = kit.record("Pair", 128, {{"p", pointType, 0}, {"n", nodeType, 0}});
  const EnumDecl *color = kit.enumDecl("Col\xffor", intType, {{"R\xff" "ed", 0}, {"Blue", 2}});
  const TypeDesc *colorType = kit.enumOf(color);
  const TypeDesc *intAlias = kit.typedefOf("Int", intType);
  const TypeDesc *voidAlias = kit.typedefOf("Nothing", voidType_);
  const TypeDesc *function = kit.functionType({intType}, {});
  const TypeDesc *bad = kit.record("B\xc3(d", 32, {{"f\xe2\x82", intType, 0}});
  const TypeDesc *longDouble = kit.basic(BuiltinKind::LongDouble, 8 * sizeof(long double));
  using Pack = std::vector<uint8_t>;
  auto pointerTo = [](uint64_t address) {
    Pack p(8);
    std::memcpy(p.data(), &address, 8);
    return p;
  };
  auto join = [](std::initializer_list<Pack> parts) {
    Pack all;
    for (const Pack &p : parts)
      all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto ints = [](std::initializer_list<int32_t> values) {
    Pack p;
    for (int32_t v : values)
      append<int32_t>(p, v);
    return p;
  };
  auto doubles = [](std::initializer_list<double> values) {
    Pack p;
    for (double v : values)
      append<double>(p, v);
    return p;
  };
  Pack longDoubleBytes(sizeof(long double), 0);
  long double oneAndHalf = 1.5L;
  std::memcpy(longDoubleBytes.data(), &oneAndHalf, sizeof oneAndHalf);
  struct Case {
    const char *name;
    ParamShape result;
    std::vector<ParamShape> params;
    std::vector<ParamShape> extra;
    Pack pack;
  };
  const Case cases[] = {
      {"bit-fields", {voidType_, ArgPassKind::Ignore}, {{bits}},  {},
       ints({static_cast<int32_t>(0x00004175u | 0x5A00), -3})},
      {"nested records and arrays", {kit.array(intType, 3)}, {{kit.array(pointType, 2)}, {pair}},
       {}, join({ints({1, 2, 3}), ints({4, 5, 6, 7}), ints({8, 9}), ints({1, 0}),
                 pointerTo(at(0))})},
      {"enums, typedefs and a void typedef result", {voidAlias}, {{colorType}, {colorType},
       {intAlias}, {kit.typedefOf("P", kit.pointer(intType))}}, {},
       join({ints({0, 5, -7}), pointerTo(at(0))})},
      {"floating values", {doubleType}, {{kit.basic(BuiltinKind::Float, 32)}, {doubleType},
       {doubleType}, {longDouble}, {kit.basic(BuiltinKind::ShortAccum, 16)}}, {},
       [&] {
         Pack p = doubles({-0.0});
         float nan = std::numeric_limits<float>::quiet_NaN();
         append<float>(p, nan);
         append<double>(p, std::numeric_limits<double>::infinity());
         append<double>(p, 1e300);
         p.insert(p.end(), longDoubleBytes.begin(), longDoubleBytes.end());
         append<int16_t>(p, -200);
         return p;
       }()},
      {"integers of every width", {kit.basic(BuiltinKind::ULong, 64)},
       {{kit.basic(BuiltinKind::Long, 64)}, {kit.basic(BuiltinKind::Char16, 16)},
        {kit.basic(BuiltinKind::WCharSigned, 32)}, {kit.basic(BuiltinKind::Bool, 8)},
        {kit.basic(BuiltinKind::UChar, 8)}},
       {}, [] {
         Pack p;
         append<uint64_t>(p, ~uint64_t{0});
         append<int64_t>(p, INT64_MIN);
         append<uint16_t>(p, 0xFFFF);
         append<uint32_t>(p, 0xFFFFFFFF);
         append<uint8_t>(p, 2);
         append<uint8_t>(p, 255);
         return p;
       }()},
      {"pointers followed and not", {kit.pointer(nodeType)},
       {{kit.pointer(intType)}, {kit.pointer(charType_)}, {kit.pointer(voidType_)},
        {kit.pointer(opaqueType)}, {kit.pointer(kit.basic(BuiltinKind::Short, 16))},
        {kit.pointer(nodeType)}, {kit.pointer(longType)}},
       {}, join({pointerTo(at(kNode)), pointerTo(at(0)), pointerTo(at(kText)), pointerTo(at(0)),
                 pointerTo(at(0)), pointerTo(at(0)), pointerTo(0), pointerTo(at(kShortBlock))})},
      {"indirect, ignored and extra arguments", {pointType, ArgPassKind::Indirect},
       {{pointType, ArgPassKind::Indirect}, {intType, ArgPassKind::Ignore}, {intType}},
       {{doubleType}, {kit.pointer(intType)}, {nullptr}},
       join({pointerTo(at(0)), pointerTo(at(kNode)), ints({4}), doubles({2.5}),
             pointerTo(at(0))})},
      {"function, unknown record, no type and ill-formed names", {nullptr},
       {{function}, {opaqueType}, {nullptr}, {bad}}, {}, join({ints({1, 42})})},
      {"a type without a reader", {int128}, {{intType}}, {}, join({ints({1, 2, 3, 4, 9})})},
  };
  static const uint8_t key[32] = {9, 8, 7};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FunctionDecl &decl = module.decls[HolderBox];
    std::vector<const LocalVarDecl *> names;
    for (size_t i = 0; i < c.params.size(); ++i)
      names.push_back(kit.param("p"));
    decl.paramCount = names.size();
    decl.params = kit.pointers<LocalVarDecl>(std::move(names));
    std::vector<ParamType> entries;
    for (const ParamShape &p : c.params)
      entries.push_back(ParamType{p.type, p.passKind, {}});
    FunctionTypeDesc type{};
    type.header = {TypeKind::Function, 0};
    type.retType = c.result.type;
    type.retPassKind = c.result.passKind;
    type.params = entries.empty() ? nullptr : entries.data();
    type.paramCount = entries.size();
    decl.type = &type.header;
    std::vector<ParamType> extra;
    for (const ParamShape &p : c.extra)
      extra.push_back(ParamType{p.type, p.passKind, {}});
    calls[HolderBox].extraArgs = extra.empty() ? nullptr : extra.data();
    calls[HolderBox].extraArgCount = extra.size();
    uint32_t frame = push(calls[HolderBox], c.pack);
    closeFramesUpTo(frame);
    for (const uint8_t *handleKey : {static_cast<const uint8_t *>(key), (const uint8_t *)nullptr}) {
      setHandleKey(handleKey);
      testing::internal::CaptureStdout();
      std::string direct = treeText(frame, 0);
      std::string viaObjects = lineFromFrameObject(frame);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(direct, viaObjects) << (handleKey ? "sealed" : "plain");
    }
    setHandleKey(nullptr);
  }
}

// A sibling list far longer than the writer takes at a time keeps its order.
TEST_F(CallTreeText, LongSiblingListsInTheOrderTheyBegan) {
  constexpr int kCalls = 3 * 4096 + 7;
  uint32_t run = push(calls[RunBox], {});
  std::string expected = "- run()\n";
  for (int i = 0; i < kCalls; ++i) {
    uint32_t add = pushAdd(i, 0);
    expected += "  - add(" + std::to_string(i) + ", 0) => " + std::to_string(i) + "\n";
    if (i % 4096 == 4095) {
      closeFramesUpTo(pushAdd(-i, 0));
      expected += "    - add(" + std::to_string(-i) + ", 0) => " + std::to_string(-i) + "\n";
    }
    closeFramesUpTo(add);
  }
  closeFramesUpTo(run);
  EXPECT_EQ(treeText(run, 0), expected);
}

// Counts what it is given, without a buffer, so that a text of many gigabytes costs one call
// per write; keeps the last bytes to check where the text ends.
class CountingStream : public llvm::raw_ostream {
public:
  CountingStream() : llvm::raw_ostream(/*unbuffered=*/true) {}
  static constexpr size_t kTail = 64;
  uint64_t bytes = 0;
  std::string tail;

private:
  void write_impl(const char *p, size_t n) override {
    bytes += n;
    if (n >= kTail) {
      tail.assign(p + n - kTail, kTail);
      return;
    }
    tail.append(p, n);
    if (tail.size() > 4 * kTail)
      tail.erase(0, tail.size() - kTail);
  }
  uint64_t current_pos() const override { return bytes; }
};

TEST_F(CallTreeText, TreeAMillionLevelsDeep) {
  constexpr uint32_t kLevels = 1000000;
  for (uint32_t i = 0; i < kLevels; ++i)
    ASSERT_NE(push(calls[RunBox], {}), kNoIndex);
  CountingStream os;
  printCallTree(os, 0, 0);
  // "- Process() Aborted\n", then at depth d: 2d spaces and "- run() Aborted\n".
  uint64_t n = kLevels;
  EXPECT_EQ(os.bytes, 20 + n * 16 + n * (n + 1));
  std::string last = std::string(14, ' ') + "- run() Aborted\n";
  ASSERT_GE(os.tail.size(), last.size());
  EXPECT_EQ(os.tail.substr(os.tail.size() - last.size()), last);
}

} // namespace
