// The viewer's page: the title made from the recorded command line within its byte budget and
// written as HTML text, and a fresh script nonce for every request.
#include "display/server/routes.h"
#include "monitor/tracer.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tolvan;
using namespace tolvan::server;

namespace {

struct TitleCase {
  const char *name;
  std::vector<std::string> words;
  std::string title; ///< as it appears between <title> and </title>
};

// A word costs its length plus one blank, and the total may reach 126: 125 + 1 fits, 126 + 1 does
// not. In the exact fit, 60 + 1 + 64 + 1 uses up all 126, so even an empty word, which costs one,
// is left out. The first word that does not fit ends the title, so "c" is dropped although it
// would have fitted.
const TitleCase kTitleCases[] = {
    {"NameOnly", {"a.out"}, "a.out "},
    {"ThreeWords", {"a.out", "x", "y"}, "a.out x y "},
    {"FirstWordFills", {std::string(126, 'w')}, ""},
    {"FirstWordOneShort", {std::string(125, 'w')}, std::string(125, 'w') + " "},
    {"ExactFitThenEmptyWordLeftOut",
     {std::string(60, 'a'), std::string(64, 'b'), ""},
     std::string(60, 'a') + " " + std::string(64, 'b') + " "},
    {"LaterWordsStayOutAfterOneDoesNot",
     {"a", std::string(125, 'b'), "c"},
     "a "},
    {"HtmlText", {"<b>&\"'", "</title>"}, "&lt;b&gt;&amp;&quot;&#39; &lt;/title&gt; "},
    {"BudgetCountsUnescaped", {std::string(62, '<'), std::string(62, '&')},
     [] {
       // The two words cost 62 + 1 + 62 + 1 = 126 before escaping and so both fit, although the
       // escaped title is 560 characters long.
       std::string t;
       for (int i = 0; i < 62; ++i)
         t += "&lt;";
       t += " ";
       for (int i = 0; i < 62; ++i)
         t += "&amp;";
       return t + " ";
     }()},
};

void PrintTo(const TitleCase &c, std::ostream *os) { *os << c.name; }

class PageTitle : public ::testing::TestWithParam<TitleCase> {
protected:
  void SetUp() override {
    previous = monitorState;
    std::memset(storage, 0, sizeof storage);
    state()->argc = static_cast<int64_t>(GetParam().words.size());
    for (const std::string &word : GetParam().words)
      argv.push_back(const_cast<char *>(word.c_str()));
    // Ends the list like a real argv; argc above does not count it.
    argv.push_back(nullptr);
    // Taken after the last push_back, since growing the vector may move its array.
    state()->argv = argv.data();
    monitorState = state();
  }
  void TearDown() override { monitorState = previous; }
  MonitorState *state() { return reinterpret_cast<MonitorState *>(storage); }

  MonitorState *previous = nullptr;
  std::vector<char *> argv;
  alignas(MonitorState) unsigned char storage[sizeof(MonitorState)];
};

std::string between(const std::string &text, const std::string &open, const std::string &close) {
  size_t start = text.find(open);
  if (start == std::string::npos)
    return "<none>";
  start += open.size();
  return text.substr(start, text.find(close, start) - start);
}

TEST_P(PageTitle, FromTheCommandLine) {
  HttpResponse response;
  EXPECT_EQ(serveIndexPage(HttpRequest{}, response), 200);
  EXPECT_EQ(between(response.body, "<title>", "</title>\n"), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(Words, PageTitle, ::testing::ValuesIn(kTitleCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IndexPage, WholePageAndFreshNonces) {
  MonitorState *previous = monitorState;
  // Without a monitor state there is no command line, hence the empty title in the page below.
  monitorState = nullptr;
  HttpResponse first, second;
  serveIndexPage(HttpRequest{}, first);
  serveIndexPage(HttpRequest{}, second);
  // Restored before the first assertion, because a failing ASSERT leaves the test at once.
  monitorState = previous;
  EXPECT_EQ(first.contentType, "text/html");
  ASSERT_EQ(first.headers.size(), 1u);
  EXPECT_EQ(first.headers[0].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(first.headers[0].second, "*");
  std::string nonce = between(first.body, "<script nonce=\"", "\"");
  EXPECT_NE(nonce, between(second.body, "<script nonce=\"", "\""));
  ASSERT_FALSE(nonce.empty());
  // Sixteen hex digits are enough for 64 bits; a shorter nonce is accepted too.
  EXPECT_LE(nonce.size(), 16u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  std::string page = first.body;
  // The nonce differs between requests, so a fixed letter takes its place before the page is
  // compared as a whole.
  page.replace(page.find(nonce), nonce.size(), "N");
  EXPECT_EQ(page, "\n<!DOCTYPE html>\n<html>\n  <head>\n    <meta charset=\"utf-8\" />\n"
                  "    <title></title>\n"
                  "    <link rel=\"icon\" href=\"/icon.png\" type=\"image/png\" />\n"
                  "  </head>\n  <body>\n      <script nonce=\"N\">\n"
                  "        let vscode = undefined\n        let extension_version = 3001002\n"
                  "        let ip_address = \"\"\n      </script>\n"
                  "      <script src=\"/index.js\" defer></script>\n  </body>\n</html>\n");
}

} // namespace
