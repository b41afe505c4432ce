//===- display/server/source_routes.cpp - The declarations of one source file ---------------===//
//
// The file is named by the path text exactly as the viewer sends it: the compiler hashed its own
// spelling, so no normalisation is done here, and a different spelling of the same file is a
// different file.
//
//===----------------------------------------------------------------------------------------===//
#include "display/server/routes.h"

#include "display/merged_sources.h"
#include "display/views/decl_views.h"
#include "display/views/identifiers.h"
#include "display/views/json_text.h"
#include "recorder/runtime_state.h"

namespace tolvan::server {

using llvm::json::Array;
using llvm::json::Object;

int fetchAST(const HttpRequest &request, HttpResponse &response) {
  std::string file;
  if (!getParam(request, response, "file", file))
    return 422;
  uint64_t hash = nameHash(file.data(), file.size());
  // The first module that compiled the file wins over every later one and over shared records.
  const SourceFile *record = findCompiledFile(hash);
  if (!record)
    record = lookupMergedMetadata(hash);
  if (!record)
    return replyJson(response, {404, "file not compiled with tnc"});

  Array decls;
  decls.reserve(record->decls ? record->declCount : 0);
  for (uint64_t i = 0; record->decls && i < record->declCount; ++i) {
    const DeclDesc *decl = record->decls[i];
    decls.push_back(Object{{"locRange", locRangeToJSON(decl->locRange)},
                           {"pointer", encodeHandle(DeclHandle, reinterpret_cast<uint64_t>(decl))}});
  }
  return replyJson(response, {200, Object{{"decls", std::move(decls)},
                                          {"path", jsonText(record->path)},
                                          {"pathHash", record->pathHash}}});
}

} // namespace tolvan::server
