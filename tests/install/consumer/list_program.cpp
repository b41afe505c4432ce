// A kit program built outside the repository: a list whose nodes point at each other.
#define TOLVAN_KIT_SOURCE_PATH "list_program.cpp"
#include "kit/kit.h"

#include <cstdio>

// Builds a two-node list in heap blocks reported to the library, sums it through the gate and
// frees it.
TOLVAN_KIT_MODULE();

struct Node {
  int value;
  Node *next;
};
TOLVAN_KIT_RECORD(Node, value, next);

constexpr auto kRecorded = tolvan::FuncBox::Recorded | tolvan::FuncBox::Instrumented;

static int sum(Node *head) {
  int total = 0;
  for (Node *n = head; n; n = n->next)
    total += n->value;
  return total;
}
TOLVAN_KIT_FUNCTION(sum, kRecorded, "head");

TOLVAN_KIT_FILE(listFile, "list_program.cpp", TOLVAN_KIT_DECL(sum),
                tolvan::kit::recordDecl<Node>());

int main() {
  Node *second = tolvan::kit::newRecorded<Node>(Node{2, nullptr});
  Node *first = tolvan::kit::newRecorded<Node>(Node{1, second});
  // main has no box of its own, so the caller is null; the total is 1 + 2 = 3.
  int total = TOLVAN_KIT_CALL(nullptr, sum, first);
  std::printf("sum %d\n", total);
  // Deleting a node does not follow next, so each one needs its own call.
  tolvan::kit::deleteRecorded(first);
  tolvan::kit::deleteRecorded(second);
  return 0;
}
