//===- startup/runtime.h - Start-up of every process that loads the library -------------------===//
#pragma once

namespace tolvan {

/// The library's initialiser: builds the shared record, applies "tolvan_config", creates the
/// root frame and the process-wide state, then acts by run mode. Returns into the program in
/// "Debug" and "Pure"; start-up failures print their message and end the process with status 1.
void runtimeConstructor(int argc, char **argv, char **envp);

/// Start-up up to module linking: the shared record, the configuration, the root frame, history
/// entry 0, the debug logs, the runtime state and the ignored names. Tests start here.
void initRuntime(const char *configText);

/// Reads "tolvan_config" into the shared record with the fix-ups of the run modes; prints
/// "argument error" or "project-dir is not a directory" and exits with status 1 when it cannot.
void applyConfiguration(const char *text);

} // namespace tolvan
