// Big-endian fields of the UDP tracker protocol for the tests' packets, written here rather than
// taken from src/udp, so that the tests read and build packets independently of the code they
// check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string Be32(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xFF);
  return out;
}

inline std::string Be64(uint64_t v) {
  return Be32(static_cast<uint32_t>(v >> 32)) + Be32(static_cast<uint32_t>(v));
}

inline uint32_t Read32(const std::string& bytes, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
