// The peer list cache: per info hash, copies of the torrent's peers waiting to be handed out by
// announce answers. An answer takes entries from the front; when fewer remain than it needs, the
// torrent's current peers are appended anew and the whole list is shuffled, so successive answers
// hand out different peers and a list may hold a peer twice. Entries are copies made at the
// refill and never updated.
//
// Typed rather than atoms: every announce hands out up to max_give entries and refills copy the
// whole swarm, and one dictionary atom per entry cost several allocations and most of an
// announce's time. Main thread only, like every tracker table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// One peer as the cache hands it out. A peer record without an address or without an integer
// port gives an entry without one; the answers then leave that field out (or, in compact form,
// the whole peer).
struct CachedPeer {
  std::string peerId;
  std::string ip;
  int64_t port = 0;
  bool hasIp = false;
  bool hasPort = false;
};

class CPeerList {
 public:
  // Entries not yet handed out.
  std::size_t Size() const { return m_entries.size() - m_front; }
  bool IsEmpty() const { return Size() == 0; }

  // The entry at position i from the front; i < Size().
  CachedPeer& At(std::size_t i) { return m_entries[m_front + i]; }
  // Hands out (drops) the first count entries; count <= Size().
  void PopFront(std::size_t count);

  // Makes room for count more entries (dropping what was handed out), then Append each.
  void Reserve(std::size_t count);
  void Append(CachedPeer peer) { m_entries.push_back(std::move(peer)); }
  // Uniform in-place shuffle of the entries not yet handed out, from the process's seeded
  // pseudo-random generator: the same draws as CAtomList::Randomize.
  void Randomize();

 private:
  // Handed-out entries stay in front of m_front until the next Reserve, so taking from the
  // front never moves the rest of a large swarm's list.
  std::vector<CachedPeer> m_entries;
  std::size_t m_front = 0;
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
