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

std::string headerOf(const HttpResponse &response, const std::string &name) {
  for (const auto &[key, value] : response.headers)
    if (key == name)
      return value;
  return "<absent>";
}

// A value read, or the 422 body sent instead.
struct ParamCase {
  const char *name;
  std::optional<std::string> text; ///< the decoded value; none: parameter absent
  std::optional<uint64_t> u64;     ///< none: refused
  std::optional<uint32_t> u32;
  std::optional<std::string> str;
};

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

void PrintTo(const ParamCase &c, std::ostream *os) { *os << c.name; }

class ParamGetters : public ::testing::TestWithParam<ParamCase> {};

// What a refused getter must have sent: "leak param" for an absent parameter, otherwise
// "invalid param" with the text exactly as received.
template <typename T> void expectRead(const ParamCase &c, const std::optional<T> &expected) {
  HttpRequest request = requestWithQuery({{"other", "1"}});
  if (c.text)
    request.query.emplace_back("id", *c.text);
  HttpResponse response;
  T value{};
  bool read = getParam(request, response, "id", value);
  ASSERT_EQ(read, expected.has_value());
  if (read) {
    EXPECT_EQ(value, *expected);
    EXPECT_TRUE(response.body.empty());
    return;
  }
  EXPECT_EQ(response.status, 422);
  std::string message = c.text ? "invalid param: id=" + *c.text : "leak param: id";
  EXPECT_EQ(response.body, llvm::formatv("{0}", llvm::json::Value(message + "\n")).str());
  EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.contentType, "application/json");
}

TEST_P(ParamGetters, Unsigned64) { expectRead(GetParam(), GetParam().u64); }
TEST_P(ParamGetters, Unsigned32) { expectRead(GetParam(), GetParam().u32); }
TEST_P(ParamGetters, Text) { expectRead(GetParam(), GetParam().str); }

INSTANTIATE_TEST_SUITE_P(Values, ParamGetters, ::testing::ValuesIn(kParamCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ParamGetter, FirstOfRepeatedNameWins) {
  HttpRequest request = requestWithQuery({{"id", "1"}, {"id", "2"}});
  HttpResponse response;
  uint32_t id = 0;
  ASSERT_TRUE(getParam(request, response, "id", id));
  EXPECT_EQ(id, 1u);
}

TEST(ReplyJson, CompactSortedWithHeaders) {
  HttpResponse response;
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
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.body, R"("frame id invalid")");
}

TEST(ReplyJson, InvalidUtf8InAReceivedValueIsRepaired) {
  HttpRequest request = requestWithQuery({{"id", "\xff"}});
  HttpResponse response;
  uint32_t id;
  ASSERT_FALSE(getParam(request, response, "id", id));
  EXPECT_EQ(response.body, "\"invalid param: id=\xEF\xBF\xBD\\n\"");
}

// --- Dispatch ---------------------------------------------------------------------------

int handlerRuns = 0;
int countingHandler(const HttpRequest &, HttpResponse &response) {
  ++handlerRuns;
  return replyJson(response, {200, "ok"});
}

// A service shaped like the inspection one, with a handler that counts its runs.
Service countingService() {
  Service service;
  service.allowCors();
  service.use(checkAuthorization);
  service.addRoute("/fetchSummary", "GET", countingHandler);
  service.addRoute("/rebuild", "POST", countingHandler);
  return service;
}

// A monitor state whose only field read here is the token.
class Dispatch : public ::testing::Test {
protected:
  void SetUp() override {
    previous = monitorState;
    std::memset(storage, 0, sizeof storage);
    std::strcpy(reinterpret_cast<MonitorState *>(storage)->authToken, "1F2E3D4C5B6A7988");
    handlerRuns = 0;
  }
  void TearDown() override { monitorState = previous; }
  void withToken() { monitorState = reinterpret_cast<MonitorState *>(storage); }

  MonitorState *previous = nullptr;
  alignas(MonitorState) unsigned char storage[sizeof(MonitorState)];
};

struct DispatchCase {
  const char *name;
  const char *method;
  const char *path;
  std::optional<std::string> authorization;
  int status;
  bool handlerRuns;
  const char *body; ///< null: not checked
};

const DispatchCase kDispatchCases[] = {
    {"NoHeader", "GET", "/fetchSummary", std::nullopt, 200, true, "\"ok\""},
    {"EmptyHeader", "GET", "/fetchSummary", "", 200, true, "\"ok\""},
    {"Token", "GET", "/fetchSummary", "1F2E3D4C5B6A7988", 200, true, "\"ok\""},
    {"SchemeWord", "GET", "/fetchSummary", "Bearer 1F2E3D4C5B6A7988", 503, false, "\"AuthError\""},
    {"OtherCase", "GET", "/fetchSummary", "1f2e3d4c5b6a7988", 503, false, "\"AuthError\""},
    {"Prefix", "GET", "/fetchSummary", "1F2E3D4C5B6A798", 503, false, "\"AuthError\""},
    {"Longer", "GET", "/fetchSummary", "1F2E3D4C5B6A79880", 503, false, "\"AuthError\""},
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

class DispatchTable : public Dispatch, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTable, WithRunToken) {
  const DispatchCase &c = GetParam();
  withToken();
  HttpRequest request;
  request.method = c.method;
  request.path = c.path;
  if (c.authorization)
    request.headers.emplace_back("authorization", *c.authorization);
  HttpResponse response;
  EXPECT_EQ(countingService().handle(request, response), c.status);
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(handlerRuns, c.handlerRuns ? 1 : 0);
  if (c.body) {
    EXPECT_EQ(response.body, c.body);
  }
  if (c.status == 404 || c.status == 405) {
    EXPECT_NE(response.body.find(std::to_string(c.status)), std::string::npos);
  }
  if (c.status == 503) {
    EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "*");
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, DispatchTable, ::testing::ValuesIn(kDispatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Dispatch, WithoutRunTokenAnyHeaderPasses) {
  monitorState = nullptr;
  HttpRequest request;
  request.method = "GET";
  request.path = "/fetchSummary";
  request.headers.emplace_back("Authorization", "anything");
  HttpResponse response;
  EXPECT_EQ(countingService().handle(request, response), 200);
  EXPECT_EQ(handlerRuns, 1);
}

TEST_F(Dispatch, CorsOriginAndPreflightHeaders) {
  HttpRequest request;
  request.method = "OPTIONS";
  request.path = "/fetchSummary";
  request.headers = {{"Origin", "http://viewer.test"},
                     {"Access-Control-Request-Method", "GET"},
                     {"Access-Control-Request-Headers", "authorization"}};
  HttpResponse preflight;
  EXPECT_EQ(countingService().handle(request, preflight), 204);
  EXPECT_EQ(headerOf(preflight, "Access-Control-Allow-Origin"), "http://viewer.test");
  EXPECT_EQ(headerOf(preflight, "Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(headerOf(preflight, "Access-Control-Allow-Headers"), "authorization");

  // Outside a preflight the origin is echoed only until a reply function sets "*"; a status page
  // has no reply function, so it keeps the echo.
  request.method = "GET";
  request.path = "/nowhere";
  HttpResponse notFound;
  EXPECT_EQ(countingService().handle(request, notFound), 404);
  EXPECT_EQ(headerOf(notFound, "Access-Control-Allow-Origin"), "http://viewer.test");
  EXPECT_EQ(notFound.contentType, "text/html");
}

TEST(InspectionService, TableRoutesByPathAndMethod) {
  Service service = makeInspectionService();
  HttpRequest request;
  HttpResponse response;
  request.method = "POST";
  request.path = "/index.html";
  EXPECT_EQ(service.handle(request, response), 405);
  request.method = "DELETE";
  request.path = "/rebuild";
  EXPECT_EQ(service.handle(request, response = {}), 405);
  request.method = "GET";
  request.path = "/index.htm";
  EXPECT_EQ(service.handle(request, response = {}), 404);
}

} // namespace
