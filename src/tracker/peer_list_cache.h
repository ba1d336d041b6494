// The hand-out list of one torrent: the peers waiting to be handed out by announce answers. An
// answer takes entries from the front; when fewer remain than it needs, the torrent's current
// peers are appended anew in peer-id order and the whole list is shuffled, so successive answers
// hand out different peers and a list may hold a peer twice. What a refill appended is handed
// out as it was then, even when the peer has left since.
//
// An entry is either the slot number of one of the torrent's typed records (see peers_table.h),
// which keeps a left peer's slot until no entry holds it, or, with kExtra set, a copy held by the
// list itself: peers without a typed record (side records, rows of the database). A refill thus
// copies four bytes per typed peer and handing out costs nothing per peer.
//
// Owned by the torrent's CSwarm; main thread only, like every tracker table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One peer as the list copies it. A peer record without an address or without an integer port
// gives an entry without one; the answers then leave that field out (or, in compact form, the
// whole peer). The six bytes of the compact form are made once, with the entry.
//
// A peer id of up to 20 bytes and an address of up to 15 characters (every dotted IPv4 address)
// are held inline; longer texts, which only a foreign state file or a linked tracker can bring,
// go to a separate allocation.
class CachedPeer {
 public:
  CachedPeer() = default;
  CachedPeer(std::string_view peerId, std::optional<std::string_view> ip,
             std::optional<int64_t> port);
  CachedPeer(const CachedPeer& other);
  CachedPeer& operator=(const CachedPeer& other);
  CachedPeer(CachedPeer&&) noexcept = default;
  CachedPeer& operator=(CachedPeer&&) noexcept = default;
  ~CachedPeer() = default;

  std::string_view PeerId() const {
    return m_spill ? std::string_view(m_spill->peerId) : std::string_view(m_peerId, m_peerIdSize);
  }
  bool HasIp() const { return (m_flags & kHasIp) != 0; }
  std::string_view Ip() const {
    return m_spill ? std::string_view(m_spill->ip) : std::string_view(m_ip, m_ipSize);
  }
  bool HasPort() const { return (m_flags & kHasPort) != 0; }
  int64_t Port() const { return m_port; }
  // True when the entry makes a compact peer: an address in dotted form and an integer port.
  bool HasCompact() const { return (m_flags & kHasCompact) != 0; }
  // The compact form, 6 bytes: the address, then the port's low 16 bits, high byte first.
  const char* Compact() const { return m_compact; }

 private:
  static constexpr uint8_t kHasIp = 1;
  static constexpr uint8_t kHasPort = 2;
  static constexpr uint8_t kHasCompact = 4;
  static constexpr std::size_t kInlinePeerId = 20;
  static constexpr std::size_t kInlineIp = 15;

  struct Spill {
    std::string peerId;
    std::string ip;
  };

  int64_t m_port = 0;
  std::unique_ptr<Spill> m_spill;  // both texts, when either does not fit inline
  char m_peerId[kInlinePeerId] = {};
  char m_ip[kInlineIp] = {};
  uint8_t m_peerIdSize = 0;
  uint8_t m_ipSize = 0;
  uint8_t m_flags = 0;
  char m_compact[6] = {};
};

class CPeerList {
 public:
  static constexpr uint32_t kExtra = 0x80000000u;

  // Entries not yet handed out.
  std::size_t Size() const { return m_order.size() - m_front; }
  bool IsEmpty() const { return Size() == 0; }
  // The entry at position i from the front; i < Size().
  uint32_t At(std::size_t i) const { return m_order[m_front + i]; }
  static bool IsExtra(uint32_t entry) { return (entry & kExtra) != 0; }
  const CachedPeer& Extra(uint32_t entry) const { return m_extras[entry & ~kExtra]; }
  // The entries not yet handed out, front first.
  const uint32_t* begin() const { return m_order.data() + m_front; }
  const uint32_t* end() const { return m_order.data() + m_order.size(); }

  // Hands out (drops) the first count entries, count <= Size(). When that empties the list, it
  // forgets every position and copy.
  void PopFront(std::size_t count);
  // Before anything is appended, so the list never grows by what it has already given: a list
  // that is refilled before it runs empty would otherwise keep every position it ever held.
  void DropHandedOut();
  void Reserve(std::size_t more) { m_order.reserve(m_order.size() + more); }
  void AppendSlot(uint32_t slot) { m_order.push_back(slot); }
  void AppendCopy(CachedPeer peer);
  // Uniform in-place shuffle of the entries not yet handed out, from the process's seeded
  // pseudo-random generator: the same draws as CAtomList::Randomize.
  void Randomize();
  // Forgets everything; release also gives the memory back.
  void Clear(bool release);
  // Replaces every slot entry by remap(slot) (slot numbers changed under the list).
  template <typename Remap>
  void RemapSlots(Remap remap) {
    for (std::size_t i = m_front; i < m_order.size(); ++i) {
      if (!IsExtra(m_order[i])) m_order[i] = remap(m_order[i]);
    }
  }
  std::size_t Capacity() const { return m_order.capacity(); }

 private:
  std::vector<uint32_t> m_order;  // handed out before m_front
  std::vector<CachedPeer> m_extras;
  uint32_t m_front = 0;
};

// The hand-out list of a torrent's IPv6 peers: copies of the compact form with the peer id, 38
// bytes an entry, kept apart from the IPv4 list because a client gets the peers of its own
// family. The same hand-out rules as CPeerList: taken from the front, refilled and shuffled when
// it runs short. Owned by the torrent's CSwarm; main thread only.
class CPeerList6 {
 public:
  struct Entry {
    char peerId[20];
    char compact[18];  // the address, then the port, high byte first
  };

  std::size_t Size() const { return m_entries.size() - m_front; }
  bool IsEmpty() const { return Size() == 0; }
  const Entry& At(std::size_t i) const { return m_entries[m_front + i]; }
  void PopFront(std::size_t count);
  void DropHandedOut();
  void Append(const Entry& entry) { m_entries.push_back(entry); }
  // The same draws as CPeerList::Randomize.
  void Randomize();
  void Clear(bool release);

 private:
  std::vector<Entry> m_entries;  // handed out before m_front
  std::size_t m_front = 0;
};
