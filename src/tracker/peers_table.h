// The peers table: every torrent's peers, as typed records. The tracker's one store of peers;
// scrape, expiry, the dfile, the XML dump, the statistics export, unique-address counting and the
// pages all read it through CSwarm's iteration, and announces change it through its operations.
//
// A torrent (CSwarm) keeps its peers as packed 52-byte records in a vector of slots, an
// open-addressing index from peer id to slot (only once the swarm is big enough to need one),
// the live slots in peer-id order, and its hand-out list (peer_list_cache.h). Records that do not
// fit the typed form (a state file or a linked tracker bringing foreign or missing fields, odd
// types, an address that is not dotted IPv4, a port or count out of range, a peer id that is not
// 20 bytes) are kept as the atoms they came as in a side table of the torrent and written back
// exactly so; a torrent whose value in a state file is not a dictionary at all is kept as that
// atom. A peer is in exactly one place.
//
// With IPv6 on (vorb_ipv6), a peer whose address is IPv6 text gets the second record kind,
// PeerRecord6, kept apart in the torrent's extras (sorted by peer id) with a hand-out list of its
// own, so that IPv4 peers cost what they always did; such a record may carry the IPv4 address
// the peer gave too, and the IPv4 hand-out list then holds a copy of that. With it off, IPv6
// text is kept as atoms like any other text that is not dotted IPv4.
//
// Main thread only, like every tracker table; the tracker owns the one CPeersTable. A
// CPeersSnapshot is a copy that owns everything in it, which the writer thread then reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/atom.h"
#include "tracker/peer_list_cache.h"

// One peer as the typed table keeps it.
struct PeerRecord {
  char peerId[20];
  char compact[6];     // the IPv4 address, then the port, both high byte first
  uint8_t counts[18];  // uploaded, downloaded, left: 48 bits each, low byte first
  uint32_t connected;  // uptime seconds of the first announce (0 when loaded from a file)
  uint32_t announced;  // uptime seconds of the last announce; the slot's state above kMaxUptime
};
static_assert(sizeof(PeerRecord) == 52, "a peer's record is most of what a peer costs");

// One peer with an IPv6 address. Its "ip" is the IPv6 text; an IPv4 address the peer gave too
// (a dual-stack client, BEP 7) is its "ipv4".
struct PeerRecord6 {
  char peerId[20];
  char compact[18];  // the IPv6 address, then the port, both high byte first
  char v4[4];        // the IPv4 address when hasV4
  uint8_t counts[18];
  uint8_t hasV4;
  uint8_t unused;
  uint32_t connected;
  uint32_t announced;
};
static_assert(sizeof(PeerRecord6) == 72, "no padding beyond the two spare bytes");

// The fields of a peer record that the readers ask for.
enum class PeerField { kPort, kUploaded, kDownloaded, kLeft, kConnected };

// One announce as the table records it; the texts are borrowed.
struct PeerAnnounce {
  std::string_view peerId;
  std::string_view ip;  // the effective address: dotted text, or IPv6 text
  int32_t port = 0;
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;
  // IPv6 on: IPv6 text gets a typed record (else it is kept as atoms).
  bool ipv6 = false;
  // Only with ip IPv6 text: the peer's IPv4 address as well, dotted, or empty.
  std::string_view ipv4 = {};
};

// One peer as the readers see it, typed or not: the fields a peer record (a dictionary) would
// hold. Borrowed from the table; valid until the table changes.
class PeerView {
 public:
  PeerView(std::string_view peerId, const PeerRecord* typed, const CAtom* atom)
      : m_peerId(peerId), m_typed(typed), m_atom(atom) {}
  PeerView(std::string_view peerId, const PeerRecord6* typed6)
      : m_peerId(peerId), m_typed(nullptr), m_atom(nullptr), m_typed6(typed6) {}

  std::string_view PeerId() const { return m_peerId; }
  // False for a side entry whose value is no dictionary: it has no fields at all.
  bool IsRecord() const { return m_typed || m_typed6 || (m_atom && m_atom->IsDicti()); }
  // The text form of "ip", when the record has one.
  std::optional<std::string> Ip() const;
  // The text form of "ipv4": the IPv4 address an IPv6 peer gave too, when it did.
  std::optional<std::string> Ipv4() const;
  // The field's value when it is a 64-bit integer.
  std::optional<int64_t> Long(PeerField field) const;
  // The field's text form (decimal for numbers), whatever its type, when present.
  std::optional<std::string> Text(PeerField field) const;
  // The side entry's atom as a state file or link brought it; null for a typed record.
  const CAtom* Atom() const { return m_atom; }
  // The typed record; null for a side entry or an IPv6 record.
  const PeerRecord* Typed() const { return m_typed; }
  const PeerRecord6* Typed6() const { return m_typed6; }

 private:
  std::string_view m_peerId;
  const PeerRecord* m_typed;
  const CAtom* m_atom;
  const PeerRecord6* m_typed6 = nullptr;
};

// Calls fn(const PeerView&) for the peers of three lists, each in peer-id order and none holding
// a peer id of another, merged into one peer-id order: the typed IPv4 records (v4At(i) for i
// below v4Count), the side entries [side, sideEnd) (sideId and sideAtom read one) and the IPv6
// records [v6, v6End).
template <typename V4At, typename SideIt, typename SideId, typename SideAtom, typename Fn>
void MergePeers(std::size_t v4Count, V4At&& v4At, SideIt side, SideIt sideEnd, SideId&& sideId,
                SideAtom&& sideAtom, const PeerRecord6* v6, const PeerRecord6* v6End, Fn&& fn) {
  auto idOf = [](const auto& record) {
    return std::string_view(record.peerId, sizeof record.peerId);
  };
  std::size_t i = 0;
  // The common case, a torrent of IPv4 records alone, compares nothing.
  while (side != sideEnd || v6 != v6End) {
    const PeerRecord* r4 = i < v4Count ? &v4At(i) : nullptr;
    std::string_view least;
    int which = -1;
    if (r4) {
      least = idOf(*r4);
      which = 0;
    }
    if (side != sideEnd && (which < 0 || std::string_view(sideId(side)) < least)) {
      least = sideId(side);
      which = 1;
    }
    if (v6 != v6End && (which < 0 || idOf(*v6) < least)) which = 2;
    if (which == 0) {
      fn(PeerView(idOf(*r4), r4, nullptr));
      ++i;
    } else if (which == 1) {
      fn(PeerView(sideId(side), nullptr, sideAtom(side)));
      ++side;
    } else {
      fn(PeerView(idOf(*v6), v6));
      ++v6;
    }
  }
  for (; i < v4Count; ++i) {
    const PeerRecord& record = v4At(i);
    fn(PeerView(idOf(record), &record, nullptr));
  }
}

class CPeersSnapshot;

// The unique IP table: address text -> number of peer records holding it. A canonical dotted
// IPv4 address is kept by its four bytes with its count in one 8-byte place of an open-addressing
// table at most half full (about 16 bytes an address, against some 110 for an atom entry); a
// canonical IPv6 text likewise by its 16 bytes in a 20-byte place; any other text as itself.
// Main thread only.
class CUniqueAddresses {
 public:
  void Add(std::string_view ip, int32_t count = 1);
  // One record fewer: the count drops by one, and the address goes with its last record.
  void Remove(std::string_view ip);
  // 0 when the address is not held.
  int32_t Count(std::string_view ip) const;
  std::size_t Size() const { return m_v4Count + m_v6Count + m_other.size(); }
  bool IsEmpty() const { return Size() == 0; }
  // The bencoding of the table as a dictionary of address text -> count.
  std::string Encode() const;

  // address: the four bytes in memory order.
  void AddV4(uint32_t address, int32_t count);
  // address: the 16 bytes of an IPv6 address.
  void AddV6(const char* address, int32_t count);
  // Room for this many dotted addresses without growing.
  void Reserve(std::size_t addresses);
  // Gives back the room of a table that holds far fewer addresses than it has room for.
  void Fit();

 private:
  std::size_t PlaceOf(uint32_t address) const;
  void Grow(std::size_t places);
  void RemoveAt(std::size_t place);
  struct V6Place {
    char address[16];
    int32_t count;  // 0 marks a free place
  };
  std::size_t PlaceOf6(const char* address) const;
  void Grow6(std::size_t places);
  void RemoveAt6(std::size_t place);

  // address << 32 | count; 0 marks a free place (a held address has a count of at least 1).
  std::vector<uint64_t> m_v4;
  std::size_t m_v4Count = 0;
  std::vector<V6Place> m_v6;
  std::size_t m_v6Count = 0;
  std::map<std::string, int32_t, std::less<>> m_other;
};

struct SwarmCounts {
  int64_t seeders = 0;   // records with an integer "left" of 0
  int64_t leechers = 0;  // records with an integer "left" other than 0
};

// Running totals of a table, kept by the table and its swarms as each change happens, so that
// nobody walks the table to count: torrents held, peer ids held (whatever their value, as
// CSwarm::PeerCount counts them) and seeders (as SwarmCounts counts them). The tracker's own
// table publishes every change to the metrics gauges.
struct PeerTotals {
  int64_t torrents = 0;
  int64_t peers = 0;
  int64_t seeders = 0;
  bool published = false;

  void Add(int64_t torrentsDelta, int64_t peersDelta, int64_t seedersDelta);
};

// One torrent's peers.
class CSwarm {
 public:
  CSwarm() = default;
  CSwarm(const CSwarm&) = delete;
  CSwarm& operator=(const CSwarm&) = delete;
  CSwarm(CSwarm&&) noexcept = default;
  CSwarm& operator=(CSwarm&&) noexcept = default;
  ~CSwarm() = default;

  // True when the torrent's value is not a dictionary (only a state file can bring one): it then
  // has no peers, announces record nothing in it and it is written back as it came.
  bool IsForeign() const { return m_extras && m_extras->foreign; }
  // Number of peer ids held, whatever their value.
  std::size_t PeerCount() const;
  bool IsEmpty() const { return PeerCount() == 0; }
  SwarmCounts Counts() const;

  // Every peer in peer-id byte order, typed and side entries merged: fn(const PeerView&).
  template <typename Fn>
  void ForEachPeer(Fn&& fn) const;
  // The last announce time of a peer, for tests and pages; empty when unknown.
  std::optional<uint32_t> AnnouncedAt(std::string_view peerId) const;
  // Backdates a peer's last announce, for tests of expiry; false when the peer is unknown.
  bool SetAnnouncedAt(std::string_view peerId, uint32_t when);

  // A non-stopped announce: a known peer's counts and announce time are updated (its address,
  // port and first-seen time stay); an unknown one gets a new record first seen now. True when a
  // record was made, for the unique-address count.
  bool RecordAnnounce(const PeerAnnounce& announce, uint32_t now);
  // A "stopped": removes the peer when its record holds an address whose text is ip (for an
  // IPv6 record, its "ip" or its "ipv4"). The removed record's "ip" when it was removed.
  std::optional<std::string> RecordStop(std::string_view peerId, std::string_view ip);
  // Removes every peer whose last announce is older than before.
  void Expire(uint32_t before);

  // The hand-out list of IPv6 peers, as the IPv4 one below: the compact form is 18 bytes.
  class CList6 {
   public:
    explicit CList6(CSwarm& swarm) : m_swarm(swarm) {}
    std::size_t Waiting() const { return m_swarm.Waiting6(); }
    const char* CompactAt(std::size_t i) const;
    CachedPeer EntryAt(std::size_t i) const;
    void HandOut(std::size_t count);

   private:
    CSwarm& m_swarm;
  };
  std::size_t Waiting6() const;
  CList6 List6() { return CList6(*this); }
  // Appends every IPv6 record (in peer-id order) to the IPv6 list, shuffles it.
  void Refill6();
  // True when the torrent holds any IPv6 record.
  bool HasIPv6() const { return m_extras && !m_extras->v6.empty(); }

  // The hand-out list.
  std::size_t Waiting() const { return m_list.Size(); }
  // The compact form (6 bytes) of the entry at position i, null when it makes no compact peer.
  const char* CompactAt(std::size_t i) const;
  // The entry at position i as an answer lists it.
  CachedPeer EntryAt(std::size_t i) const;
  void HandOut(std::size_t count);
  // Appends every peer record (in peer-id order) to what the list still holds. Not shuffled.
  void Refill();
  // The same for peers the table does not hold (rows of the database): StartRefill once, then
  // AppendEntry for each. Not shuffled.
  void StartRefill();
  void AppendEntry(CachedPeer peer);
  void Shuffle() { m_list.Randomize(); }
  // Whether an announce answer asked for this list since the last expiry pass.
  bool Asked() const { return m_asked; }
  void SetAsked(bool asked) { m_asked = asked; }
  void DropList();

  // Loading: one peer as a state file holds it. Its "connected" becomes 0 and its announce time
  // 0, so it expires at the first expiry pass unless it announces again. ipv6: IPv6 text gets a
  // typed record.
  void Import(std::string peerId, std::unique_ptr<CAtom> value, bool ipv6 = false);
  void SetForeign(std::unique_ptr<CAtom> value);

  // Appends the bencoding of the torrent's value (a dictionary of peer records, or the foreign
  // atom).
  void EncodeTo(std::string& out) const;
  // Appends the torrent to the snapshot: its slots and order copied whole, side entries cloned.
  void SnapshotTo(std::string_view hash, CPeersSnapshot& snapshot) const;
  // Counts every record's address in counts.
  void CountAddresses(CUniqueAddresses& counts) const;

  // Gives back what a shrunken swarm no longer needs (the expiry pass calls it).
  void Compact();

  // The totals this swarm's changes are added to (its table's); null for a swarm of no table.
  void SetTotals(PeerTotals* totals) { m_totals = totals; }

  // Limits, for tests of the index.
  std::size_t IndexCapacity() const { return m_index.size(); }
  std::size_t RetiredSlots() const { return m_retired.size(); }
  std::size_t SlotCount() const { return m_records.size(); }
  // What a slice of a snapshot or an expiry pass counts for the torrent: its slots and IPv6
  // records.
  std::size_t WorkSize() const { return m_records.size() + (m_extras ? m_extras->v6.size() : 0); }

  // Below this many typed peers the index is not kept: a look-up is a binary search of the
  // peer-id order, some eight comparisons in a few kilobytes that stay in the cache, and the
  // index's 8 to 16 bytes a peer would be a sixth of what a peer costs.
  static constexpr std::size_t kIndexFrom = 256;

 private:
  static constexpr uint32_t kNone = 0xffffffffu;
  // Slot states in PeerRecord::announced, above every uptime the clock can reach.
  static constexpr uint32_t kMaxUptime = 0xfffffff0u;
  static constexpr uint32_t kFree = 0xffffffffu;
  static constexpr uint32_t kRetired = 0xfffffffeu;  // left, but the list may hold the slot
  static constexpr uint32_t kHeld = 0xfffffffdu;     // retired, found in the list by a sweep

  struct SidePeer {
    std::unique_ptr<CAtom> value;
    uint32_t announced = 0;
  };
  // The rarely used parts, allocated on first use so that a torrent costs little.
  struct Extras {
    std::map<std::string, SidePeer, std::less<>> side;
    std::unique_ptr<CAtom> foreign;
    std::vector<PeerRecord6> v6;  // in peer-id order
    CPeerList6 list6;
  };
  using Side = std::map<std::string, SidePeer, std::less<>>;

  static bool IsLive(const PeerRecord& record) { return record.announced <= kMaxUptime; }
  // A peer's weight in the totals' seeders: 1 for an integer "left" of 0.
  static int64_t SeederOf(const PeerRecord& record);
  static int64_t SeederOf(const PeerRecord6& record);
  std::vector<PeerRecord6>* V6OrNull() const { return m_extras ? &m_extras->v6 : nullptr; }
  // The place of peerId in the IPv6 records, and whether it is there.
  std::pair<std::size_t, bool> Find6(std::string_view peerId) const;
  void AddTyped6(const PeerRecord6& record);
  void RemoveTyped6(std::size_t place);
  static int64_t SeederOf(const CAtom* value);
  // Every change of the peers held or of a seeder comes through here.
  void Tally(int64_t peers, int64_t seeders) {
    m_seeders += seeders;
    if (m_totals && (peers != 0 || seeders != 0)) m_totals->Add(0, peers, seeders);
  }
  Side& SideTable();
  Side* SideOrNull() const { return m_extras ? &m_extras->side : nullptr; }
  uint32_t FindSlot(std::string_view peerId) const;
  std::size_t SortedPlace(std::string_view peerId) const;
  uint32_t AddTyped(const PeerRecord& record);
  void RemoveTyped(uint32_t slot);
  std::unique_ptr<CAtomDicti> ToAtoms(const PeerRecord& record) const;
  void Retire(uint32_t slot);
  void FreeSlot(uint32_t slot);
  void Sweep();
  void FreeRetired();
  void Reindex();
  std::size_t PlaceOf(std::string_view peerId) const;
  void Unindex(std::size_t place);

  std::vector<PeerRecord> m_records;  // slots; free ones are chained through "connected"
  std::vector<uint32_t> m_sorted;     // the live slots in peer-id order
  // Open addressing from peer id to live slot, at most half full, while there are at least
  // kIndexFrom live slots; kNone marks a free place.
  std::vector<uint32_t> m_index;
  std::vector<uint32_t> m_retired;  // slots that left while the list may hold them
  CPeerList m_list;
  std::unique_ptr<Extras> m_extras;
  uint32_t m_freeHead = kNone;
  bool m_asked = false;
  PeerTotals* m_totals = nullptr;
  int64_t m_seeders = 0;  // peers with an integer "left" of 0, typed and side entries alike
};

// A frozen copy of the peers table, taken by the main thread in a few milliseconds per million
// peers and then read by the thread that writes the dfile or the XML dump. Owned by whoever took
// it; nothing in it points into the table.
class CPeersSnapshot {
 public:
  struct Side {
    std::string peerId;
    std::unique_ptr<CAtom> value;
  };
  struct Torrent {
    std::string hash;
    std::unique_ptr<CAtom> foreign;  // the torrent's value when it is no dictionary
    // The swarm's slots, copied whole: records[slots, slots + slotCount); its live slots in
    // peer-id order: order[first, first + count), numbered within the swarm.
    std::size_t slots = 0;
    std::size_t first = 0;
    std::size_t count = 0;
    std::vector<Side> side;
    // Its IPv6 records: records6[first6, first6 + count6), in peer-id order.
    std::size_t first6 = 0;
    std::size_t count6 = 0;
  };

  std::vector<Torrent> torrents;  // in hash order
  std::vector<PeerRecord> records;
  std::vector<uint32_t> order;
  std::vector<PeerRecord6> records6;

  static std::size_t PeerCount(const Torrent& torrent) {
    return torrent.count + torrent.side.size() + torrent.count6;
  }
  SwarmCounts Counts(const Torrent& torrent) const;
  // The torrent's peers in peer-id order, as CSwarm::ForEachPeer gives them.
  template <typename Fn>
  void ForEachPeer(const Torrent& torrent, Fn&& fn) const;
  // The same bytes as CPeersTable::EncodeTo gave when the snapshot was taken.
  void EncodeTo(std::string& out) const;
};

// info hash -> swarm, in byte order of the hash.
class CPeersTable {
 public:
  using Torrents = std::map<std::string, CSwarm, std::less<>>;

  CPeersTable() = default;
  // Its swarms point at its totals.
  CPeersTable(const CPeersTable&) = delete;
  CPeersTable& operator=(const CPeersTable&) = delete;

  const PeerTotals& Totals() const { return m_totals; }
  // The tracker's own table: its totals go to the metrics gauges from now on.
  void PublishTotals();

  const Torrents& torrents() const { return m_torrents; }
  CSwarm* Find(std::string_view hash);
  const CSwarm* Find(std::string_view hash) const;
  // The torrent's swarm, an empty one stored first when there is none.
  CSwarm& GetOrCreate(std::string_view hash);
  // Removes the torrent and every peer of it; false when it was not there.
  bool Remove(std::string_view hash);
  std::size_t TorrentCount() const { return m_torrents.size(); }
  std::size_t PeerCount() const;
  bool IsEmpty() const { return m_torrents.empty(); }

  // Replaces the table by the torrents of a state file's "peers" dictionary, whose entries are
  // moved out (the dictionary is left empty). ipv6: IPv6 peers get typed records.
  void Load(CAtomDicti& peers, bool ipv6 = false);
  // One torrent as a state file holds it, replacing what the table had for the hash.
  void Import(std::string hash, std::unique_ptr<CAtom> value, bool ipv6 = false);

  // The bencoding of the whole table, as the "peers" value of the dfile.
  void EncodeTo(std::string& out) const;
  std::string Encode() const;
  CPeersSnapshot Snapshot() const;
  // The snapshot in slices: copies the torrents after *cursor (all from the first when it is
  // empty) in hash order until about budget slots are copied, and moves the cursor on. True when
  // the last torrent is in. A torrent is copied whole, so each is as it was at one moment.
  bool SnapshotSome(CPeersSnapshot& snapshot, std::optional<std::string>& cursor,
                    std::size_t budget) const;
  // Every record's address with the number of records holding it.
  void CountAddresses(CUniqueAddresses& counts) const;

  // One slice of the expiry pass, over the torrents after *cursor (all from the first when it is
  // empty) in hash order, until about budget slots are visited; moves the cursor on and returns
  // true when the last torrent was visited. In each torrent: removes the peers silent since
  // before; drops the hand-out list when no announce answer asked for it since the last pass and
  // marks it unasked again; and unless keepDead removes the torrent when no peer is left.
  // Adds to removed the peers and torrents it removed.
  bool ExpireSome(uint32_t before, bool keepDead, std::optional<std::string>& cursor,
                  std::size_t budget, std::size_t& removed);

 private:
  Torrents m_torrents;
  PeerTotals m_totals;
};

template <typename Fn>
void CSwarm::ForEachPeer(Fn&& fn) const {
  const Side* side = SideOrNull();
  const std::vector<PeerRecord6>* v6 = V6OrNull();
  const auto sideBegin = side ? side->begin() : Side::const_iterator();
  const auto sideEnd = side ? side->end() : Side::const_iterator();
  const PeerRecord6* v6Begin = v6 ? v6->data() : nullptr;
  MergePeers(
      m_sorted.size(), [&](std::size_t i) -> const PeerRecord& { return m_records[m_sorted[i]]; },
      sideBegin, sideEnd, [](const auto& it) -> std::string_view { return it->first; },
      [](const auto& it) -> const CAtom* { return it->second.value.get(); }, v6Begin,
      v6Begin ? v6Begin + v6->size() : nullptr, fn);
}

template <typename Fn>
void CPeersSnapshot::ForEachPeer(const Torrent& torrent, Fn&& fn) const {
  const PeerRecord6* v6 = records6.data() + torrent.first6;
  MergePeers(
      torrent.count,
      [&](std::size_t i) -> const PeerRecord& {
        return records[torrent.slots + order[torrent.first + i]];
      },
      torrent.side.begin(), torrent.side.end(),
      [](const auto& it) -> std::string_view { return it->peerId; },
      [](const auto& it) -> const CAtom* { return it->value.get(); }, v6, v6 + torrent.count6, fn);
}

// True for the canonical dotted form of an IPv4 address ("10.0.0.1": no leading zeros, each part
// at most 255), the only form a typed record keeps.
bool IsCanonicalDotted(std::string_view text);

// Appends the bencoding of a peer as the dfile holds it.
void EncodePeer(const PeerView& peer, std::string& out);
