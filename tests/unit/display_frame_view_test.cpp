// Frame objects of recordings built directly: frames pushed with hand-made call sites and their
// value packs written as the compiler's pack routines would.
#include "display/views/frame_view.h"
#include "display/views/identifiers.h"

#include "display_test_records.h"
#include "recorder/calls/builtin_functions.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/threads/thread_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tolvan;
using namespace tolvan::test;

namespace {

std::string declHandle(const void *d) {
  return "\"" + encodeHandle(DeclHandle, reinterpret_cast<uint64_t>(d)) + "\"";
}
std::string typeHandle(const void *t) {
  return "\"" + encodeHandle(TypeHandle, reinterpret_cast<uint64_t>(t)) + "\"";
}
std::string intValue(int v) {
  return R"({"kind":"int","type":"basic","value":)" + std::to_string(v) + "}";
}
template <typename T> void append(std::vector<uint8_t> &pack, T value) {
  const auto *p = reinterpret_cast<const uint8_t *>(&value);
  pack.insert(pack.end(), p, p + sizeof value);
}

enum Box { Caller, Method, MakeStruct, Printf, NoDecl, BoxCount };

class FrameView : public ::testing::Test {
protected:
  void SetUp() override {
    setHandleKey(nullptr);
    startTestRuntime();
    runtimeThreadState.currentFrame = 0;

    const TypeDesc *i = kit.intType();
    cls = kit.recordDecl("C", TagKind::Class, {{"n", i, 0}});
    classType = kit.recordOf(cls, 32);
    classRef = ClassRef{0, classType, cls};
    structType = kit.record("Big", 256, {{"a", i, 0}});
    const TypeDesc *charPtr = kit.pointer(kit.basic(BuiltinKind::CharSigned, 8));

    auto name = [&](Box b, const char *n) { module.decls[b].header.name = n; };
    name(Caller, "run");
    module.decls[Caller].type =
        kit.functionType({kit.basic(BuiltinKind::Void, 0), ArgPassKind::Ignore}, {});
    name(Method, "m");
    module.decls[Method].type = kit.functionType({i}, {{kit.pointer(classType)}, {i}});
    module.decls[Method].classRef = &classRef;
    module.decls[Method].params = kit.pointers<LocalVarDecl>({kit.param("a")});
    module.decls[Method].paramCount = 1;
    name(MakeStruct, "make");
    module.decls[MakeStruct].type = kit.functionType({structType, ArgPassKind::Indirect}, {});
    name(Printf, "printf");
    module.decls[Printf].type = kit.functionType({i}, {{charPtr}});
    module.decls[Printf].params = kit.pointers<LocalVarDecl>({kit.param("fmt")});
    module.decls[Printf].paramCount = 1;
    module.boxes[NoDecl].decl = nullptr;
    module.link();

    for (int b = 0; b < BoxCount; ++b) {
      calls[b] = CallExpr{};
      calls[b].caller = &module.boxes[Caller];
      calls[b].callee = &module.boxes[b];
    }
    calls[Caller].caller = &builtinFunctions[BuiltinProcess].box;
    calls[Printf].extraArgs = kit.paramTypes({{i}, {kit.basic(BuiltinKind::Double, 64)}});
    calls[Printf].extraArgCount = 2;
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

  // The members of frame `index`'s object, each as compact JSON.
  std::string member(uint32_t index, const char *key) {
    llvm::json::Value v = frameToJSON(index);
    const llvm::json::Value *m = v.getAsObject()->get(key);
    return m ? jsonOf(*m) : "<absent>";
  }

  MetadataKit kit;
  TestModule module{BoxCount};
  CallExpr calls[BoxCount];
  const RecordDecl *cls;
  const TypeDesc *classType, *structType;
  ClassRef classRef;
};

TEST_F(FrameView, RootFrame) {
  int status = 3;
  std::memcpy(sharedRecord->valueBytes.element(sharedRecord->frame(0).valueOffset), &status, 4);
  const CallExpr &process = builtinFunctions[BuiltinProcess].callExpr;
  EXPECT_EQ(jsonOf(frameToJSON(0)),
            R"({"aborted":true,"args":[],"callExpr":{"address":)" +
                std::to_string(reinterpret_cast<uint64_t>(&process)) + R"(,"calleeDecl":)" +
                declHandle(&builtinFunctions[BuiltinProcess].decl) +
                R"(,"kind":"CallExpr","locRange":{"begin":0,"end":0,"path":""},"parentDecl":")" +
                std::string(24, '0') +
                R"("},"endMoment":18446744073709551615,"funcName":"Process","id":0,)"
                R"("lostParent":true,"parent":4294967295,"retValue":)" +
                intValue(3) + R"(,"startMoment":0,"thisPointer":null})");
}

TEST_F(FrameView, GlobalCtorsFrameUnderTheRoot) {
  uint32_t ctors = pushFrame(&builtinFunctions[BuiltinGlobalCtors].callExpr);
  closeFramesUpTo(ctors);
  const TFrame &f = sharedRecord->frame(ctors);
  EXPECT_EQ(member(ctors, "retValue"), R"({"kind":"void","type":"basic","value":"void"})");
  EXPECT_EQ(member(ctors, "args"), "[]");
  EXPECT_EQ(member(ctors, "lostParent"), "false");
  EXPECT_EQ(member(ctors, "aborted"), "false");
  EXPECT_EQ(member(ctors, "funcName"), R"("GlobalCtors")");
  EXPECT_EQ(member(ctors, "parent"), "0");
  EXPECT_EQ(member(ctors, "id"), std::to_string(ctors));
  EXPECT_EQ(member(ctors, "startMoment"), std::to_string(uint64_t{f.startMoment}));
  EXPECT_EQ(member(ctors, "endMoment"), std::to_string(uint64_t{f.endMoment}));
}

TEST_F(FrameView, MethodCallWithItsObjectPointer) {
  uint32_t outer = push(calls[Caller], {});
  std::vector<uint8_t> pack;
  append<int32_t>(pack, 42);              // result
  append<uint64_t>(pack, 0x7ffe12345678); // this
  append<int32_t>(pack, -5);              // a
  uint32_t m = push(calls[Method], pack);
  closeFramesUpTo(m);
  EXPECT_EQ(member(m, "retValue"), intValue(42));
  EXPECT_EQ(member(m, "thisPointer"), R"({"address":140729203840632,"baseType":)" +
                                          typeHandle(classType) + R"(,"type":"pointer"})");
  EXPECT_EQ(member(m, "args"), R"([{"name":"a","value":)" + intValue(-5) + "}]");
  EXPECT_EQ(member(m, "lostParent"), "false");
  EXPECT_EQ(member(m, "parent"), std::to_string(outer));
  EXPECT_EQ(member(m, "aborted"), "false");
  EXPECT_EQ(member(outer, "aborted"), "true");
  EXPECT_EQ(member(outer, "endMoment"), "18446744073709551615");
  EXPECT_EQ(member(outer, "lostParent"), "false") << "run is called from the Process call site";
}

TEST_F(FrameView, IndirectReturnAndVariadicCall) {
  push(calls[Caller], {});
  std::vector<uint8_t> pack;
  append<uint64_t>(pack, 0x1000); // the hidden result address
  uint32_t make = push(calls[MakeStruct], pack);
  closeFramesUpTo(make);
  EXPECT_EQ(member(make, "retValue"),
            R"({"address":4096,"baseType":)" + typeHandle(structType) + R"(,"type":"pointer"})");
  EXPECT_EQ(member(make, "args"), "[]");

  pack.clear();
  append<int32_t>(pack, 9);
  append<uint64_t>(pack, 0x2000);
  append<int32_t>(pack, 7);
  append<double>(pack, 2.5);
  uint32_t p = push(calls[Printf], pack);
  closeFramesUpTo(p);
  EXPECT_EQ(member(p, "retValue"), intValue(9));
  EXPECT_EQ(member(p, "thisPointer"), "null");
  std::string args = member(p, "args");
  EXPECT_EQ(args.substr(0, 32), R"([{"name":"fmt","value":{"address)");
  EXPECT_NE(args.find(R"({"name":"","value":)" + intValue(7) + "}," +
                      R"({"name":"","value":{"kind":"double","type":"basic","value":2.5}}])"),
            std::string::npos)
      << args;
}

TEST_F(FrameView, ParentThatIsNotTheCallersFunctionAndCalleeWithoutDeclaration) {
  // A frame of printf straight under the root: its call site lies in run, which left no frame.
  std::vector<uint8_t> pack(24, 0);
  uint32_t p = push(calls[Printf], pack);
  closeFramesUpTo(p);
  EXPECT_EQ(member(p, "lostParent"), "true");

  // Nothing says how the pack of a box without a declaration is laid out, so it is not read,
  // however large it claims to be.
  push(calls[Caller], {});
  uint32_t n = pushFrame(&calls[NoDecl]);
  calls[NoDecl].valueSize = 1u << 30;
  EXPECT_EQ(member(n, "funcName"), R"("")");
  EXPECT_EQ(member(n, "args"), "[]");
  EXPECT_EQ(member(n, "retValue"), "null");
  EXPECT_EQ(member(n, "thisPointer"), "null");
  EXPECT_EQ(member(n, "lostParent"), "false");
  EXPECT_NE(member(n, "callExpr").find(R"("calleeDecl":")" + std::string(24, '0')),
            std::string::npos);
}

} // namespace
