/*
 * Calls the fetchAST handler directly, with no socket between, over modules whose file tables the
 * test builds. A test declares ranges through the kit, links modules in the order the lookup
 * should meet them, then asks for a path and compares the answer with text made from the same
 * declarations. That text carries handles of live pointers, so it has to be computed in the
 * running process and cannot be a fixed string.
 */
#include "display/server/routes.h"
#include "display/views/identifiers.h"

#include "display_source_records.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvan::test {
namespace {

using server::HttpRequest;
using server::HttpResponse;

// A null `file` sends no parameter at all, which the handler answers differently from a blank one.
// The two checks here run for error answers as well, so those must be JSON too.
HttpResponse askAST(const std::string *file) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/fetchAST";
  if (file)
    request.query.emplace_back("file", *file);
  HttpResponse response;
  int status = server::fetchAST(request, response);
  EXPECT_EQ(status, response.status);
  EXPECT_EQ(response.contentType, "application/json");
  return response;
}
HttpResponse askAST(const std::string &file) { return askAST(&file); }

std::string pointer(const DeclDesc *d) {
  return "\"" + encodeHandle(DeclHandle, reinterpret_cast<uint64_t>(d)) + "\"";
}
std::string entry(const DeclDesc *d) {
  const LocRange &r = d->locRange;
  return R"({"locRange":{"begin":)" + std::to_string(r.begin) + R"(,"end":)" +
         std::to_string(r.end) + R"(,"path":")" + r.path + R"("},"pointer":)" + pointer(d) + "}";
}

class SourceRoute : public ::testing::Test {
protected:
  void SetUp() override { startTestRuntime(); }
  FreshMergedCache cache;
  SourceKit kit;
};

TEST_F(SourceRoute, AnswersTheCompiledRecordOfTheExactSpelling) {
  const DeclDesc *f = kit.decl("/src/app/main.c", 4, 90, "main");
  const DeclDesc *g = kit.decl("/src/app/main.c", 100, 120, "g");
  // `other.c` lists no declarations, so its record holds a null list. It must still be found and
  // answered with an empty array, not with 404.
  kit.module({kit.file("/src/app/main.c", {f, g}), kit.file("/src/app/other.c", {})}, {});

  HttpResponse r = askAST("/src/app/main.c");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"decls":[)" + entry(f) + "," + entry(g) +
                        R"(],"path":"/src/app/main.c","pathHash":)" +
                        std::to_string(hashOf("/src/app/main.c")) + "}");

  // Another spelling of the same file is another hash.
  for (const char *other : {"/src/app/./main.c", "/src//app/main.c", "main.c"}) {
    HttpResponse miss = askAST(other);
    EXPECT_EQ(miss.status, 404) << other;
    EXPECT_EQ(miss.body, R"("file not compiled with tnc")") << other;
  }
  EXPECT_EQ(askAST("/src/app/other.c").body,
            R"({"decls":[],"path":"/src/app/other.c","pathHash":)" +
                std::to_string(hashOf("/src/app/other.c")) + "}");
}

// Three records share one hash with ranges 1-2, 3-4 and 5-6. Only 1-2 may appear: a compiled
// record is answered alone, without merging.
TEST_F(SourceRoute, FirstModuleWinsOverLaterOnesAndOverSharedRecords) {
  const DeclDesc *mine = kit.decl("twice.c", 1, 2);
  kit.module({kit.file("twice.c", {mine})}, {});
  kit.module({kit.file("twice.c", {kit.decl("twice.c", 3, 4)})},
             {kit.file("twice.c", {kit.decl("twice.c", 5, 6)})});
  EXPECT_EQ(askAST("twice.c").body, R"({"decls":[)" + entry(mine) +
                                        R"(],"path":"twice.c","pathHash":)" +
                                        std::to_string(hashOf("twice.c")) + "}");
}

// The second module's 10-20 repeats the range of `a` and is dropped, and the handle in the answer
// shows that the first module's declaration is the one kept. `c` begins at 30 like `b` but ends at
// 35, so it stays, after `b`.
TEST_F(SourceRoute, SharedOnlyFileIsAnsweredMerged) {
  const DeclDesc *a = kit.decl("shared.h", 10, 20);
  const DeclDesc *b = kit.decl("shared.h", 30, 40);
  const DeclDesc *c = kit.decl("shared.h", 30, 35);
  kit.module({}, {kit.file("shared.h", {a, b})});
  kit.module({}, {kit.file("shared.h", {kit.decl("shared.h", 10, 20), c})});
  EXPECT_EQ(askAST("shared.h").body, R"({"decls":[)" + entry(a) + "," + entry(b) + "," +
                                         entry(c) + R"(],"path":"shared.h","pathHash":)" +
                                         std::to_string(hashOf("shared.h")) + "}");
}

// Both bodies are JSON strings: the \n inside the raw literals is a backslash and an n, the escape
// of a newline.
TEST_F(SourceRoute, MissingOrBlankFileIsTheGettersAnswer) {
  HttpResponse missing = askAST(nullptr);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"("leak param: file\n")");
  HttpResponse blank = askAST(" ");
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(blank.body, R"("invalid param: file= \n")");
}

} // namespace
} // namespace tolvan::test
