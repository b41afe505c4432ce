// Declarations, call sites and types written as JSON from hand-made metadata records.
#include "display/views/decl_views.h"
#include "display/views/identifiers.h"
#include "display/views/type_views.h"

#include "display_test_records.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/threads/thread_state.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolvan;
using namespace tolvan::test;

namespace {

std::string handle(const void *decl) {
  return encodeHandle(DeclHandle, reinterpret_cast<uint64_t>(decl));
}
std::string quoted(const std::string &s) { return "\"" + s + "\""; }
const std::string kNullDecl = quoted(std::string(24, '0'));
const std::string kRange = R"({"begin":1,"end":2,"path":"a.c"})";

class DeclViews : public ::testing::Test {
protected:
  void SetUp() override {
    setHandleKey(nullptr);
    startTestRuntime();
  }
  MetadataKit kit;
};

TEST_F(DeclViews, LocationsAndHandleLists) {
  EXPECT_EQ(jsonOf(locRangeToJSON(LocRange{7, nullptr, 3, 4294967295u})),
            R"({"begin":3,"end":4294967295,"path":""})");
  EXPECT_EQ(jsonOf(locRangeToJSON(LocRange{7, "dir/\xff.c", 0, 1})),
            "{\"begin\":0,\"end\":1,\"path\":\"dir/\xef\xbf\xbd.c\"}");
  EXPECT_EQ(jsonOf(declHandlesToJSON(static_cast<const DeclDesc *const *>(nullptr), 0)), "[]");
  const DeclDesc a = MetadataKit::header(DeclKind::TypedefDecl, "a");
  const DeclDesc *list[] = {&a, nullptr};
  EXPECT_EQ(jsonOf(declHandlesToJSON(list, 2)), "[" + quoted(handle(&a)) + "," + kNullDecl + "]");
}

TEST_F(DeclViews, EveryPlainDeclarationKind) {
  const TypeDesc *i = kit.intType();
  const EnumDecl *color = kit.enumDecl("Color", i, {{"Red", 0}, {"All", ~uint64_t{0}}});
  const RecordDecl *rec = kit.recordDecl("R", TagKind::Union, {{"B", i, 0, 0, true}, {"x", i, 0}});
  RecordDecl oddTag = *rec;
  oddTag.tagKind = static_cast<TagKind>(7);
  LocalVarDecl local = *kit.param("v");
  local.isParam = 0;
  TypedefDecl td{MetadataKit::header(DeclKind::TypedefDecl, nullptr), i};

  struct Case {
    const char *what;
    const DeclDesc *decl;
    std::string json;
  } cases[] = {
      {"null", nullptr, "null"},
      {"base field", &rec->fields[0]->header,
       R"({"isBase":true,"kind":"FieldDecl","locRange":)" + kRange + R"(,"name":"B"})"},
      {"field", &rec->fields[1]->header,
       R"({"isBase":false,"kind":"FieldDecl","locRange":)" + kRange + R"(,"name":"x"})"},
      {"enum", &color->header,
       R"({"elements":[)" + quoted(handle(color->enumerators[0])) + "," +
           quoted(handle(color->enumerators[1])) + R"(],"kind":"EnumDecl","locRange":)" + kRange +
           R"(,"name":"Color"})"},
      {"enumerator of all ones", &color->enumerators[1]->header,
       R"({"kind":"EnumConstantDecl","locRange":)" + kRange +
           R"(,"name":"All","value":18446744073709551615})"},
      {"record", &rec->header,
       R"({"fields":[)" + quoted(handle(rec->fields[0])) + "," + quoted(handle(rec->fields[1])) +
           R"(],"kind":"RecordDecl","locRange":)" + kRange + R"(,"name":"R","tagKind":"union"})"},
      {"tag kind 7", &oddTag.header,
       R"({"fields":[)" + quoted(handle(rec->fields[0])) + "," + quoted(handle(rec->fields[1])) +
           R"(],"kind":"RecordDecl","locRange":)" + kRange + R"(,"name":"R","tagKind":""})"},
      {"typedef without a name", &td.header,
       R"({"kind":"TypedefDecl","locRange":)" + kRange + R"(,"name":""})"},
      {"parameter", &kit.param("p")->header,
       R"({"isParam":true,"kind":"LocalVarDecl","locRange":)" + kRange + R"(,"name":"p"})"},
      {"local", &local.header,
       R"({"isParam":false,"kind":"LocalVarDecl","locRange":)" + kRange + R"(,"name":"v"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonOf(declToJSON(c.decl)), c.json);
  }
}

// A function declared twice (prototype and definition share the box), a method, and a body
// with every statement kind.
TEST_F(DeclViews, FunctionsAreWrittenFromTheirBoxsDeclarationWithItsCallCount) {
  TestModule m(2);
  FunctionDecl &def = m.decls[0], &callee = m.decls[1];
  const RecordDecl *cls = kit.recordDecl("C", TagKind::Class, {});
  ClassRef classRef{0, kit.recordOf(cls, 8), cls};
  const LocalVarDecl *a = kit.param("a");
  def.header = MetadataKit::header(DeclKind::FunctionDecl, "f", MetadataKit::range("f.cc", 5, 9));
  def.mangleName = "_ZN1C1fEi";
  def.isDef = 1;
  def.classRef = &classRef;
  def.params = kit.pointers<LocalVarDecl>({a});
  def.paramCount = 1;
  callee.header.name = "g";

  CallExpr known{};
  known.caller = &m.boxes[0];
  known.callee = &m.boxes[1];
  known.locRange = MetadataKit::range("f.cc", 6, 7);
  CallExpr unknownCallee = known;
  unknownCallee.callee = nullptr;
  DeclRefExpr member{{StmtKind::MemberExpr, 0, MetadataKit::range("f.cc", 7, 8)}, &a->header};
  DeclRefExpr ref{{StmtKind::DeclRefExpr, 0, MetadataKit::range("f.cc", 8, 9)}, nullptr};
  DeclRefExpr kind3 = ref;
  kind3.header.kind = static_cast<StmtKind>(3);
  def.stmts = kit.pointers<StmtDesc>({reinterpret_cast<const StmtDesc *>(&known),
                                      reinterpret_cast<const StmtDesc *>(&unknownCallee),
                                      &member.header, &ref.header, &kind3.header});
  def.stmtCount = 5;
  m.link();

  FunctionDecl prototype{};
  prototype.header = MetadataKit::header(DeclKind::FunctionDecl, "proto-name");
  prototype.box = &m.boxes[0];
  CallExpr callOfF{};
  callOfF.callee = &m.boxes[0];
  runtimeThreadState.currentFrame = 0;
  for (int i = 0; i < 3; ++i)
    pushFrame(&callOfF);

  auto call = [&](const CallExpr &c, uint32_t begin, const std::string &calleeDecl) {
    return R"({"address":)" + std::to_string(reinterpret_cast<uint64_t>(&c)) + R"(,"calleeDecl":)" +
           calleeDecl + R"(,"kind":"CallExpr","locRange":{"begin":)" + std::to_string(begin) +
           R"(,"end":)" + std::to_string(begin + 1) + R"(,"path":"f.cc"},"parentDecl":)" +
           quoted(handle(&def)) + "}";
  };
  auto ref_ = [&](const DeclRefExpr &r, const char *kind, uint32_t begin,
                  const std::string &parent) {
    return R"({"address":)" + std::to_string(reinterpret_cast<uint64_t>(&r)) + R"(,"kind":")" +
           kind + R"(","locRange":{"begin":)" + std::to_string(begin) + R"(,"end":)" +
           std::to_string(begin + 1) + R"(,"path":"f.cc"},"parentDecl":)" + parent + "}";
  };
  std::string expected =
      R"({"calledCount":3,"classDecl":)" + quoted(handle(cls)) +
      R"(,"isDef":true,"kind":"FunctionDecl","locRange":{"begin":5,"end":9,)"
      R"("path":"f.cc"},"mangleName":"_ZN1C1fEi","name":"f","params":[)" +
      quoted(handle(a)) + R"(],"stmts":[)" + call(known, 6, quoted(handle(&callee))) + "," +
      call(unknownCallee, 6, kNullDecl) + "," + ref_(member, "MemberExpr", 7, quoted(handle(a))) +
      "," + ref_(ref, "DeclRefExpr", 8, kNullDecl) + "," +
      ref_(kind3, "DeclRefExpr", 8, kNullDecl) + "]}";
  EXPECT_EQ(jsonOf(declToJSON(&def.header)), expected);
  EXPECT_EQ(jsonOf(declToJSON(&prototype.header)), expected) << "the box's declaration is shown";

  // The callee: no class, no parameters, no statements, never called.
  EXPECT_EQ(jsonOf(declToJSON(&callee.header)),
            R"({"calledCount":0,"classDecl":null,"isDef":false,"kind":"FunctionDecl","locRange":)"
            R"({"begin":0,"end":0,"path":""},"mangleName":"","name":"g","params":[],"stmts":[]})");
}

TEST_F(DeclViews, GlobalsAreWrittenFromTheirVarRefWithTheirOwnConstructor) {
  TestModule m(1);
  m.link();
  GlobalVarDecl shown{};
  shown.header =
      MetadataKit::header(DeclKind::GlobalVarDecl, "counter", MetadataKit::range("g.c", 10, 17));
  shown.mangleName = "_Z7counter";
  shown.isDef = 1;
  GlobalVarRef varRef{{0, 0}, &shown};
  CallExpr ctor{};
  ctor.callee = &m.boxes[0];
  GlobalVarDecl extern_{};
  extern_.header = MetadataKit::header(DeclKind::GlobalVarDecl, "other-name");
  extern_.varRef = &varRef;
  extern_.ctor = &ctor;
  shown.varRef = &varRef;

  EXPECT_EQ(jsonOf(declToJSON(&extern_.header)),
            R"({"ctor":{"address":)" + std::to_string(reinterpret_cast<uint64_t>(&ctor)) +
                R"(,"calleeDecl":)" + quoted(handle(&m.decls[0])) +
                R"(,"kind":"CallExpr","locRange":{"begin":0,"end":0,"path":""},"parentDecl":)" +
                kNullDecl +
                R"(},"isDef":true,"kind":"GlobalVarDecl","locRange":{"begin":10,)"
                R"("end":17,"path":"g.c"},"mangleName":"_Z7counter","name":"counter"})");
  EXPECT_EQ(jsonOf(declToJSON(&shown.header)),
            R"({"ctor":null,"isDef":true,"kind":"GlobalVarDecl","locRange":{"begin":10,)"
            R"("end":17,"path":"g.c"},"mangleName":"_Z7counter","name":"counter"})");
}

TEST_F(DeclViews, TypesListRecordMembersOnlyAtTheTop) {
  const TypeDesc *i = kit.intType();
  const TypeDesc *u8 = kit.basic(BuiltinKind::UChar, 8);
  const RecordDecl *baseDecl = kit.recordDecl("Base", TagKind::Struct, {{"b", u8, 0}});
  const TypeDesc *base = kit.recordOf(baseDecl, 8);
  // Node refers to itself through a pointer member.
  RecordDecl *node = const_cast<RecordDecl *>(kit.recordDecl("Node", TagKind::Class, {}));
  const TypeDesc *nodeType = kit.recordOf(node, 128);
  node->fields = kit.pointers<FieldDecl>(
      {kit.recordDecl("", TagKind::Struct, {{"Base", base, 0, 0, true}})->fields[0],
       kit.recordDecl("", TagKind::Struct, {{"next", kit.pointer(nodeType), 64}})->fields[0],
       kit.recordDecl("", TagKind::Struct, {{"n", i, 32}})->fields[0]});
  node->fieldCount = 3;
  const TypeDesc *opaque = kit.recordOf(nullptr, 0);
  const EnumDecl *e = kit.enumDecl("E", i, {{"A", 1}, {"M", ~uint64_t{0}}});

  const std::string intJ = R"({"kind":"int","type":"basic"})";
  const std::string baseJ = R"({"members":[],"name":"Base","tagKind":"struct","type":"record"})";
  const std::string nodeMembers = R"({"members":[)" + baseJ +
                                  R"(,{"baseType":{"members":[],"name":"Node","tagKind":"class",)"
                                  R"("type":"record"},"type":"pointer"},)" +
                                  intJ + R"(],"name":"Node","tagKind":"class","type":"record"})";
  struct Case {
    const char *what;
    const TypeDesc *type;
    int depth;
    std::string json;
  } cases[] = {
      {"basic", i, 0, intJ},
      {"record at the top", nodeType, 0, nodeMembers},
      {"record below the top", nodeType, 1,
       R"({"members":[],"name":"Node","tagKind":"class","type":"record"})"},
      {"pointer to a record", kit.pointer(nodeType), 0,
       R"({"baseType":)" + nodeMembers + R"(,"type":"pointer"})"},
      {"typedef chain", kit.typedefOf("T2", kit.typedefOf("T1", i)), 0,
       R"({"baseType":{"baseType":)" + intJ +
           R"(,"name":"T1","type":"typedef"},"name":"T2","type":"typedef"})"},
      {"enum", kit.enumOf(e), 0,
       R"({"baseType":)" + intJ +
           R"(,"enumerator":[{"name":"A","value":1},{"name":"M","value":18446744073709551615}],)"
           R"("name":"E","type":"enum"})"},
      {"array of records", kit.array(base, 3), 0,
       R"({"baseType":{"members":[{"kind":"unsigned char","type":"basic"}],"name":"Base",)"
       R"("tagKind":"struct","type":"record"},"length":3,"type":"array"})"},
      {"function",
       kit.functionType({kit.basic(BuiltinKind::Void, 0), ArgPassKind::Ignore},
                        {{i}, {base, ArgPassKind::Indirect}}),
       0,
       R"({"params":[)" + intJ +
           R"(,{"members":[{"kind":"unsigned char","type":"basic"}],)"
           R"("name":"Base","tagKind":"struct","type":"record"}],"retType":{"kind":"void",)"
           R"("type":"basic"},"type":"function"})"},
      {"record without a definition", opaque, 0, R"("unknown record")"},
      {"pointer to one", kit.pointer(opaque), 1,
       R"({"baseType":"unknown record","type":"pointer"})"},
      {"pointer without a pointee descriptor", kit.pointer(nullptr), 0,
       R"({"baseType":null,"type":"pointer"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonOf(typeToJSON(c.type, c.depth)), c.json);
  }
}

} // namespace
