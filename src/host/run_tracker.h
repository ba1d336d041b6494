// The process spine: start-up, the main loop and the orderly shutdown, shared by the console
// and the service paths.
#pragma once

// 0 after an orderly shutdown, 1 when start-up fails before the main loop.
int RunTracker();

// Signals that stop the tracker: the first asks for an orderly shutdown, a second one while it
// is still under way ends the process at once with exit code 1. withTerminate adds SIGTERM (what
// a service manager sends to stop a service).
void InstallSignalHandlers(bool withTerminate);

// Asks the main loop to end after its pass; false when no tracker is running yet or it is
// already stopping. Async-signal-safe.
bool RequestShutdown();

// Asks the main loop to reread the ban lists, the static files and the allowed directory after
// its pass (the hang-up signal). Async-signal-safe.
void RequestReload();
