//===- display/server/run_secrets.h - The token and identifier key of a forking run -----------===//
//
// The monitoring parent draws both once, before the trace loop (startup/run_secrets.h); the
// service checks "Authorization" against the token and the identifiers are sealed with the key.
// They sit in a heap object of their own, apart from the region table and the display's caches,
// so that nothing else of the parent lies beside them.
//
//===----------------------------------------------------------------------------------------===//
#pragma once

#include <cstdint>

namespace tolvan {

struct RunSecrets {
  uint8_t handleKey[32]; ///< the identifiers' key, one per run
  char authToken[24];    ///< the run's authorisation token: "%lX" of 8 random bytes
};

/// Set in the monitoring parent of the forking modes only; null in the recording child and in
/// "ServerIndex", "Debug" and "Pure". Made once and never freed.
extern RunSecrets *runSecrets;

} // namespace tolvan
