// CAnswerMemory: the memory held by large answers that wait to be sent. A client that asks for a
// large answer (a full scrape of a big tracker is tens of megabytes) and then reads slowly or not
// at all keeps it in memory until its connection times out; many such clients could exhaust it.
// Answers of at least kLargeAnswer bytes are counted, a shared body once however many connections
// send it; smaller ones are ordinary traffic, bounded by the connection limit. Beyond the limit a
// new large answer is refused instead of held.
//
// Thread-safe: the main thread admits and adds, whichever thread lets go of an answer removes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class CAnswerMemory {
 public:
  static constexpr std::size_t kLargeAnswer = 64 * 1024;

  explicit CAnswerMemory(int64_t limit) : m_limit(limit) {}
  CAnswerMemory(const CAnswerMemory&) = delete;
  CAnswerMemory& operator=(const CAnswerMemory&) = delete;

  static bool IsLarge(std::size_t size) { return size >= kLargeAnswer; }
  // Whether one more answer of size bytes may be held: within the limit, or the only one (so
  // that an answer larger than the limit can still be served, one at a time).
  bool Admits(std::size_t size) const {
    const int64_t held = m_held.load();
    return held == 0 || held + static_cast<int64_t>(size) <= m_limit;
  }
  void Add(std::size_t size) { m_held.fetch_add(static_cast<int64_t>(size)); }
  void Remove(std::size_t size) { m_held.fetch_sub(static_cast<int64_t>(size)); }
  int64_t Held() const { return m_held.load(); }
  int64_t Limit() const { return m_limit; }

  // Main thread: counts a refused answer. True, with the refusals since the last line, when it
  // is to be logged: at most one line a second, so that a crowd of such clients does not flood
  // the log as well.
  bool NoteRefusal(int64_t nowMs, int& refused) {
    ++m_refused;
    if (m_refusedLoggedMs >= 0 && nowMs - m_refusedLoggedMs < 1000) return false;
    refused = m_refused;
    m_refused = 0;
    m_refusedLoggedMs = nowMs;
    return true;
  }

 private:
  const int64_t m_limit;
  std::atomic<int64_t> m_held{0};
  int m_refused = 0;               // main thread
  int64_t m_refusedLoggedMs = -1;  // main thread
};
