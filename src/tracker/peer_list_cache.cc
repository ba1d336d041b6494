#include "tracker/peer_list_cache.h"

#include <random>
#include <utility>

#include "util/globals.h"

void CPeerList::PopFront(std::size_t count) {
  m_front += count;
  if (m_front == m_entries.size()) {
    m_entries.clear();
    m_front = 0;
  }
}

void CPeerList::Reserve(std::size_t count) {
  if (m_front > 0) {
    m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(m_front));
    m_front = 0;
  }
  m_entries.reserve(m_entries.size() + count);
}

void CPeerList::Randomize() {
  // For each position from the second on, swap with one drawn from the positions up to it.
  const std::size_t size = Size();
  for (std::size_t k = 1; k < size; ++k) {
    std::uniform_int_distribution<std::size_t> pick(0, k);
    std::swap(At(k), At(pick(gRandom)));
  }
}

CPeerList* CPeerListCache::GetItem(const std::string& hash) {
  const auto it = m_items.find(hash);
  return it == m_items.end() ? nullptr : &it->second;
}
