// UniqueFd: the one owner of a file descriptor (a file, a socket, an epoll or event descriptor).
// Movable, not copyable; the destructor closes what it still owns. Not thread-safe: one thread
// owns it at a time, like the object it lives in.
#pragma once

#include <unistd.h>

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  [[nodiscard]] int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes what it owns (if anything) and takes fd.
  void Reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  // Closes now and reports whether the kernel accepted the close: a deferred write error can
  // surface only here. close is not retried on EINTR: on Linux the descriptor is gone either way.
  [[nodiscard]] bool Close() {
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_fd;
};
