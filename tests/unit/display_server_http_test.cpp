// The conventions every route shares: JSON replies, the three parameter getters and their 422
// answers, and the dispatch around the handlers (cross-origin preflight, the token check, paths
// and methods outside the table).
#include "display/server/http.h"
#include "display/server/server.h"
#include "recorder/monitor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace tolvan;
using namespace tolvan::server;

namespace {

HttpRequest requestWithQuery(std::vector<std::pair<std::string, std::string>> query) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/fetchTFrame";
  request.query = std::move(query);
  return request;
}

// The marker "<absent>" lets one string comparison cover both a wrong value and a missing header.
// Names are compared with case here, and the first match is returned.
std::string headerOf(const HttpResponse &response, const std::string &name) {
  for (const auto &[key, value] : response.headers)
    if (key == name)
      return value;
  return "<absent>";
}

// A value read, or the 422 body sent instead.
struct ParamCase {
  // Also becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits or underscores.
  const char *name;
  std::optional<std::string> text; ///< the decoded value; none: parameter absent
  std::optional<uint64_t> u64;     ///< none: refused
  // Kept apart from the 64-bit result because the same text can fit one width and not the other:
  // "4294967296" is read as 64 bits and refused as 32.
  std::optional<uint32_t> u32;
  // The text getter skips leading blanks and stops at the next one, so "  path/x\ty" reads as
  // "path/x" and "- 1" as "-".
  std::optional<std::string> str;
};

// Numbers are read as decimal with leading blanks and a sign allowed, and reading stops at the
// first other character: "12abc" gives 12 and "0x10" gives 0. A minus wraps within the target's
// width, so "-1" is the largest value of either type. No digits at all, or a value too large for
// the width, is a refusal. An empty text differs from an absent parameter: both are refused, but
// with different messages.
const ParamCase kParamCases[] = {
    {"Absent", std::nullopt, {}, {}, {}},
    {"Plain", "12", 12, 12, "12"},
    {"TrailingTextIgnored", "12abc", 12, 12, "12abc"},
    {"Empty", "", {}, {}, {}},
    {"OneBlank", " ", {}, {}, {}},
    {"LeadingBlanks", " \t\n\v\f\r7", 7, 7, "7"},
    {"Plus", "+5", 5, 5, "+5"},
    {"SignAlone", "-", {}, {}, "-"},
    {"BlankAfterSign", "- 1", {}, {}, "-"},
    {"MinusOne", "-1", UINT64_MAX, UINT32_MAX, "-1"},
    {"MinusTwo", "-2", UINT64_MAX - 1, UINT32_MAX - 1, "-2"},
    {"HexPrefixReadsZero", "0x10", 0, 0, "0x10"},
    {"Max32", "4294967295", 4294967295u, 4294967295u, "4294967295"},
    {"Above32", "4294967296", 4294967296u, {}, "4294967296"},
    {"Max64", "18446744073709551615", UINT64_MAX, {}, "18446744073709551615"},
    {"Above64", "18446744073709551616", {}, {}, "18446744073709551616"},
    {"FarAbove64", "99999999999999999999999", {}, {}, "99999999999999999999999"},
    {"TextEndsAtBlank", "a b", {}, {}, "a"},
    {"TextAfterBlanks", "  path/x\ty", {}, {}, "path/x"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const ParamCase &c, std::ostream *os) { *os << c.name; }

class ParamGetters : public ::testing::TestWithParam<ParamCase> {};

// What a refused getter must have sent: "leak param" for an absent parameter, otherwise
// "invalid param" with the text exactly as received.
template <typename T> void expectRead(const ParamCase &c, const std::optional<T> &expected) {
  // The unrelated parameter keeps the query from being empty in the absent case, so the getter has
  // to look for the name and not just for a non-empty query.
  HttpRequest request = requestWithQuery({{"other", "1"}});
  if (c.text)
    request.query.emplace_back("id", *c.text);
  HttpResponse response;
  T value{};
  // The type of value selects the getter under test. T itself is deduced from the expected
  // optional that the three tests below pass in.
  bool read = getParam(request, response, "id", value);
  ASSERT_EQ(read, expected.has_value());
  if (read) {
    EXPECT_EQ(value, *expected);
    // A successful read must leave the reply untouched, since the handler still has to fill it.
    EXPECT_TRUE(response.body.empty());
    return;
  }
  EXPECT_EQ(response.status, 422);
  std::string message = c.text ? "invalid param: id=" + *c.text : "leak param: id";
  // The body is a JSON string with the newline inside it, so the expected text goes through the
  // same JSON encoder. For the empty value that gives "invalid param: id=\n", quotes included and
  // the newline written as an escape.
  EXPECT_EQ(response.body, llvm::formatv("{0}", llvm::json::Value(message + "\n")).str());
  EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.contentType, "application/json");
}

// The whole table runs once per target type; the member passed here fixes both the type and the
// expected value.
TEST_P(ParamGetters, Unsigned64) { expectRead(GetParam(), GetParam().u64); }
TEST_P(ParamGetters, Unsigned32) { expectRead(GetParam(), GetParam().u32); }
TEST_P(ParamGetters, Text) { expectRead(GetParam(), GetParam().str); }

INSTANTIATE_TEST_SUITE_P(Values, ParamGetters, ::testing::ValuesIn(kParamCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Both values are valid numbers, so the result shows which entry was taken: reading the last one
// would give 2.
TEST(ParamGetter, FirstOfRepeatedNameWins) {
  HttpRequest request = requestWithQuery({{"id", "1"}, {"id", "2"}});
  HttpResponse response;
  uint32_t id = 0;
  ASSERT_TRUE(getParam(request, response, "id", id));
  EXPECT_EQ(id, 1u);
}

TEST(ReplyJson, CompactSortedWithHeaders) {
  HttpResponse response;
  // The members are listed out of order on purpose: the reply must come out sorted by key, with
  // "success" last although it is first here. UINT64_MAX checks that large moments stay exact
  // unsigned integers and turn neither negative nor into a rounded floating-point number.
  llvm::json::Object body{{"success", true},
                          {"memoryInfo", "ab"},
                          {"startMoment", uint64_t{3}},
                          {"endMoment", UINT64_MAX}};
  EXPECT_EQ(replyJson(response, {200, std::move(body)}), 200);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"endMoment":18446744073709551615,"memoryInfo":"ab",)"
                           R"("startMoment":3,"success":true})");
  EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.contentType, "application/json");
}

TEST(ReplyJson, ReplacesTheOriginTheMiddlewareSet) {
  HttpResponse response;
  response.setHeader("Access-Control-Allow-Origin", "http://viewer.test");
  replyJson(response, {404, "frame id invalid"});
  // One header left means the earlier value was overwritten. A second entry of the same name would
  // make browsers reject the reply for cross-origin use.
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.body, R"("frame id invalid")");
}

TEST(ReplyJson, InvalidUtf8InAReceivedValueIsRepaired) {
  HttpRequest request = requestWithQuery({{"id", "\xff"}});
  HttpResponse response;
  uint32_t id;
  ASSERT_FALSE(getParam(request, response, "id", id));
  // The lone byte FF is not valid UTF-8 and comes back as U+FFFD, which is the three bytes EF BF
  // BD. The doubled backslash stands for the two characters of the JSON escape, not for a line
  // break.
  EXPECT_EQ(response.body, "\"invalid param: id=\xEF\xBF\xBD\\n\"");
}

// A request target as the socket layer hands it over, then the path getter of "file" and "dir":
// decoded exactly once, a NUL (which would cut the path short in every system call) refused with
// 400, blanks and other legal characters kept.
struct TargetCase {
  const char *name;
  const char *target;
  // When false, parseTarget itself must refuse the target, and the fields below are not looked at.
  bool parsed;
  const char *path;
  std::optional<std::string> file; ///< what the path getter reads; none: refused
  // Zero is a filler in the rows where the getter succeeds or the target does not parse.
  int status;                      ///< the getter's status when refused
  const char *body;
};

const TargetCase kTargetCases[] = {
    {"Plain", "/fetchProjectFile?file=/p/a.c", true, "/fetchProjectFile", "/p/a.c", 0, ""},
    {"Blank", "/fetchProjectFile?file=/p/a%20b.c", true, "/fetchProjectFile", "/p/a b.c", 0, ""},
    {"PlusIsBlank", "/fetchProjectFile?file=/p/a+b.c", true, "/fetchProjectFile", "/p/a b.c", 0,
     ""},
    {"LeadingAndTrailingBlanks", "/fetchProjectFile?file=%20a%09", true, "/fetchProjectFile",
     " a\t", 0, ""},
    {"DecodedOnce", "/fetchProjectFile?file=a%2520b%252e%252e", true, "/fetchProjectFile",
     "a%20b%2e%2e", 0, ""},
    {"OtherLegalCharacters", "/fetchProjectFile?file=%C3%A9%26%3D%3F%23", true, "/fetchProjectFile",
     "\xC3\xA9&=?#", 0, ""},
    {"EncodedPath", "/fetch%50rojectFile?file=x", true, "/fetchProjectFile", "x", 0, ""},
    {"Nul", "/fetchProjectFile?file=a.c%00.png", true, "/fetchProjectFile", std::nullopt, 400,
     R"("invalid param: file=a.c\u0000.png\n")"},
    {"NulAlone", "/fetchProjectFile?file=%00", true, "/fetchProjectFile", std::nullopt, 400,
     R"("invalid param: file=\u0000\n")"},
    {"Empty", "/fetchProjectFile?file=", true, "/fetchProjectFile", std::nullopt, 422,
     R"("invalid param: file=\n")"},
    {"Missing", "/fetchProjectFile", true, "/fetchProjectFile", std::nullopt, 422,
     R"("leak param: file\n")"},
    {"BadEscape", "/fetchProjectFile?file=%ZZ", false, "", std::nullopt, 0, ""},
};

void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.name; }

class Targets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Targets, DecodedOnceThenReadAsAPath) {
  const TargetCase &c = GetParam();
  HttpRequest request;
  ASSERT_EQ(parseTarget(c.target, request), c.parsed);
  if (!c.parsed)
    return;
  EXPECT_EQ(request.path, c.path);
  HttpResponse response;
  std::string file;
  // Stops the test on a mismatch, because the lines below read either the expected file or the
  // refusal depending on this result.
  ASSERT_EQ(getPathParam(request, response, "file", file), c.file.has_value());
  if (c.file) {
    EXPECT_EQ(file, *c.file);
    return;
  }
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(Requests, Targets, ::testing::ValuesIn(kTargetCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Dispatch ---------------------------------------------------------------------------

int handlerRuns = 0;
int countingHandler(const HttpRequest &, HttpResponse &response) {
  ++handlerRuns;
  // replyJson sets the allowed origin to "*". The dispatch tests expect the server's own origin
  // after this handler, so handle() has to put its value in place once the handler is done.
  return replyJson(response, {200, "ok"});
}

// A service shaped like the inspection one on port 8080, with a handler that counts its runs.
Service countingService() {
  Service service;
  service.answerAs(hostsFor({}, 8080));
  // The token check comes before the route lookup: a wrong token on "/nowhere" gives 503, not 404.
  service.use(checkAuthorization);
  // One GET and one POST route, so that a 405 can be provoked in both directions.
  service.addRoute("/fetchSummary", "GET", countingHandler);
  service.addRoute("/rebuild", "POST", countingHandler);
  return service;
}

// Passing null for host leaves the header out, which is different from sending an empty one.
HttpRequest requestTo(const char *method, const char *path, const char *host = "127.0.0.1:8080") {
  HttpRequest request;
  request.method = method;
  request.path = path;
  if (host)
    request.headers.emplace_back("Host", host);
  return request;
}

// A monitor state whose only field read here is the token.
class Dispatch : public ::testing::Test {
protected:
  // Prepares the state but does not install it; a test that wants the run's token calls
  // withToken() itself. The old pointer is saved first so that TearDown can put it back.
  void SetUp() override {
    previous = monitorState;
    std::memset(storage, 0, sizeof storage);
    std::strcpy(reinterpret_cast<MonitorState *>(storage)->authToken, "1F731E8365167FDB");
    handlerRuns = 0;
  }
  // The storage dies with the fixture, so the global pointer must not keep pointing into it.
  void TearDown() override { monitorState = previous; }
  void withToken() { monitorState = reinterpret_cast<MonitorState *>(storage); }

  MonitorState *previous = nullptr;
  // Raw bytes in place of a MonitorState object: no constructor runs, and fields not written in
  // SetUp read as zero. The alignment is needed for the cast.
  alignas(MonitorState) unsigned char storage[sizeof(MonitorState)];
};

struct DispatchCase {
  const char *name;
  const char *method;
  const char *path;
  // None sends no header at all, while an empty string sends an empty one; both are let through.
  std::optional<std::string> authorization;
  int status;
  bool handlerRuns;
  const char *body; ///< null: not checked
};

// The token must match as a whole and with its case: 15 or 17 characters, lower case or a leading
// "Bearer" all give 503. OPTIONS is answered with 204 before the token and the table are
// consulted, because browsers send a preflight without credentials.
const DispatchCase kDispatchCases[] = {
    {"NoHeader", "GET", "/fetchSummary", std::nullopt, 200, true, "\"ok\""},
    {"EmptyHeader", "GET", "/fetchSummary", "", 200, true, "\"ok\""},
    {"Token", "GET", "/fetchSummary", "1F731E8365167FDB", 200, true, "\"ok\""},
    {"SchemeWord", "GET", "/fetchSummary", "Bearer 1F731E8365167FDB", 503, false, "\"AuthError\""},
    {"OtherCase", "GET", "/fetchSummary", "1f2e3d4c5b6a7988", 503, false, "\"AuthError\""},
    {"Prefix", "GET", "/fetchSummary", "1F2E3D4C5B6A798", 503, false, "\"AuthError\""},
    {"Longer", "GET", "/fetchSummary", "1F731E8365167FDB0", 503, false, "\"AuthError\""},
    {"WrongTokenOutsideTable", "GET", "/nowhere", "x", 503, false, "\"AuthError\""},
    {"UnknownPath", "GET", "/nowhere", std::nullopt, 404, false, nullptr},
    {"PathIsCaseSensitive", "GET", "/FetchSummary", std::nullopt, 404, false, nullptr},
    {"PostOnGetRoute", "POST", "/fetchSummary", std::nullopt, 405, false, nullptr},
    {"GetOnPostRoute", "GET", "/rebuild", std::nullopt, 405, false, nullptr},
    {"PreflightWithoutToken", "OPTIONS", "/fetchSummary", std::nullopt, 204, false, ""},
    {"PreflightWithWrongToken", "OPTIONS", "/fetchSummary", "x", 204, false, ""},
    {"PreflightOutsideTable", "OPTIONS", "/nowhere", std::nullopt, 204, false, ""},
};

void PrintTo(const DispatchCase &c, std::ostream *os) { *os << c.name; }

// Dispatch already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class DispatchTable : public Dispatch, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTable, WithRunToken) {
  const DispatchCase &c = GetParam();
  withToken();
  HttpRequest request = requestTo(c.method, c.path);
  // Sent in lower case here and with a capital in WithoutRunTheDrawnTokenCounts; the check has to
  // find both, since header names ignore case.
  if (c.authorization)
    request.headers.emplace_back("authorization", *c.authorization);
  HttpResponse response;
  EXPECT_EQ(countingService().handle(request, response), c.status);
  EXPECT_EQ(response.status, c.status);
  // The unqualified name is the global counter, the member is the expectation of the row.
  EXPECT_EQ(handlerRuns, c.handlerRuns ? 1 : 0);
  if (c.body) {
    EXPECT_EQ(response.body, c.body);
  }
  // The wording of these error pages is left open; they just have to mention their status code.
  if (c.status == 404 || c.status == 405) {
    EXPECT_NE(response.body.find(std::to_string(c.status)), std::string::npos);
  }
  // Every reply goes to the server's own origin only, never to "*".
  EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "http://127.0.0.1:8080");
}

INSTANTIATE_TEST_SUITE_P(Requests, DispatchTable, ::testing::ValuesIn(kDispatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

// In "ServerIndex" the server draws a token of its own, and a header must match it as in a run.
TEST_F(Dispatch, WithoutRunTheDrawnTokenCounts) {
  // SetUp has saved the pointer already, so TearDown undoes this too.
  monitorState = nullptr;
  drawServerIndexToken();
  std::string token = runToken().str();
  ASSERT_FALSE(token.empty());
  HttpRequest request = requestTo("GET", "/fetchSummary");
  request.headers.emplace_back("Authorization", "anything");
  HttpResponse refused;
  EXPECT_EQ(countingService().handle(request, refused), 503);
  // The Authorization header was added last, so back() is the one to change. Host stays as it was.
  request.headers.back().second = token;
  HttpResponse served;
  EXPECT_EQ(countingService().handle(request, served), 200);
  // The counter runs across both requests: one means that the refused request never reached the
  // handler.
  EXPECT_EQ(handlerRuns, 1);
}

// The attacks of a web page open in the user's browser: reading from another origin (with or
// without a preflight), and a name of its own rebound to 127.0.0.1, which the browser treats as
// the page's own origin but which still names a foreign host. Programs that send no Origin pass.
struct OriginCase {
  const char *name;
  const char *method;
  const char *host; ///< null: no Host header
  // Null sends no Origin header; the text "null" is a real value that browsers send for opaque
  // origins.
  const char *origin;
  int status;
  const char *allowOrigin; ///< the reply's "Access-Control-Allow-Origin", or "<absent>"
};

const OriginCase kOriginCases[] = {
    {"NoOriginLikeCurl", "GET", "127.0.0.1:8080", nullptr, 200, "http://127.0.0.1:8080"},
    {"LocalhostName", "GET", "localhost:8080", nullptr, 200, "http://localhost:8080"},
    {"HostCaseDoesNotMatter", "GET", "LocalHost:8080", nullptr, 200, "http://LocalHost:8080"},
    {"TheViewerItself", "GET", "127.0.0.1:8080", "http://127.0.0.1:8080", 200,
     "http://127.0.0.1:8080"},
    {"ViewerOnTheOtherName", "GET", "127.0.0.1:8080", "http://localhost:8080", 200,
     "http://localhost:8080"},
    {"ViewerPreflight", "OPTIONS", "127.0.0.1:8080", "http://127.0.0.1:8080", 204,
     "http://127.0.0.1:8080"},
    {"ForeignOrigin", "GET", "127.0.0.1:8080", "http://evil.test", 403, "<absent>"},
    {"ForeignPreflight", "OPTIONS", "127.0.0.1:8080", "http://evil.test", 403, "<absent>"},
    {"ForeignPost", "POST", "127.0.0.1:8080", "https://evil.test", 403, "<absent>"},
    {"NullOrigin", "GET", "127.0.0.1:8080", "null", 403, "<absent>"},
    {"OwnHostOtherPort", "GET", "127.0.0.1:8080", "http://127.0.0.1:8081", 403, "<absent>"},
    {"OwnHostOtherScheme", "GET", "127.0.0.1:8080", "https://127.0.0.1:8080", 403, "<absent>"},
    {"OriginWithPath", "GET", "127.0.0.1:8080", "http://127.0.0.1:8080/x", 403, "<absent>"},
    {"ReboundName", "GET", "evil.test:8080", "http://evil.test:8080", 403, "<absent>"},
    {"ReboundNameNoOrigin", "GET", "evil.test:8080", nullptr, 403, "<absent>"},
    {"HostWithoutPort", "GET", "127.0.0.1", nullptr, 403, "<absent>"},
    {"HostOtherPort", "GET", "127.0.0.1:80", nullptr, 403, "<absent>"},
    {"NoHost", "GET", nullptr, nullptr, 403, "<absent>"},
};

void PrintTo(const OriginCase &c, std::ostream *os) { *os << c.name; }

class Origins : public Dispatch, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(Origins, OnlyTheServersOwn) {
  const OriginCase &c = GetParam();
  // No Authorization is added, so the token check lets these requests pass and the outcome rests
  // on Host, Origin and method.
  HttpRequest request = requestTo(c.method, "/fetchSummary", c.host);
  if (c.origin)
    request.headers.emplace_back("Origin", c.origin);
  request.headers.emplace_back("Access-Control-Request-Method", "GET");
  request.headers.emplace_back("Access-Control-Request-Headers", "x-evil, authorization");
  HttpResponse response;
  // The path is a GET route, so a POST that got past the origin check would end in 405. A refused
  // one keeps its 403, as in ForeignPost.
  int expected = c.status == 200 && std::string(c.method) == "POST" ? 405 : c.status;
  EXPECT_EQ(countingService().handle(request, response), expected);
  EXPECT_EQ(handlerRuns, expected == 200 ? 1 : 0);
  EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), c.allowOrigin);
  if (c.status == 204) {
    // A fixed list, not an echo of what the preflight asked for.
    EXPECT_EQ(headerOf(response, "Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(headerOf(response, "Access-Control-Allow-Methods"), "GET, POST");
  }
  if (c.status == 403) {
    EXPECT_EQ(response.body, c.host && llvm::StringRef(c.host).startswith("127.0.0.1:8080")
                                 ? "\"foreign origin\""
                                 : "\"unknown host\"");
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, Origins, ::testing::ValuesIn(kOriginCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Hosts, ExternalAddsEveryInterfaceAndPort80TheBareName) {
  // The loopback address is passed in as well but must appear once, and the two fixed names stay
  // in front.
  EXPECT_EQ(hostsFor({"127.0.0.1", "192.0.2.5"}, 4000),
            (std::vector<std::string>{"127.0.0.1:4000", "localhost:4000", "192.0.2.5:4000"}));
  // Clients leave the default port out of the Host header, so on port 80 the names without a port
  // have to be accepted too.
  EXPECT_EQ(hostsFor({}, 80),
            (std::vector<std::string>{"127.0.0.1:80", "127.0.0.1", "localhost:80", "localhost"}));
}

TEST(InspectionService, TableRoutesByPathAndMethod) {
  Service service = makeInspectionService();
  service.answerAs(hostsFor({}, 8080));
  HttpRequest request = requestTo("POST", "/index.html");
  HttpResponse response;
  EXPECT_EQ(service.handle(request, response), 405);
  request.method = "DELETE";
  request.path = "/rebuild";
  // The assignment yields the emptied response itself, so nothing from the previous reply carries
  // over.
  EXPECT_EQ(service.handle(request, response = {}), 405);
  request.method = "GET";
  // One letter short of a known path: paths must match in full, not by prefix.
  request.path = "/index.htm";
  EXPECT_EQ(service.handle(request, response = {}), 404);
}

} // namespace
