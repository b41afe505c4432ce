// The records the kit emits, read back as the library reads them. This test binary is a kit
// module that libTolvan.so links at start-up, so what is checked here is the state after the
// library's linking and the kit's completion (which would have ended the process had a record
// been made at run time).
#define TOLVAN_KIT_SOURCE_PATH "tests/kit/kit_records_test.cpp"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

using tolvan::FuncBox;

namespace records {

// Two 4-byte ints make 8 bytes without padding. The tests below rely on this: y at bit offset 32,
// a type of 64 bits, and a result small enough to come back in registers.
struct Point {
  int x;
  int y;
};
// At 32 bytes this is over the 16 bytes that either target returns in general registers, so a
// function returning it gets the address of the result from its caller.
struct Big {
  long a, b, c, d;
};
// The one-byte underlying type is deliberate: it makes the enumeration's size 8 bits and its
// underlying descriptor UChar, where the default would give 32 bits and Int.
enum class Colour : uint8_t { Red = 1, Green = 2 };
struct Opaque; // never described

// Records that point at themselves and at each other, as lists and graphs do.
struct ListNode {
  int value;
  ListNode *next;
};
struct TreeNode {
  TreeNode *parent;
  TreeNode *children[2];
};
// Vertex holds a pointer to Edge before Edge is complete, which is why both this forward
// declaration and the TOLVAN_KIT_DECLARE_RECORD below are needed.
struct Edge;
struct Vertex {
  Edge *firstEdge;
};
struct Edge {
  Vertex *to;
  Edge *nextEdge;
};

} // namespace records

using records::Big;
using records::Colour;
using records::Point;

TOLVAN_KIT_RECORD(records::Point, x, y);
TOLVAN_KIT_RECORD(records::Big, a, b, c, d);
TOLVAN_KIT_ENUM(records::Colour, Red, Green);
TOLVAN_KIT_RECORD(records::ListNode, value, next);
TOLVAN_KIT_RECORD(records::TreeNode, parent, children);
// Must stay above Vertex's record. Describing firstEdge makes the descriptor of a pointer to Edge,
// which asks whether Edge is a declared record; without this marker the primary template would
// answer, and the later TOLVAN_KIT_RECORD for Edge would no longer compile.
TOLVAN_KIT_DECLARE_RECORD(records::Edge);
TOLVAN_KIT_RECORD(records::Vertex, firstEdge);
TOLVAN_KIT_RECORD(records::Edge, to, nextEdge);

TOLVAN_KIT_MODULE();

static int add(int a, int b) { return a + b; }
static Point makePoint(int x, int y) { return {x, y}; }
static Big makeBig(long a) { return {a, a + 1, a + 2, a + 3}; }
static int scaled(Point *self, int scale) { return (self->x + self->y) * scale; }
// Reads exactly `count` ints, so the caller must pass at least that many extra arguments, each an
// int after promotion. char and short arguments qualify because variadic calls promote them.
static int sumInts(int count, ...) {
  va_list args;
  va_start(args, count);
  int sum = 0;
  for (int i = 0; i < count; ++i)
    sum += va_arg(args, int);
  va_end(args);
  return sum;
}
// Its box stands in as the caller in callAdd and callSum; those tests look at the box's address,
// not at what the body does.
static int run() { return 0; }

// The order of the ten declarations from here to malloc is checked by BoxTableInDeclarationOrder.
// A box added, removed or moved here needs the same change in that test's list.
TOLVAN_KIT_FUNCTION(add, FuncBox::Recorded | FuncBox::Instrumented, "a", "b");
// Only the first of the two parameters is named, so that ResultsAndParameterNames can see the
// second one get an empty name.
TOLVAN_KIT_FUNCTION(makePoint, FuncBox::Recorded, "x");
TOLVAN_KIT_FUNCTION(makeBig, FuncBox::Recorded, "a");
// The name list leaves out self: a method's declaration counts only the parameters after the
// object pointer, while its function type counts both.
TOLVAN_KIT_METHOD(records::Point, scaled, FuncBox::Recorded, "scale");
TOLVAN_KIT_FUNCTION(sumInts, FuncBox::Recorded, "count");
// Three boxes share the code of add: its own, this one with a separate declaration, and the bare
// one below with no declaration at all.
TOLVAN_KIT_FUNCTION_AS(addAgain, add, 0);
TOLVAN_KIT_BARE_FUNCTION_AS(addBare, add, FuncBox::Collapses);
TOLVAN_KIT_FUNCTION(run, FuncBox::Recorded);
TOLVAN_KIT_EXTERN_FUNCTION(strlen, 0);
TOLVAN_KIT_EXTERN_FUNCTION(malloc, 0);

int counter;
Point origin;
TOLVAN_KIT_GLOBAL(counter);
TOLVAN_KIT_GLOBAL(origin);

static void firstInit() {}
static void secondInit() {}
// The priorities are declared in descending order, and firstInit appears again as a destructor
// with another priority, so a mix-up of the two tables or of their entries shows. The bodies are
// empty, so running them changes nothing the tests read.
TOLVAN_KIT_GLOBAL_CTOR(firstInit, 5);
TOLVAN_KIT_GLOBAL_CTOR(secondInit, 0);
TOLVAN_KIT_GLOBAL_DTOR(firstInit, 7);

// Declared out of hash order; the kit sorts them at completion.
TOLVAN_KIT_FILE(fileB, "b.cpp", TOLVAN_KIT_DECL(add), TOLVAN_KIT_DECL(counter));
TOLVAN_KIT_FILE(fileA, "a.cpp", tolvan::kit::recordDecl<Point>());
// fileC and fileD carry no declarations; they give the sort by path hash more entries to order,
// and bring the compiled files to the four that FileTablesSortedAndCounted expects.
TOLVAN_KIT_FILE(fileC, "c.cpp");
TOLVAN_KIT_FILE(fileD, "d.cpp");
TOLVAN_KIT_SHARED_FILE(shared, "records.h", tolvan::kit::enumDecl<Colour>());

namespace {

using namespace tolvan;

const LinkModule &module() { return TOLVAN_KIT_MODULE_RECORD(main); }

// Maps a null name to the empty string so that comparisons never read through null. As a result, a
// check against "" passes for a null pointer as well as for an empty name.
std::string_view text(const char *s) { return s ? s : ""; }

TEST(KitModule, LinkedByTheLibraryAtStartUp) {
  EXPECT_EQ(module().version, 3001002u);
  // The only instrumented module of the process.
  EXPECT_EQ(module().baseSlot, 3u);
  // Being both the last module in the chain and the one tolvan_LinkModule names, this module has
  // to be alone in the process; a second linked module would break these checks.
  EXPECT_EQ(module().next, nullptr);
  EXPECT_EQ(&tolvan_LinkModule, &module());
}

TEST(KitModule, BoxTableInDeclarationOrder) {
  const FuncBox *expected[] = {&TOLVAN_KIT_BOX(add),     &TOLVAN_KIT_BOX(makePoint),
                               &TOLVAN_KIT_BOX(makeBig), &TOLVAN_KIT_BOX(scaled),
                               &TOLVAN_KIT_BOX(sumInts), &TOLVAN_KIT_BOX(addAgain),
                               &TOLVAN_KIT_BOX(addBare), &TOLVAN_KIT_BOX(run),
                               &TOLVAN_KIT_BOX(strlen),  &TOLVAN_KIT_BOX(malloc)};
  // This file's boxes are one run of the module's table, wherever the other files' boxes lie.
  auto at = [](const FuncBox *box) { return reinterpret_cast<uintptr_t>(box); };
  // Addresses are compared as integers, because ordering pointers into what the language sees as
  // separate objects is unspecified.
  uintptr_t first = at(expected[0]);
  ASSERT_GE(first, at(module().funcBoxes));
  ASSERT_LE(first + sizeof(FuncBox) * std::size(expected), at(module().funcBoxesEnd));
  // Each box must lie exactly one sizeof(FuncBox) after the one before. Padding between boxes
  // would break any walk over the table by pointer increment, such as the loop below.
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(at(expected[i]), first + sizeof(FuncBox) * i) << i;
  // Covers the whole module's table, including boxes declared in other source files, so each must
  // point back at the same module record.
  for (const FuncBox *box = module().funcBoxes; box != module().funcBoxesEnd; ++box)
    EXPECT_EQ(box->module, &module());
}

TEST(KitModule, FunctionBoxAndDeclaration) {
  const FuncBox &box = TOLVAN_KIT_BOX(add);
  EXPECT_EQ(box.function, reinterpret_cast<CodePointer>(&add));
  EXPECT_EQ(box.address, reinterpret_cast<uint64_t>(&add));
  EXPECT_EQ(box.flags, FuncBox::Recorded | FuncBox::Instrumented);
  // Two ints fit in the argument registers on both targets, so nothing is left for the stack.
  EXPECT_EQ(box.stackArgBytes, 0u);
  // Values are packed back to back without padding: a 4-byte result and two 4-byte arguments, 4 +
  // 4 + 4 = 12.
  EXPECT_EQ(box.valueSize, 12u); // result, a, b
  EXPECT_NE(box.packArgs, nullptr);
  EXPECT_NE(box.packResult, nullptr);

  const FunctionDecl *decl = box.decl;
  ASSERT_NE(decl, nullptr);
  EXPECT_EQ(decl->header.kind, DeclKind::FunctionDecl);
  EXPECT_EQ(text(decl->header.name), "add");
  EXPECT_EQ(text(decl->mangleName), "add");
  EXPECT_EQ(decl->nameHash, kit::textHash("add"));
  EXPECT_EQ(decl->box, &box);
  EXPECT_EQ(decl->isDef, 1u);
  EXPECT_EQ(decl->classRef, nullptr);
  EXPECT_EQ(text(decl->header.locRange.path), "tests/kit/kit_records_test.cpp");
  EXPECT_EQ(decl->header.locRange.pathHash, kit::textHash("tests/kit/kit_records_test.cpp"));
  // ASSERT rather than EXPECT, since the lines after it index params and must not run on a shorter
  // array.
  ASSERT_EQ(decl->paramCount, 2u);
  EXPECT_EQ(text(decl->params[0]->header.name), "a");
  EXPECT_EQ(text(decl->params[1]->header.name), "b");
  EXPECT_EQ(decl->params[1]->isParam, 1u);

  // typeOf hands out the address of a descriptor's header, its first member, so a cast back to the
  // full descriptor is valid only for the type that header.kind names. The kind is therefore
  // checked before the other fields are read.
  const auto *type = reinterpret_cast<const FunctionTypeDesc *>(decl->type);
  ASSERT_EQ(type->header.kind, TypeKind::Function);
  EXPECT_EQ(reinterpret_cast<const BasicTypeDesc *>(type->retType)->builtinKind, BuiltinKind::Int);
  EXPECT_EQ(type->retPassKind, ArgPassKind::Direct);
  ASSERT_EQ(type->paramCount, 2u);
  EXPECT_EQ(type->params[0].type, type->retType); // one shared descriptor for int
  EXPECT_EQ(type->params[0].passKind, ArgPassKind::Direct);
}

TEST(KitModule, ResultsAndParameterNames) {
  // Unnamed parameters get the empty name; a record result comes back in registers, a 32-byte
  // one through its address.
  const FunctionDecl *point = TOLVAN_KIT_BOX(makePoint).decl;
  ASSERT_EQ(point->paramCount, 2u);
  EXPECT_EQ(text(point->params[0]->header.name), "x");
  EXPECT_EQ(text(point->params[1]->header.name), "");
  const auto *pointType = reinterpret_cast<const FunctionTypeDesc *>(point->type);
  EXPECT_EQ(pointType->retType, kit::typeOf<Point>());
  EXPECT_EQ(pointType->retPassKind, ArgPassKind::Direct);
  // The 8-byte Point result and two 4-byte ints: 8 + 4 + 4 = 16.
  EXPECT_EQ(TOLVAN_KIT_BOX(makePoint).valueSize, 16u);

  const auto *bigType = reinterpret_cast<const FunctionTypeDesc *>(TOLVAN_KIT_BOX(makeBig).decl->type);
  EXPECT_EQ(bigType->retPassKind, ArgPassKind::Indirect);
  // An indirect result takes only the 8 bytes of its address in the pack, not the 32 of the
  // record, so 8 + 8 = 16.
  EXPECT_EQ(TOLVAN_KIT_BOX(makeBig).valueSize, 16u); // the result's address, a

  // No function here returns void and takes an int, so the descriptor is asked for by type alone.
  const auto *voidResult = reinterpret_cast<const FunctionTypeDesc *>(
      kit::typeOf<void(int)>());
  EXPECT_EQ(voidResult->retPassKind, ArgPassKind::Ignore);
  EXPECT_EQ(reinterpret_cast<const BasicTypeDesc *>(voidResult->retType)->builtinKind,
            BuiltinKind::Void);
}

TEST(KitModule, MethodHasObjectPointerFirst) {
  const FunctionDecl *decl = TOLVAN_KIT_BOX(scaled).decl;
  ASSERT_NE(decl->classRef, nullptr);
  EXPECT_EQ(decl->classRef->classType, kit::typeOf<Point>());
  EXPECT_EQ(decl->classRef->classDecl, &kit::RecordInfo<Point>::decl);
  ASSERT_EQ(decl->paramCount, 1u);
  EXPECT_EQ(text(decl->params[0]->header.name), "scale");
  const auto *type = reinterpret_cast<const FunctionTypeDesc *>(decl->type);
  // Two here against one in the declaration above: the function type includes the object pointer,
  // which the declaration leaves out.
  ASSERT_EQ(type->paramCount, 2u);
  const auto *self = reinterpret_cast<const PointerTypeDesc *>(type->params[0].type);
  EXPECT_EQ(self->header.kind, TypeKind::Pointer);
  EXPECT_EQ(self->pointee, kit::typeOf<Point>());
  // The int result, the object pointer and scale, packed without the padding that would align the
  // pointer: 16 bytes.
  EXPECT_EQ(TOLVAN_KIT_BOX(scaled).valueSize, 4u + 8u + 4u);
}

TEST(KitModule, FurtherBoxesOfOneFunction) {
  EXPECT_EQ(TOLVAN_KIT_BOX(addAgain).address, TOLVAN_KIT_BOX(add).address);
  ASSERT_NE(TOLVAN_KIT_BOX(addAgain).decl, nullptr);
  // Each declaration points back at a single box, so a second box with a declaration cannot share
  // the first one's.
  EXPECT_NE(TOLVAN_KIT_BOX(addAgain).decl, TOLVAN_KIT_BOX(add).decl);
  EXPECT_EQ(TOLVAN_KIT_BOX(addAgain).decl->box, &TOLVAN_KIT_BOX(addAgain));
  EXPECT_EQ(TOLVAN_KIT_BOX(addBare).address, TOLVAN_KIT_BOX(add).address);
  EXPECT_EQ(TOLVAN_KIT_BOX(addBare).decl, nullptr);
  EXPECT_EQ(TOLVAN_KIT_BOX(addBare).flags, FuncBox::Collapses);
}

TEST(KitModule, CLibraryBoxesFilledAtStartUp) {
  EXPECT_EQ(TOLVAN_KIT_BOX(strlen).address, reinterpret_cast<uint64_t>(&strlen));
  EXPECT_EQ(TOLVAN_KIT_BOX(strlen).function, reinterpret_cast<CodePointer>(&strlen));
  EXPECT_EQ(TOLVAN_KIT_BOX(malloc).address, reinterpret_cast<uint64_t>(&malloc));
  const FunctionDecl *decl = TOLVAN_KIT_BOX(strlen).decl;
  EXPECT_EQ(text(decl->header.name), "strlen");
  EXPECT_EQ(decl->nameHash, kit::textHash("strlen"));
  // The body of strlen lies outside the module, so its declaration is not a definition, unlike
  // that of add.
  EXPECT_EQ(decl->isDef, 0u);
  // A size_t result and one pointer, 8 + 8.
  EXPECT_EQ(TOLVAN_KIT_BOX(strlen).valueSize, 16u);
}

TEST(KitModule, RecordAndEnumDescriptors) {
  const RecordDecl &point = kit::RecordInfo<Point>::decl;
  // The name is the macro argument's spelling, so it is qualified because the record was declared
  // as records::Point.
  EXPECT_EQ(text(point.header.name), "records::Point");
  EXPECT_EQ(point.tagKind, TagKind::Struct);
  ASSERT_EQ(point.fieldCount, 2u);
  EXPECT_EQ(text(point.fields[1]->header.name), "y");
  // y starts at byte 4, and offsets are kept in bits: 4 * 8 = 32.
  EXPECT_EQ(point.fields[1]->bitOffset, 32u);
  EXPECT_EQ(point.fields[1]->bitWidth, 32u);
  EXPECT_EQ(point.fields[1]->type, kit::typeOf<int>());
  EXPECT_EQ(kit::typeOf<Point>()->sizeBits, 64u);

  const EnumDecl &colour = kit::EnumInfo<Colour>::decl;
  ASSERT_EQ(colour.enumeratorCount, 2u);
  EXPECT_EQ(text(colour.enumerators[1]->header.name), "Green");
  EXPECT_EQ(colour.enumerators[1]->value, 2u);
  EXPECT_EQ(reinterpret_cast<const BasicTypeDesc *>(colour.underlyingType)->builtinKind,
            BuiltinKind::UChar);
  EXPECT_EQ(kit::typeOf<Colour>()->sizeBits, 8u);
}

TEST(KitModule, PointersReferencesAndArrays) {
  // The compiler has no descriptor for a class it was not told about.
  EXPECT_EQ(reinterpret_cast<const PointerTypeDesc *>(kit::typeOf<records::Opaque *>())->pointee,
            nullptr);
  // The const is dropped when the pointee is looked up, so const Point and Point share a
  // descriptor.
  EXPECT_EQ(reinterpret_cast<const PointerTypeDesc *>(kit::typeOf<const Point *>())->pointee,
            kit::typeOf<Point>());
  // Both go through the same pointerType<int> object, so the addresses themselves are equal, not
  // just the contents.
  EXPECT_EQ(kit::typeOf<int &>(), kit::typeOf<int *>());
  const auto *array = reinterpret_cast<const ArrayTypeDesc *>(kit::typeOf<Point[3]>());
  EXPECT_EQ(array->header.kind, TypeKind::Array);
  EXPECT_EQ(array->header.sizeBits, 3u * 64u);
  EXPECT_EQ(array->length, 3u);
  EXPECT_EQ(array->element, kit::typeOf<Point>());
}

// A field's type leads back to the record it belongs to, or to the record it names further down.
TEST(KitModule, RecordsThatPointAtThemselvesAndEachOther) {
  // EXPECT is used here because googletest's ASSERT macros return without a value, which a lambda
  // that returns a pointer does not allow.
  auto pointee = [](const FieldDecl *field) {
    EXPECT_EQ(field->type->kind, TypeKind::Pointer) << text(field->header.name);
    return reinterpret_cast<const PointerTypeDesc *>(field->type)->pointee;
  };
  const RecordDecl &list = kit::RecordInfo<records::ListNode>::decl;
  EXPECT_EQ(pointee(list.fields[1]), kit::typeOf<records::ListNode>());
  EXPECT_EQ(reinterpret_cast<const RecordTypeDesc *>(kit::typeOf<records::ListNode>())->recordDecl,
            &list);

  const RecordDecl &tree = kit::RecordInfo<records::TreeNode>::decl;
  EXPECT_EQ(pointee(tree.fields[0]), kit::typeOf<records::TreeNode>());
  // children is an array of pointers, so the way back to TreeNode takes one step more: array,
  // element pointer, pointee.
  const auto *children = reinterpret_cast<const ArrayTypeDesc *>(tree.fields[1]->type);
  ASSERT_EQ(children->header.kind, TypeKind::Array);
  EXPECT_EQ(reinterpret_cast<const PointerTypeDesc *>(children->element)->pointee,
            kit::typeOf<records::TreeNode>());

  const RecordDecl &vertex = kit::RecordInfo<records::Vertex>::decl;
  const RecordDecl &edge = kit::RecordInfo<records::Edge>::decl;
  EXPECT_EQ(pointee(vertex.fields[0]), kit::typeOf<records::Edge>());
  EXPECT_EQ(pointee(edge.fields[0]), kit::typeOf<records::Vertex>());
  EXPECT_EQ(pointee(edge.fields[1]), kit::typeOf<records::Edge>());
  EXPECT_EQ(kit::typeOf<records::Edge>()->sizeBits, 128u);
}

TEST(KitModule, GlobalsAndTheirDeclarations) {
  // Collected into a set so that the check depends neither on the table's order nor on globals
  // that other files add. An entry's end is one past the last byte of the variable.
  std::set<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t i = 0; i < module().globalCount; ++i)
    ranges.insert({module().globals[i].start, module().globals[i].end});
  uint64_t c = reinterpret_cast<uint64_t>(&counter), o = reinterpret_cast<uint64_t>(&origin);
  EXPECT_TRUE(ranges.count({c, c + sizeof counter}));
  EXPECT_TRUE(ranges.count({o, o + sizeof origin}));
  const auto *decl = reinterpret_cast<const GlobalVarDecl *>(TOLVAN_KIT_DECL(counter));
  EXPECT_EQ(decl->header.kind, DeclKind::GlobalVarDecl);
  EXPECT_EQ(text(decl->mangleName), "counter");
  EXPECT_EQ(decl->varRef->decl, decl);
}

TEST(KitModule, ConstructorAndDestructorTables) {
  // The library may have sorted the tables by now.
  std::multiset<std::pair<uint64_t, void (*)()>> ctors, dtors;
  for (GlobalInitEntry *e = module().globalCtors; e != module().globalCtorsEnd; ++e)
    ctors.insert({e->priority, e->function});
  for (GlobalInitEntry *e = module().globalDtors; e != module().globalDtorsEnd; ++e)
    dtors.insert({e->priority, e->function});
  EXPECT_EQ(ctors, (std::multiset<std::pair<uint64_t, void (*)()>>{{5, &firstInit}, {0, &secondInit}}));
  EXPECT_EQ(dtors, (std::multiset<std::pair<uint64_t, void (*)()>>{{7, &firstInit}}));
}

TEST(KitModule, FileTablesSortedAndCounted) {
  ASSERT_EQ(module().compiledFileCount, 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    const SourceFile *file = module().compiledFiles[i];
    EXPECT_EQ(file->pathHash, kit::textHash(text(file->path)));
    if (i > 0) {
      // Strictly less, so two files with the same path hash fail as well as two out of order.
      EXPECT_LT(module().compiledFiles[i - 1]->pathHash, file->pathHash);
    }
  }
  // Looked up by path, because the position in the table follows from the hash and not from the
  // order of declaration.
  const SourceFile *b = nullptr;
  for (uint64_t i = 0; i < 4; ++i)
    if (text(module().compiledFiles[i]->path) == "b.cpp")
      b = module().compiledFiles[i];
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->declCount, 2u);
  // Sorting moves whole files only; within a file the declarations keep the order given to
  // TOLVAN_KIT_FILE.
  EXPECT_EQ(b->decls[0], TOLVAN_KIT_DECL(add));
  EXPECT_EQ(b->decls[1], TOLVAN_KIT_DECL(counter));
  ASSERT_EQ(module().sharedFileCount, 1u);
  EXPECT_EQ(module().sharedFiles[0]->decls[0], kit::enumDecl<Colour>());
}

// The call forms. Without "tolvan_config" the library runs in "Pure", where the handler runs each
// callee directly, so these check that arguments and results pass the gate as the kit shapes them.
int callAdd(int a, int b) { return TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(run), add, a, b); }
int callSum() { return TOLVAN_KIT_CALL(&TOLVAN_KIT_BOX(run), sumInts, 3, 'a', short{2}, 40); }
// f supplies only its type to the macro, and the box of add is passed beside it. Pass &add, so
// that pointer and box agree.
int callThroughPointer(int (*f)(int, int)) {
  return TOLVAN_KIT_CALL_POINTER(nullptr, TOLVAN_KIT_BOX(add), decltype(f), 20, 22);
}
Big callMakeBig() { return TOLVAN_KIT_CALL(nullptr, makeBig, 10L); }

// Each of these callees has one call site in the module.
const CallExpr *siteOf(const FuncBox *callee) {
  // The linker provides the __start_ and __stop_ symbols as the bounds of the section that holds
  // the call sites. The scan returns the first match; a null callee finds the call through a
  // pointer, and a callee without a site gives null, which the tests assert against.
  for (CallExpr *c = __start_tolvan_kit_sites_main; c != __stop_tolvan_kit_sites_main; ++c)
    if (c->callee == callee)
      return c;
  return nullptr;
}

TEST(KitCalls, StaticRecords) {
  const CallExpr *site = siteOf(&TOLVAN_KIT_BOX(add));
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->kind, StmtKind::CallExpr);
  EXPECT_EQ(site->caller, &TOLVAN_KIT_BOX(run));
  EXPECT_EQ(text(site->keyRange.path), "tests/kit/kit_records_test.cpp");
  EXPECT_EQ(site->locRange.begin, site->keyRange.begin);
  EXPECT_EQ(site->extraArgCount, 0u);
  // With a fixed parameter list the call has the same shape as the callee, so the site reuses the
  // box's size and pack routines.
  EXPECT_EQ(site->valueSize, TOLVAN_KIT_BOX(add).valueSize);
  EXPECT_EQ(site->packArgs, TOLVAN_KIT_BOX(add).packArgs);
  EXPECT_EQ(site->packResult, TOLVAN_KIT_BOX(add).packResult);

  // A variadic callee: the call's own shape covers the extra arguments, promoted.
  const CallExpr *sum = siteOf(&TOLVAN_KIT_BOX(sumInts));
  ASSERT_NE(sum, nullptr);
  ASSERT_EQ(sum->extraArgCount, 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sum->extraArgs[i].type, kit::typeOf<int>()) << i;
  // The int result, count and three extra ints make five 4-byte values, 20 bytes. The box knows
  // only the result and count, 8 bytes, so the call needs an argument routine of its own.
  EXPECT_EQ(sum->valueSize, 4u * 5);
  EXPECT_EQ(TOLVAN_KIT_BOX(sumInts).valueSize, 4u * 2);
  EXPECT_NE(sum->packArgs, TOLVAN_KIT_BOX(sumInts).packArgs);

  // Through a pointer the compiler knows neither the callee nor the shape.
  const CallExpr *pointer = siteOf(nullptr);
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->caller, nullptr);
  EXPECT_EQ(pointer->valueSize, 0u);
  EXPECT_EQ(pointer->packArgs, nullptr);
}

TEST(KitCalls, ThroughTheGate) {
  EXPECT_EQ(callAdd(40, 2), 42);
  // The character counts as its int value: 97 + 2 + 40 = 139 in ASCII.
  EXPECT_EQ(callSum(), 'a' + 2 + 40);
  EXPECT_EQ(callThroughPointer(&add), 42);
  Big big = callMakeBig();
  EXPECT_EQ(big.a, 10);
  // makeBig(10) fills the fields with 10 to 13. Checking the first and the last shows that the
  // whole 32-byte result arrived through its address.
  EXPECT_EQ(big.d, 13);
  EXPECT_EQ(kit::callBox<int(int, int)>(TOLVAN_KIT_BOX(add), 1, 2), 3);
  // The handler takes and clears both.
  EXPECT_EQ(tolvan_CurCallExpr, nullptr);
}

} // namespace
