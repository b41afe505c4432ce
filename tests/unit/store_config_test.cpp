/*
 * Feeds JSON texts to parseConfig and compares what comes back with a one-line text of the record
 * or with the exact error message. describe and outcome build that text, so one string comparison
 * covers success and failure alike. Together the tests pin the reading order: nesting depth first,
 * then the mode, the version and the optional keys, with the first bad one reported. A version
 * outside the window or a port above 65535 ends the process instead of returning an error, so
 * those readings run in a child process whose output and exit status are checked.
 */
#include "store/config.h"
#include "unit/fork_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvan;

namespace {

/// Every field in one line, so a mismatch shows all of them side by side.
std::string describe(const RuntimeConfig &c) {
  // The comma goes in once the text has grown past the opening bracket: the items "b" and "a" give
  // [b,a], and an empty list gives [].
  auto list = [](const std::vector<std::string> &items) {
    std::string text = "[";
    for (const std::string &item : items)
      text += (text.size() > 1 ? "," : "") + item;
    return text + "]";
  };
  // A field left out of this text is not compared by the table test, so a new field of
  // RuntimeConfig needs an entry here. Booleans print as 0 or 1 and the mode as its number, for
  // example mode=6 for Pure.
  return "mode=" + std::to_string(static_cast<uint32_t>(c.mode)) +
         " disableMemory=" + std::to_string(c.disableMemory) +
         " disableRepair=" + std::to_string(c.disableRepair) +
         " verifyMemory=" + std::to_string(c.verifyMemory) +
         " external=" + std::to_string(c.external) + " watch=" + std::to_string(c.watch) +
         " debugLog=" + std::to_string(c.debugLog) + " port=" + std::to_string(c.port) +
         " projectDir=" + c.projectDir + " memoryLimit=" + std::to_string(c.memoryLimit) +
         " output=" + c.output + " tnPath=" + c.tnPath +
         " ignoreFunctions=" + list(c.ignoreFunctions) +
         " buildCommands=" + list(c.buildCommands);
}

/// The reading's outcome as text: the record, or "error: " and the message.
std::string outcome(const std::string &text) {
  llvm::Expected<RuntimeConfig> config = parseConfig(text.data(), text.size());
  // An llvm::Expected must be tested before its value is used, and its error must be consumed
  // before it is destroyed; toString does the consuming.
  if (!config)
    return "error: " + llvm::toString(config.takeError());
  // The text is built first, so that nothing is read from the record once destroyConfig has run.
  std::string result = describe(*config);
  destroyConfig(*config);
  return result;
}

// One text and what reading it must give. A row uses either error or expect: a null error means
// that expect is called, so it must then be set, while the error rows leave it null. As expect is
// a plain function pointer, the lambdas in the table cannot capture anything.
struct ConfigCase {
  const char *text;
  const char *error; ///< null when the reading succeeds
  void (*expect)(RuntimeConfig &); ///< the changes from the defaults on success
};

// The integer rows follow from the low 32 bits: 4294967297 is 2^32 + 1 and leaves 1, 2147483648
// sets only the sign bit and gives INT32_MIN, and 9223372036854775807 has 32 low ones and gives
// -1. Spelling matters at the edge: 9223372036854775808.0 is accepted and gives 0, while the same
// number without the fraction is refused. The version is stricter than the other integers, since
// even 3001002.0 is an error there.
const ConfigCase kConfigCases[] = {
    {R"({"mode":"Server","version":3001002})", nullptr,
     [](RuntimeConfig &c) { c.mode = RunMode::Server; }},
    {R"({"mode":"Debug","version":3001000,"disable-memory":true,"disable-repair":true,
        "verify-memory":true,"external":true,"watch":true,"debug-log":true,"port":8080,
        "project-dir":"/p","memory-limit":64,"output":"out.txt","tn-path":"/opt/tn",
        "ignore-functions":["b","a"],"build-commands":["make","make install"]})",
     nullptr,
     [](RuntimeConfig &c) {
       c.mode = RunMode::Debug;
       c.disableMemory = c.disableRepair = c.verifyMemory = c.external = c.watch = c.debugLog =
           true;
       c.port = 8080;
       c.projectDir = "/p";
       c.memoryLimit = 64;
       c.output = "out.txt";
       c.tnPath = "/opt/tn";
       // "b" stays before "a": the list keeps the order of the text and is not sorted.
       c.ignoreFunctions = {"b", "a"};
       c.buildCommands = {"make", "make install"};
     }},
    // Keys the reader does not know are ignored, whatever they hold.
    {R"({"mode":"Pure","version":3001999,"unknown":[null,{}],"ignore-functions":[]})", nullptr,
     [](RuntimeConfig &) {}},

    // Integers: whole doubles count, and the field keeps the low 32 bits of the 64-bit value.
    {R"({"mode":"Pure","version":3001002,"memory-limit":512.0})", nullptr,
     [](RuntimeConfig &c) { c.memoryLimit = 512; }},
    {R"({"mode":"Pure","version":3001002,"memory-limit":2e3})", nullptr,
     [](RuntimeConfig &c) { c.memoryLimit = 2000; }},
    {R"({"mode":"Pure","version":3001002,"memory-limit":4294967296})", nullptr,
     [](RuntimeConfig &c) { c.memoryLimit = 0; }},
    {R"({"mode":"Pure","version":3001002,"memory-limit":4294967297})", nullptr,
     [](RuntimeConfig &c) { c.memoryLimit = 1; }},
    {R"({"mode":"Pure","version":3001002,"memory-limit":2147483648})", nullptr,
     [](RuntimeConfig &c) { c.memoryLimit = INT32_MIN; }},
    {R"({"mode":"Pure","version":3001002,"memory-limit":-1})", nullptr,
     [](RuntimeConfig &c) { c.memoryLimit = -1; }},
    {R"({"mode":"Pure","version":3001002,"memory-limit":9223372036854775807})", nullptr,
     [](RuntimeConfig &c) { c.memoryLimit = -1; }},
    {R"({"mode":"Pure","version":3001002,"memory-limit":-9223372036854775808})", nullptr,
     [](RuntimeConfig &c) { c.memoryLimit = 0; }},
    {R"({"mode":"Pure","version":3001002,"memory-limit":9223372036854775808.0})", nullptr,
     [](RuntimeConfig &c) { c.memoryLimit = 0; }},
    {R"({"mode":"Pure","version":3001002,"port":-9.223372036854775808e18})", nullptr,
     [](RuntimeConfig &c) { c.port = 0; }},
    // A negative port counts as 0 whatever its low bits, and 65535 is the last port.
    {R"({"mode":"Pure","version":3001002,"port":-1})", nullptr, [](RuntimeConfig &c) { c.port = 0; }},
    {R"({"mode":"Pure","version":3001002,"port":-4294967216})", nullptr,
     [](RuntimeConfig &c) { c.port = 0; }},
    {R"({"mode":"Pure","version":3001002,"port":65535})", nullptr,
     [](RuntimeConfig &c) { c.port = 65535; }},

    {"{", "[1:1, byte=1]: Expected object key", nullptr},
    {"[]", "expected object", nullptr},
    {"null", "expected object", nullptr},
    {"{}", "missing value at (root).mode", nullptr},
    // The mode is read first, so a bad version after it is never looked at.
    {R"({"version":3002000})", "missing value at (root).mode", nullptr},
    {R"({"mode":"server","version":3002000})",
     "unknown mode (the modes are Server, ServerIndex, Interact, Dump, Summary, Pure and Debug, "
     "case included) at (root).mode",
     nullptr},
    {R"({"mode":6,"version":3001002})", "expected string at (root).mode", nullptr},
    {R"({"mode":"Server"})", "missing value at (root).version", nullptr},
    {R"({"mode":"Dump","version":3001002.0})", "expected uint64_t at (root).version", nullptr},
    {R"({"mode":"Dump","version":3.001002e6})", "expected uint64_t at (root).version", nullptr},
    {R"({"mode":"Dump","version":-1})", "expected uint64_t at (root).version", nullptr},
    {R"({"mode":"Dump","version":"3001002"})", "expected uint64_t at (root).version", nullptr},
    {R"({"mode":"Dump","version":18446744073709551616})", "expected uint64_t at (root).version",
     nullptr},
    {R"({"mode":"Dump","version":-9223372036854775809})", "expected uint64_t at (root).version",
     nullptr},
    {R"({"mode":"Pure","version":3001002,"memory-limit":512.5})",
     "expected integer at (root).memory-limit", nullptr},
    {R"({"mode":"Pure","version":3001002,"memory-limit":"512"})",
     "expected integer at (root).memory-limit", nullptr},
    {R"({"mode":"Pure","version":3001002,"memory-limit":9223372036854775808})",
     "expected integer at (root).memory-limit", nullptr},
    {R"({"mode":"Pure","version":3001002,"memory-limit":-9223372036854775809})",
     "expected integer at (root).memory-limit", nullptr},
    {R"({"mode":"Pure","version":3001002,"port":1e19})", "expected integer at (root).port",
     nullptr},
    {R"({"mode":"Pure","version":3001002,"port":18446744073709551615})",
     "expected integer at (root).port", nullptr},
    {R"({"mode":"Pure","version":3001002,"ignore-functions":["a",1]})",
     "expected string at (root).ignore-functions[1]", nullptr},
    {R"({"mode":"Pure","version":3001002,"build-commands":"make"})",
     "expected array at (root).build-commands", nullptr},
    {R"({"mode":"Pure","version":3001002,"disable-memory":1})",
     "expected boolean at (root).disable-memory", nullptr},
    {R"({"mode":"Pure","version":3001002,"watch":null})", "expected boolean at (root).watch",
     nullptr},
};

TEST(Config, Cases) {
  for (const ConfigCase &c : kConfigCases) {
    std::string expected;
    if (c.error) {
      expected = std::string("error: ") + c.error;
    } else {
      // Starting from the defaults means that a key which also changed some other field would fail
      // its row. The Pure rows set no mode in expect, so they rely on Pure being the default.
      RuntimeConfig config;
      c.expect(config);
      expected = describe(config);
    }
    // A reading that fails unexpectedly shows its message in the mismatch, because outcome returns
    // errors as text too.
    EXPECT_EQ(outcome(c.text), expected) << c.text;
  }
}

// Pins the number behind each mode name, from Server as 1 to Debug as 7, so reordering the
// enumerators of RunMode fails here. The names must stay in numeric order, because value - 1 is
// used as the index.
TEST(Config, EveryModeName) {
  const char *names[] = {"Server", "ServerIndex", "Interact", "Dump", "Summary", "Pure", "Debug"};
  for (uint32_t value = 1; value <= 7; ++value) {
    std::string text = std::string(R"({"version":3001002,"mode":")") + names[value - 1] + "\"}";
    llvm::Expected<RuntimeConfig> config = parseConfig(text.data(), text.size());
    // The message is evaluated only when the assertion fails, so takeError is not called on a good
    // reading.
    ASSERT_TRUE(!!config) << llvm::toString(config.takeError());
    EXPECT_EQ(static_cast<uint32_t>(config->mode), value) << text;
  }
}

// The optional keys are read in a fixed order and the first bad one is reported. Starting with
// every key bad and mending them one at a time in reading order, the report must walk the keys in
// that order. The object lists them in the reverse order, so the text's order cannot pass for it.
TEST(Config, OptionalKeysAreReadInOrder) {
  // bad and good are pasted into the object as raw JSON, so a string value has to bring its own
  // quotes.
  struct Key {
    const char *name, *bad, *good, *message;
  };
  // The order of the rows is the reading order under test; a key that parseConfig reads at another
  // place must move here as well.
  const Key keys[] = {
      {"tn-path", "1", R"("/t")", "expected string"},
      {"disable-memory", "0", "true", "expected boolean"},
      {"disable-repair", R"("true")", "true", "expected boolean"},
      {"verify-memory", "null", "true", "expected boolean"},
      {"memory-limit", "1.5", "1", "expected integer"},
      {"ignore-functions", R"("f")", R"(["f"])", "expected array"},
      {"output", "false", R"("o")", "expected string"},
      {"port", R"("80")", "80", "expected integer"},
      {"project-dir", "[]", R"("/p")", "expected string"},
      {"external", "1", "true", "expected boolean"},
      {"debug-log", "{}", "true", "expected boolean"},
      {"build-commands", R"([null])", R"(["b"])", "expected string"},
      {"watch", R"("yes")", "true", "expected boolean"},
  };
  const size_t count = std::size(keys);
  // The bound is inclusive: 13 keys make 14 readings, 13 that fail and a last one with every key
  // mended.
  for (size_t mended = 0; mended <= count; ++mended) {
    std::string text = R"({"mode":"Pure","version":3001002)";
    // Counts down from the last key to the first; the test comes before the decrement, so the
    // unsigned i does not wrap inside the body. With mended at 2, tn-path and disable-memory are
    // good and the report must name disable-repair.
    for (size_t i = count; i-- > 0;)
      text += std::string(",\"") + keys[i].name + "\":" + (i < mended ? keys[i].good : keys[i].bad);
    text += "}";
    llvm::Expected<RuntimeConfig> config = parseConfig(text.data(), text.size());
    if (mended == count) {
      ASSERT_TRUE(!!config) << llvm::toString(config.takeError());
      EXPECT_EQ(describe(*config),
                "mode=6 disableMemory=1 disableRepair=1 verifyMemory=1 external=1 watch=1 "
                "debugLog=1 port=80 projectDir=/p memoryLimit=1 output=o tnPath=/t "
                "ignoreFunctions=[f] buildCommands=[b]");
      continue;
    }
    ASSERT_FALSE(!!config) << text;
    // The bad build-commands value is an array holding a null, so its error path names element 0
    // and not just the key.
    std::string where = std::string(" at (root).") + keys[mended].name +
                        (std::strcmp(keys[mended].name, "build-commands") == 0 ? "[0]" : "");
    EXPECT_EQ(llvm::toString(config.takeError()), keys[mended].message + where) << text;
  }
}

// Written as the attack: brackets nested deep enough to exhaust the stack of a recursive parser
// must come back as an error. Brackets inside strings, escaped quotes included, do not count.
TEST(Config, NestingIsBoundedBeforeTheParserSeesIt) {
  // With closed set, the brackets are balanced and one brace ends the object that the prefix
  // opened. Otherwise the text just stops, and the depth error must still win over a syntax error.
  auto nested = [](const std::string &prefix, unsigned levels, bool closed) {
    std::string text = prefix + std::string(levels, '[');
    if (closed)
      text += std::string(levels, ']') + "}";
    return text;
  };
  const std::string config = R"({"mode":"Pure","version":3001002,"x":)";
  const std::string tooDeep = "error: nested deeper than 64 levels";
  struct Case {
    std::string text;
    bool accepted;
  };
  // Objects and arrays count alike, so 64 arrays inside the object make 65 levels and are refused.
  // In the last three rows the quotes decide: an escaped quote keeps the string open and its
  // brackets uncounted, while an escaped backslash followed by a quote closes the string, so the
  // brackets after it count.
  const Case cases[] = {
      {nested(config, 63, true), true}, // 64 with the object
      {nested(config, 64, true), false},
      {nested(config, 1000000, false), false},
      {nested("", 1000000, true), false},
      {nested("{\"a\":" + std::string(100000, '{'), 1, false), false},
      {config + "\"" + std::string(100000, '[') + "\"}", true},
      {config + "\"\\\"" + std::string(100000, '[') + "\"}", true},
      {config + "\"\\\\\"" + std::string(100000, '[') + "}", false},
  };
  for (const Case &c : cases) {
    std::string got = outcome(c.text);
    // rfind from position 0 can match only at the very start, which makes this a "does not begin
    // with" test. The messages show 80 characters, as some texts run to a million and more.
    if (c.accepted)
      EXPECT_EQ(got.rfind("error:", 0), std::string::npos) << got << "\n" << c.text.substr(0, 80);
    else
      EXPECT_EQ(got, tooDeep) << c.text.substr(0, 80);
  }
}

// A port above 65535 would reach the socket layer cut to 16 bits (70000 listening on 4464); it
// ends the reading with its own message, also when its low 32 bits would make a small port.
TEST(Config, PortAbove65535PrintsAndExits) {
  // 4294967376 is 2^32 + 80, so a check made after the cut to 32 bits would see port 80 and let it
  // pass.
  for (const char *port : {"65536", "70000", "4294967376", "9223372036854775807"}) {
    std::string text = std::string(R"({"mode":"Server","version":3001002,"port":)") + port + "}";
    tolvan::test::ChildOutcome run = tolvan::test::runInChild([&] {
      // Normally the process ends inside parseConfig. Should it return instead, the error is
      // consumed so that LLVM does not abort over it, and the checks on status and output report
      // the failure.
      llvm::Expected<RuntimeConfig> config = parseConfig(text.data(), text.size());
      llvm::consumeError(config.takeError());
    });
    // WEXITSTATUS means something only after a normal exit, hence WIFEXITED first.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << port;
    EXPECT_EQ(run.output, std::string("tolvan: \"port\" ") + port + " is above 65535\n");
  }
}

TEST(Config, VersionOutsideWindowPrintsAndExits) {
  struct Case {
    const char *text, *version;
  };
  // Each part of the printed version is three decimal digits, and digits above the lowest nine are
  // dropped: 9223372036854775807 prints as 854.775.807. The largest values end in different
  // digits, so the output shows which number was taken and that it was not rounded through a
  // double.
  const Case cases[] = {
      // Later keys are never read, even bad ones.
      {R"({"mode":"Dump","version":3002000,"port":"x","tn-path":1})", "3.2.0"},
      {R"({"mode":"Pure","version":3000999})", "3.0.999"},
      {R"({"mode":"Pure","version":0})", "0.0.0"},
      {R"({"mode":"Pure","version":9223372036854775807})", "854.775.807"},
      {R"({"mode":"Pure","version":9223372036854775808})", "854.775.808"},
      {R"({"mode":"Pure","version":18446744073709551615})", "709.551.615"},
      // The text of a version above 2^63 - 1 is found past nested members, strings holding quotes
      // and brackets, blanks, escaped keys and repeated keys (the last one counts).
      {R"( { "x" : {"version":1,"s":"}\"{["}, "tn-path":"\\", "mode":"Pure",
             "version" :
             18446744073709551614 } )",
       "709.551.614"},
      {R"({"mode":"Pure","versio\u006e":18446744073709551613})", "709.551.613"},
      {R"({"mode":"Pure","version":1,"version":18446744073709551612})", "709.551.612"},
  };
  for (const Case &c : cases) {
    tolvan::test::ChildOutcome run = tolvan::test::runInChild([&] {
      llvm::Expected<RuntimeConfig> config = parseConfig(c.text, std::strlen(c.text));
      llvm::consumeError(config.takeError());
    });
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
        << c.text << "\nstatus " << run.status;
    // The whole output is compared, including the blank before the last newline. The library's own
    // version, 3.1.2, is spelled out here and has to change along with it.
    EXPECT_EQ(run.output, std::string("tolvan version mismatch, please reinstall\ntolvan: ") +
                              c.version + "\nlibTolvan.so: 3.1.2 \n")
        << c.text;
  }
}

TEST(Config, FormatVersion) {
  struct Case {
    uint64_t number;
    const char *text;
  };
  // 1002003004 shows the cut: its leading 1 lies above the lowest nine digits and vanishes,
  // leaving 2.3.4.
  const Case cases[] = {
      {3001002, "3.1.2"},         {3002000, "3.2.0"},        {0, "0.0.0"},
      {999999999, "999.999.999"}, {1002003004, "2.3.4"},     {UINT64_MAX, "709.551.615"},
  };
  for (const Case &c : cases) {
    // The longest result, such as 999.999.999, takes 11 characters and a terminating null, 12
    // bytes in all. The other 4 bytes are a guard area, filled with a mark that must survive the
    // call.
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    unsigned length = formatVersion(c.number, buffer);
    EXPECT_STREQ(buffer, c.text);
    // The returned length leaves out the terminating null.
    EXPECT_EQ(length, std::strlen(c.text));
    EXPECT_EQ(std::string(buffer + 12, 4), "####") << c.text;
  }
}

} // namespace
