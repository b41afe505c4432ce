//===- startup/run_secrets.h - Drawing the run's token and identifier key ---------------------===//
#pragma once

namespace tolvan {

/// The monitoring parent's first step after the fork: starts libsodium (printing
/// "libsodium error" and exiting with status 1 when it cannot), draws the run's token and key
/// into a fresh `runSecrets`, and from then on seals identifiers with that key.
void createRunSecrets();

} // namespace tolvan
