// A short busy wait for what another thread is about to do, where the wait is a few
// microseconds and falling asleep and being woken would cost more. Header only; any thread.
#pragma once

#include <chrono>

// Tells the core that this is a polling loop (a sibling hardware thread gets the resources).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls done() until it holds or limit has passed, relaxing the core between polls; returns
// done() as it stands at the end. done must be cheap (an atomic load or two).
template <typename Done>
bool SpinUntil(std::chrono::nanoseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) CpuRelax();
  return done();
}
