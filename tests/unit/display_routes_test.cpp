// The frame, declaration and memory routes, called directly with hand-built requests over a
// recording made here: frames pushed with hand-made call sites, blocks registered and written.
#include "display/server/routes.h"
#include "display/views/decl_views.h"
#include "display/views/frame_view.h"
#include "display/views/identifiers.h"

#include "display/server/run_secrets.h"
#include "display_test_records.h"
#include "monitor/tracer.h"
#include "recorder/calls/builtin_functions.h"
#include "recorder/calls/frame_tree.h"
#include "recorder/memory/memory_blocks.h"
#include "recorder/memory/write_history.h"
#include "recorder/threads/thread_state.h"
#include "startup/run_secrets.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

using namespace tolvan;
using namespace tolvan::server;
using namespace tolvan::test;

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status;
  std::string body;
};

std::string handleOf(int32_t code, const void *p) {
  return encodeHandle(code, reinterpret_cast<uint64_t>(p));
}
const std::string kAllOnes = "18446744073709551615";

enum Box { RunBox, WorkBox, BoxCount };

class InspectRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    setHandleKey(nullptr);
    startTestRuntime();
    runtimeThreadState.currentFrame = 0;

    intType = kit.intType();
    charType = kit.basic(BuiltinKind::CharUnsigned, 8);
    ucharType = kit.basic(BuiltinKind::UChar, 8);
    record24 = kit.record("R24", 192, {{"a", intType, 0}});
    kilobyteRecord = kit.record("K", 8192, {{"a", intType, 0}});
    voidTypedef = kit.typedefOf("V", kit.basic(BuiltinKind::Void, 0));
    undefinedTypedef = kit.typedefOf("U", kit.recordOf(nullptr, 64));
    enumType = kit.enumOf(kit.enumDecl("E", intType, {{"One", 1}}));
    hugeArray = kit.array(charType, 1u << 20);
    narrowInt = kit.basic(BuiltinKind::Int, 8); // claims one byte; its reader takes four
    // Plain identifiers are taken back only for records that the linked metadata reaches, so
    // every type the tests send hangs off a record of the module's one file.
    holder = kit.recordDecl("Holder", TagKind::Struct,
                            {{"i", intType, 0},
                             {"c", charType, 0},
                             {"uc", ucharType, 0},
                             {"r", record24, 0},
                             {"k", kilobyteRecord, 0},
                             {"v", voidTypedef, 0},
                             {"u", undefinedTypedef, 0},
                             {"e", enumType, 0},
                             {"h", hugeArray, 0},
                             {"n", narrowInt, 0}});
    file.decls = reinterpret_cast<const DeclDesc *const *>(kit.pointers<RecordDecl>({holder}));
    file.declCount = 1;
    module.fileTable.push_back(&file);

    module.decls[RunBox].header.name = "run";
    module.decls[RunBox].type =
        kit.functionType({kit.basic(BuiltinKind::Void, 0), ArgPassKind::Ignore}, {});
    module.decls[WorkBox].header.name = "work";
    module.decls[WorkBox].type = kit.functionType({intType}, {{intType}});
    module.decls[WorkBox].params = kit.pointers<LocalVarDecl>({kit.param("n")});
    module.decls[WorkBox].paramCount = 1;
    module.link();

    for (int b = 0; b < BoxCount; ++b) {
      calls[b] = CallExpr{};
      calls[b].caller = &module.boxes[RunBox];
      calls[b].callee = &module.boxes[b];
    }
    calls[RunBox].caller = &builtinFunctions[BuiltinProcess].box;
  }
  void TearDown() override { setHandleKey(nullptr); }

  // Pushes a frame of `call` under the current one with a pack of `pack` 32-bit values.
  uint32_t push(CallExpr &call, std::vector<int32_t> pack) {
    call.valueSize = static_cast<uint32_t>(4 * pack.size());
    uint32_t index = pushFrame(&call);
    auto *bytes = static_cast<uint8_t *>(sharedRecord->valueBytes.allocate(call.valueSize + 1));
    if (!pack.empty()) // an empty vector's data() may be null, and memcpy wants a pointer
      std::memcpy(bytes, pack.data(), call.valueSize);
    sharedRecord->frame(index).valueOffset = sharedRecord->valueBytes.indexOf(bytes);
    return index;
  }

  // Runs a handler as the server would and checks what every JSON reply carries.
  Reply call(Handler handler, Query query) {
    HttpRequest request;
    request.method = "GET";
    request.query = std::move(query);
    HttpResponse response;
    int status = handler(request, response);
    EXPECT_EQ(status, response.status);
    std::string origin = "<absent>";
    for (const auto &[name, value] : response.headers)
      if (name == "Access-Control-Allow-Origin")
        origin = value;
    EXPECT_EQ(origin, "*");
    EXPECT_EQ(response.contentType, "application/json");
    return {status, response.body};
  }

  // A block of `bytes` bytes of `memory`, registered as the heap would be.
  MemoryBlock heapBlock(uint8_t *memory, size_t bytes) {
    uint64_t start = reinterpret_cast<uint64_t>(memory);
    registerBlock(start, start + bytes, Heap);
    return sharedRecord->liveBlocks.find(start)->record;
  }
  // Writes `n` bytes at `at` as the program would; gives a moment at which they are visible.
  uint64_t write(uint8_t *at, const void *bytes, size_t n) {
    std::memcpy(at, bytes, n);
    uint64_t m = nextMoment();
    writeMemory(reinterpret_cast<uint64_t>(at), n, m);
    return m + 1;
  }

  MetadataKit kit;
  TestModule module{BoxCount};
  SourceFile file{};
  CallExpr calls[BoxCount];
  const TypeDesc *intType, *charType, *ucharType, *record24, *kilobyteRecord, *voidTypedef,
      *undefinedTypedef, *enumType, *hugeArray, *narrowInt;
  const RecordDecl *holder;
  uint8_t key[kHandleKeyBytes], otherKey[kHandleKeyBytes];
};

//===-- Frames and declarations -------------------------------------------------------------===//

// root 0 ── r (run) ─┬─ w1 (work)
//                    └─ w2 (work) ── g (work)
class FrameRoutes : public InspectRoutes {
protected:
  void SetUp() override {
    InspectRoutes::SetUp();
    r = push(calls[RunBox], {});
    w1 = push(calls[WorkBox], {10, 1});
    closeFramesUpTo(w1);
    w2 = push(calls[WorkBox], {20, 2});
    g = push(calls[WorkBox], {30, 3});
    closeFramesUpTo(r);
  }
  std::string workHandle() { return handleOf(DeclHandle, &module.decls[WorkBox]); }
  std::string frames(std::initializer_list<uint32_t> ids) {
    std::string s = "[";
    for (uint32_t id : ids)
      s += (s.size() > 1 ? "," : "") + jsonOf(frameToJSON(id));
    return s + "]";
  }
  uint32_t r, w1, w2, g;
};

TEST_F(FrameRoutes, FrameIdIsCheckedByEveryFrameRoute) {
  uint32_t count = sharedRecord->frames.countRelaxed();
  ASSERT_EQ(g, count - 1);
  struct Case {
    const char *what;
    Query query;
    int status;
    std::string body;
  } cases[] = {
      {"one past the last frame", {{"id", std::to_string(count)}}, 404, R"("frame id invalid")"},
      {"all ones", {{"id", "4294967295"}}, 404, R"("frame id invalid")"},
      {"missing", {}, 422, R"("leak param: id\n")"},
      {"not a number", {{"id", "x1"}}, 422, R"("invalid param: id=x1\n")"},
      {"above 32 bits", {{"id", "4294967296"}}, 422, R"("invalid param: id=4294967296\n")"},
  };
  for (Handler h : {fetchTFrame, fetchStack, fetchChildren})
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Reply reply = call(h, c.query);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(FrameRoutes, FrameAndStack) {
  for (uint32_t id : {0u, g}) {
    Reply reply = call(fetchTFrame, {{"id", std::to_string(id)}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, jsonOf(frameToJSON(id)));
  }
  struct Case {
    uint32_t id;
    std::string stack;
  } cases[] = {
      {0, "[]"},
      {r, "[0]"},
      {w2, "[0," + std::to_string(r) + "]"},
      {g, "[0," + std::to_string(r) + "," + std::to_string(w2) + "]"},
  };
  for (const Case &c : cases) {
    Reply reply = call(fetchStack, {{"id", std::to_string(c.id)}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.stack) << "frame " << c.id;
  }
}

TEST_F(FrameRoutes, ChildrenOldestFirst) {
  struct Case {
    uint32_t id;
    std::string body;
  } cases[] = {
      {r, R"({"count":2,"frames":)" + frames({w1, w2}) + "}"},
      {w2, R"({"count":1,"frames":)" + frames({g}) + "}"},
      {w1, R"({"count":0,"frames":[]})"},
  };
  for (const Case &c : cases) {
    Reply reply = call(fetchChildren, {{"id", std::to_string(c.id)}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body) << "frame " << c.id;
  }
}

TEST_F(FrameRoutes, LongListsKeepTheOldestThousandAndTheirCount) {
  uint32_t parent = push(calls[RunBox], {});
  std::vector<uint32_t> children;
  for (int k = 0; k < 1003; ++k) {
    children.push_back(push(calls[WorkBox], {k, k}));
    closeFramesUpTo(children.back());
  }
  closeFramesUpTo(parent);
  struct Case {
    const char *what;
    Handler handler;
    Query query;
    std::string count;
    uint32_t first, last;
  } cases[] = {
      {"children", fetchChildren, {{"id", std::to_string(parent)}}, "1003", children[0],
       children[999]},
      // w1, w2 and g come before the 1003 newer calls.
      {"instances", fetchCalledInstance, {{"pointer", workHandle()}}, "1006", w1, children[996]},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = call(c.handler, c.query);
    ASSERT_EQ(reply.status, 200);
    llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(reply.body);
    ASSERT_TRUE(bool(parsed));
    const llvm::json::Object &object = *parsed->getAsObject();
    EXPECT_EQ(jsonOf(*object.get("count")), c.count);
    const llvm::json::Array &listed = *object.getArray("frames");
    ASSERT_EQ(listed.size(), 1000u);
    EXPECT_EQ(jsonOf(listed.front()), jsonOf(frameToJSON(c.first)));
    EXPECT_EQ(jsonOf(listed.back()), jsonOf(frameToJSON(c.last)));
  }
}

TEST_F(FrameRoutes, CalledInstancesOfAFunction) {
  Reply reply = call(fetchCalledInstance, {{"pointer", workHandle()}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"count":3,"frames":)" + frames({w1, w2, g}) + "}");

  FunctionDecl uncalled{};
  uncalled.header.kind = DeclKind::FunctionDecl;
  struct Case {
    const char *what;
    Query query;
    int status;
    std::string body;
  } cases[] = {
      {"a record", {{"pointer", handleOf(DeclHandle, holder)}}, 422,
       R"("decl is not functionDecl")"},
      {"no declaration", {{"pointer", handleOf(DeclHandle, nullptr)}}, 422,
       R"("decl is not functionDecl")"},
      {"not hexadecimal", {{"pointer", std::string(24, 'g')}}, 422, R"("checkCode invalid")"},
      {"a type handle", {{"pointer", handleOf(TypeHandle, intType)}}, 422,
       R"("checkCode invalid")"},
      {"a function nothing links", {{"pointer", handleOf(DeclHandle, &uncalled)}}, 422,
       R"("checkCode invalid")"},
      {"missing", {}, 422, R"("leak param: pointer\n")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call(fetchCalledInstance, c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// Threads that push under one parent, or call one function, at once link their frames by
// exchange: a chain runs in the order of the exchanges, which need not be that of the indices.
TEST_F(FrameRoutes, ChainsLinkedOutOfIndexOrderAreWalkedWhole) {
  FunctionSlot *slot = sharedSlotOf(module.decls[WorkBox].box);
  ASSERT_NE(slot, nullptr);
  // g linked before w2.
  slot->lastFrame = w2;
  sharedRecord->frame(w2).prevSameFunction = g;
  sharedRecord->frame(g).prevSameFunction = w1;
  Reply reply = call(fetchCalledInstance, {{"pointer", workHandle()}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"count":3,"frames":)" + frames({w1, g, w2}) + "}");

  // A chain that the recorded program bent into a loop still ends, after as many steps as there
  // are frames.
  sharedRecord->frame(w1).prevSameFunction = w2;
  reply = call(fetchCalledInstance, {{"pointer", workHandle()}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"({"count":)" + std::to_string(sharedRecord->frames.countRelaxed())), std::string::npos);
}

TEST_F(FrameRoutes, Declarations) {
  MemoryBlock block = heapBlock(kit.make(std::array<uint8_t, 16>{})->data(), 16);
  struct Case {
    const char *what;
    Query query;
    int status;
    std::string body;
  } cases[] = {
      {"a function", {{"pointer", handleOf(DeclHandle, &module.decls[WorkBox])}}, 200,
       jsonOf(declToJSON(&module.decls[WorkBox].header))},
      {"a record", {{"pointer", handleOf(DeclHandle, holder)}}, 200,
       jsonOf(declToJSON(&holder->header))},
      {"no declaration", {{"pointer", handleOf(DeclHandle, nullptr)}}, 200, "null"},
      {"a type handle", {{"pointer", handleOf(TypeHandle, intType)}}, 422,
       R"("checkCode invalid")"},
      {"a memory handle", {{"pointer", encodeMemoryHandle(MemoryHandle, block)}}, 422,
       R"("checkCode invalid")"},
      {"missing", {{"id", "1"}}, 422, R"("leak param: pointer\n")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call(fetchDecl, c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(FrameRoutes, SealedIdentifiersOfAnotherKeyAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  randombytes_buf(key, sizeof key);
  randombytes_buf(otherKey, sizeof otherKey);
  setHandleKey(key);
  std::string sealed = handleOf(DeclHandle, &module.decls[WorkBox]);
  EXPECT_EQ(call(fetchDecl, {{"pointer", sealed}}).status, 200);
  setHandleKey(otherKey);
  Reply reply = call(fetchDecl, {{"pointer", sealed}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, R"("checkCode invalid")");
  EXPECT_EQ(call(fetchCalledInstance, {{"pointer", sealed}}).status, 422);
}

// A frame whose value bytes are shorter than its function's types (metadata and recording that
// disagree) fails its own request; the server goes on to the next.
TEST_F(FrameRoutes, ShortValueBytesFailOnlyTheirRequest) {
  static CallExpr shortCall;
  shortCall = calls[WorkBox];
  uint32_t shortFrame = push(shortCall, {});
  closeFramesUpTo(shortFrame);
  testing::internal::CaptureStdout();
  Query query = {{"id", std::to_string(shortFrame)}};
  Reply tframe = call(fetchTFrame, query);
  Reply children = call(fetchChildren, {{"id", "0"}});
  Reply instances = call(fetchCalledInstance, {{"pointer", workHandle()}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (const Reply &reply : {tframe, children, instances}) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"("readSignal error")");
  }
  EXPECT_EQ(call(fetchTFrame, {{"id", std::to_string(w1)}}).status, 200);
}

// A declaration identifier whose address has its top bit flipped, with a seal that opens (as a
// forgery that beat the cipher would have): the routes refuse it before reading anything.
TEST_F(FrameRoutes, ForgedDeclarationAddressIsRefused) {
  ASSERT_GE(sodium_init(), 0);
  randombytes_buf(key, sizeof key);
  setHandleKey(key);
  uint64_t flipped = reinterpret_cast<uint64_t>(&module.decls[WorkBox]) ^ uint64_t{1} << 63;
  uint8_t plain[kAddressPlainBytes] = {};
  std::memcpy(plain + 4, &flipped, 8);
  uint8_t nonceKey[kHandleKeyBytes] = {}, sealed[kMaxSealedBytes];
  size_t length = sealHandle(handleCipher(), sealed, plain, sizeof plain, key, nonceKey);
  ASSERT_NE(length, 0u);
  std::string forged(2 * length + 1, '\0');
  sodium_bin2hex(forged.data(), forged.size(), sealed, length);
  forged.pop_back();
  for (Handler h : {fetchDecl, fetchCalledInstance}) {
    Reply reply = call(h, {{"pointer", forged}});
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, R"("checkCode invalid")");
  }
}

//===-- Memory ------------------------------------------------------------------------------===//

class MemoryRoutes : public InspectRoutes {
protected:
  void SetUp() override {
    InspectRoutes::SetUp();
    std::memset(memory, 'x', sizeof memory);
    block = heapBlock(memory, sizeof memory);
    info = encodeMemoryHandle(MemoryHandle, block);
  }
  std::string at(size_t offset) {
    return std::to_string(reinterpret_cast<uint64_t>(memory) + offset);
  }
  std::string type(const TypeDesc *t) { return handleOf(TypeHandle, t); }

  alignas(8) static inline uint8_t memory[64];
  MemoryBlock block{};
  std::string info;
};

TEST_F(MemoryRoutes, MemoryInfoOfAliveDeadStaticAndUnrecordedMemory) {
  alignas(8) static uint8_t global[16], freed[16];
  auto address = [](const uint8_t *p) { return std::to_string(reinterpret_cast<uint64_t>(p)); };
  registerStaticBlock(reinterpret_cast<uint64_t>(global), reinterpret_cast<uint64_t>(global + 16));
  MemoryBlock gone = heapBlock(freed, sizeof freed);
  retireBlock(reinterpret_cast<uint64_t>(freed));
  MemoryBlock dead = sharedRecord->deadBlocks.find({gone.start, gone.birthMoment})->record;
  uint64_t now = sharedRecord->moment.load() + 1;

  auto found = [](const MemoryBlock &b, uint64_t birth, const std::string &death) {
    return R"({"endMoment":)" + death + R"(,"memoryInfo":")" +
           encodeMemoryHandle(MemoryHandle, b) + R"(","startMoment":)" + std::to_string(birth) +
           R"(,"success":true})";
  };
  alignas(8) static uint8_t unrecorded[8];
  struct Case {
    const char *what;
    Query query;
    std::string body;
  } cases[] = {
      {"alive", {{"address", at(63)}, {"time", std::to_string(now)}},
       found(block, block.birthMoment, kAllOnes)},
      {"a global at moment 0", {{"address", address(global + 3)}, {"time", "0"}},
       found(sharedRecord->liveBlocks.find(reinterpret_cast<uint64_t>(global))->record, 0,
             kAllOnes)},
      {"dead, within its life",
       {{"address", address(freed)}, {"time", std::to_string(gone.birthMoment)}},
       found(dead, dead.birthMoment, std::to_string(dead.deathMoment))},
      {"dead, after its life", {{"address", address(freed)}, {"time", std::to_string(now)}},
       R"({"message":"memory is not recorded","success":false})"},
      {"in no block", {{"address", address(unrecorded)}, {"time", std::to_string(now)}},
       R"({"message":"memory is not recorded","success":false})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call(fetchMemoryInfo, c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(call(fetchMemoryInfo, {{"address", at(0)}}).body, R"("leak param: time\n")");
  EXPECT_EQ(call(fetchMemoryInfo, {{"time", "1"}}).body, R"("leak param: address\n")");
}

TEST_F(MemoryRoutes, PointeeInfo) {
  auto ok = [this](const TypeDesc *under, size_t offset, bool maybeString, int maxArrLen,
                   bool isStruct) {
    return R"({"address":)" + at(offset) + R"(,"isCompleteDefinition":true,"isStruct":)" +
           (isStruct ? "true" : "false") + R"(,"maxArrLen":)" + std::to_string(maxArrLen) +
           R"(,"maybeString":)" + (maybeString ? "true" : "false") +
           R"(,"success":true,"underType":")" + type(under) + R"("})";
  };
  auto failed = [](const char *message) {
    return std::string(R"({"message":")") + message + R"(","success":false})";
  };
  struct Case {
    const char *what;
    const TypeDesc *type;
    size_t offset;
    std::string body;
  } cases[] = {
      {"char 16 bytes before the end", charType, 48, ok(charType, 48, true, 16, false)},
      {"unsigned char", ucharType, 48, ok(ucharType, 48, false, 16, false)},
      {"a record", record24, 0, ok(record24, 0, false, 2, true)},
      {"an enum reads as its integer", enumType, 60, ok(intType, 60, false, 1, false)},
      {"a record that does not fit", record24, 48, failed("memory size abnormal")},
      // Outside the block the distance to its end is no count of elements: 16 bytes past the end
      // gave a 32-bit cut of minus 16 (178,956,970 records of 24 bytes).
      {"16 bytes past the block's end", record24, 80, failed("memory size abnormal")},
      {"before the block's start", charType, size_t(-16), failed("memory size abnormal")},
      {"at the block's end", charType, 64, failed("memory size abnormal")},
      {"a typedef of void", voidTypedef, 0, failed("type is not complete definition")},
      {"a typedef of an undefined record", undefinedTypedef, 0,
       failed("type is not complete definition")},
      {"no type", nullptr, 0, failed("type is empty")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call(fetchPointeeInfo,
                   {{"memoryInfo", info},
                    {"address", at(c.offset)},
                    {"typePointer", type(c.type)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(MemoryRoutes, IdentifiersThatDoNotDecodeAreRefusedByEveryMemoryRoute) {
  MemoryBlock wider = block;
  wider.end += 4096;
  PointerTypeDesc unlinked{{TypeKind::Pointer, 64}, intType};
  struct Case {
    const char *what;
    std::string memoryInfo, typePointer;
  } cases[] = {
      {"a block the registry does not hold", encodeMemoryHandle(MemoryHandle, wider),
       type(intType)},
      {"a declaration as the type", info, handleOf(DeclHandle, holder)},
      {"a type nothing links", info, type(&unlinked.header)},
      {"a type handle as the block", type(intType), type(intType)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Query full = {{"memoryInfo", c.memoryInfo}, {"address", at(0)}, {"len", "1"},
                  {"typePointer", c.typePointer}, {"time", "1"}};
    for (Handler h : {fetchPointeeInfo, fetchPointer, fetchArray}) {
      Reply r = call(h, full);
      EXPECT_EQ(r.status, 422);
      EXPECT_EQ(r.body, R"("checkCode invalid")");
    }
    if (c.memoryInfo != info) {
      EXPECT_EQ(call(fetchString, full).body, R"("checkCode invalid")");
    }
  }
  // A parameter left out is named before any identifier is looked at.
  Reply r = call(fetchArray, {{"memoryInfo", "bad"}, {"address", at(0)}, {"typePointer", "bad"},
                              {"time", "1"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"("leak param: len\n")");
}

TEST_F(MemoryRoutes, ValuesAndArraysAtAMoment) {
  int32_t values[] = {5, 6, 7, 8};
  uint64_t written = write(memory + 8, values, sizeof values);
  auto intValue = [](int v) {
    return R"({"kind":"int","type":"basic","value":)" + std::to_string(v) + "}";
  };
  Reply r = call(fetchPointer, {{"memoryInfo", info}, {"address", at(8)},
                                {"typePointer", type(intType)}, {"time", std::to_string(written)}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, intValue(5));

  r = call(fetchArray, {{"memoryInfo", info}, {"address", at(8)}, {"len", "4"},
                        {"typePointer", type(intType)}, {"time", std::to_string(written)}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"baseType":")" + type(intType) + R"(","elements":[)" + intValue(5) + "," +
                        intValue(6) + "," + intValue(7) + "," + intValue(8) +
                        R"(],"length":4,"type":"array"})");

  // An array's length is 32 bits: a longer "len" is refused, not cut (2^32 + 5 gave 5 elements).
  r = call(fetchArray, {{"memoryInfo", info}, {"address", at(8)}, {"len", "4294967301"},
                        {"typePointer", type(intType)}, {"time", std::to_string(written)}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"("invalid param: len=4294967301\n")");

  struct Case {
    const char *what;
    Handler handler;
    size_t offset;
    const char *len;
    const TypeDesc *type;
    uint64_t time;
    bool outOfBounds;
  } notRecorded[] = {
      {"before the block's birth", fetchPointer, 8, "1", intType, block.birthMoment - 1, false},
      {"an array before the birth", fetchArray, 8, "2", intType, block.birthMoment - 1, false},
      {"no type", fetchPointer, 8, "1", nullptr, written, false},
      {"no element type", fetchArray, 8, "1", nullptr, written, false},
      {"16 bytes where the block ends after 8", fetchArray, 56, "4", intType, written, true},
  };
  // A type whose size claims fewer bytes than its reader takes: that request fails alone.
  for (Handler h : {fetchPointer, fetchArray}) {
    r = call(h, {{"memoryInfo", info}, {"address", at(8)}, {"len", "3"},
                 {"typePointer", type(narrowInt)}, {"time", std::to_string(written)}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"("readSignal error")");
  }

  for (const Case &c : notRecorded) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    r = call(c.handler, {{"memoryInfo", info}, {"address", at(c.offset)}, {"len", c.len},
                         {"typePointer", type(c.type)}, {"time", std::to_string(c.time)}});
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"("memory have not record")");
    EXPECT_EQ(printed.find("recoverMemory: Memory access out of bounds") != std::string::npos,
              c.outOfBounds);
  }
}

// Requests whose array would be unbounded (a huge "len", a product past 32 bits, elements of no
// size, an array type of a megabyte) are answered with their first elements.
TEST_F(MemoryRoutes, ArrayRepliesAreBounded) {
  static uint8_t large[1u << 20];
  std::string largeInfo = encodeMemoryHandle(MemoryHandle, heapBlock(large, sizeof large));
  std::string time = std::to_string(sharedRecord->moment.load() + 1);
  std::string base = std::to_string(reinterpret_cast<uint64_t>(large));
  struct Case {
    const char *what;
    Handler handler;
    const char *len;
    const TypeDesc *type;
    std::string length;
  } cases[] = {
      {"chars beyond the element bound", fetchArray, "4294967295", charType, "16384"},
      {"bits past 32 bits", fetchArray, "134217728", intType, "16384"},
      {"elements of no size", fetchArray, "4294967295", voidTypedef, "16384"},
      {"kilobyte elements beyond the byte bound", fetchArray, "300", kilobyteRecord, "256"},
      {"a megabyte array type", fetchPointer, "1", hugeArray, "16384"},
      {"at the element bound", fetchArray, "16384", charType, "16384"},
      {"a few", fetchArray, "3", kilobyteRecord, "3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call(c.handler, {{"memoryInfo", largeInfo}, {"address", base}, {"len", c.len},
                               {"typePointer", type(c.type)}, {"time", time}});
    ASSERT_EQ(r.status, 200);
    llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(r.body);
    ASSERT_TRUE(bool(parsed));
    const llvm::json::Object &array = *parsed->getAsObject();
    EXPECT_EQ(jsonOf(*array.get("length")), c.length);
    EXPECT_EQ(std::to_string(array.getArray("elements")->size()), c.length);
  }
}

TEST_F(MemoryRoutes, StringsAtAMoment) {
  uint64_t written = write(memory, "ab\0cd", 6);
  struct Case {
    const char *what;
    size_t offset;
    uint64_t time;
    const char *value;
  } cases[] = {
      {"up to the first zero", 0, written, "ab"},
      {"outside the block's life", 0, block.birthMoment - 1, ""},
      {"at the block's end", 64, written, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call(fetchString, {{"memoryInfo", info}, {"address", at(c.offset)},
                                 {"time", std::to_string(c.time)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"type":"string","value":")") + c.value + R"("})");
  }
}

TEST_F(MemoryRoutes, SealedBlockOfAnotherKeyIsRefused) {
  ASSERT_GE(sodium_init(), 0);
  randombytes_buf(key, sizeof key);
  randombytes_buf(otherKey, sizeof otherKey);
  setHandleKey(key);
  uint64_t written = write(memory, "ab", 3);
  Reply found = call(fetchMemoryInfo, {{"address", at(0)}, {"time", std::to_string(written)}});
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(found.body);
  ASSERT_TRUE(bool(parsed));
  std::string sealed = parsed->getAsObject()->getString("memoryInfo")->str();
  Query query = {{"memoryInfo", sealed}, {"address", at(0)}, {"time", std::to_string(written)}};
  EXPECT_EQ(call(fetchString, query).body, R"({"type":"string","value":"ab"})");
  setHandleKey(otherKey);
  Reply refused = call(fetchString, query);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"("checkCode invalid")");
}

// The attack of a client without a token on a "Server" run: a region identifier from
// /fetchMemoryInfo (any address in a read-only mapping gives one), then /fetchArray, /fetchString
// and /fetchPointer at addresses across the server's own heap, where the parent keeps the run's
// token and identifier key; and a heap block of the program lying where the parent keeps
// that state, read at a moment before anything was written into it. Nothing of either secret
// comes back, while the region itself still reads.
class ServerSecrets : public MemoryRoutes {
protected:
  void SetUp() override {
    MemoryRoutes::SetUp();
    previous = monitorState;
    previousSecrets = runSecrets;
    createRunSecrets(); // token and key, then the region table, as the parent has them
    createMonitorState(getpid(), 0, nullptr);
    token = runSecrets->authToken;
    key.assign(reinterpret_cast<const char *>(runSecrets->handleKey), 32);
    now = std::to_string(sharedRecord->moment.load() + 1);
  }
  void TearDown() override {
    monitorState = previous;
    runSecrets = previousSecrets;
    MemoryRoutes::TearDown();
  }

  // The bytes a reply hands out: an array's byte elements, a string's text, a value's number.
  void collect(const Reply &reply) {
    if (reply.status != 200)
      return;
    llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(reply.body);
    ASSERT_TRUE(bool(parsed)) << reply.body;
    const llvm::json::Object &object = *parsed->getAsObject();
    if (auto text = object.getString("value"))
      leaked += text->str();
    if (const llvm::json::Array *elements = object.getArray("elements"))
      for (const llvm::json::Value &element : *elements)
        if (auto byte = element.getAsObject()->getInteger("value"))
          leaked += static_cast<char>(*byte);
  }
  // Every reading route at `address` through `memoryInfo`, `bytes` at a time.
  void readThrough(const std::string &memoryInfo, uint64_t address, size_t bytes = 4096) {
    Query query = {{"memoryInfo", memoryInfo}, {"address", std::to_string(address)},
                   {"len", std::to_string(bytes)}, {"typePointer", type(ucharType)},
                   {"time", now}};
    collect(call(fetchArray, query));
    collect(call(fetchString, query));
    collect(call(fetchPointer, query));
  }
  std::string memoryInfoAt(uint64_t address) {
    Reply reply = call(fetchMemoryInfo, {{"address", std::to_string(address)}, {"time", now}});
    llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(reply.body);
    if (!parsed || !parsed->getAsObject()->getString("memoryInfo"))
      return "";
    return parsed->getAsObject()->getString("memoryInfo")->str();
  }

  MonitorState *previous = nullptr;
  RunSecrets *previousSecrets = nullptr;
  std::string token, key, now, leaked;
};

// Constant data: a read-only mapping of the fork.
const char kConstantText[] = "read-only text of the program";

TEST_F(ServerSecrets, NoRouteReadsTheTokenOrTheKey) {
  std::string region = memoryInfoAt(reinterpret_cast<uint64_t>(kConstantText));
  ASSERT_FALSE(region.empty()) << "no region identifier for constant data";
  Reply inRegion = call(fetchString, {{"memoryInfo", region},
                                      {"address", std::to_string(reinterpret_cast<uint64_t>(
                                                      kConstantText))},
                                      {"time", now}});
  EXPECT_EQ(inRegion.body, std::string(R"({"type":"string","value":")") + kConstantText + "\"}");

  // The secrets themselves, the pages around them, and the whole heap.
  auto state = reinterpret_cast<uint64_t>(runSecrets);
  std::vector<uint64_t> targets = {reinterpret_cast<uint64_t>(runSecrets->authToken),
                                   reinterpret_cast<uint64_t>(runSecrets->handleKey)};
  for (uint64_t at = (state & ~uint64_t{4095}) - 16 * 4096; at < state + 16 * 4096; at += 4096)
    targets.push_back(at);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from, to;
    if (line.find("[heap]") != std::string::npos &&
        std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2)
      for (uint64_t at = from; at < to; at += 4096)
        targets.push_back(at);
  }
  for (uint64_t at : targets)
    readThrough(region, at);
  EXPECT_GT(targets.size(), 32u);

  // A block of the program where the parent keeps its secrets: its unwritten words are not the
  // parent's.
  registerBlock(state, state + sizeof(RunSecrets), Heap);
  now = std::to_string(sharedRecord->moment.load() + 1);
  std::string heap = memoryInfoAt(state);
  ASSERT_FALSE(heap.empty());
  size_t before = leaked.size();
  readThrough(heap, state, sizeof(RunSecrets));
  EXPECT_GE(leaked.size() - before, sizeof(RunSecrets)) << "the block reads, as zeros";

  EXPECT_EQ(leaked.find(token), std::string::npos) << "the token came back";
  EXPECT_EQ(leaked.find(key), std::string::npos) << "the key came back";
}

} // namespace
