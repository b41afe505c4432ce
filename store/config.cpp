//===- store/config.cpp - Reading "tolvan_config" --------------------------------------------===//
//
// Runs once, in the constructor, before anything is recorded, so it may allocate and use LLVM's
// JSON reader freely.
//
//===----------------------------------------------------------------------------------------===//
#include "store/config.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/JSON.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>

namespace json = llvm::json;
using llvm::StringLiteral;
using llvm::StringRef;

namespace tolvan {

/// Configurations written for any 3.1 release are understood.
static constexpr uint64_t kFirstAcceptedVersion = 3001000;
static constexpr uint64_t kLastAcceptedVersion = 3001999;

/// The accepted texts of "mode"; the mode's value is its position plus one.
static constexpr StringLiteral kRunModeNames[] = {"Server", "ServerIndex", "Interact", "Dump",
                                                  "Summary", "Pure", "Debug"};

// Found by argument-dependent lookup from ObjectMapper::map.
static bool fromJSON(const json::Value &value, RunMode &mode, json::Path path) {
  std::string name;
  if (!fromJSON(value, name, path))
    return false;
  for (size_t i = 0; i < std::size(kRunModeNames); ++i)
    if (name == kRunModeNames[i]) {
      mode = static_cast<RunMode>(i + 1);
      return true;
    }
  path.report("unknown mode (the modes are Server, ServerIndex, Interact, Dump, Summary, Pure "
              "and Debug, case included)");
  return false;
}

/// Every key that the reader looks at; any other member of the object is ignored.
static constexpr StringLiteral kConfigKeys[] = {
    "mode",          "version",      "tn-path",          "disable-memory", "disable-repair",
    "verify-memory", "memory-limit", "ignore-functions", "output",         "port",
    "project-dir",   "external",     "debug-log",        "build-commands", "watch"};

namespace {

/// Reads a signed 32-bit setting from an integer in the signed 64-bit range, keeping its low 32
/// bits. A wrapper because json's own reader for int is not careful at 2^63 (below).
struct Int32Setting {
  int32_t &field;
};

bool fromJSON(const json::Value &value, Int32Setting &out, json::Path path) {
  // A whole double of exactly 2^63 passes getAsInteger's range check but does not fit in int64_t,
  // and converting it would be undefined; its low 32 bits are 0. A uint64 2^63 is refused below.
  llvm::Optional<double> number = value.getAsNumber();
  if (number && *number == 0x1p63 && !value.getAsUINT64()) {
    out.field = 0;
    return true;
  }
  if (llvm::Optional<int64_t> integer = value.getAsInteger()) {
    out.field = static_cast<int32_t>(static_cast<uint32_t>(*integer));
    return true;
  }
  path.report("expected integer");
  return false;
}

/// "port": an integer like the others, but one above 65535 is no port (the socket layer would
/// take it modulo 65536), so it ends the run at once with its own message; a negative one counts
/// as 0, a port the system picks.
struct PortSetting {
  int32_t &field;
};

bool fromJSON(const json::Value &value, PortSetting &out, json::Path path) {
  llvm::Optional<double> number = value.getAsNumber();
  bool twoToThe63 = number && *number == 0x1p63 && !value.getAsUINT64(); // see Int32Setting
  llvm::Optional<int64_t> integer = twoToThe63 ? llvm::None : value.getAsInteger();
  if (!integer && !twoToThe63) {
    path.report("expected integer");
    return false;
  }
  if (twoToThe63 || *integer > 65535) {
    std::printf("tolvan: \"port\" %s is above 65535\n", llvm::formatv("{0}", value).str().c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  out.field = *integer < 0 ? 0 : static_cast<int32_t>(*integer);
  return true;
}

// LLVM 14's parser reads an integer literal beyond the signed 64-bit range as the nearest bound,
// INT64_MIN or INT64_MAX. That would let "version" lose every value above 2^63 - 1 and let the
// integer keys accept them, so the numeric keys whose value lies at a bound are read again from
// their own text: a positive literal as an unsigned 64-bit number (a double past 2^64 - 1), a
// negative one as a number below -2^63, which both readers refuse.
constexpr StringLiteral kNumericKeys[] = {"version", "memory-limit", "port"};

// The scanning below only runs on text that the JSON parser accepted, so it needs to find the
// ends of tokens, never to check them.

size_t skipSpace(StringRef text, size_t i) {
  while (i < text.size() && StringRef(" \t\n\r").contains(text[i]))
    ++i;
  return i;
}

/// `i` is at the opening quote; returns the position after the closing one.
size_t skipString(StringRef text, size_t i) {
  for (++i; text[i] != '"'; ++i)
    if (text[i] == '\\')
      ++i;
  return i + 1;
}

size_t skipValue(StringRef text, size_t i) {
  if (text[i] == '"')
    return skipString(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && !StringRef(",}] \t\n\r").contains(text[i]))
      ++i;
    return i;
  }
  unsigned depth = 0;
  do {
    if (text[i] == '"') {
      i = skipString(text, i);
      continue;
    }
    if (text[i] == '{' || text[i] == '[')
      ++depth;
    else if (text[i] == '}' || text[i] == ']')
      --depth;
    ++i;
  } while (depth != 0);
  return i;
}

/// The text of the value of the root object's member `key`; of the last one when the key repeats,
/// since that is the one the parser keeps.
StringRef memberText(StringRef text, StringRef key) {
  StringRef found;
  size_t i = skipSpace(text, skipSpace(text, 0) + 1);
  while (i < text.size() && text[i] == '"') {
    size_t keyEnd = skipString(text, i);
    // Keys may hold escapes; the parser decodes them by its own rules.
    llvm::Expected<json::Value> name = json::parse(text.slice(i, keyEnd));
    bool matches = name && name->getAsString() == key;
    if (!name)
      llvm::consumeError(name.takeError());
    i = skipSpace(text, skipSpace(text, keyEnd) + 1);
    size_t valueEnd = skipValue(text, i);
    if (matches)
      found = text.slice(i, valueEnd);
    i = skipSpace(text, valueEnd);
    if (i == text.size() || text[i] != ',')
      break;
    i = skipSpace(text, i + 1);
  }
  return found;
}

void restoreWideIntegers(json::Object &root, StringRef text) {
  for (StringLiteral key : kNumericKeys) {
    json::Value *value = root.get(key);
    llvm::Optional<double> number = value ? value->getAsNumber() : llvm::None;
    if (!number || std::fabs(*number) < 0x1p63)
      continue;
    std::string literal(memberText(text, key));
    // A fraction or an exponent made it a double, which the parser read correctly.
    if (literal.find_first_of(".eE") != std::string::npos)
      continue;
    char *end;
    errno = 0;
    std::strtoll(literal.c_str(), &end, 10);
    if (errno != ERANGE)
      continue; // the bound itself, written out
    if (literal[0] == '-') {
      *value = std::nextafter(-0x1p63, -HUGE_VAL);
      continue;
    }
    errno = 0;
    unsigned long long wide = std::strtoull(literal.c_str(), &end, 10);
    if (errno != ERANGE)
      *value = static_cast<uint64_t>(wide);
    else
      *value = std::strtod(literal.c_str(), &end);
  }
}

/// How deep the brackets of a configuration may nest. The keys need two levels (the object and a
/// list of strings); the rest leaves room for values of keys the reader ignores. LLVM's parser
/// recurses once per level, so a deeper text could exhaust the stack before it returned.
constexpr unsigned kMaxNesting = 64;

/// Whether the brackets of `text` nest deeper than kMaxNesting, brackets inside strings not
/// counted. Runs before the parser, on text it has not checked, so it only counts and never
/// looks past the end.
bool nestsTooDeep(StringRef text) {
  unsigned depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i; // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting)
        return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

[[noreturn]] void exitOnVersionMismatch(uint64_t version) {
  char text[12];
  formatVersion(version, text);
  std::printf("tolvan version mismatch, please reinstall\n");
  std::printf("tolvan: %s\n", text);
  std::printf("%s\n", kLibraryBanner);
  std::fflush(stdout);
  std::exit(1);
}

/// Fills `config` from the parsed object; false when a key failed, with the reason in `path`.
/// The optional keys are read in a fixed order and the first bad one ends the reading.
bool readConfig(const json::Value &value, RuntimeConfig &config, json::Path path) {
  json::ObjectMapper mapper(value, path);
  if (!mapper)
    return false;
  if (!mapper.map("mode", config.mode)) {
    config.mode = RunMode::Invalid;
    return false;
  }
  // The version is checked before the optional keys, so an outdated configuration gets the
  // version message even when it also holds a key of the wrong kind.
  uint64_t version;
  if (!mapper.map("version", version))
    return false;
  if (version < kFirstAcceptedVersion || version > kLastAcceptedVersion)
    exitOnVersionMismatch(version);

  Int32Setting memoryLimit{config.memoryLimit};
  PortSetting port{config.port};
  return mapper.mapOptional("tn-path", config.tnPath) &&
         mapper.mapOptional("disable-memory", config.disableMemory) &&
         mapper.mapOptional("disable-repair", config.disableRepair) &&
         mapper.mapOptional("verify-memory", config.verifyMemory) &&
         mapper.mapOptional("memory-limit", memoryLimit) &&
         mapper.mapOptional("ignore-functions", config.ignoreFunctions) &&
         mapper.mapOptional("output", config.output) &&
         mapper.mapOptional("port", port) &&
         mapper.mapOptional("project-dir", config.projectDir) &&
         mapper.mapOptional("external", config.external) &&
         mapper.mapOptional("debug-log", config.debugLog) &&
         mapper.mapOptional("build-commands", config.buildCommands) &&
         mapper.mapOptional("watch", config.watch);
}

} // namespace

llvm::Expected<RuntimeConfig> parseConfig(const char *text, size_t length,
                                          std::vector<std::string> *unknownKeys) {
  StringRef source(text, length);
  if (nestsTooDeep(source))
    return llvm::createStringError(std::errc::invalid_argument,
                                   "nested deeper than %u levels", kMaxNesting);
  llvm::Expected<json::Value> parsed = json::parse(source);
  if (!parsed)
    return parsed.takeError();
  if (json::Object *root = parsed->getAsObject()) {
    restoreWideIntegers(*root, source);
    if (unknownKeys) {
      size_t first = unknownKeys->size();
      for (const auto &member : *root)
        if (!llvm::is_contained(kConfigKeys, StringRef(member.first)))
          unknownKeys->push_back(member.first.str());
      // The object keeps no order of its own.
      std::sort(unknownKeys->begin() + first, unknownKeys->end());
    }
  }

  RuntimeConfig config;
  json::Path::Root root;
  if (readConfig(*parsed, config, root))
    return config;
  return root.getError();
}

unsigned formatVersion(uint64_t n, char *buffer) {
  int written = std::snprintf(buffer, 12, "%" PRIu64 ".%" PRIu64 ".%" PRIu64,
                              n / 1000000 % 1000, n / 1000 % 1000, n % 1000);
  return static_cast<unsigned>(written);
}

void destroyConfig(RuntimeConfig &config) {
  std::vector<std::string>().swap(config.ignoreFunctions);
  std::vector<std::string>().swap(config.buildCommands);
  std::string().swap(config.tnPath);
  std::string().swap(config.output);
  std::string().swap(config.projectDir);
}

} // namespace tolvan
