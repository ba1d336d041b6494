/*
 * Sends short state texts to the service manager over a socket opened anew for each call, and
 * builds the timestamped text that announces a reload; no state is kept between calls.
 */
#include "host/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/fd.h"
#include "util/log.h"

bool NotifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return false;
  const std::string_view path(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Only an absolute path or an abstract name: anything else is not the manager's socket.
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof address.sun_path) {
    LogMessage("service warning - unusable NOTIFY_SOCKET\n");
    return false;
  }
  // The size check leaves room for a zero byte after the name, already there because address
  // starts zeroed.
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path[0] == '@') address.sun_path[0] = '\0';
  // A path counts its terminating zero, an abstract name must not, since there every counted byte
  // belongs to the name: "/run/n" adds 7 to the offset, "@abc" adds 4.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/'));

  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    LogMessage("service warning - unable to notify the service manager (error %d)\n", errno);
    return false;
  }
  ssize_t sent;
  do {
    sent = sendto(socket.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(state.size())) {
    LogMessage("service warning - unable to notify the service manager (error %d)\n", errno);
    return false;
  }
  return true;
}

std::string ReloadingState() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 12 s and 345678901 ns give 12345678; the division drops the rest.
  const long long microseconds =
      static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(microseconds);
}
