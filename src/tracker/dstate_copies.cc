/*
 * Keeps copies of torrents' peers, lays recorded changes over them and deals peers out in shuffled
 * order. Ask makes an empty copy and says when a read is due; after Requested, the read comes back
 * through Install, which swaps in a new PeerSet and makes the later changes again. RecordAnnounce
 * and RecordStop build a Change that Record keeps and Apply carries out on the set. ListFor and
 * List6For refill a list from the current set; entries have to be read before HandOut steps past
 * them.
 */
#include "tracker/dstate_copies.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "util/globals.h"
#include "util/ipv6.h"

namespace {

constexpr std::size_t kIdSize = 20;
constexpr std::size_t kCompactSize = 6;

std::string CompactOf(const CachedPeer& peer) {
  return peer.HasCompact() ? std::string(peer.Compact(), kCompactSize)
                           : std::string(kCompactSize, '\0');
}

// Every peer id of a copy is 20 bytes: the database thread and the announce path see to it.
std::string IdOf(const CachedPeer& peer) {
  std::string id(peer.PeerId().substr(0, kIdSize));
  id.resize(kIdSize, '\0');
  return id;
}

// The 18-byte form of a peer with an IPv6 address and a port, else empty. Only texts with a ':'
// are parsed: with IPv6 off no row has one.
std::string Compact6Of(const CachedPeer& peer) {
  if (!peer.HasPort() || peer.Ip().find(':') == std::string_view::npos) return {};
  return CompactPeer6(peer.Ip(), static_cast<uint16_t>(peer.Port() & 0xffff));
}

}  // namespace

// PeerSet.

std::size_t CDStateCopies::PeerSet::Place(std::string_view peerId) const {
  // With ids A, C, E and the id D: C at mid 1 is before it, so low is 2; E at mid 2 is not, so
  // high is 2 and the answer is 2. Gives Size() when all ids are before peerId, which is why IdAt
  // checks the bound first.
  std::size_t low = 0;
  std::size_t high = Size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (std::memcmp(ids.data() + mid * kIdSize, peerId.data(), kIdSize) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

bool CDStateCopies::PeerSet::IdAt(std::size_t i, std::string_view peerId) const {
  return i < Size() && std::memcmp(ids.data() + i * kIdSize, peerId.data(), kIdSize) == 0;
}

void CDStateCopies::PeerSet::Insert(std::size_t i, CachedPeer peer) {
  // The last step moves the peer away, so everything derived from it has to be taken before that.
  Insert6(i, peer, true);
  ids.insert(i * kIdSize, IdOf(peer));
  compact.insert(i * kCompactSize, CompactOf(peer));
  usable.insert(usable.begin() + static_cast<std::ptrdiff_t>(i), peer.HasCompact() ? 1 : 0);
  peers.insert(peers.begin() + static_cast<std::ptrdiff_t>(i), std::move(peer));
}

void CDStateCopies::PeerSet::Replace(std::size_t i, CachedPeer peer) {
  // The peer keeps its place, so neither call shifts the others. The pair also covers a move
  // between an IPv4 and an IPv6 address.
  Erase6(i, false);
  Insert6(i, peer, false);
  compact.replace(i * kCompactSize, kCompactSize, CompactOf(peer));
  usable[i] = peer.HasCompact() ? 1 : 0;
  peers[i] = std::move(peer);
}

void CDStateCopies::PeerSet::Insert6(std::size_t i, const CachedPeer& peer, bool shift) {
  const std::size_t at = std::lower_bound(places6.begin(), places6.end(), i) - places6.begin();
  if (shift) {
    // Later places move even when the new peer has no IPv6 form. With places6 {1, 4}, an IPv6 peer
    // put in at 2 gives {1, 2, 5}, its bytes going in at 1 * 18.
    for (std::size_t k = at; k < places6.size(); ++k) ++places6[k];
  }
  if (std::string form = Compact6Of(peer); !form.empty()) {
    compact6.insert(at * CHandOut6::kSize, form);
    places6.insert(places6.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint32_t>(i));
  }
}

void CDStateCopies::PeerSet::Erase6(std::size_t i, bool shift) {
  const std::size_t at = std::lower_bound(places6.begin(), places6.end(), i) - places6.begin();
  if (at < places6.size() && places6[at] == i) {
    compact6.erase(at * CHandOut6::kSize, CHandOut6::kSize);
    places6.erase(places6.begin() + static_cast<std::ptrdiff_t>(at));
  }
  if (!shift) return;
  // After the removal, at is the first place beyond i, so no place here is 0 and none wraps: {1,
  // 2, 5} without 2 becomes {1, 4}.
  for (std::size_t k = at; k < places6.size(); ++k) --places6[k];
}

void CDStateCopies::PeerSet::Erase(std::size_t i) {
  Erase6(i, true);
  ids.erase(i * kIdSize, kIdSize);
  compact.erase(i * kCompactSize, kCompactSize);
  usable.erase(i, 1);
  peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
}

CDStateCopies::PeerSet CDStateCopies::PeerSet::From(std::vector<CachedPeer> peers) {
  // The database thread sorts them; a read from elsewhere may not be.
  const auto byId = [](const CachedPeer& a, const CachedPeer& b) {
    return a.PeerId() < b.PeerId();
  };
  if (!std::is_sorted(peers.begin(), peers.end(), byId)) {
    std::sort(peers.begin(), peers.end(), byId);
  }
  PeerSet set;
  set.ids.reserve(peers.size() * kIdSize);
  set.compact.reserve(peers.size() * kCompactSize);
  set.usable.reserve(peers.size());
  for (const CachedPeer& peer : peers) {
    if (std::string form = Compact6Of(peer); !form.empty()) {
      set.compact6 += form;
      // ids does not hold this peer yet, so its length over 20 is the peer's own place; after the
      // append below it would be one too high.
      set.places6.push_back(static_cast<uint32_t>(set.ids.size() / kIdSize));
    }
    set.ids += IdOf(peer);
    set.compact += CompactOf(peer);
    set.usable += peer.HasCompact() ? '\1' : '\0';
  }
  set.peers = std::move(peers);
  return set;
}

// CHandOut.

const CachedPeer& CDStateCopies::CHandOut::EntryAt(std::size_t i) const {
  // The top bit picks the array and the rest is the index: 0x80000002 is m_carried[2], 5 is
  // m_peers->peers[5]. i has to be below Waiting().
  const uint32_t entry = m_order[m_front + i];
  return (entry & kCarried) ? m_carried[entry & ~kCarried] : m_peers->peers[entry];
}

const char* CDStateCopies::CHandOut::CompactAt(std::size_t i) const {
  const uint32_t entry = m_order[m_front + i];
  if (entry & kCarried) {
    const CachedPeer& peer = m_carried[entry & ~kCarried];
    return peer.HasCompact() ? peer.Compact() : nullptr;
  }
  return m_peers->usable[entry] ? m_peers->compact.data() + entry * kCompactSize : nullptr;
}

void CDStateCopies::CHandOut::HandOut(std::size_t count) {
  // Entries are only stepped over until the last is gone; the clearing then ends references into
  // m_carried. m_peers stays, so the list holds its set until a refill from another.
  m_front += count;
  if (m_front < m_order.size()) return;
  m_order.clear();
  m_carried.clear();
  m_front = 0;
}

void CDStateCopies::CHandOut::Refill(std::shared_ptr<const PeerSet> peers) {
  // What is left stays, first as it was; entries of an older set of peers are carried as
  // copies, so that the list never holds more than one set.
  std::vector<CachedPeer> carried;
  std::vector<uint32_t> order;
  order.reserve(Waiting() + peers->Size());
  for (std::size_t i = 0; i < Waiting(); ++i) {
    const uint32_t entry = m_order[m_front + i];
    if (!(entry & kCarried) && m_peers == peers) {
      order.push_back(entry);
      continue;
    }
    carried.push_back(EntryAt(i));
    order.push_back(kCarried | static_cast<uint32_t>(carried.size() - 1));
  }
  for (std::size_t i = 0; i < peers->Size(); ++i) order.push_back(static_cast<uint32_t>(i));
  // The old members are replaced only now, since EntryAt reads them in the loop above. A peer both
  // left over and in the new set is listed twice.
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

// CHandOut6.

void CDStateCopies::CHandOut6::HandOut(std::size_t count) {
  m_front += count;
  if (m_front * kSize < m_entries.size()) return;
  m_entries.clear();
  m_front = 0;
}

void CDStateCopies::CHandOut6::Refill(const PeerSet& peers) {
  // Dropping the bytes already handed out puts entry k at k * 18, which the shuffle below relies
  // on.
  m_entries.erase(0, m_front * kSize);
  m_front = 0;
  m_entries += peers.compact6;
  char held[kSize];
  char* const base = m_entries.data();
  for (std::size_t k = 1; k < Waiting(); ++k) {
    std::uniform_int_distribution<std::size_t> pick(0, k);
    const std::size_t j = pick(gRandom);
    // memcpy must not be given overlapping ranges, and here source and target would be the same.
    if (j == k) continue;
    std::memcpy(held, base + k * kSize, kSize);
    std::memcpy(base + k * kSize, base + j * kSize, kSize);
    std::memcpy(base + j * kSize, held, kSize);
  }
}

// CDStateCopies.

CDStateCopies::Copy* CDStateCopies::Find(std::string_view hash) {
  if (m_last && hash == m_lastHash) return m_last;
  const auto it = m_copies.find(hash);
  if (it == m_copies.end()) return nullptr;
  // The map does not move its elements when it grows, so the pointer holds until the copy is
  // erased. A miss is not remembered, so Ask can add a copy right after one.
  m_lastHash = hash;
  m_last = &it->second;
  return m_last;
}

bool CDStateCopies::Ask(std::string_view hash, int64_t nowMs) {
  Copy* copy = Find(hash);
  if (!copy) {
    m_copies.try_emplace(std::string(hash));
    return true;
  }
  copy->asked = true;
  // With a read asked for at 5000 and answered, 5999 gives false and 6000 true. While one is
  // outstanding, no other is due, however long it takes.
  return !copy->reading && nowMs - copy->requestedMs >= kRefreshMs;
}

void CDStateCopies::Requested(std::string_view hash, int64_t nowMs) {
  Copy* copy = Find(hash);
  if (!copy) return;
  copy->reading = true;
  copy->requestedMs = nowMs;
}

void CDStateCopies::Apply(Copy& copy, const Change& change) {
  const std::string_view peerId(change.peerId, kIdSize);
  const std::string_view ip(change.ip, change.ipSize);
  const PeerSet& peers = *copy.peers;
  const std::size_t place = peers.Place(peerId);
  const bool found = peers.IdAt(place, peerId);
  if (change.stopped) {
    // The deletion matches the row's address whole.
    if (!found || peers.peers[place].Ip() != ip) return;
  } else if (found && peers.peers[place].Ip() == ip && peers.peers[place].HasPort() &&
             peers.peers[place].Port() == change.port) {
    return;  // the row changes only in counts, which the copy does not hold
  }
  // Copy on write: a hand-out list may still point at these peers.
  if (copy.peers.use_count() > 1) copy.peers = std::make_shared<PeerSet>(peers);
  PeerSet& own = *copy.peers;
  if (change.stopped) {
    own.Erase(place);
  } else if (found) {
    own.Replace(place, CachedPeer(peerId, ip, change.port));
  } else {
    own.Insert(place, CachedPeer(peerId, ip, change.port));
  }
}

void CDStateCopies::Record(Copy& copy, const Change& change) {
  // Kept even when Apply finds nothing to do: a later read may bring older rows on which the
  // change does matter.
  copy.changes.push_back(change);
  Apply(copy, change);
  // While no read arrives (the database away) the changes would pile up: beyond a bound, only
  // the last change of each peer is kept, which is all a later read needs made again.
  if (copy.changes.size() <= 2 * copy.peers->Size() + 1024) return;
  std::vector<Change>& changes = copy.changes;
  // Stable, so the changes of one peer stay in sequence order and the last of each run is its
  // newest: A1 B2 A3 becomes A1 A3 B2, of which A3 and B2 are kept.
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
  // Back to sequence order (B2, A3), because Install drops from the front up to the first change
  // newer than the read.
  std::sort(last.begin(), last.end(),
            [](const Change& a, const Change& b) { return a.seq < b.seq; });
  changes = std::move(last);
}

void CDStateCopies::RecordAnnounce(std::string_view hash, std::string_view peerId,
                                   std::string_view ip, int64_t port, uint64_t seq) {
  Copy* copy = Find(hash);
  if (!copy || peerId.size() != kIdSize) return;
  Change change{seq, {}, {}, 0, false, port};
  std::memcpy(change.peerId, peerId.data(), kIdSize);
  // Cut as the row will be, so that Apply compares like with like. m_rowIpSize is at most 45, the
  // size of change.ip, so the bytes fit.
  const std::string_view row = ip.substr(0, m_rowIpSize);
  std::memcpy(change.ip, row.data(), row.size());
  change.ipSize = static_cast<uint8_t>(row.size());
  Record(*copy, change);
}

void CDStateCopies::RecordStop(std::string_view hash, std::string_view peerId, std::string_view ip,
                               uint64_t seq) {
  Copy* copy = Find(hash);
  // A row holds at most 15 bytes of address, so a longer one matches none.
  if (!copy || peerId.size() != kIdSize || ip.size() > m_rowIpSize) return;
  Change change{seq, {}, {}, 0, true, 0};
  std::memcpy(change.peerId, peerId.data(), kIdSize);
  std::memcpy(change.ip, ip.data(), ip.size());
  change.ipSize = static_cast<uint8_t>(ip.size());
  Record(*copy, change);
}

void CDStateCopies::Install(DStateRead read) {
  Copy* found = Find(read.hash);
  if (!found) return;  // dropped by expiry meanwhile
  Copy& copy = *found;
  // Cleared for a failed read too, or Ask would not report another as due. requestedMs stays, so a
  // retry still waits out kRefreshMs from the last request.
  copy.reading = false;
  if (!read.ok) return;
  std::vector<Change>& changes = copy.changes;
  // With changes 4, 5 and 6 and requestSeq 5, 4 and 5 go and 6 stays; when none is later, all go.
  changes.erase(changes.begin(), std::find_if(changes.begin(), changes.end(), [&](const Change& c) {
                  return c.seq > read.requestSeq;
                }));
  // A hand-made table may hold ids of other lengths; the database thread lets none through.
  std::erase_if(read.peers, [](const CachedPeer& peer) { return peer.PeerId().size() != kIdSize; });
  // A hand-out list may still point at the old set, which then lives on until its refill. The new
  // set has one owner, so the Apply calls below change it in place.
  copy.peers = std::make_shared<PeerSet>(PeerSet::From(std::move(read.peers)));
  // Apply and not Record, which would append to the vector being walked.
  for (const Change& change : changes) Apply(copy, change);
}

CDStateCopies::CHandOut* CDStateCopies::ListFor(std::string_view hash, std::size_t wanted) {
  Copy* copy = Find(hash);
  if (!copy) return nullptr;
  // Even a refilled list can hold fewer than wanted when the copy has few peers. One with enough
  // waiting is left alone, so it can still give out a peer that has since stopped.
  if (copy->list.Waiting() < wanted) copy->list.Refill(copy->peers);
  return &copy->list;
}

CDStateCopies::CHandOut6* CDStateCopies::List6For(std::string_view hash, std::size_t wanted) {
  Copy* copy = Find(hash);
  if (!copy) return nullptr;
  if (copy->list6.Waiting() < wanted) copy->list6.Refill(*copy->peers);
  return &copy->list6;
}

std::vector<CachedPeer> CDStateCopies::Peers(std::string_view hash) const {
  const auto it = m_copies.find(hash);
  return it == m_copies.end() ? std::vector<CachedPeer>() : it->second.peers->peers;
}

void CDStateCopies::DropUnasked() {
  // The copy it points at may be erased below, and Find would then return a dangling pointer.
  m_last = nullptr;
  std::erase_if(m_copies, [](const auto& entry) { return !entry.second.asked; });
  // A copy made or asked for after this survives the next pass; one left unasked until then is
  // dropped with its kept changes and lists.
  for (auto& [hash, copy] : m_copies) copy.asked = false;
}
