// The configuration reader over any text: it either reads a configuration or gives an error,
// never crashes, and never leaks.
#include "store/config.h"

#include "llvm/Support/JSON.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The reader ends the process on purpose, with its message, for a "version" outside the window
// and for a "port" above 65535; libFuzzer would take that exit for a finding, so such inputs are
// left out here. A text
// nested deeper than this is not parsed here first: the reader must refuse it by itself before
// its parser sees it, and then it never gets as far as the version.
constexpr unsigned kPreParseDepth = 64;

unsigned nestingDepth(const char *text, size_t length) {
  unsigned depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = ++depth > deepest ? depth : deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Whether the reader might end the process on this text: a root object whose "version" is a
// number that is not an accepted one, or whose "port" is a number above 65535. Errs towards
// leaving an input out. (Not getAsInteger: LLVM 14's takes a double of exactly 2^63 for an
// int64_t.)
bool mayEndTheProcess(const char *text, size_t length) {
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(llvm::StringRef(text, length));
  if (!parsed) {
    llvm::consumeError(parsed.takeError());
    return false;
  }
  const llvm::json::Object *root = parsed->getAsObject();
  if (!root)
    return false;
  llvm::Optional<double> version = root->getNumber("version");
  llvm::Optional<double> port = root->getNumber("port");
  return (version && !(*version >= 3001000 && *version <= 3001999 && *version == std::floor(*version))) ||
         (port && *port >= 65535);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  if (nestingDepth(text, size) <= kPreParseDepth && mayEndTheProcess(text, size))
    return -1; // not added to the corpus
  std::vector<std::string> unknownKeys;
  llvm::Expected<tolvan::RuntimeConfig> config = tolvan::parseConfig(text, size, &unknownKeys);
  if (!config)
    llvm::consumeError(config.takeError());
  return 0;
}
