// The configuration reader over any text: it either reads a configuration or gives an error,
// never crashes, and never leaks.
#include "store/config.h"

#include "llvm/Support/JSON.h"

#include <cstddef>
#include <cstdint>

namespace {

// The reader ends the process on purpose, with the version message, for a "version" outside the
// window; libFuzzer would take that exit for a finding, so such inputs are left out here. A text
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
// number that is not an accepted one. Errs towards leaving an input out.
bool mayEndTheProcess(const char *text, size_t length) {
  llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(llvm::StringRef(text, length));
  if (!parsed) {
    llvm::consumeError(parsed.takeError());
    return false;
  }
  const llvm::json::Object *root = parsed->getAsObject();
  const llvm::json::Value *version = root ? root->get("version") : nullptr;
  if (!version || !version->getAsNumber())
    return false;
  llvm::Optional<int64_t> n = version->getAsInteger();
  return !n || *n < 3001000 || *n > 3001999;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  if (nestingDepth(text, size) <= kPreParseDepth && mayEndTheProcess(text, size))
    return -1; // not added to the corpus
  llvm::Expected<tolvan::RuntimeConfig> config = tolvan::parseConfig(text, size);
  if (!config)
    llvm::consumeError(config.takeError());
  return 0;
}
