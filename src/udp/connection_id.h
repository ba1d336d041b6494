// CConnectionIds: the connection ids of the UDP tracker protocol. A connect gets an id that an
// announce or scrape must bring back; it proves that the sender can receive at the address it
// claims, so that nobody can announce in another's name by forging the source address.
//
// An id is a keyed hash (SipHash-2-4) of the client's address and a two-minute window of the
// clock, under a secret drawn from the system's secure random source at start: nobody can
// guess one without the secret, and none stays good for long. The id of the current window and
// of the one before are accepted, so an id lasts between two and four minutes (clients keep
// one for a minute). The port is not in it: common clients use one connection id from every
// socket they have. The address is its raw bytes (4 for IPv4), so IPv6 fits the same way.
//
// Immutable once created; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

class CConnectionIds {
 public:
  static constexpr int64_t kWindowSeconds = 120;

  // Null (logged) when the secure random source gives nothing.
  static std::unique_ptr<CConnectionIds> Create();
  // For tests: a secret of one's own.
  CConnectionIds(uint64_t key0, uint64_t key1) : m_key0(key0), m_key1(key1) {}

  // nowSeconds: any clock that only goes forward (the uptime).
  uint64_t Issue(std::string_view address, int64_t nowSeconds) const;
  bool Check(uint64_t id, std::string_view address, int64_t nowSeconds) const;

 private:
  uint64_t IdOf(std::string_view address, int64_t window) const;

  const uint64_t m_key0;
  const uint64_t m_key1;
};

// SipHash-2-4 of bytes under the 128-bit key (key0, key1), as its authors define it.
uint64_t SipHash24(uint64_t key0, uint64_t key1, std::string_view bytes);
