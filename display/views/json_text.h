//===- display/views/json_text.h - Metadata text as JSON strings ----------------------------===//
//
// The compiler's strings may be null or not valid UTF-8; a JSON string must be valid UTF-8, and
// llvm::json only asserts on bad input, so every text is repaired here on its way in.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/JSON.h"

#include <string>

namespace tolvan {

/// `text` as a JSON string of its own (a copy), ill-formed UTF-8 sequences replaced by U+FFFD.
inline llvm::json::Value jsonText(llvm::StringRef text) {
  if (llvm::json::isUTF8(text))
    return llvm::json::Value(text.str());
  return llvm::json::Value(llvm::json::fixUTF8(text));
}

/// A metadata string: null reads as the empty text. Valid text is referenced, not copied: the
/// compiler's strings (and the library's own names) stay in place for the life of the process.
inline llvm::json::Value jsonText(const char *text) {
  llvm::StringRef ref = text ? llvm::StringRef(text) : llvm::StringRef();
  if (llvm::json::isUTF8(ref))
    return llvm::json::Value(ref);
  return llvm::json::Value(llvm::json::fixUTF8(ref));
}

} // namespace tolvan
