//===- display/server/routes.h - The handlers of the route table ----------------------------===//
#pragma once

#include "display/server/http.h"

namespace tolvan::server {

#define TOLVAN_ROUTE(method, path, handler) int handler(const HttpRequest &, HttpResponse &);
#include "display/server/routes.inc"
#undef TOLVAN_ROUTE

} // namespace tolvan::server
