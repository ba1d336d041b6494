// CDStateCopies: with the peers in the database, the per-torrent copies of "dstate" that the
// announce answers draw their peers from, so that no answer waits for the server. A copy is made
// when a torrent is first announced here and read at once; after that it is read again at most
// once a second, and only while announces keep asking for it. The database thread does the
// reading (database_thread.h); the main thread installs each read when it arrives.
//
// What this tracker recorded itself is in its answers at once, before the database has it: an
// announce or a stop changes the copy's peers as its row will change, and is kept until a read
// holds it. A read holds every write queued before it was asked for, so at each install the
// kept changes it covers are dropped and the later ones are made again on the new rows.
//
// Each copy has its own hand-out list, which answers take peers from as they do from a swarm's
// in memory mode. The peers are shared, not copied: a refill points at the copy's current peers,
// which an announce changes only when a peer comes, goes or moves (copy on write).
//
// With IPv6 on, rows with an IPv6 address also have their 18-byte compact form, and a second
// hand-out list of those alone gives the "peers6" of compact answers, as a swarm's does.
//
// Kept apart from the peers table, which stays empty in this mode: the pages show no peers and
// the dfile holds none. Main thread only; owned by the tracker.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tracker/database_thread.h"
#include "tracker/peer_list_cache.h"

class CDStateCopies {
 public:
  // A copy is read again no sooner than this after its last read was asked for.
  static constexpr int64_t kRefreshMs = 1000;

  // A torrent's peers in peer-id order, with their ids and compact forms also side by side:
  // look-ups and compact answers then read a few hundred contiguous bytes per torrent instead
  // of a 64-byte entry per peer.
  struct PeerSet {
    std::vector<CachedPeer> peers;
    std::string ids;      // 20 bytes a peer
    std::string compact;  // 6 bytes a peer, zeros where it has none
    std::string usable;   // 1 where the peer has a compact form, else 0
    // The 18-byte forms of the peers with an IPv6 address, in peer-id order, and their places.
    std::string compact6;
    std::vector<uint32_t> places6;

    std::size_t Size() const { return peers.size(); }
    // The first place whose id is not before peerId (a 20-byte id).
    std::size_t Place(std::string_view peerId) const;
    bool IdAt(std::size_t i, std::string_view peerId) const;
    void Insert(std::size_t i, CachedPeer peer);
    void Replace(std::size_t i, CachedPeer peer);
    void Erase(std::size_t i);
    // Keep compact6 and places6 in step with a peer placed at i or dropped from it; shift: the
    // peers from i on move down (Insert6) or up (Erase6) a place.
    void Insert6(std::size_t i, const CachedPeer& peer, bool shift);
    void Erase6(std::size_t i, bool shift);
    // From peers alone, sorted by peer id.
    static PeerSet From(std::vector<CachedPeer> peers);
  };

  // One torrent's hand-out list: the peers waiting to be handed out, front first. A refill
  // appends the copy's current peers to what is left and shuffles the whole list, so successive
  // answers hand out different peers.
  class CHandOut {
   public:
    std::size_t Waiting() const { return m_order.size() - m_front; }
    const CachedPeer& EntryAt(std::size_t i) const;
    // The compact form (6 bytes) of the entry at position i, null when it makes none.
    const char* CompactAt(std::size_t i) const;
    void HandOut(std::size_t count);
    void Refill(std::shared_ptr<const PeerSet> peers);

   private:
    static constexpr uint32_t kCarried = 0x80000000u;
    // Entries index m_peers, or, with kCarried, m_carried: what was left of an earlier set of
    // peers when the list was refilled from a newer one.
    std::shared_ptr<const PeerSet> m_peers;
    std::vector<CachedPeer> m_carried;
    std::vector<uint32_t> m_order;
    std::size_t m_front = 0;
  };

  // The hand-out list of a copy's IPv6 peers: their 18-byte compact forms, front first, refilled
  // and shuffled as CHandOut. Holds the bytes themselves, so nothing in it points at a set.
  class CHandOut6 {
   public:
    static constexpr std::size_t kSize = 18;
    std::size_t Waiting() const { return m_entries.size() / kSize - m_front; }
    const char* CompactAt(std::size_t i) const { return m_entries.data() + (m_front + i) * kSize; }
    void HandOut(std::size_t count);
    void Refill(const PeerSet& peers);

   private:
    std::string m_entries;
    std::size_t m_front = 0;
  };

  // An announce asks for the torrent's peers: makes its copy when there is none and marks it
  // asked for. True when a read is due now (a new copy, or the last read asked for at least
  // kRefreshMs ago and answered); the caller then asks the database thread and calls Requested.
  bool Ask(std::string_view hash, int64_t nowMs);
  void Requested(std::string_view hash, int64_t nowMs);

  // What this tracker recorded, with the sequence number of its write; nothing happens for a
  // torrent without a copy. An announce's row keeps the first 15 bytes of its address; a stop
  // removes the row only when the address it comes from is the row's, whole.
  void RecordAnnounce(std::string_view hash, std::string_view peerId, std::string_view ip,
                      int64_t port, uint64_t seq);
  void RecordStop(std::string_view hash, std::string_view peerId, std::string_view ip,
                  uint64_t seq);

  // A finished read. A failed one keeps the peers the copy had.
  void Install(DStateRead read);

  // The torrent's hand-out list, refilled first when fewer than wanted are waiting; null for a
  // torrent without a copy.
  CHandOut* ListFor(std::string_view hash, std::size_t wanted);
  // The same for the IPv6 hand-out list.
  CHandOut6* List6For(std::string_view hash, std::size_t wanted);
  // The copy's current peers in peer-id order, for tests.
  std::vector<CachedPeer> Peers(std::string_view hash) const;

  // Bytes of an address a row holds: 15, or 45 with IPv6 on (the database thread's limit).
  void SetRowIpSize(std::size_t size) { m_rowIpSize = std::min<std::size_t>(size, 45); }

  // The expiry pass: drops the copies no announce asked for since the last pass.
  void DropUnasked();
  std::size_t Size() const { return m_copies.size(); }

 private:
  // A change this tracker made, kept until a read holds it.
  struct Change {
    uint64_t seq;
    char peerId[20];
    char ip[45];  // at most RowIpSize() bytes
    uint8_t ipSize;
    bool stopped;
    int64_t port;
  };
  struct Copy {
    // Shared with the hand-out list until changed.
    std::shared_ptr<PeerSet> peers = std::make_shared<PeerSet>();
    std::vector<Change> changes;  // in sequence order
    CHandOut list;
    CHandOut6 list6;
    int64_t requestedMs = 0;
    bool reading = false;
    bool asked = true;
  };
  struct HashOfKey {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>()(key);
    }
  };
  using Copies = std::unordered_map<std::string, Copy, HashOfKey, std::equal_to<>>;

  static void Apply(Copy& copy, const Change& change);
  static void Record(Copy& copy, const Change& change);
  // The torrent's copy, null when there is none. An announce looks its torrent up several
  // times; the last one found is kept.
  Copy* Find(std::string_view hash);

  Copies m_copies;
  std::string m_lastHash;
  Copy* m_last = nullptr;
  std::size_t m_rowIpSize = 15;
};
