// An instrumented program with ten boxes, one of them a C library function's, that uses the
// five-box library: the two modules are numbered in link-map order.
#include "report.h"

#include <cstdlib>

TOLVAN_KIT_MODULE();

TOLVAN_KIT_FUNCTION_AS(main0, nth<0>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(main1, nth<1>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(main2, nth<2>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(main3, nth<3>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(main4, nth<4>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(main5, nth<5>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(main6, nth<6>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(main7, nth<7>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_FUNCTION_AS(main8, nth<8>, tolvan::FuncBox::Recorded);
TOLVAN_KIT_EXTERN_FUNCTION(malloc, 0);

int main() {
  reportModule("main", TOLVAN_KIT_MODULE_RECORD(main), TOLVAN_KIT_BOX(malloc),
               reinterpret_cast<const void *>(&malloc));
  reportLibrary();
  return 0;
}
