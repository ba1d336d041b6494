// The peer list cache: per info hash, copies of the torrent's peers waiting to be handed out by
// announce answers. An answer takes entries from the front; when fewer remain than it needs, the
// torrent's current peers are appended anew and the whole list is shuffled, so successive answers
// hand out different peers and a list may hold a peer twice. Entries are copies made at the
// refill and never updated.
//
// Each torrent's list also keeps the swarm index: a typed mirror of the torrent's entry in the
// peers table, from which refills take ready-made entries and through which an announce of a
// known peer updates its record without a search through the atoms. The atom tables stay the only
// truth; the index compares their generations before every use and reads again whatever changed
// behind its back.
//
// Typed rather than atoms: every announce hands out up to max_give entries and refills copy the
// whole swarm, and one dictionary atom per entry cost several allocations and most of an
// announce's time. Main thread only, like every tracker table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bencode/atom.h"

// One peer as the cache hands it out. A peer record without an address or without an integer
// port gives an entry without one; the answers then leave that field out (or, in compact form,
// the whole peer). The six bytes of the compact form are made once, with the entry.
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

// One torrent's cache: the entries waiting to be handed out and the swarm index.
//
// Entries live in a pool of slots. A slot is live while it mirrors a record of the torrent; the
// list holds slot numbers, and a slot that stops being live (its peer left, or its record was
// read again) keeps its entry for as long as the list may still hold it, so that what a refill
// copied is handed out unchanged. Such retired slots are freed when the list is found not to
// hold them: at the next refill, when the list runs empty, or when they pile up. A refill
// therefore copies four bytes per peer, and handing out costs nothing per peer.
//
// The index holds borrowed pointers into the atoms, and with each the generation the atom had
// when the pointer was taken; Sync compares them before anything is followed and reads again what
// changed, so code elsewhere may change the tables freely. The caller that changes the atoms
// itself right after Sync reports it (Added, Removed, Reread, the times calls), which keeps the
// index in step without reading the swarm again. One assumption: a record's "ip" and "port" do
// not change in place (an announce only updates the counts); code that wants other values
// replaces the record.
class CPeerList {
 public:
  // A mirrored peer record, and the entry refills hand out for it.
  struct Peer {
    CachedPeer entry;
    CAtomDicti* record = nullptr;
    uint64_t recordGeneration = 0;
    // The record's counts, null where the record holds no CAtomLong.
    CAtomLong* uploaded = nullptr;
    CAtomLong* downloaded = nullptr;
    CAtomLong* left = nullptr;
    CAtomLong* announced = nullptr;  // the announce times entry, null when it is no CAtomLong
  };

  CPeerList() = default;
  CPeerList(const CPeerList&) = delete;
  CPeerList& operator=(const CPeerList&) = delete;
  CPeerList(CPeerList&&) noexcept = default;
  CPeerList& operator=(CPeerList&&) noexcept = default;
  ~CPeerList() = default;

  // The list. Entries not yet handed out:
  std::size_t Size() const { return m_order.size() - m_front; }
  bool IsEmpty() const { return Size() == 0; }
  // The entry at position i from the front; i < Size().
  const CachedPeer& At(std::size_t i) const { return m_pool[m_order[m_front + i]].entry; }
  // The compact form of the entry at position i (6 bytes), null when it makes no compact peer.
  const char* CompactAt(std::size_t i) const {
    const Head& head = m_heads[m_order[m_front + i]];
    return (head.flags & kCompact) != 0 ? head.compact : nullptr;
  }
  // Hands out (drops) the first count entries; count <= Size().
  void PopFront(std::size_t count);
  // Appends one entry, unshuffled.
  void Append(CachedPeer peer);
  // Appends an entry of every mirrored peer, unshuffled (after Sync).
  void AppendSwarm();
  // Uniform in-place shuffle of the entries not yet handed out, from the process's seeded
  // pseudo-random generator: the same draws as CAtomList::Randomize.
  void Randomize();

  // The swarm index. Brings it in step with peersTable's entry for hash, storing an empty
  // dictionary there first when there is none (as both readers on the announce path do), and
  // with timesTable's entry (timesTable null: there is no such table). Never makes a times entry.
  void Sync(CAtomDicti& peersTable, CAtomDicti* timesTable, std::string_view hash);
  // After Sync. Null when the peers table's entry is not a dictionary.
  CAtomDicti* Torrent() const { return m_torrent; }
  // After Sync. Null when the times table or its entry for the hash is missing or no dictionary.
  CAtomDicti* Times() const { return m_times; }
  // The mirrored record of a peer id; null when the torrent holds no dictionary under it. Valid
  // until the next call that changes the index.
  Peer* Find(std::string_view peerId);
  // The caller has stored record under peerId in Torrent(), which held no dictionary there.
  Peer& Added(std::string_view peerId, CAtomDicti& record);
  // The caller has deleted peerId from Torrent().
  void Removed(std::string_view peerId);
  // The peer's record has changed (seen on its generation, or changed by the caller). Returns
  // the peer's mirror, which may have moved.
  Peer& Reread(Peer& peer);
  // The caller has stored a new empty dictionary in timesTable for this list's hash.
  void TimesCreated(CAtomDicti& timesTable, CAtomDicti& times);
  // The caller has stored or deleted peerId in Times().
  void TimeChanged(std::string_view peerId);

 private:
  // What the list's hand-out and a refill's walk read of a slot, apart from the rest, so that
  // they touch a few bytes per peer rather than two cache lines.
  static constexpr uint8_t kLive = 1;     // mirrors a record of the torrent now
  static constexpr uint8_t kCompact = 2;  // compact holds the entry's compact form
  static constexpr uint8_t kHeld = 4;     // found in the list by the sweep running now
  struct Head {
    uint8_t flags = 0;
    char compact[6] = {};
  };

  bool IsLive(uint32_t slot) const { return (m_heads[slot].flags & kLive) != 0; }
  void DropHandedOut();
  uint32_t NewSlot(const CachedPeer& entry);
  void Free(uint32_t slot);
  // Leaves the slot to the list positions that may still hold it.
  void Retire(uint32_t slot);
  // Frees the retired slots the list no longer holds.
  void Sweep();
  uint32_t Mirror(std::string_view peerId, CAtomDicti& record);
  void Rebuild();
  void Relink();
  void Rehash(std::size_t capacity);
  // The place of peerId in m_index, or the free place where it would go.
  std::size_t PlaceOf(std::string_view peerId) const;
  void Unindex(std::size_t place);

  std::vector<Head> m_heads;
  std::vector<Peer> m_pool;  // beside m_heads, slot for slot
  std::vector<uint32_t> m_freeSlots;
  std::vector<uint32_t> m_retired;  // slots neither live nor free
  std::vector<uint32_t> m_order;    // slots of the list; handed out before m_front
  std::size_t m_front = 0;

  const CAtomDicti* m_peersTable = nullptr;
  uint64_t m_peersTableGeneration = 0;
  CAtomDicti* m_torrent = nullptr;
  uint64_t m_torrentGeneration = 0;
  const CAtomDicti* m_timesTable = nullptr;
  uint64_t m_timesTableGeneration = 0;
  CAtomDicti* m_times = nullptr;
  uint64_t m_timesGeneration = 0;
  std::size_t m_live = 0;
  // Open addressing from peer id to live slot, at most half full; kFree marks a free place.
  static constexpr uint32_t kFree = 0xffffffff;
  std::vector<uint32_t> m_index;
};

// info hash -> the torrent's list. The member names follow the atom dictionaries' so that the
// code trimming the cache reads like the code trimming the other tables.
class CPeerListCache {
 public:
  using Items = std::unordered_map<std::string, CPeerList>;

  // Borrowed; null when the hash has no list.
  CPeerList* GetItem(const std::string& hash);
  // The hash's list, made empty first when there is none.
  CPeerList& GetOrCreate(const std::string& hash) { return m_items[hash]; }
  void DelItem(const std::string& hash) { m_items.erase(hash); }
  bool IsEmpty() const { return m_items.empty(); }
  void Clear() { m_items.clear(); }
  Items& GetValuePtr() { return m_items; }
  const Items& GetValuePtr() const { return m_items; }

 private:
  Items m_items;
};
