//===- display/server/routes.h - The handlers of the route table ----------------------------===//
#pragma once

#include "display/server/http.h"

namespace tolvan::server {

#define TOLVAN_ROUTE(method, path, handler) int handler(const HttpRequest &, HttpResponse &);
#include "display/server/routes.inc"
#undef TOLVAN_ROUTE

/// The answer to a request whose values the recording cannot give: their bytes are shorter than
/// their types say (metadata and recording disagree). Only this request fails; the server goes on.
inline int replyShortRead(HttpResponse &response) {
  return replyJson(response, {500, "readSignal error"});
}

} // namespace tolvan::server
