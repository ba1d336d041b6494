// The service manager's readiness protocol: one datagram of "KEY=value" lines to the unix socket
// that $NOTIFY_SOCKET names (a path, or "@" and a name in the abstract namespace). A tracker
// started by systemd with Type=notify says READY=1 once it serves, RELOADING=1 and READY=1
// around a reload, and STOPPING=1 when it begins to stop. Without $NOTIFY_SOCKET nothing is sent.
//
// Main thread only (it reads the environment).
#pragma once

#include <string>
#include <string_view>

// Sends state; false when there is no notify socket or the datagram could not be sent (logged).
bool NotifyServiceManager(std::string_view state);

// "RELOADING=1\nMONOTONIC_USEC=<now>": a manager that waits for reloads matches the READY=1
// that follows to the time given here.
std::string ReloadingState();
