/*
 * Builds the copied peers and runs the two hand-out lists, one for IPv4 and one for IPv6. Each
 * list is a vector with a moving front: handing out only advances m_front, and the entries passed
 * over stay in memory until the list empties or DropHandedOut erases them. A refill calls
 * DropHandedOut, appends, and has the waiting part shuffled. Entries with kExtra set are positions
 * in the list's own m_extras, so m_order and m_extras have to change together.
 */
#include "tracker/peer_list_cache.h"

#include <cstring>
#include <random>
#include <utility>

#include "util/globals.h"
#include "util/text.h"

CachedPeer::CachedPeer(std::string_view peerId, std::optional<std::string_view> ip,
                       std::optional<int64_t> port) {
  const std::string_view address = ip.value_or(std::string_view());
  // Both texts go inline or both go to the spill, because PeerId and Ip choose by m_spill alone. A
  // 20-byte id with a 16-character address therefore moves out as well.
  if (peerId.size() <= kInlinePeerId && address.size() <= kInlineIp) {
    // An empty view may have no data at all, which memcpy must not be given.
    if (!peerId.empty()) std::memcpy(m_peerId, peerId.data(), peerId.size());
    m_peerIdSize = static_cast<uint8_t>(peerId.size());
    if (!address.empty()) std::memcpy(m_ip, address.data(), address.size());
    m_ipSize = static_cast<uint8_t>(address.size());
  } else {
    m_spill = std::make_unique<Spill>(Spill{std::string(peerId), std::string(address)});
  }
  if (ip) m_flags |= kHasIp;
  if (port) {
    m_flags |= kHasPort;
    m_port = *port;
  }
  if (ip && port) {
    const std::string compact = CompactPeer(address, static_cast<uint16_t>(*port));
    // A result of another length leaves kHasCompact unset, and the peer then has no compact form.
    if (compact.size() == sizeof m_compact) {
      std::memcpy(m_compact, compact.data(), sizeof m_compact);
      m_flags |= kHasCompact;
    }
  }
}

CachedPeer::CachedPeer(const CachedPeer& other)
    : m_port(other.m_port),
      m_spill(other.m_spill ? std::make_unique<Spill>(*other.m_spill) : nullptr),
      m_peerIdSize(other.m_peerIdSize),
      m_ipSize(other.m_ipSize),
      m_flags(other.m_flags) {
  std::memcpy(m_peerId, other.m_peerId, sizeof m_peerId);
  std::memcpy(m_ip, other.m_ip, sizeof m_ip);
  std::memcpy(m_compact, other.m_compact, sizeof m_compact);
}

CachedPeer& CachedPeer::operator=(const CachedPeer& other) {
  // The copy is made first and then moved in, so an allocation that throws leaves this entry as it
  // was.
  if (this != &other) *this = CachedPeer(other);
  return *this;
}

void CPeerList::PopFront(std::size_t count) {
  m_front += static_cast<uint32_t>(count);
  if (m_front == m_order.size()) Clear(false);
}

void CPeerList::DropHandedOut() {
  if (m_front != 0) {
    m_order.erase(m_order.begin(), m_order.begin() + m_front);
    m_front = 0;
  }
  if (m_extras.empty()) return;
  // Each copy is held by exactly one entry; the ones still waiting move to the front in order.
  std::vector<CachedPeer> kept;
  // With m_order {kExtra|5, 3, kExtra|2}, kept becomes {copy 5, copy 2} and the entries become
  // {kExtra|0, 3, kExtra|1}. Copies already handed out are freed with the old vector.
  for (uint32_t& entry : m_order) {
    if (!IsExtra(entry)) continue;
    kept.push_back(std::move(m_extras[entry & ~kExtra]));
    entry = kExtra | static_cast<uint32_t>(kept.size() - 1);
  }
  m_extras = std::move(kept);
}

void CPeerList::AppendCopy(CachedPeer peer) {
  m_extras.push_back(std::move(peer));
  m_order.push_back(kExtra | static_cast<uint32_t>(m_extras.size() - 1));
}

void CPeerList::Randomize() {
  // For each position from the second on, swap with one drawn from the positions up to it.
  uint32_t* const order = m_order.data() + m_front;
  const std::size_t size = Size();
  // Three waiting entries draw from two and then three positions, which makes 2 * 3 = 6 equally
  // likely orders.
  for (std::size_t k = 1; k < size; ++k) {
    std::uniform_int_distribution<std::size_t> pick(0, k);
    std::swap(order[k], order[pick(gRandom)]);
  }
}

void CPeerList::Clear(bool release) {
  m_front = 0;
  if (release) {
    // clear() would keep the capacity; the swap with an empty vector gives it back.
    std::vector<uint32_t>().swap(m_order);
    std::vector<CachedPeer>().swap(m_extras);
  } else {
    m_order.clear();
    m_extras.clear();
  }
}

void CPeerList6::PopFront(std::size_t count) {
  m_front += count;
  if (m_front == m_entries.size()) Clear(false);
}

void CPeerList6::DropHandedOut() {
  m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(m_front));
  m_front = 0;
}

void CPeerList6::Randomize() {
  Entry* const entries = m_entries.data() + m_front;
  const std::size_t size = Size();
  for (std::size_t k = 1; k < size; ++k) {
    std::uniform_int_distribution<std::size_t> pick(0, k);
    std::swap(entries[k], entries[pick(gRandom)]);
  }
}

void CPeerList6::Clear(bool release) {
  m_front = 0;
  if (release) {
    std::vector<Entry>().swap(m_entries);
  } else {
    m_entries.clear();
  }
}
