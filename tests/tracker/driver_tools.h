// What the measuring drivers (not tests) share: made-up info hashes and a stopwatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Twenty bytes that look random, different for every i.
inline std::string DriverHash(long i) {
  std::string hash(20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  for (char& c : hash) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 29;
    c = static_cast<char>(x);
  }
  return hash;
}

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}
