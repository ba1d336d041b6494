#include <unistd.h>

#include <csignal>

#include "host/run_tracker.h"

namespace {

void OnSignal(int) {
  // Nothing here may allocate or lock: the handler can interrupt any code, the log included.
  if (!RequestShutdown()) _exit(1);
}

void OnHangUp(int) { RequestReload(); }

void Install(int signalNumber, void (*handler)(int) = OnSignal) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void InstallSignalHandlers(bool withTerminate) {
  Install(SIGINT);
  Install(SIGABRT);
  if (withTerminate) Install(SIGTERM);
  // A daemon's hang-up is the request to reread its files, not to end.
  Install(SIGHUP, OnHangUp);
}
