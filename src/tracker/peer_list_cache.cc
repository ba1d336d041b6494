#include "tracker/peer_list_cache.h"

#include <cstring>
#include <functional>
#include <random>
#include <utility>

#include "util/globals.h"
#include "util/text.h"

CachedPeer::CachedPeer(std::string_view peerId, std::optional<std::string_view> ip,
                       std::optional<int64_t> port) {
  const std::string_view address = ip.value_or(std::string_view());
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
  if (this != &other) *this = CachedPeer(other);
  return *this;
}

// The list.

void CPeerList::PopFront(std::size_t count) {
  m_front += count;
  if (m_front == m_order.size()) {
    m_order.clear();
    m_front = 0;
    Sweep();
  }
}

void CPeerList::Append(CachedPeer peer) {
  DropHandedOut();
  const uint32_t slot = NewSlot(peer);
  m_pool[slot].entry = std::move(peer);
  m_retired.push_back(slot);  // held by the list alone
  m_order.push_back(slot);
}

void CPeerList::AppendSwarm() {
  DropHandedOut();
  m_order.reserve(m_order.size() + m_live);
  for (uint32_t slot = 0; slot < m_heads.size(); ++slot) {
    if (IsLive(slot)) m_order.push_back(slot);
  }
}

void CPeerList::DropHandedOut() {
  // Before anything is appended, so the list never grows by what it has already given: a list
  // that is refilled before it runs empty would otherwise keep every position it ever held.
  if (m_front == 0) return;
  m_order.erase(m_order.begin(), m_order.begin() + static_cast<std::ptrdiff_t>(m_front));
  m_front = 0;
  Sweep();
}

void CPeerList::Randomize() {
  // For each position from the second on, swap with one drawn from the positions up to it.
  uint32_t* const order = m_order.data() + m_front;
  const std::size_t size = Size();
  for (std::size_t k = 1; k < size; ++k) {
    std::uniform_int_distribution<std::size_t> pick(0, k);
    std::swap(order[k], order[pick(gRandom)]);
  }
}

uint32_t CPeerList::NewSlot(const CachedPeer& entry) {
  uint32_t slot;
  if (!m_freeSlots.empty()) {
    slot = m_freeSlots.back();
    m_freeSlots.pop_back();
  } else {
    m_heads.emplace_back();
    m_pool.emplace_back();
    slot = static_cast<uint32_t>(m_pool.size() - 1);
  }
  Head& head = m_heads[slot];
  head.flags = 0;
  if (entry.HasCompact()) {
    head.flags = kCompact;
    std::memcpy(head.compact, entry.Compact(), sizeof head.compact);
  }
  return slot;
}

void CPeerList::Free(uint32_t slot) {
  m_heads[slot] = Head();
  m_pool[slot] = Peer();
  m_freeSlots.push_back(slot);
}

void CPeerList::Retire(uint32_t slot) {
  m_heads[slot].flags &= static_cast<uint8_t>(~kLive);
  --m_live;
  m_retired.push_back(slot);
  // Announces that ask for no peers never refill; the sweep then runs here, rarely enough that
  // its walk over the list costs a constant per retired slot.
  if (m_retired.size() > 2 * Size() + 16) Sweep();
}

void CPeerList::Sweep() {
  if (m_retired.empty()) return;
  for (std::size_t i = m_front; i < m_order.size(); ++i) {
    Head& head = m_heads[m_order[i]];
    if ((head.flags & kLive) == 0) head.flags |= kHeld;
  }
  std::size_t kept = 0;
  for (const uint32_t slot : m_retired) {
    Head& head = m_heads[slot];
    if ((head.flags & kHeld) != 0) {
      head.flags &= static_cast<uint8_t>(~kHeld);
      m_retired[kept++] = slot;
    } else {
      Free(slot);
    }
  }
  m_retired.resize(kept);
}

// The swarm index.

void CPeerList::Sync(CAtomDicti& peersTable, CAtomDicti* timesTable, std::string_view hash) {
  // A pointer is only followed once its table is known to be unchanged, or after a fresh look-up:
  // an entry that was replaced may have been freed. Generations are never repeated, so an object
  // at the address of a freed one still shows as changed.
  bool rebuild = false;
  if (&peersTable != m_peersTable || peersTable.Generation() != m_peersTableGeneration) {
    CAtom* item = peersTable.GetItem(hash);
    if (!item) item = peersTable.SetItem(hash, std::make_unique<CAtomDicti>());
    CAtomDicti* torrent = item->As<CAtomDicti>();
    m_peersTable = &peersTable;
    m_peersTableGeneration = peersTable.Generation();
    if (torrent != m_torrent) {
      m_torrent = torrent;
      rebuild = true;
    }
  }
  if (m_torrent && m_torrent->Generation() != m_torrentGeneration) rebuild = true;

  bool relink = rebuild;
  if (timesTable != m_timesTable ||
      (timesTable && timesTable->Generation() != m_timesTableGeneration)) {
    CAtomDicti* times = timesTable ? timesTable->GetItemAs<CAtomDicti>(hash) : nullptr;
    m_timesTable = timesTable;
    m_timesTableGeneration = timesTable ? timesTable->Generation() : 0;
    if (times != m_times) {
      m_times = times;
      relink = true;
    }
  }
  if (m_times && m_times->Generation() != m_timesGeneration) relink = true;

  if (rebuild) Rebuild();
  if (relink) Relink();
}

CPeerList::Peer* CPeerList::Find(std::string_view peerId) {
  if (m_index.empty()) return nullptr;
  const uint32_t slot = m_index[PlaceOf(peerId)];
  return slot == kFree ? nullptr : &m_pool[slot];
}

CPeerList::Peer& CPeerList::Added(std::string_view peerId, CAtomDicti& record) {
  m_torrentGeneration = m_torrent->Generation();
  const uint32_t slot = Mirror(peerId, record);
  if (m_times) m_pool[slot].announced = m_times->GetItemAs<CAtomLong>(peerId);
  if (m_live * 2 > m_index.size()) {
    Rehash(m_index.empty() ? 16 : m_index.size() * 2);
  } else {
    m_index[PlaceOf(peerId)] = slot;
  }
  return m_pool[slot];
}

void CPeerList::Removed(std::string_view peerId) {
  m_torrentGeneration = m_torrent->Generation();
  if (m_index.empty()) return;
  const std::size_t place = PlaceOf(peerId);
  const uint32_t slot = m_index[place];
  if (slot == kFree) return;
  Unindex(place);
  Retire(slot);
}

CPeerList::Peer& CPeerList::Reread(Peer& peer) {
  // A list entry that holds the old slot keeps it as it was copied; the peer gets a new slot
  // (the old one again, when nothing holds it).
  const uint32_t old = static_cast<uint32_t>(&peer - m_pool.data());
  const std::size_t place = PlaceOf(peer.entry.PeerId());
  const std::string peerId(peer.entry.PeerId());
  CAtomDicti& record = *peer.record;
  CAtomLong* const announced = peer.announced;
  Retire(old);
  const uint32_t slot = Mirror(peerId, record);
  m_pool[slot].announced = announced;
  m_index[place] = slot;
  return m_pool[slot];
}

void CPeerList::TimesCreated(CAtomDicti& timesTable, CAtomDicti& times) {
  m_timesTable = &timesTable;
  m_timesTableGeneration = timesTable.Generation();
  m_times = &times;
  Relink();
}

void CPeerList::TimeChanged(std::string_view peerId) {
  m_timesGeneration = m_times->Generation();
  if (Peer* peer = Find(peerId)) peer->announced = m_times->GetItemAs<CAtomLong>(peerId);
}

uint32_t CPeerList::Mirror(std::string_view peerId, CAtomDicti& record) {
  std::optional<std::string> ip;
  if (const CAtom* atom = record.GetItem("ip")) ip = atom->ToString();
  std::optional<int64_t> port;
  if (const auto* atom = record.GetItemAs<CAtomLong>("port")) port = atom->GetValue();
  CachedPeer entry(peerId, ip, port);
  const uint32_t slot = NewSlot(entry);
  m_heads[slot].flags |= kLive;
  Peer& peer = m_pool[slot];
  peer.entry = std::move(entry);
  peer.record = &record;
  peer.recordGeneration = record.Generation();
  peer.uploaded = record.GetItemAs<CAtomLong>("uploaded");
  peer.downloaded = record.GetItemAs<CAtomLong>("downloaded");
  peer.left = record.GetItemAs<CAtomLong>("left");
  peer.announced = nullptr;
  ++m_live;
  return slot;
}

void CPeerList::Rebuild() {
  for (uint32_t slot = 0; slot < m_heads.size(); ++slot) {
    if (IsLive(slot)) Retire(slot);
  }
  m_torrentGeneration = 0;
  if (m_torrent) {
    m_torrentGeneration = m_torrent->Generation();
    const CAtomDicti& torrent = *m_torrent;
    const std::size_t needed = m_pool.size() - m_freeSlots.size() + torrent.GetValuePtr().size();
    m_heads.reserve(needed);
    m_pool.reserve(needed);
    for (const auto& [peerId, value] : torrent.GetValuePtr()) {
      if (auto* record = AtomAs<CAtomDicti>(value.get())) Mirror(peerId, *record);
    }
  }
  std::size_t capacity = 16;
  while (capacity < m_live * 2) capacity *= 2;
  Rehash(m_live == 0 ? 0 : capacity);
}

void CPeerList::Relink() {
  m_timesGeneration = m_times ? m_times->Generation() : 0;
  for (uint32_t slot = 0; slot < m_heads.size(); ++slot) {
    if (!IsLive(slot)) continue;
    Peer& peer = m_pool[slot];
    peer.announced = m_times ? m_times->GetItemAs<CAtomLong>(peer.entry.PeerId()) : nullptr;
  }
}

void CPeerList::Rehash(std::size_t capacity) {
  m_index.assign(capacity, kFree);
  if (capacity == 0) return;
  for (uint32_t slot = 0; slot < m_heads.size(); ++slot) {
    if (IsLive(slot)) m_index[PlaceOf(m_pool[slot].entry.PeerId())] = slot;
  }
}

std::size_t CPeerList::PlaceOf(std::string_view peerId) const {
  const std::size_t mask = m_index.size() - 1;
  std::size_t place = std::hash<std::string_view>()(peerId) & mask;
  while (m_index[place] != kFree && m_pool[m_index[place]].entry.PeerId() != peerId) {
    place = (place + 1) & mask;
  }
  return place;
}

void CPeerList::Unindex(std::size_t place) {
  // Backward-shift deletion: later members of the probe run move into the gap, so that no
  // look-up ever stops early at it.
  const std::size_t mask = m_index.size() - 1;
  std::size_t gap = place;
  for (std::size_t next = (gap + 1) & mask; m_index[next] != kFree; next = (next + 1) & mask) {
    const std::size_t home =
        std::hash<std::string_view>()(m_pool[m_index[next]].entry.PeerId()) & mask;
    // The member at next stays unless its home lies cyclically outside (gap, next].
    const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
    if (!stays) {
      m_index[gap] = m_index[next];
      gap = next;
    }
  }
  m_index[gap] = kFree;
}

CPeerList* CPeerListCache::GetItem(const std::string& hash) {
  const auto it = m_items.find(hash);
  return it == m_items.end() ? nullptr : &it->second;
}
