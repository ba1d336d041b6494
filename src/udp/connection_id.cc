/*
 * Computes connection ids from the client address and the time window with SipHash24, under a key
 * that Create draws from getrandom. Issue and Check both go through IdOf, so ids are recomputed
 * and compared, never stored.
 */
#include "udp/connection_id.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/log.h"

namespace {

// b must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t Rotate(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

// Builds the value byte by byte, so the result is the same on hosts of either byte order.
uint64_t Little64(const char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

}  // namespace

uint64_t SipHash24(uint64_t key0, uint64_t key1, std::string_view bytes) {
  SipState s{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL,
             key0 ^ 0x6c7967656e657261ULL, key1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.Absorb(Little64(bytes.data() + at));
  // The last block holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte.
  // For 12 bytes, bytes 8 to 11 fill the low half and the top byte is 12.
  uint64_t last = static_cast<uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) {
    last |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * (i - whole));
  }
  s.Absorb(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::unique_ptr<CConnectionIds> CConnectionIds::Create() {
  uint64_t key[2];
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(key);
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until both
  // key halves are filled.
  while (got < sizeof key) {
    const ssize_t count = getrandom(bytes + got, sizeof key - got, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      LogMessage("udp error - no secure random source for connection ids (error %d)\n", errno);
      return nullptr;
    }
    got += static_cast<std::size_t>(count);
  }
  return std::make_unique<CConnectionIds>(key[0], key[1]);
}

uint64_t CConnectionIds::IdOf(std::string_view address, int64_t window) const {
  // The window first, at a fixed width, then the address: no two inputs share their bytes.
  char input[8 + 16];
  for (int i = 0; i < 8; ++i)
    input[i] = static_cast<char>(static_cast<uint64_t>(window) >> (8 * i));
  // Caps the copy at the 16 bytes the buffer has left; longer addresses are cut.
  const std::size_t length = std::min(address.size(), sizeof input - 8);
  std::memcpy(input + 8, address.data(), length);
  return SipHash24(m_key0, m_key1, std::string_view(input, 8 + length));
}

uint64_t CConnectionIds::Issue(std::string_view address, int64_t nowSeconds) const {
  return IdOf(address, nowSeconds / kWindowSeconds);
}

bool CConnectionIds::Check(uint64_t id, std::string_view address, int64_t nowSeconds) const {
  const int64_t window = nowSeconds / kWindowSeconds;
  // An id issued at second 119 belongs to window 0 and passes until 239; at 240 only windows 2 and
  // 1 match.
  return id == IdOf(address, window) || id == IdOf(address, window - 1);
}
