/*
 * Keeps the peers of each torrent and carries them from an announce or a state file to the
 * hand-out list, a snapshot or bencoded text. A peer is held as a packed IPv4 record in a numbered
 * slot, as a packed IPv6 record, or as atoms in the side table when neither packed form fits.
 * Changes in peers and seeders go through Tally, so answers need no full walk to count them. A
 * slot whose peer has left is reused only when the hand-out list no longer names it. Snapshot and
 * expiry work in slices, each resumed after the hash left in a cursor.
 */
#include "tracker/peers_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "bencode/bencode.h"
#include "metrics/metrics.h"
#include "util/ipv6.h"

namespace {

constexpr std::size_t kPeerIdLength = 20;
// The largest number six bytes hold, 281474976710655. A peer with a count above it is kept as
// atoms instead.
constexpr int64_t kMaxCount = (int64_t{1} << 48) - 1;
// Every count field of a record: uploaded, downloaded, left.
constexpr std::size_t kUploaded = 0;
constexpr std::size_t kDownloaded = 6;
// The offsets step by the six bytes of one count, so left occupies bytes 12 to 17.
constexpr std::size_t kLeft = 12;

// The low byte is stored first, so the loop starts from the top one: bytes 01 02 00 00 00 00 read
// as 2 * 256 + 1 = 513.
int64_t Get48(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 5; i >= 0; --i) value = (value << 8) | p[i];
  return static_cast<int64_t>(value);
}

// The inverse of Get48. Bits above the 48th are dropped without notice, so the range has to be
// checked with FitsCount beforehand.
void Put48(uint8_t* p, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 6; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// What one torrent costs a slice of a snapshot or an expiry pass beside its slots, counted in
// slots: its node, key and vectors are allocated or freed one by one, so a flood of one-peer
// torrents must not make a slice of a hundred thousand torrents.
constexpr std::size_t kTorrentWeight = 32;

bool FitsCount(int64_t value) { return value >= 0 && value <= kMaxCount; }

// The casts matter where char is signed, since a byte such as 0xE1 would otherwise widen to a
// negative number. Bytes 1A E1 give 26 * 256 + 225 = 6881.
int Port(const PeerRecord& record) {
  return (static_cast<uint8_t>(record.compact[4]) << 8) | static_cast<uint8_t>(record.compact[5]);
}

int Port(const PeerRecord6& record) {
  return (static_cast<uint8_t>(record.compact[16]) << 8) | static_cast<uint8_t>(record.compact[17]);
}

// A numeric field of a typed record of either kind.
template <typename Record>
std::optional<int64_t> RecordField(const Record& record, PeerField field) {
  switch (field) {
    case PeerField::kPort:
      return Port(record);
    case PeerField::kUploaded:
      return Get48(record.counts + kUploaded);
    case PeerField::kDownloaded:
      return Get48(record.counts + kDownloaded);
    case PeerField::kLeft:
      return Get48(record.counts + kLeft);
    case PeerField::kConnected:
      return record.connected;
  }
  return std::nullopt;
}

// The view points into the record itself, so it is valid only until the vector holding that record
// grows, erases or is replaced.
std::string_view IdOf(const PeerRecord& record) {
  return std::string_view(record.peerId, sizeof record.peerId);
}

std::string_view IdOf(const PeerRecord6& record) {
  return std::string_view(record.peerId, sizeof record.peerId);
}

std::string Dotted(const char bytes[4]) {
  std::string text;
  text.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  return text;
}

// "a.b.c.d" from the record's four address bytes.
std::string AddressText(const PeerRecord& record) { return Dotted(record.compact); }

std::string AddressText(const PeerRecord6& record) { return IPv6Text(record.compact); }

// Only the canonical dotted form ("10.0.0.1", no leading zeros, each part at most 255) is typed:
// the record keeps four bytes, and every other text must come back as it was.
bool ParseAddress(std::string_view text, char out[4]) {
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const std::size_t start = pos;
    int value = 0;
    // Stopping after three digits keeps value at 999 or less. In "1234.0.0.1" the 4 is left over
    // and fails the test for a dot in the next round.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // An empty part, as in "1..2.3", has no digits. "010" is refused because four bytes could only
    // give it back as "10".
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    out[part] = static_cast<char>(value);
  }
  // Trailing text fails here, when out has already been filled. Callers must not use out after a
  // false result.
  return pos == text.size();
}

// Whether an announce's peer id, port and counts fit a typed record of either kind.
bool FitsRecord(const PeerAnnounce& announce) {
  // The length test also guards FillRecord, which copies twenty bytes from the peer id without
  // looking at its size.
  return announce.peerId.size() == kPeerIdLength && announce.port >= 0 && announce.port <= 65535 &&
         FitsCount(announce.uploaded) && FitsCount(announce.downloaded) && FitsCount(announce.left);
}

// The fields both record kinds share: the peer id, the port after the address bytes, the counts
// and the times. The address is the caller's to write.
template <typename Record>
void FillRecord(Record& record, const PeerAnnounce& announce, uint32_t now) {
  // The port takes the last two bytes of compact: at 4 in an IPv4 record and at 16 in an IPv6 one,
  // where the two Port functions read it.
  constexpr std::size_t kPortAt = sizeof(Record::compact) - 2;
  std::memcpy(record.peerId, announce.peerId.data(), kPeerIdLength);
  record.compact[kPortAt] = static_cast<char>(announce.port >> 8);
  record.compact[kPortAt + 1] = static_cast<char>(announce.port & 0xff);
  Put48(record.counts + kUploaded, announce.uploaded);
  Put48(record.counts + kDownloaded, announce.downloaded);
  Put48(record.counts + kLeft, announce.left);
  // Both times start equal. Later announces move only announced, so connected keeps the time of
  // the first one.
  record.connected = now;
  record.announced = now;
}

// The typed form of an announce, when every field fits it.
std::optional<PeerRecord> TypedRecord(const PeerAnnounce& announce, uint32_t now) {
  if (!FitsRecord(announce)) return std::nullopt;
  PeerRecord record{};
  if (!ParseAddress(announce.ip, record.compact)) return std::nullopt;
  FillRecord(record, announce, now);
  return record;
}

// The typed form of a peer record from a state file: exactly the six fields, of their types and
// within the typed ranges. Anything else stays as its atoms.
std::optional<PeerRecord> TypedRecord(std::string_view peerId, const CAtomDicti& atoms) {
  // The size test refuses a dictionary with an additional key: a packed record has no room for
  // that key and could not write it back.
  if (peerId.size() != kPeerIdLength || atoms.GetValuePtr().size() != 6) return std::nullopt;
  const auto* ip = atoms.GetItemAs<CAtomString>("ip");
  const auto* port = atoms.GetItemAs<CAtomLong>("port");
  const auto* uploaded = atoms.GetItemAs<CAtomLong>("uploaded");
  const auto* downloaded = atoms.GetItemAs<CAtomLong>("downloaded");
  const auto* left = atoms.GetItemAs<CAtomLong>("left");
  const auto* connected = atoms.GetItemAs<CAtomLong>("connected");
  if (!ip || !port || !uploaded || !downloaded || !left || !connected) return std::nullopt;
  // The record is built below with a time of 0, so any other value would be lost. CSwarm::Import
  // writes 0 into the field before it asks for the typed form.
  if (connected->GetValue() != 0) return std::nullopt;
  PeerAnnounce announce{
      peerId, ip->GetValue(), 0, uploaded->GetValue(), downloaded->GetValue(), left->GetValue()};
  // The range is tested on the 64-bit number, before the cast. 4294967297 would become 1 as an
  // int32_t and pass for a valid port.
  if (port->GetValue() < 0 || port->GetValue() > 65535) return std::nullopt;
  announce.port = static_cast<int32_t>(port->GetValue());
  std::optional<PeerRecord> record = TypedRecord(announce, 0);
  return record;
}

// The IPv6 record of an announce, when IPv6 is on, its address is canonical IPv6 text (and its
// "ipv4", when it has one, canonical dotted text) and every field fits.
std::optional<PeerRecord6> TypedRecord6(const PeerAnnounce& announce, uint32_t now) {
  if (!announce.ipv6 || !FitsRecord(announce)) return std::nullopt;
  PeerRecord6 record{};
  if (!ParseIPv6(announce.ip, record.compact)) return std::nullopt;
  if (!announce.ipv4.empty()) {
    // An "ipv4" that cannot be packed refuses the whole record instead of being dropped, so that
    // the peer goes on as atoms with its text unchanged.
    if (!ParseAddress(announce.ipv4, record.v4)) return std::nullopt;
    record.hasV4 = 1;
  }
  FillRecord(record, announce, now);
  return record;
}

// The same for an IPv6 peer from a state file: the six fields and, for a dual-stack peer, its
// "ipv4".
std::optional<PeerRecord6> TypedRecord6(std::string_view peerId, const CAtomDicti& atoms) {
  const std::size_t fields = atoms.GetValuePtr().size();
  const auto* ipv4 = atoms.GetItemAs<CAtomString>("ipv4");
  // When "ipv4" is present but is not a string, the pointer is null and seven fields are compared
  // with six, so the record stays as atoms.
  if (peerId.size() != kPeerIdLength || fields != (ipv4 ? 7u : 6u)) return std::nullopt;
  const auto* ip = atoms.GetItemAs<CAtomString>("ip");
  const auto* port = atoms.GetItemAs<CAtomLong>("port");
  const auto* uploaded = atoms.GetItemAs<CAtomLong>("uploaded");
  const auto* downloaded = atoms.GetItemAs<CAtomLong>("downloaded");
  const auto* left = atoms.GetItemAs<CAtomLong>("left");
  const auto* connected = atoms.GetItemAs<CAtomLong>("connected");
  if (!ip || !port || !uploaded || !downloaded || !left || !connected) return std::nullopt;
  if (connected->GetValue() != 0 || port->GetValue() < 0 || port->GetValue() > 65535) {
    return std::nullopt;
  }
  // The IPv6 flag is simply set here, because CSwarm::Import tests its own ipv6 argument before it
  // calls this.
  const PeerAnnounce announce{peerId,
                              ip->GetValue(),
                              static_cast<int32_t>(port->GetValue()),
                              uploaded->GetValue(),
                              downloaded->GetValue(),
                              left->GetValue(),
                              true,
                              ipv4 ? std::string_view(ipv4->GetValue()) : std::string_view()};
  return TypedRecord6(announce, 0);
}

void SetLong(CAtomDicti& table, std::string_view key, int64_t value) {
  // An integer already there is changed in place; a missing key, or one that holds another type,
  // gets a new atom.
  if (auto* number = table.GetItemAs<CAtomLong>(key)) {
    number->SetValue(value);
  } else {
    table.SetItem(key, std::make_unique<CAtomLong>(value));
  }
}

// These are the keys of a peer's dictionary, used both to read side entries and to write them in
// ToAtoms. A changed name would no longer match existing state files.
std::string_view FieldName(PeerField field) {
  switch (field) {
    case PeerField::kPort:
      return "port";
    case PeerField::kUploaded:
      return "uploaded";
    case PeerField::kDownloaded:
      return "downloaded";
    case PeerField::kLeft:
      return "left";
    case PeerField::kConnected:
      return "connected";
  }
  return {};
}

}  // namespace

bool IsCanonicalDotted(std::string_view text) {
  char bytes[4];
  return ParseAddress(text, bytes);
}

// PeerView.

std::optional<std::string> PeerView::Ip() const {
  if (m_typed) return AddressText(*m_typed);
  if (m_typed6) return AddressText(*m_typed6);
  // Without a packed record the view reads its atom. A value that is no dictionary, or one without
  // "ip", has no address.
  const auto* dict = AtomAs<CAtomDicti>(m_atom);
  const CAtom* ip = dict ? dict->GetItem("ip") : nullptr;
  if (!ip) return std::nullopt;
  return ip->ToString();
}

std::optional<std::string> PeerView::Ipv4() const {
  if (m_typed6) {
    if (!m_typed6->hasV4) return std::nullopt;
    return Dotted(m_typed6->v4);
  }
  const auto* dict = AtomAs<CAtomDicti>(m_atom);
  const CAtom* ip = dict ? dict->GetItem("ipv4") : nullptr;
  if (!ip) return std::nullopt;
  return ip->ToString();
}

std::optional<int64_t> PeerView::Long(PeerField field) const {
  if (m_typed6) return RecordField(*m_typed6, field);
  if (m_typed) return RecordField(*m_typed, field);
  const auto* dict = AtomAs<CAtomDicti>(m_atom);
  // An atom of another type under the key counts as absent here, while Text still returns it in
  // text form.
  const auto* value = dict ? dict->GetItemAs<CAtomLong>(FieldName(field)) : nullptr;
  if (!value) return std::nullopt;
  return value->GetValue();
}

std::optional<std::string> PeerView::Text(PeerField field) const {
  // The dereference holds because RecordField has an answer for each PeerField, so a packed record
  // lacks none of them.
  if (m_typed || m_typed6) return std::to_string(*Long(field));
  const auto* dict = AtomAs<CAtomDicti>(m_atom);
  const CAtom* value = dict ? dict->GetItem(FieldName(field)) : nullptr;
  if (!value) return std::nullopt;
  return value->ToString();
}

// CSwarm: reading.

std::size_t CSwarm::PeerCount() const {
  // A foreign swarm reports zero peers, because SetForeign empties all three stores and
  // RecordAnnounce then adds nothing to it.
  if (!m_extras) return m_sorted.size();
  return m_sorted.size() + m_extras->side.size() + m_extras->v6.size();
}

SwarmCounts CSwarm::Counts() const {
  // Every announce answer may ask for these: the seeders are kept as they change, and only the
  // side entries (rare: records a state file brought that the typed form cannot hold) are
  // walked, since not every one of them has an integer "left".
  SwarmCounts side;
  if (const Side* table = SideOrNull()) {
    for (const auto& [peerId, peer] : *table) {
      const auto* dict = AtomAs<CAtomDicti>(peer.value.get());
      const auto* left = dict ? dict->GetItemAs<CAtomLong>("left") : nullptr;
      if (left) ++(left->GetValue() == 0 ? side.seeders : side.leechers);
    }
  }
  // m_seeders covers all three stores, so taking off the side seeders leaves the packed ones. With
  // m_seeders 5, one of them a side entry, 10 packed peers and 2 side leechers, there are 4 packed
  // seeders and 10 - 4 + 2 = 8 leechers. A side entry without an integer "left" is in neither
  // number.
  const int64_t typedSeeders = m_seeders - side.seeders;
  const std::size_t typed = m_sorted.size() + (m_extras ? m_extras->v6.size() : 0);
  return {m_seeders, static_cast<int64_t>(typed) - typedSeeders + side.leechers};
}

std::optional<uint32_t> CSwarm::AnnouncedAt(std::string_view peerId) const {
  if (const uint32_t slot = FindSlot(peerId); slot != kNone) return m_records[slot].announced;
  if (const auto [place, found] = Find6(peerId); found) return m_extras->v6[place].announced;
  if (const Side* side = SideOrNull()) {
    if (const auto it = side->find(peerId); it != side->end()) return it->second.announced;
  }
  return std::nullopt;
}

bool CSwarm::SetAnnouncedAt(std::string_view peerId, uint32_t when) {
  // The announced field also carries the slot marks kRetired, kHeld and kFree, so a time is capped
  // before it is stored.
  when = std::min(when, kMaxUptime);
  if (const uint32_t slot = FindSlot(peerId); slot != kNone) {
    m_records[slot].announced = when;
    return true;
  }
  if (const auto [place, found] = Find6(peerId); found) {
    m_extras->v6[place].announced = when;
    return true;
  }
  if (Side* side = SideOrNull()) {
    if (const auto it = side->find(peerId); it != side->end()) {
      it->second.announced = when;
      return true;
    }
  }
  return false;
}

void EncodePeer(const PeerView& peer, std::string& out) {
  if (peer.Atom()) {
    ::EncodeTo(*peer.Atom(), out);
    return;
  }
  // The keys of a peer record in byte order.
  out += "d9:connected";
  // A view without an atom stands for a packed record, which has each of these fields; that is why
  // the optionals are dereferenced unchecked.
  AppendInteger(out, *peer.Long(PeerField::kConnected));
  out += "10:downloaded";
  AppendInteger(out, *peer.Long(PeerField::kDownloaded));
  out += "2:ip";
  AppendString(out, *peer.Ip());
  if (const std::optional<std::string> ipv4 = peer.Ipv4()) {
    out += "4:ipv4";
    AppendString(out, *ipv4);
  }
  out += "4:left";
  AppendInteger(out, *peer.Long(PeerField::kLeft));
  out += "4:port";
  AppendInteger(out, *peer.Long(PeerField::kPort));
  out += "8:uploaded";
  AppendInteger(out, *peer.Long(PeerField::kUploaded));
  out += 'e';
}

void CSwarm::EncodeTo(std::string& out) const {
  if (IsForeign()) {
    ::EncodeTo(*m_extras->foreign, out);
    return;
  }
  out += 'd';
  // Bencoded dictionaries need sorted keys, so the output depends on ForEachPeer merging the three
  // stores in peer-id order.
  ForEachPeer([&](const PeerView& peer) {
    AppendString(out, peer.PeerId());
    EncodePeer(peer, out);
  });
  out += 'e';
}

void CSwarm::SnapshotTo(std::string_view hash, CPeersSnapshot& snapshot) const {
  CPeersSnapshot::Torrent& torrent = snapshot.torrents.emplace_back();
  torrent.hash = hash;
  if (IsForeign()) {
    torrent.foreign = m_extras->foreign->Clone();
    return;
  }
  // Two block copies: the gather into peer-id order is left to the thread that encodes.
  torrent.slots = snapshot.records.size();
  // Free and retired slots are copied as well. Leaving them out would shift the slot numbers that
  // the order array refers to.
  snapshot.records.insert(snapshot.records.end(), m_records.begin(), m_records.end());
  torrent.first = snapshot.order.size();
  torrent.count = m_sorted.size();
  // These remain the swarm's own slot numbers, so a reader has to add torrent.slots: with 100
  // records copied earlier, slot 7 is found at 107.
  snapshot.order.insert(snapshot.order.end(), m_sorted.begin(), m_sorted.end());
  if (const Side* side = SideOrNull()) {
    // Atoms are cloned because the swarm may change or free its own ones while the snapshot is
    // still in use.
    for (const auto& [peerId, peer] : *side) torrent.side.push_back({peerId, peer.value->Clone()});
  }
  if (const std::vector<PeerRecord6>* v6 = V6OrNull()) {
    torrent.first6 = snapshot.records6.size();
    torrent.count6 = v6->size();
    snapshot.records6.insert(snapshot.records6.end(), v6->begin(), v6->end());
  }
}

void CSwarm::CountAddresses(CUniqueAddresses& counts) const {
  for (const uint32_t slot : m_sorted) {
    uint32_t address;
    // The four bytes are taken in memory order without a swap. DottedAddress does the same, so a
    // packed address and its text lead to the same key.
    std::memcpy(&address, m_records[slot].compact, sizeof address);
    counts.AddV4(address, 1);
  }
  if (const Side* side = SideOrNull()) {
    for (const auto& [peerId, peer] : *side) {
      // A side entry is counted by its text. Add recognises dotted and IPv6 addresses, so a peer
      // held as atoms shares its count with packed peers at the same address.
      if (std::optional<std::string> ip = PeerView(peerId, nullptr, peer.value.get()).Ip()) {
        counts.Add(*ip);
      }
    }
  }
  if (const std::vector<PeerRecord6>* v6 = V6OrNull()) {
    for (const PeerRecord6& record : *v6) counts.AddV6(record.compact, 1);
  }
}

// CSwarm: the announce operations.

CSwarm::Side& CSwarm::SideTable() {
  // The extras are allocated on first need, so a swarm with only packed IPv4 peers does without
  // them. SideOrNull is the look-up for code that must not create them.
  if (!m_extras) m_extras = std::make_unique<Extras>();
  return m_extras->side;
}

// Returns true when the announce created a record, and false when it updated a known peer or the
// swarm is foreign. An update takes over the counts and the time only; the address and port stay
// as they were first recorded.
bool CSwarm::RecordAnnounce(const PeerAnnounce& announce, uint32_t now) {
  if (IsForeign()) return false;
  now = std::min(now, kMaxUptime);
  const bool countsFit =
      FitsCount(announce.uploaded) && FitsCount(announce.downloaded) && FitsCount(announce.left);
  if (const uint32_t slot = FindSlot(announce.peerId); slot != kNone) {
    PeerRecord& record = m_records[slot];
    // Read before the counts are overwritten, so that Tally gets the difference. A peer going from
    // 500 left to 0 gives 1 - 0 = 1, and one staying at 0 gives 0.
    const int64_t wasSeeder = SeederOf(record);
    if (countsFit) {
      Tally(0, (announce.left == 0 ? 1 : 0) - wasSeeder);
      Put48(record.counts + kUploaded, announce.uploaded);
      Put48(record.counts + kDownloaded, announce.downloaded);
      Put48(record.counts + kLeft, announce.left);
      record.announced = now;
      return false;
    }
    // Counts past the typed range: the peer goes on as atoms.
    std::unique_ptr<CAtomDicti> atoms = ToAtoms(record);
    // Comes after ToAtoms, because retiring a slot overwrites announced and, once the slot is
    // freed, connected too.
    RemoveTyped(slot);
    SetLong(*atoms, "uploaded", announce.uploaded);
    SetLong(*atoms, "downloaded", announce.downloaded);
    SetLong(*atoms, "left", announce.left);
    // RemoveTyped has already taken the peer off the totals, so it is added back whole, with its
    // seeder state read from the new "left".
    Tally(1, SeederOf(atoms.get()));
    SideTable()[std::string(announce.peerId)] = SidePeer{std::move(atoms), now};
    return false;
  }
  if (Side* side = SideOrNull()) {
    if (auto it = side->find(announce.peerId); it != side->end()) {
      if (auto* dict = AtomAs<CAtomDicti>(it->second.value.get())) {
        const int64_t wasSeeder = SeederOf(dict);
        SetLong(*dict, "uploaded", announce.uploaded);
        SetLong(*dict, "downloaded", announce.downloaded);
        SetLong(*dict, "left", announce.left);
        Tally(0, SeederOf(dict) - wasSeeder);
        it->second.announced = now;
        return false;
      }
      // Whatever the peer id held was no record; a new one replaces it.
      Tally(-1, 0);
      // There is no return after this, so control goes on to the new-peer code and the announce
      // counts as new. The seeder change is zero because SeederOf gives 0 for a value that is no
      // dictionary.
      side->erase(it);
    }
  }
  if (const auto [place, found] = Find6(announce.peerId); found) {
    PeerRecord6& record = m_extras->v6[place];
    if (countsFit) {
      Tally(0, (announce.left == 0 ? 1 : 0) - SeederOf(record));
      Put48(record.counts + kUploaded, announce.uploaded);
      Put48(record.counts + kDownloaded, announce.downloaded);
      Put48(record.counts + kLeft, announce.left);
      record.announced = now;
      return false;
    }
    // The view reads the record in place, so the address texts are copied into atoms while the
    // record still exists.
    const PeerView view(IdOf(record), &record);
    auto atoms = std::make_unique<CAtomDicti>();
    atoms->SetItem("ip", std::make_unique<CAtomString>(*view.Ip()));
    if (const std::optional<std::string> ipv4 = view.Ipv4()) {
      atoms->SetItem("ipv4", std::make_unique<CAtomString>(*ipv4));
    }
    atoms->SetItem("port", std::make_unique<CAtomLong>(Port(record)));
    atoms->SetItem("connected", std::make_unique<CAtomLong>(record.connected));
    SetLong(*atoms, "uploaded", announce.uploaded);
    SetLong(*atoms, "downloaded", announce.downloaded);
    SetLong(*atoms, "left", announce.left);
    // Erasing moves the later records down over this one, so it must follow the last read through
    // record and view. Tally then adds the peer back in its new form.
    RemoveTyped6(place);
    Tally(1, SeederOf(atoms.get()));
    SideTable()[std::string(announce.peerId)] = SidePeer{std::move(atoms), now};
    return false;
  }
  // The forms are tried from the smallest to the most general: packed IPv4, packed IPv6, then
  // atoms.
  if (const std::optional<PeerRecord> record = TypedRecord(announce, now)) {
    AddTyped(*record);
    return true;
  }
  if (const std::optional<PeerRecord6> record = TypedRecord6(announce, now)) {
    AddTyped6(*record);
    return true;
  }
  auto atoms = std::make_unique<CAtomDicti>();
  atoms->SetItem("ip", std::make_unique<CAtomString>(std::string(announce.ip)));
  if (!announce.ipv4.empty()) {
    atoms->SetItem("ipv4", std::make_unique<CAtomString>(std::string(announce.ipv4)));
  }
  atoms->SetItem("port", std::make_unique<CAtomLong>(announce.port));
  atoms->SetItem("uploaded", std::make_unique<CAtomLong>(announce.uploaded));
  atoms->SetItem("downloaded", std::make_unique<CAtomLong>(announce.downloaded));
  atoms->SetItem("left", std::make_unique<CAtomLong>(announce.left));
  atoms->SetItem("connected", std::make_unique<CAtomLong>(now));
  Tally(1, SeederOf(atoms.get()));
  SideTable()[std::string(announce.peerId)] = SidePeer{std::move(atoms), now};
  return true;
}

// Removes the peer only if ip equals the recorded address, and returns that address. An unknown
// peer id or a different address returns nothing and changes nothing.
std::optional<std::string> CSwarm::RecordStop(std::string_view peerId, std::string_view ip) {
  if (const uint32_t slot = FindSlot(peerId); slot != kNone) {
    std::string address = AddressText(m_records[slot]);
    if (address != ip) return std::nullopt;
    RemoveTyped(slot);
    return address;
  }
  if (const auto [place, found] = Find6(peerId); found) {
    const PeerView view(peerId, &m_extras->v6[place]);
    std::string address = *view.Ip();
    // A dual-stack peer may stop from either of its addresses, and the IPv6 text is returned in
    // both cases. A record without "ipv4" gives an empty optional, which never equals ip.
    if (address != ip && view.Ipv4() != ip) return std::nullopt;
    RemoveTyped6(place);
    return address;
  }
  Side* side = SideOrNull();
  if (!side) return std::nullopt;
  const auto it = side->find(peerId);
  if (it == side->end()) return std::nullopt;
  const auto* dict = AtomAs<CAtomDicti>(it->second.value.get());
  const CAtom* address = dict ? dict->GetItem("ip") : nullptr;
  // A side entry without an address cannot be matched, so it is left for Expire to remove.
  if (!address) return std::nullopt;
  std::string text = address->ToString();
  if (text != ip) return std::nullopt;
  Tally(-1, -SeederOf(dict));
  side->erase(it);
  return text;
}

void CSwarm::Expire(uint32_t before) {
  bool removed = false;
  for (const uint32_t slot : m_sorted) {
    // The limit is exclusive: a peer announced exactly at before stays.
    if (m_records[slot].announced < before) {
      Tally(-1, -SeederOf(m_records[slot]));
      Retire(slot);
      removed = true;
    }
  }
  if (removed) {
    // The loop above only marks slots, and m_sorted is cut down here in one pass instead of one
    // erase per peer. No slot is reused in between, so the marks still tell which ones to drop.
    std::erase_if(m_sorted, [&](uint32_t slot) { return !IsLive(m_records[slot]); });
    // The index still names the slots just retired, so it is rebuilt from m_sorted.
    Reindex();
  }
  if (Side* side = SideOrNull()) {
    std::erase_if(*side, [&](const auto& entry) {
      if (entry.second.announced >= before) return false;
      Tally(-1, -SeederOf(entry.second.value.get()));
      return true;
    });
  }
  if (std::vector<PeerRecord6>* v6 = V6OrNull()) {
    // erase_if keeps the remaining records in their order, which the binary search in Find6
    // depends on.
    std::erase_if(*v6, [&](const PeerRecord6& record) {
      if (record.announced >= before) return false;
      Tally(-1, -SeederOf(record));
      return true;
    });
  }
}

// CSwarm: the hand-out list.

const char* CSwarm::CompactAt(std::size_t i) const {
  const uint32_t entry = m_list.At(i);
  if (CPeerList::IsExtra(entry)) {
    const CachedPeer& peer = m_list.Extra(entry);
    return peer.HasCompact() ? peer.Compact() : nullptr;
  }
  // A peer that has left can still be read here, since retiring its slot leaves the id and compact
  // bytes alone. The pointer is good until the slots or the list change.
  return m_records[entry].compact;
}

CachedPeer CSwarm::EntryAt(std::size_t i) const {
  const uint32_t entry = m_list.At(i);
  if (CPeerList::IsExtra(entry)) return m_list.Extra(entry);
  const PeerRecord& record = m_records[entry];
  const std::string ip = AddressText(record);
  return CachedPeer(IdOf(record), std::string_view(ip), Port(record));
}

void CSwarm::HandOut(std::size_t count) {
  m_list.PopFront(count);
  // An empty list names no slot, so the retired ones can be freed without the walk that Sweep
  // makes.
  if (m_list.IsEmpty()) FreeRetired();
}

void CSwarm::StartRefill() {
  m_list.DropHandedOut();
  // Sweeping before the append keeps the walk short, as only entries left over from the last
  // refill can hold a retired slot.
  Sweep();
}

void CSwarm::Refill() {
  // Appends in the order of ForEachPeer and does not shuffle, whereas Refill6 does so itself.
  StartRefill();
  m_list.Reserve(PeerCount());
  ForEachPeer([&](const PeerView& peer) {
    if (peer.Typed()) {
      // The slot number is worked out from the record's address, which needs ForEachPeer to pass
      // pointers into m_records and not copies. Nothing in this loop may grow that vector.
      m_list.AppendSlot(static_cast<uint32_t>(peer.Typed() - m_records.data()));
      return;
    }
    if (peer.Typed6()) {
      // A dual-stack peer is handed to IPv4 clients by its IPv4 address.
      if (const std::optional<std::string> v4 = peer.Ipv4()) {
        m_list.AppendCopy(
            CachedPeer(peer.PeerId(), std::string_view(*v4), peer.Long(PeerField::kPort)));
      }
      return;
    }
    if (!peer.IsRecord()) return;
    const std::optional<std::string> ip = peer.Ip();
    m_list.AppendCopy(CachedPeer(peer.PeerId(),
                                 ip ? std::optional<std::string_view>(*ip) : std::nullopt,
                                 peer.Long(PeerField::kPort)));
  });
}

void CSwarm::AppendEntry(CachedPeer peer) { m_list.AppendCopy(std::move(peer)); }

void CSwarm::DropList() {
  // The list is emptied first, because FreeRetired makes slots reusable without asking whether an
  // entry still names them.
  m_list.Clear(true);
  FreeRetired();
  if (m_extras) m_extras->list6.Clear(true);
}

std::size_t CSwarm::Waiting6() const { return m_extras ? m_extras->list6.Size() : 0; }

void CSwarm::Refill6() {
  if (!m_extras) return;
  CPeerList6& list = m_extras->list6;
  list.DropHandedOut();
  for (const PeerRecord6& record : m_extras->v6) {
    CPeerList6::Entry entry;
    // The list holds copies, not positions: v6 is a sorted vector whose records shift with each
    // insert and erase, so a position would soon mean another peer.
    std::memcpy(entry.peerId, record.peerId, sizeof entry.peerId);
    std::memcpy(entry.compact, record.compact, sizeof entry.compact);
    list.Append(entry);
  }
  list.Randomize();
}

const char* CSwarm::CList6::CompactAt(std::size_t i) const {
  // m_extras is not tested here, so i has to be below Waiting6(), which is 0 for a swarm without
  // extras.
  return m_swarm.m_extras->list6.At(i).compact;
}

CachedPeer CSwarm::CList6::EntryAt(std::size_t i) const {
  const CPeerList6::Entry& entry = m_swarm.m_extras->list6.At(i);
  const std::string ip = IPv6Text(entry.compact);
  const int port =
      (static_cast<uint8_t>(entry.compact[16]) << 8) | static_cast<uint8_t>(entry.compact[17]);
  return CachedPeer(std::string_view(entry.peerId, sizeof entry.peerId), std::string_view(ip),
                    port);
}

void CSwarm::CList6::HandOut(std::size_t count) {
  // The test lets a caller hand out zero entries from a swarm that has no m_extras to look at.
  if (count > 0) m_swarm.m_extras->list6.PopFront(count);
}

// CSwarm: loading.

void CSwarm::Import(std::string peerId, std::unique_ptr<CAtom> value, bool ipv6) {
  if (auto* dict = AtomAs<CAtomDicti>(value.get())) {
    // Connection times are counted in the uptime of the running process, so a number saved by an
    // earlier run means nothing now and is replaced by 0.
    dict->SetItem("connected", std::make_unique<CAtomLong>(0));
    // An id already held in packed form is not added twice. The later value falls through, removes
    // the packed record below and goes to the side table.
    const bool held = FindSlot(peerId) != kNone || Find6(peerId).second;
    if (const std::optional<PeerRecord> record = TypedRecord(peerId, *dict)) {
      if (!held) {
        AddTyped(*record);
        return;
      }
    }
    if (ipv6 && !held) {
      if (const std::optional<PeerRecord6> record = TypedRecord6(peerId, *dict)) {
        if (!SideOrNull() || !SideOrNull()->contains(peerId)) {
          AddTyped6(*record);
          return;
        }
      }
    }
  }
  if (const uint32_t slot = FindSlot(peerId); slot != kNone) RemoveTyped(slot);
  if (const auto [place, found] = Find6(peerId); found) RemoveTyped6(place);
  Side& side = SideTable();
  // The old entry is taken off the totals before it is overwritten, so a repeated peer id still
  // counts as one peer.
  if (const auto old = side.find(peerId); old != side.end()) {
    Tally(-1, -SeederOf(old->second.value.get()));
  }
  Tally(1, SeederOf(value.get()));
  // The time is 0, as for loaded packed records. Unless the peer announces again or SetAnnouncedAt
  // is called, an Expire with any limit above 0 removes it.
  side[std::move(peerId)] = SidePeer{std::move(value), 0};
}

void CSwarm::SetForeign(std::unique_ptr<CAtom> value) {
  // Assigning a fresh CSwarm would lose the link to the table's totals, so it is saved and put
  // back. The old peers are taken off the totals before the reset, while they can still be
  // counted.
  PeerTotals* const totals = m_totals;
  Tally(-static_cast<int64_t>(PeerCount()), -Counts().seeders);
  *this = CSwarm();
  m_totals = totals;
  m_extras = std::make_unique<Extras>();
  m_extras->foreign = std::move(value);
}

int64_t CSwarm::SeederOf(const PeerRecord& record) {
  return Get48(record.counts + kLeft) == 0 ? 1 : 0;
}

int64_t CSwarm::SeederOf(const PeerRecord6& record) {
  return Get48(record.counts + kLeft) == 0 ? 1 : 0;
}

std::pair<std::size_t, bool> CSwarm::Find6(std::string_view peerId) const {
  const std::vector<PeerRecord6>* v6 = V6OrNull();
  // Place 0 is also the right insertion point for an empty vector, which AddTyped6 relies on.
  if (!v6 || v6->empty()) return {0, false};
  const auto it = std::lower_bound(
      v6->begin(), v6->end(), peerId,
      [](const PeerRecord6& record, std::string_view id) { return IdOf(record) < id; });
  // The place is where the id stands or would be inserted. With records A and C, a search for B
  // gives place 1 and false.
  return {static_cast<std::size_t>(it - v6->begin()), it != v6->end() && IdOf(*it) == peerId};
}

void CSwarm::AddTyped6(const PeerRecord6& record) {
  if (!m_extras) m_extras = std::make_unique<Extras>();
  std::vector<PeerRecord6>& v6 = m_extras->v6;
  const std::size_t place = Find6(IdOf(record)).first;
  // Grown by an eighth, as the IPv4 slots are.
  if (v6.size() == v6.capacity()) v6.reserve(v6.size() + v6.size() / 8 + 1);
  v6.insert(v6.begin() + static_cast<std::ptrdiff_t>(place), record);
  Tally(1, SeederOf(record));
}

void CSwarm::RemoveTyped6(std::size_t place) {
  std::vector<PeerRecord6>& v6 = m_extras->v6;
  Tally(-1, -SeederOf(v6[place]));
  v6.erase(v6.begin() + static_cast<std::ptrdiff_t>(place));
}

int64_t CSwarm::SeederOf(const CAtom* value) {
  const auto* dict = AtomAs<CAtomDicti>(value);
  const auto* left = dict ? dict->GetItemAs<CAtomLong>("left") : nullptr;
  // Only an integer "left" of exactly 0 makes a seeder; a missing one or one of another type does
  // not.
  return left && left->GetValue() == 0 ? 1 : 0;
}

void PeerTotals::Add(int64_t torrentsDelta, int64_t peersDelta, int64_t seedersDelta) {
  torrents += torrentsDelta;
  peers += peersDelta;
  seeders += seedersDelta;
  // The numbers are kept from the start but reach the metrics only once PublishTotals has set the
  // flag.
  if (published) metrics::SetPeerTotals(torrents, peers, seeders);
}

// CSwarm: slots, the peer-id order and the index.

uint32_t CSwarm::FindSlot(std::string_view peerId) const {
  // Packed records have ids of exactly twenty bytes, so any other length can only be in the side
  // table.
  if (peerId.size() != kPeerIdLength) return kNone;
  // PlaceOf stops at the id's own place or at an empty one, which holds kNone, so the value found
  // is the right answer either way.
  if (!m_index.empty()) return m_index[PlaceOf(peerId)];
  const std::size_t place = SortedPlace(peerId);
  if (place < m_sorted.size() && IdOf(m_records[m_sorted[place]]) == peerId) {
    return m_sorted[place];
  }
  return kNone;
}

std::size_t CSwarm::SortedPlace(std::string_view peerId) const {
  const auto it = std::lower_bound(
      m_sorted.begin(), m_sorted.end(), peerId,
      [&](uint32_t slot, std::string_view id) { return IdOf(m_records[slot]) < id; });
  return static_cast<std::size_t>(it - m_sorted.begin());
}

uint32_t CSwarm::AddTyped(const PeerRecord& record) {
  uint32_t slot;
  if (m_freeHead != kNone) {
    slot = m_freeHead;
    // Free slots form a linked list through their connected field. With head 4 and
    // m_records[4].connected 9, slot 4 is taken and 9 becomes the head; the link has to be read
    // before the record is overwritten.
    m_freeHead = m_records[slot].connected;
    m_records[slot] = record;
  } else {
    // Grown by an eighth rather than doubled: the records are most of a peer's cost.
    if (m_records.size() == m_records.capacity()) {
      // The + 1 gets an empty vector started. At 800 records, room is made for 800 + 100 + 1 =
      // 901.
      m_records.reserve(m_records.size() + m_records.size() / 8 + 1);
    }
    slot = static_cast<uint32_t>(m_records.size());
    m_records.push_back(record);
  }
  // Taken only now, because push_back or reserve may have moved the records that the view points
  // into.
  const std::string_view id = IdOf(m_records[slot]);
  if (m_sorted.size() == m_sorted.capacity()) m_sorted.reserve(m_sorted.size() * 9 / 8 + 1);
  m_sorted.insert(m_sorted.begin() + static_cast<std::ptrdiff_t>(SortedPlace(id)), slot);
  Tally(1, SeederOf(record));
  // Keeps the index at most half full, so that probing stays short and finds an empty place: with
  // 1024 places the 513th peer brings a rebuild. The new slot is already in m_sorted, so Reindex
  // enters it too.
  if (m_sorted.size() >= kIndexFrom && m_sorted.size() * 2 > m_index.size()) {
    Reindex();
  } else if (!m_index.empty()) {
    m_index[PlaceOf(id)] = slot;
  }
  return slot;
}

void CSwarm::RemoveTyped(uint32_t slot) {
  Tally(-1, -SeederOf(m_records[slot]));
  const std::string_view id = IdOf(m_records[slot]);
  // The slot must be live. For an id that is not in m_sorted, SortedPlace gives only an insertion
  // point, and the erase would remove a neighbour or run past the end.
  m_sorted.erase(m_sorted.begin() + static_cast<std::ptrdiff_t>(SortedPlace(id)));
  if (!m_index.empty()) {
    // By the second test below, 1024 places shrink once fewer than 128 peers remain, while
    // AddTyped enlarges them at the 513th.
    Unindex(PlaceOf(id));
    // Shrunk only well below the growth point, so that a swarm at the edge does not rehash back
    // and forth.
    if (m_sorted.size() < kIndexFrom / 2 || m_sorted.size() * 8 < m_index.size()) Reindex();
  }
  Retire(slot);
}

std::unique_ptr<CAtomDicti> CSwarm::ToAtoms(const PeerRecord& record) const {
  const PeerView view(IdOf(record), &record, nullptr);
  auto atoms = std::make_unique<CAtomDicti>();
  atoms->SetItem("ip", std::make_unique<CAtomString>(*view.Ip()));
  for (const PeerField field : {PeerField::kPort, PeerField::kUploaded, PeerField::kDownloaded,
                                PeerField::kLeft, PeerField::kConnected}) {
    atoms->SetItem(FieldName(field), std::make_unique<CAtomLong>(*view.Long(field)));
  }
  return atoms;
}

void CSwarm::Retire(uint32_t slot) {
  // With nothing waiting in the list, no entry can hold the slot.
  if (m_list.IsEmpty()) {
    FreeSlot(slot);
    return;
  }
  // The mark replaces the time of the last announce, so the slot no longer counts as live. The id
  // and address stay for the entries that still name it.
  m_records[slot].announced = kRetired;
  // With 10 entries waiting, the 37th retired slot starts a sweep, which leaves at most 10, one
  // for each entry.
  m_retired.push_back(slot);
  // Announces that ask for no peers never refill; the sweep then runs here, rarely enough that
  // its walk over the list costs a constant per retired slot.
  if (m_retired.size() > 2 * m_list.Size() + 16) Sweep();
}

void CSwarm::FreeSlot(uint32_t slot) {
  PeerRecord& record = m_records[slot];
  record.announced = kFree;
  // The field holds the next free slot from here on, until AddTyped takes this one from the head
  // of the chain.
  record.connected = m_freeHead;
  m_freeHead = slot;
}

void CSwarm::Sweep() {
  if (m_retired.empty()) return;
  // The first pass marks each retired slot that an entry still names, and the second turns the
  // mark back and frees the rest. Each vector is walked once, instead of searching the list for
  // every retired slot. Live slots have neither mark and are not touched.
  for (const uint32_t entry : m_list) {
    if (!CPeerList::IsExtra(entry) && m_records[entry].announced == kRetired) {
      m_records[entry].announced = kHeld;
    }
  }
  std::size_t kept = 0;
  for (const uint32_t slot : m_retired) {
    if (m_records[slot].announced == kHeld) {
      m_records[slot].announced = kRetired;
      // kept never passes the slot being read, so the survivors can be packed into the same
      // vector.
      m_retired[kept++] = slot;
    } else {
      FreeSlot(slot);
    }
  }
  m_retired.resize(kept);
}

void CSwarm::FreeRetired() {
  // Frees without looking at the list, so the list must be empty, as it is in both HandOut and
  // DropList.
  for (const uint32_t slot : m_retired) FreeSlot(slot);
  m_retired.clear();
}

void CSwarm::Compact() {
  if (IsForeign()) return;
  if (m_extras) {
    std::vector<PeerRecord6>& v6 = m_extras->v6;
    if (v6.capacity() > 2 * v6.size() + 16) v6.shrink_to_fit();
    // The IPv6 list has to be empty too, since its copies may wait to be handed out after the
    // peers themselves have left.
    if (m_extras->side.empty() && v6.empty() && m_extras->list6.IsEmpty()) m_extras.reset();
  }
  Sweep();
  // With no live, retired or waiting entry all slots are free, so the storage goes back and the
  // free chain, which ran through it, is cut.
  if (m_sorted.empty() && m_retired.empty() && m_list.IsEmpty()) {
    std::vector<PeerRecord>().swap(m_records);
    std::vector<uint32_t>().swap(m_sorted);
    std::vector<uint32_t>().swap(m_index);
    std::vector<uint32_t>().swap(m_retired);
    m_list.Clear(true);
    m_freeHead = kNone;
    return;
  }
  const std::size_t used = m_sorted.size() + m_retired.size();
  // Moving the records is worth it only when most of them are free: with 100 slots in use, up to
  // 216 are left as they are.
  if (m_records.size() <= 2 * used + 16) return;
  // Renumber: live slots first in peer-id order, then the retired ones the list still holds.
  std::vector<uint32_t> renumbered(m_records.size(), kNone);
  std::vector<PeerRecord> records;
  records.reserve(used);
  for (uint32_t& slot : m_sorted) {
    // With m_sorted {7, 2} and m_retired {5}, old slots 7, 2 and 5 become 0, 1 and 2, so m_sorted
    // turns into {0, 1} and m_retired into {2}.
    renumbered[slot] = static_cast<uint32_t>(records.size());
    records.push_back(m_records[slot]);
    slot = renumbered[slot];
  }
  for (uint32_t& slot : m_retired) {
    renumbered[slot] = static_cast<uint32_t>(records.size());
    records.push_back(m_records[slot]);
    slot = renumbered[slot];
  }
  // A slot named by the list is either live or retired, so it has been given a new number above
  // and none maps to kNone.
  m_list.RemapSlots([&](uint32_t slot) { return renumbered[slot]; });
  m_records = std::move(records);
  // Free slots were not copied, so the new vector has none to chain.
  m_freeHead = kNone;
  m_sorted.shrink_to_fit();
  m_retired.shrink_to_fit();
  // The index still holds the old slot numbers and has to be rebuilt before the next look-up.
  Reindex();
}

void CSwarm::Reindex() {
  // Built at kIndexFrom peers, dropped only below half of that.
  const bool keep =
      m_sorted.size() >= kIndexFrom || (!m_index.empty() && m_sorted.size() >= kIndexFrom / 2);
  if (!keep) {
    std::vector<uint32_t>().swap(m_index);
    return;
  }
  // PlaceOf masks with size - 1, so the capacity must be a power of two. Doubling preserves that
  // only if kIndexFrom is one itself.
  std::size_t capacity = 2 * kIndexFrom;
  while (capacity < m_sorted.size() * 2) capacity *= 2;
  m_index.assign(capacity, kNone);
  m_index.shrink_to_fit();
  for (const uint32_t slot : m_sorted) m_index[PlaceOf(IdOf(m_records[slot]))] = slot;
}

std::size_t CSwarm::PlaceOf(std::string_view peerId) const {
  // Callers make sure the index is not empty, since a size of 0 would give a mask of all ones and
  // a read out of range.
  const std::size_t mask = m_index.size() - 1;
  std::size_t place = std::hash<std::string_view>()(peerId) & mask;
  // Linear probing: the loop ends at the id's place or at the first empty one, where the id would
  // go. It needs one empty place at least to end for an unknown id.
  while (m_index[place] != kNone && IdOf(m_records[m_index[place]]) != peerId) {
    place = (place + 1) & mask;
  }
  return place;
}

void CSwarm::Unindex(std::size_t place) {
  // Backward-shift deletion: later members of the probe run move into the gap, so that no
  // look-up ever stops early at it.
  const std::size_t mask = m_index.size() - 1;
  std::size_t gap = place;
  for (std::size_t next = (gap + 1) & mask; m_index[next] != kNone; next = (next + 1) & mask) {
    // With mask 7, gap 6 and next 0, a member whose home is 6 moves into the gap, as a probe from
    // 6 would stop there. One whose home is 7 stays, because its probe starts after the gap.
    const std::size_t home = std::hash<std::string_view>()(IdOf(m_records[m_index[next]])) & mask;
    // The member at next stays unless its home lies cyclically outside (gap, next].
    const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
    if (!stays) {
      m_index[gap] = m_index[next];
      gap = next;
    }
  }
  m_index[gap] = kNone;
}

// CPeersTable.

CSwarm* CPeersTable::Find(std::string_view hash) {
  const auto it = m_torrents.find(hash);
  return it == m_torrents.end() ? nullptr : &it->second;
}

const CSwarm* CPeersTable::Find(std::string_view hash) const {
  const auto it = m_torrents.find(hash);
  return it == m_torrents.end() ? nullptr : &it->second;
}

CSwarm& CPeersTable::GetOrCreate(std::string_view hash) {
  // lower_bound gives the match or, failing that, the position for the insert, so the map is
  // searched once.
  const auto it = m_torrents.lower_bound(hash);
  if (it != m_torrents.end() && it->first == hash) return it->second;
  CSwarm& swarm = m_torrents.emplace_hint(it, std::string(hash), CSwarm())->second;
  // The link has to be set before any peer is added, or Tally would not reach the table's totals.
  swarm.SetTotals(&m_totals);
  m_totals.Add(1, 0, 0);
  return swarm;
}

void CPeersTable::PublishTotals() {
  m_totals.published = true;
  // Adding zeros pushes the current numbers out at once, without waiting for the next change.
  m_totals.Add(0, 0, 0);
}

bool CPeersTable::Remove(std::string_view hash) {
  const auto it = m_torrents.find(hash);
  if (it == m_torrents.end()) return false;
  // The torrent and its peers leave the totals in one step, before the erase destroys the swarm
  // that they are counted from.
  m_totals.Add(-1, -static_cast<int64_t>(it->second.PeerCount()), -it->second.Counts().seeders);
  m_torrents.erase(it);
  return true;
}

std::size_t CPeersTable::PeerCount() const {
  std::size_t count = 0;
  for (const auto& [hash, swarm] : m_torrents) count += swarm.PeerCount();
  return count;
}

void CPeersTable::Load(CAtomDicti& peers, bool ipv6) {
  m_torrents.clear();
  // Adding the negated totals brings them to zero, and publishes that when publishing is on. The
  // imports below count up again from there.
  m_totals.Add(-m_totals.torrents, -m_totals.peers, -m_totals.seeders);
  // Each torrent's atoms are freed as soon as it is typed, so loading a large file does not hold
  // both forms whole.
  auto& items = peers.GetValuePtr();
  for (auto it = items.begin(); it != items.end(); it = items.erase(it)) {
    Import(it->first, std::move(it->second), ipv6);
  }
}

void CPeersTable::Import(std::string hash, std::unique_ptr<CAtom> value, bool ipv6) {
  const auto [it, added] = m_torrents.try_emplace(std::move(hash));
  CSwarm& swarm = it->second;
  if (added) {
    m_totals.Add(1, 0, 0);
  } else {
    // The hash was already present, so its old peers leave the totals while the torrent itself
    // goes on being counted.
    m_totals.Add(0, -static_cast<int64_t>(swarm.PeerCount()), -swarm.Counts().seeders);
  }
  swarm = CSwarm();
  // The fresh swarm has lost its link to the totals, and the imports below report through it.
  swarm.SetTotals(&m_totals);
  auto* dict = AtomAs<CAtomDicti>(value.get());
  if (!dict) {
    // A torrent value that is no dictionary is kept whole, so that EncodeTo can write it back as
    // it was read.
    swarm.SetForeign(std::move(value));
    return;
  }
  auto& items = dict->GetValuePtr();
  for (auto it = items.begin(); it != items.end(); it = items.erase(it)) {
    swarm.Import(it->first, std::move(it->second), ipv6);
  }
}

void CPeersTable::EncodeTo(std::string& out) const {
  out += 'd';
  for (const auto& [hash, swarm] : m_torrents) {
    AppendString(out, hash);
    swarm.EncodeTo(out);
  }
  out += 'e';
}

CPeersSnapshot CPeersTable::Snapshot() const {
  CPeersSnapshot snapshot;
  std::optional<std::string> cursor;
  // With the largest possible budget a single call runs to the end, so its result needs no check.
  SnapshotSome(snapshot, cursor, SIZE_MAX);
  return snapshot;
}

bool CPeersTable::SnapshotSome(CPeersSnapshot& snapshot, std::optional<std::string>& cursor,
                               std::size_t budget) const {
  // Done for the first slice only. Torrents or peers added between slices may still make the
  // vectors grow.
  if (!cursor && snapshot.torrents.empty()) {
    // Room for all of it at once; its pages are touched slice by slice.
    std::size_t slots = 0;
    std::size_t live = 0;
    std::size_t v6 = 0;
    for (const auto& [hash, swarm] : m_torrents) {
      slots += swarm.SlotCount();
      live += swarm.PeerCount();
      v6 += swarm.WorkSize() - swarm.SlotCount();
    }
    snapshot.torrents.reserve(m_torrents.size());
    snapshot.records.reserve(slots);
    snapshot.order.reserve(live);
    snapshot.records6.reserve(v6);
  }
  // The cursor is a hash and not an iterator, so the torrent it names may be removed between two
  // slices; the pass goes on with the next greater hash.
  auto it = cursor ? m_torrents.upper_bound(*cursor) : m_torrents.begin();
  std::size_t copied = 0;
  for (; it != m_torrents.end() && copied < budget; ++it) {
    it->second.SnapshotTo(it->first, snapshot);
    // The budget is checked between torrents, so a torrent is never split and the last one may
    // overrun it. With a WorkSize of 1 each costs 33, and a budget of 1000 ends after 31 torrents.
    copied += it->second.WorkSize() + kTorrentWeight;
    // A torrent added later with a hash below the cursor is not picked up by this pass.
    cursor = it->first;
  }
  return it == m_torrents.end();
}

void CPeersTable::CountAddresses(CUniqueAddresses& counts) const {
  for (const auto& [hash, swarm] : m_torrents) swarm.CountAddresses(counts);
}

// CUniqueAddresses.

namespace {

std::optional<uint32_t> DottedAddress(std::string_view ip) {
  char bytes[4];
  if (!ParseAddress(ip, bytes)) return std::nullopt;
  uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

uint32_t AddressOf(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
int32_t CountOf(uint64_t entry) { return static_cast<int32_t>(entry & 0xffffffffu); }
uint64_t Entry(uint32_t address, int32_t count) {
  // The count is made unsigned before it is widened, so that a negative one could not spill its
  // sign bits over the address.
  return uint64_t{address} << 32 | static_cast<uint32_t>(count);
}

}  // namespace

std::size_t CUniqueAddresses::PlaceOf(uint32_t address) const {
  const std::size_t mask = m_v4.size() - 1;
  // The bits from 32 up depend on all bits of the address, so neighbouring addresses do not pile
  // up. RemoveAt repeats this formula, and the two must be changed together.
  std::size_t place = (uint64_t{address} * 0x9E3779B97F4A7C15ull >> 32) & mask;
  while (m_v4[place] != 0 && AddressOf(m_v4[place]) != address) place = (place + 1) & mask;
  return place;
}

void CUniqueAddresses::Reserve(std::size_t addresses) {
  // For 100 addresses the places double from 16 to 256, the first power of two that is at least
  // 200. PlaceOf needs a power of two for its mask.
  std::size_t places = 16;
  while (places < addresses * 2) places *= 2;
  if (places > m_v4.size()) Grow(places);
}

void CUniqueAddresses::Fit() {
  // A table shrinks when it is less than an eighth full: 1024 places with 100 addresses become
  // 256. The IPv6 table comes first because the IPv4 part below may return early.
  if (m_v6.size() > 16 && m_v6Count * 8 < m_v6.size()) {
    std::size_t places = 16;
    while (places < m_v6Count * 2) places *= 2;
    Grow6(places);
  }
  if (m_v4.size() <= 16 || m_v4Count * 8 >= m_v4.size()) return;
  std::size_t places = 16;
  while (places < m_v4Count * 2) places *= 2;
  Grow(places);
}

void CUniqueAddresses::Grow(std::size_t places) {
  std::vector<uint64_t> old(places, 0);
  // m_v4 takes over the empty table before anything is entered, as PlaceOf reads its mask from the
  // size of m_v4. Fit uses the same path to shrink.
  old.swap(m_v4);
  for (const uint64_t entry : old) {
    if (entry != 0) m_v4[PlaceOf(AddressOf(entry))] = entry;
  }
}

void CUniqueAddresses::AddV4(uint32_t address, int32_t count) {
  // Growing comes before the look-up, because the reference below would not survive it. Sixteen
  // places take eight addresses, and the next call makes them 32 even when its address is already
  // held.
  if ((m_v4Count + 1) * 2 > m_v4.size()) Grow(m_v4.empty() ? 16 : m_v4.size() * 2);
  uint64_t& entry = m_v4[PlaceOf(address)];
  if (entry == 0) ++m_v4Count;
  entry = Entry(address, (entry == 0 ? 0 : CountOf(entry)) + count);
}

void CUniqueAddresses::RemoveAt(std::size_t place) {
  // Backward-shift deletion, as in the swarm's index.
  const std::size_t mask = m_v4.size() - 1;
  std::size_t gap = place;
  for (std::size_t next = (gap + 1) & mask; m_v4[next] != 0; next = (next + 1) & mask) {
    // The home has to be computed as PlaceOf does it, or a member could be moved to a place where
    // look-ups miss it.
    const std::size_t home = (uint64_t{AddressOf(m_v4[next])} * 0x9E3779B97F4A7C15ull >> 32) & mask;
    const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
    if (!stays) {
      m_v4[gap] = m_v4[next];
      gap = next;
    }
  }
  m_v4[gap] = 0;
  --m_v4Count;
}

namespace {

std::size_t HomeOf6(const char* address, std::size_t mask) {
  uint64_t high;
  uint64_t low;
  // Copied with memcpy because a char pointer promises no alignment for an eight-byte read.
  std::memcpy(&high, address, sizeof high);
  std::memcpy(&low, address + 8, sizeof low);
  // Fully mixed: addresses of one network differ only in a few bytes of the second half.
  uint64_t h = high ^ (low * 0x9E3779B97F4A7C15ull);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h) & mask;
}

}  // namespace

std::size_t CUniqueAddresses::PlaceOf6(const char* address) const {
  const std::size_t mask = m_v6.size() - 1;
  std::size_t place = HomeOf6(address, mask);
  // An empty place is known by its count and not by its address, so the all-zero address "::" can
  // be stored like any other.
  while (m_v6[place].count != 0 && std::memcmp(m_v6[place].address, address, 16) != 0) {
    place = (place + 1) & mask;
  }
  return place;
}

void CUniqueAddresses::Grow6(std::size_t places) {
  std::vector<V6Place> old(places, V6Place{});
  old.swap(m_v6);
  for (const V6Place& entry : old) {
    if (entry.count != 0) m_v6[PlaceOf6(entry.address)] = entry;
  }
}

void CUniqueAddresses::AddV6(const char* address, int32_t count) {
  // The same half-full limit as in AddV4, and again applied before a reference into the table is
  // taken.
  if ((m_v6Count + 1) * 2 > m_v6.size()) Grow6(m_v6.empty() ? 16 : m_v6.size() * 2);
  V6Place& entry = m_v6[PlaceOf6(address)];
  if (entry.count == 0) {
    ++m_v6Count;
    std::memcpy(entry.address, address, sizeof entry.address);
  }
  entry.count += count;
}

void CUniqueAddresses::RemoveAt6(std::size_t place) {
  const std::size_t mask = m_v6.size() - 1;
  std::size_t gap = place;
  for (std::size_t next = (gap + 1) & mask; m_v6[next].count != 0; next = (next + 1) & mask) {
    const std::size_t home = HomeOf6(m_v6[next].address, mask);
    const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
    if (!stays) {
      m_v6[gap] = m_v6[next];
      gap = next;
    }
  }
  m_v6[gap] = V6Place{};
  --m_v6Count;
}

void CUniqueAddresses::Add(std::string_view ip, int32_t count) {
  // Add, Remove and Count sort a text into the three tables by the same tests in the same order. A
  // change to only one of them would look for an address where it was never put.
  if (const std::optional<uint32_t> address = DottedAddress(ip)) {
    AddV4(*address, count);
    return;
  }
  char bytes[kIPv6Bytes];
  if (ip.find(':') != std::string_view::npos && ParseIPv6(ip, bytes)) {
    AddV6(bytes, count);
    return;
  }
  const auto it = m_other.find(ip);
  if (it != m_other.end()) {
    it->second += count;
  } else {
    m_other.emplace(std::string(ip), count);
  }
}

void CUniqueAddresses::Remove(std::string_view ip) {
  if (const std::optional<uint32_t> address = DottedAddress(ip)) {
    // PlaceOf takes its mask from the table size and must not be called while the table is empty.
    if (m_v4.empty()) return;
    const std::size_t place = PlaceOf(*address);
    const uint64_t entry = m_v4[place];
    // Removing an address that is not held changes nothing.
    if (entry == 0) return;
    // The last use removes the place instead of leaving a count of 0, so m_v4Count goes on
    // matching the number of addresses held.
    if (CountOf(entry) >= 2) {
      m_v4[place] = Entry(*address, CountOf(entry) - 1);
    } else {
      RemoveAt(place);
    }
    return;
  }
  char bytes[kIPv6Bytes];
  if (ip.find(':') != std::string_view::npos && ParseIPv6(ip, bytes)) {
    if (m_v6.empty()) return;
    const std::size_t place = PlaceOf6(bytes);
    if (m_v6[place].count == 0) return;
    if (m_v6[place].count >= 2) {
      --m_v6[place].count;
    } else {
      RemoveAt6(place);
    }
    return;
  }
  const auto it = m_other.find(ip);
  if (it == m_other.end()) return;
  if (it->second >= 2) {
    --it->second;
  } else {
    m_other.erase(it);
  }
}

int32_t CUniqueAddresses::Count(std::string_view ip) const {
  if (const std::optional<uint32_t> address = DottedAddress(ip)) {
    if (m_v4.empty()) return 0;
    const uint64_t entry = m_v4[PlaceOf(*address)];
    return entry == 0 ? 0 : CountOf(entry);
  }
  char bytes[kIPv6Bytes];
  if (ip.find(':') != std::string_view::npos && ParseIPv6(ip, bytes)) {
    return m_v6.empty() ? 0 : m_v6[PlaceOf6(bytes)].count;
  }
  const auto it = m_other.find(ip);
  return it == m_other.end() ? 0 : it->second;
}

std::string CUniqueAddresses::Encode() const {
  std::map<std::string, int32_t> all(m_other.begin(), m_other.end());
  for (const uint64_t entry : m_v4) {
    if (entry == 0) continue;
    // A temporary record serves only to lend AddressText its four address bytes.
    PeerRecord record{};
    const uint32_t address = AddressOf(entry);
    std::memcpy(record.compact, &address, sizeof address);
    all.emplace(AddressText(record), CountOf(entry));
  }
  for (const V6Place& entry : m_v6) {
    if (entry.count != 0) all.emplace(IPv6Text(entry.address), entry.count);
  }
  std::string out = "d";
  for (const auto& [ip, count] : all) {
    AppendString(out, ip);
    AppendInteger(out, count);
  }
  return out + "e";
}

SwarmCounts CPeersSnapshot::Counts(const Torrent& torrent) const {
  // The counts are taken from the copied records, so they belong to the moment of the copy and not
  // to the swarm as it is now.
  SwarmCounts counts;
  for (std::size_t i = 0; i < torrent.count; ++i) {
    // Two steps: order gives the slot number within the swarm, and torrent.slots shifts it to
    // where that swarm's block starts.
    const PeerRecord& record = records[torrent.slots + order[torrent.first + i]];
    ++(Get48(record.counts + kLeft) == 0 ? counts.seeders : counts.leechers);
  }
  for (const Side& side : torrent.side) {
    const auto* dict = AtomAs<CAtomDicti>(side.value.get());
    const auto* left = dict ? dict->GetItemAs<CAtomLong>("left") : nullptr;
    if (left) ++(left->GetValue() == 0 ? counts.seeders : counts.leechers);
  }
  for (std::size_t i = 0; i < torrent.count6; ++i) {
    const PeerRecord6& record = records6[torrent.first6 + i];
    ++(Get48(record.counts + kLeft) == 0 ? counts.seeders : counts.leechers);
  }
  return counts;
}

void CPeersSnapshot::EncodeTo(std::string& out) const {
  out += 'd';
  for (const Torrent& torrent : torrents) {
    AppendString(out, torrent.hash);
    if (torrent.foreign) {
      ::EncodeTo(*torrent.foreign, out);
      continue;
    }
    out += 'd';
    // The peer-id order left open by SnapshotTo is produced here, through the order array, as the
    // text is written.
    ForEachPeer(torrent, [&](const PeerView& peer) {
      AppendString(out, peer.PeerId());
      EncodePeer(peer, out);
    });
    out += 'e';
  }
  out += 'e';
}

std::string CPeersTable::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

bool CPeersTable::ExpireSome(uint32_t before, bool keepDead, std::optional<std::string>& cursor,
                             std::size_t budget, std::size_t& removed) {
  auto it = cursor ? m_torrents.upper_bound(*cursor) : m_torrents.begin();
  std::size_t visited = 0;
  while (it != m_torrents.end() && visited < budget) {
    CSwarm& swarm = it->second;
    // Measured before Expire, so the budget is charged for the peers that were walked and not for
    // those that remain.
    visited += swarm.WorkSize() + kTorrentWeight;
    const std::size_t held = swarm.PeerCount();
    swarm.Expire(before);
    removed += held - swarm.PeerCount();
    // Announces for ever-new info hashes would otherwise leave one list each for good.
    if (!swarm.Asked()) swarm.DropList();
    // Reset on each pass, so a list outlives the next pass only if the flag has been set again by
    // then.
    swarm.SetAsked(false);
    // Follows the possible DropList, since slots that no entry names any more let it give back
    // more memory.
    swarm.Compact();
    // The hash is copied before the erase below destroys the key that it is read from.
    cursor = it->first;
    // A foreign swarm reports no peers and would look empty, so it is excluded by name to keep its
    // value.
    if (!keepDead && !swarm.IsForeign() && swarm.IsEmpty()) {
      // Only the torrent is taken off here, because Expire has already tallied out its peers.
      m_totals.Add(-1, 0, 0);
      it = m_torrents.erase(it);
      // Peers and torrents are added to the same number: a torrent that loses its last 3 peers and
      // is then erased adds 4.
      ++removed;
    } else {
      ++it;
    }
  }
  return it == m_torrents.end();
}
