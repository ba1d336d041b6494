#include "tracker/dstate_copies.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "util/globals.h"

namespace {

constexpr std::size_t kIdSize = 20;
constexpr std::size_t kRowIpSize = 15;

// The place of peerId in peers sorted by peer id: the first not before it.
std::vector<CachedPeer>::const_iterator Find(const std::vector<CachedPeer>& peers,
                                             std::string_view peerId) {
  return std::lower_bound(
      peers.begin(), peers.end(), peerId,
      [](const CachedPeer& peer, std::string_view id) { return peer.PeerId() < id; });
}

}  // namespace

// CHandOut.

const CachedPeer& CDStateCopies::CHandOut::EntryAt(std::size_t i) const {
  const uint32_t entry = m_order[m_front + i];
  return (entry & kCarried) ? m_carried[entry & ~kCarried] : (*m_peers)[entry];
}

const char* CDStateCopies::CHandOut::CompactAt(std::size_t i) const {
  const CachedPeer& peer = EntryAt(i);
  return peer.HasCompact() ? peer.Compact() : nullptr;
}

void CDStateCopies::CHandOut::HandOut(std::size_t count) {
  m_front += count;
  if (m_front < m_order.size()) return;
  m_order.clear();
  m_carried.clear();
  m_front = 0;
}

void CDStateCopies::CHandOut::Refill(std::shared_ptr<const std::vector<CachedPeer>> peers) {
  // What is left stays, first as it was; entries of an older set of peers are carried as
  // copies, so that the list never holds more than one set.
  std::vector<CachedPeer> carried;
  std::vector<uint32_t> order;
  order.reserve(Waiting() + peers->size());
  for (std::size_t i = 0; i < Waiting(); ++i) {
    const uint32_t entry = m_order[m_front + i];
    if (!(entry & kCarried) && m_peers == peers) {
      order.push_back(entry);
      continue;
    }
    carried.push_back(EntryAt(i));
    order.push_back(kCarried | static_cast<uint32_t>(carried.size() - 1));
  }
  for (std::size_t i = 0; i < peers->size(); ++i) order.push_back(static_cast<uint32_t>(i));
  m_carried = std::move(carried);
  m_order = std::move(order);
  m_front = 0;
  m_peers = std::move(peers);
  // The same uniform shuffle, from the same generator, as every other hand-out list.
  for (std::size_t k = 1; k < m_order.size(); ++k) {
    std::uniform_int_distribution<std::size_t> pick(0, k);
    std::swap(m_order[k], m_order[pick(gRandom)]);
  }
}

// CDStateCopies.

bool CDStateCopies::Ask(std::string_view hash, int64_t nowMs) {
  auto it = m_copies.find(hash);
  if (it == m_copies.end()) {
    m_copies.try_emplace(std::string(hash));
    return true;
  }
  Copy& copy = it->second;
  copy.asked = true;
  return !copy.reading && nowMs - copy.requestedMs >= kRefreshMs;
}

void CDStateCopies::Requested(std::string_view hash, int64_t nowMs) {
  const auto it = m_copies.find(hash);
  if (it == m_copies.end()) return;
  it->second.reading = true;
  it->second.requestedMs = nowMs;
}

void CDStateCopies::Apply(Copy& copy, const Change& change) {
  const std::string_view peerId(change.peerId, kIdSize);
  const std::string_view ip(change.ip, change.ipSize);
  const std::vector<CachedPeer>& peers = *copy.peers;
  const auto at = Find(peers, peerId);
  const bool found = at != peers.end() && at->PeerId() == peerId;
  if (change.stopped) {
    // The deletion matches the row's address whole.
    if (!found || at->Ip() != ip) return;
  } else if (found && at->Ip() == ip && at->HasPort() && at->Port() == change.port) {
    return;  // the row changes only in counts, which the copy does not hold
  }
  // Copy on write: a hand-out list may still point at these peers.
  const std::size_t place = static_cast<std::size_t>(at - peers.begin());
  if (copy.peers.use_count() > 1) copy.peers = std::make_shared<std::vector<CachedPeer>>(peers);
  std::vector<CachedPeer>& own = *copy.peers;
  if (change.stopped) {
    own.erase(own.begin() + static_cast<std::ptrdiff_t>(place));
  } else if (found) {
    own[place] = CachedPeer(peerId, ip, change.port);
  } else {
    own.insert(own.begin() + static_cast<std::ptrdiff_t>(place),
               CachedPeer(peerId, ip, change.port));
  }
}

void CDStateCopies::Record(Copy& copy, const Change& change) {
  copy.changes.push_back(change);
  Apply(copy, change);
  // While no read arrives (the database away) the changes would pile up: beyond a bound, only
  // the last change of each peer is kept, which is all a later read needs made again.
  if (copy.changes.size() <= 2 * copy.peers->size() + 1024) return;
  std::vector<Change>& changes = copy.changes;
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    return std::memcmp(a.peerId, b.peerId, kIdSize) < 0;
  });
  std::vector<Change> last;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 < changes.size() &&
        std::memcmp(changes[i].peerId, changes[i + 1].peerId, kIdSize) == 0) {
      continue;
    }
    last.push_back(changes[i]);
  }
  std::sort(last.begin(), last.end(),
            [](const Change& a, const Change& b) { return a.seq < b.seq; });
  changes = std::move(last);
}

void CDStateCopies::RecordAnnounce(std::string_view hash, std::string_view peerId,
                                   std::string_view ip, int64_t port, uint64_t seq) {
  const auto it = m_copies.find(hash);
  if (it == m_copies.end() || peerId.size() != kIdSize) return;
  Change change{seq, {}, {}, 0, false, port};
  std::memcpy(change.peerId, peerId.data(), kIdSize);
  const std::string_view row = ip.substr(0, kRowIpSize);
  std::memcpy(change.ip, row.data(), row.size());
  change.ipSize = static_cast<uint8_t>(row.size());
  Record(it->second, change);
}

void CDStateCopies::RecordStop(std::string_view hash, std::string_view peerId, std::string_view ip,
                               uint64_t seq) {
  const auto it = m_copies.find(hash);
  // A row holds at most 15 bytes of address, so a longer one matches none.
  if (it == m_copies.end() || peerId.size() != kIdSize || ip.size() > kRowIpSize) return;
  Change change{seq, {}, {}, 0, true, 0};
  std::memcpy(change.peerId, peerId.data(), kIdSize);
  std::memcpy(change.ip, ip.data(), ip.size());
  change.ipSize = static_cast<uint8_t>(ip.size());
  Record(it->second, change);
}

void CDStateCopies::Install(DStateRead read) {
  const auto it = m_copies.find(read.hash);
  if (it == m_copies.end()) return;  // dropped by expiry meanwhile
  Copy& copy = it->second;
  copy.reading = false;
  if (!read.ok) return;
  std::vector<Change>& changes = copy.changes;
  changes.erase(changes.begin(), std::find_if(changes.begin(), changes.end(), [&](const Change& c) {
                  return c.seq > read.requestSeq;
                }));
  // The database thread sorts them; a read from elsewhere may not be.
  const auto byId = [](const CachedPeer& a, const CachedPeer& b) {
    return a.PeerId() < b.PeerId();
  };
  if (!std::is_sorted(read.peers.begin(), read.peers.end(), byId)) {
    std::sort(read.peers.begin(), read.peers.end(), byId);
  }
  copy.peers = std::make_shared<std::vector<CachedPeer>>(std::move(read.peers));
  for (const Change& change : changes) Apply(copy, change);
}

CDStateCopies::CHandOut* CDStateCopies::ListFor(std::string_view hash, std::size_t wanted) {
  const auto it = m_copies.find(hash);
  if (it == m_copies.end()) return nullptr;
  Copy& copy = it->second;
  if (copy.list.Waiting() < wanted) copy.list.Refill(copy.peers);
  return &copy.list;
}

std::vector<CachedPeer> CDStateCopies::Peers(std::string_view hash) const {
  const auto it = m_copies.find(hash);
  return it == m_copies.end() ? std::vector<CachedPeer>() : *it->second.peers;
}

void CDStateCopies::DropUnasked() {
  std::erase_if(m_copies, [](const auto& entry) { return !entry.second.asked; });
  for (auto& [hash, copy] : m_copies) copy.asked = false;
}
