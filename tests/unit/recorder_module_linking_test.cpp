// Chaining, slot numbering, the function index and the ignored slots, on module records made by
// the test kit as the compiler would make them. Three modules live in this binary under their own
// tags; the test chains them in the order a link map would list them.
#include "kit/kit.h"
#include "recorder/calls/builtin_functions.h"
#include "recorder/calls/module_linking.h"
#include "recorder/runtime_state.h"
#include "startup/runtime.h"
#include "store/shared_record.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

using tolvan::FuncBox;

namespace linking {
int sharedName(int x) { return x; } // named in "ignore-functions", declared in two modules
int alsoHere(int x) { return x + 1; }
int lonely(int x) { return x + 2; } // named in "ignore-functions", but its box has no declaration
int twice(int x) { return x + 3; }  // three boxes, one address
} // namespace linking

using namespace linking;

TOLVAN_KIT_LOCAL_MODULE_IN(first)
TOLVAN_KIT_FUNCTION_AS_IN(first, firstShared, sharedName, FuncBox::Recorded)
TOLVAN_KIT_FUNCTION_AS_IN(first, firstAlsoHere, alsoHere, FuncBox::Recorded)
TOLVAN_KIT_BARE_FUNCTION_AS_IN(first, firstLonely, lonely, FuncBox::Recorded)
TOLVAN_KIT_FUNCTION_AS_IN(first, firstTwiceA, twice, FuncBox::Recorded)
TOLVAN_KIT_FUNCTION_AS_IN(first, firstTwiceB, twice, 0)

TOLVAN_KIT_LOCAL_MODULE_IN(empty)

TOLVAN_KIT_LOCAL_MODULE_IN(second)
TOLVAN_KIT_FUNCTION_AS_IN(second, secondTwice, twice, FuncBox::Recorded)
TOLVAN_KIT_FUNCTION_AS_IN(second, secondShared, sharedName, FuncBox::Recorded)

namespace {

using namespace tolvan;

class ModuleLinking : public ::testing::Test {
protected:
  LinkModule &first = TOLVAN_KIT_MODULE_RECORD(first);
  LinkModule &empty = TOLVAN_KIT_MODULE_RECORD(empty);
  LinkModule &second = TOLVAN_KIT_MODULE_RECORD(second);

  void SetUp() override {
    initRuntime(R"({"mode":"Debug","version":3001002,"ignore-functions":["sharedName","lonely"]})");
    for (LinkModule *m : {&first, &empty, &second}) {
      kit::completeModule(*m);
      chainModule(m, "");
    }
    indexChainedModules();
  }

  static uint32_t boxes(const LinkModule &m) {
    return static_cast<uint32_t>(m.funcBoxesEnd - m.funcBoxes);
  }
  static const FuncBox *indexed(uint64_t address) {
    SpinLockGuard guard(sharedRecord->funcBoxIndex.lock);
    auto *node = sharedRecord->funcBoxIndex.find(address);
    return node == sharedRecord->funcBoxIndex.nil ? nullptr : node->record;
  }
};

TEST_F(ModuleLinking, ChainsAndNumbersInOrder) {
  ASSERT_EQ(boxes(first), 5u);
  ASSERT_EQ(boxes(empty), 0u);
  ASSERT_EQ(boxes(second), 2u);
  EXPECT_EQ(sharedRecord->modules, &first);
  EXPECT_EQ(first.next, &empty);
  EXPECT_EQ(empty.next, &second);
  EXPECT_EQ(second.next, nullptr);
  EXPECT_EQ(first.baseSlot, 3u);
  // A module without boxes starts where the next one does.
  EXPECT_EQ(empty.baseSlot, 8u);
  EXPECT_EQ(second.baseSlot, 8u);
}

TEST_F(ModuleLinking, SlotOfEveryKindOfBox) {
  // By table position; this binary is not built to keep declaration order in a table.
  for (uint32_t i = 0; i < boxes(first); ++i)
    EXPECT_EQ(&funcInfoToSlot(&first.funcBoxes[i]), &sharedRecord->slot(3 + i));
  for (uint32_t i = 0; i < boxes(second); ++i)
    EXPECT_EQ(&funcInfoToSlot(&second.funcBoxes[i]), &sharedRecord->slot(8 + i));
  for (uint32_t id = BuiltinProcess; id <= BuiltinGlobalDtors; ++id)
    EXPECT_EQ(&funcInfoToSlot(&builtinFunctions[id].box), &sharedRecord->slot(id));
  // The thread's own box, seen through the exported thread state as the program sees it.
  auto *threadBox = reinterpret_cast<const FuncBox *>(tolvan_runtimeThreadState + 40);
  auto *threadSlot = reinterpret_cast<const FunctionSlot *>(tolvan_runtimeThreadState + 8);
  EXPECT_EQ(&funcInfoToSlot(threadBox), threadSlot);
}

TEST_F(ModuleLinking, BoxWithoutSlotEndsTheProcess) {
  FuncBox stray = TOLVAN_KIT_BOX(firstTwiceA);
  stray.module = nullptr;
  EXPECT_EXIT(
      {
        dup2(2, 1); // the message goes to standard output; the death test reads standard error
        funcInfoToSlot(&stray);
      },
      ::testing::ExitedWithCode(1), "^have not funcRuntimeInfo\n$");
}

TEST_F(ModuleLinking, MoreBoxesThanSlotsEndStartUpBeforeAnySlotIsWritten) {
  // Only the bounds are read: 2^25 boxes claimed, none of them behind the pointers.
  LinkModule huge{.version = 3001002,
                  .funcBoxes = reinterpret_cast<FuncBox *>(uintptr_t{1} << 40),
                  .funcBoxesEnd = reinterpret_cast<FuncBox *>((uintptr_t{1} << 40) +
                                                              (uintptr_t{64} << 25))};
  EXPECT_EXIT(
      {
        dup2(2, 1);
        chainModule(&huge, "huge.so");
      },
      ::testing::ExitedWithCode(1),
      "^huge.so: too many functions to record \\(33554442 slots needed, 33554432 available\\)\n$");
  EXPECT_EQ(second.next, nullptr);
}

TEST_F(ModuleLinking, EveryModuleSlotStartsWithoutFrames) {
  for (uint64_t slot = 3; slot < 10; ++slot)
    EXPECT_EQ(sharedRecord->slot(slot).lastFrame, 0xFFFFFFFFu) << slot;
  // Nothing past the last module's boxes.
  EXPECT_EQ(sharedRecord->slot(10).lastFrame, 0u);
}

TEST_F(ModuleLinking, IgnoredNamesMarkDeclaredBoxesInEveryModule) {
  auto ignored = [](const FuncBox &box) {
    return (funcInfoToSlot(&box).flags & FunctionSlot::Ignored) != 0;
  };
  EXPECT_TRUE(ignored(TOLVAN_KIT_BOX(firstShared)));
  EXPECT_TRUE(ignored(TOLVAN_KIT_BOX(secondShared)));
  // Named in the list, but without a declaration there is no name to match.
  EXPECT_FALSE(ignored(TOLVAN_KIT_BOX(firstLonely)));
  EXPECT_FALSE(ignored(TOLVAN_KIT_BOX(firstAlsoHere)));
  EXPECT_FALSE(ignored(TOLVAN_KIT_BOX(firstTwiceA)));
  EXPECT_FALSE(ignored(TOLVAN_KIT_BOX(secondTwice)));
}

TEST_F(ModuleLinking, IndexKeepsTheFirstBoxOfEachAddress) {
  // First in chain order, then in table order (the lower address in a table comes first).
  const FuncBox *firstTwice = std::min(&TOLVAN_KIT_BOX(firstTwiceA), &TOLVAN_KIT_BOX(firstTwiceB));
  EXPECT_EQ(indexed(reinterpret_cast<uint64_t>(&twice)), firstTwice);
  EXPECT_EQ(indexed(reinterpret_cast<uint64_t>(&sharedName)), &TOLVAN_KIT_BOX(firstShared));
  EXPECT_EQ(indexed(reinterpret_cast<uint64_t>(&lonely)), &TOLVAN_KIT_BOX(firstLonely));
  SpinLockGuard guard(sharedRecord->funcBoxIndex.lock);
  EXPECT_EQ(sharedRecord->funcBoxIndex.size(), 4u);
}

} // namespace
