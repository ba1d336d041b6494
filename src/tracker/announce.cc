// "/announce": the checks of an announce, recording it (in memory or in the database), the link
// hand-off, the peer list cache and the answer. Also the unique IP counting that rides on the
// peer records.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bencode/bencode.h"
#include "metrics/metrics.h"
#include "tracker/tracker.h"
#include "util/globals.h"
#include "util/ipv6.h"
#include "util/number.h"
#include "util/text.h"
#include "util/time.h"

namespace {

// Transfer counts up to 100 GiB are always believed, whatever the configured limit says.
constexpr int64_t kLeastOverflowLimit = 107374182400;

// A dotted IPv4 address has at most 15 characters. A longer "ip" parameter is no address, and
// taking it would let one announce park arbitrary amounts of text in several tables.
constexpr std::size_t kMaxAddressLength = 15;

constexpr std::size_t kHashLength = 20;
constexpr std::size_t kPeerIdLength = 20;

const std::string& Field(const HttpRequest::Fields& fields, std::string_view name) {
  static const std::string kEmpty;
  const auto it = fields.find(name);
  return it == fields.end() ? kEmpty : it->second;
}

// The announce's parameters, read in one pass over the request's parameters; each is empty when
// absent.
struct AnnounceParams {
  // The hash as the request holds it, for the tables keyed by std::string.
  const std::string* infoHashKey = nullptr;
  std::string_view infoHash;
  std::string_view ip;
  std::string_view ipv4;  // BEP 7: the other family's address of a dual-stack client
  std::string_view ipv6;
  std::string_view event;
  std::string_view port;
  std::string_view uploaded;
  std::string_view downloaded;
  std::string_view left;
  std::string_view peerId;
  std::string_view numWant;
  std::string_view noPeerId;
  std::string_view compact;
};

AnnounceParams ReadParams(const HttpRequest::Fields& params) {
  AnnounceParams read;
  for (const auto& [key, value] : params) {
    std::string_view* field = nullptr;
    switch (key.size()) {
      case 2:
        if (key == "ip") field = &read.ip;
        break;
      case 4:
        if (key == "port") {
          field = &read.port;
        } else if (key == "left") {
          field = &read.left;
        } else if (key == "ipv4") {
          field = &read.ipv4;
        } else if (key == "ipv6") {
          field = &read.ipv6;
        }
        break;
      case 5:
        if (key == "event") field = &read.event;
        break;
      case 7:
        if (key == "peer_id") {
          field = &read.peerId;
        } else if (key == "compact") {
          field = &read.compact;
        }
        break;
      case 8:
        if (key == "uploaded") {
          field = &read.uploaded;
        } else if (key == "num_want") {
          field = &read.numWant;
        }
        break;
      case 9:
        if (key == "info_hash") {
          field = &read.infoHash;
          read.infoHashKey = &value;
        }
        break;
      case 10:
        if (key == "downloaded") {
          field = &read.downloaded;
        } else if (key == "no_peer_id") {
          field = &read.noPeerId;
        }
        break;
      default:
        break;
    }
    if (field) *field = value;
  }
  return read;
}

// One announce as it is recorded: the fields of an announce record, borrowing their texts from
// the request (or from a queued record).
struct AnnounceFields {
  std::string_view info_hash;
  std::string_view ip;
  // With IPv6 on and ip IPv6 text: the IPv4 address the peer gave too, or empty.
  std::string_view ipv4;
  std::string_view event;
  int32_t port = 0;
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;
  std::string_view peer_id;
};

AnnounceFields FieldsOf(const AnnounceRecord& record) {
  return {record.info_hash, record.ip,         {},          record.event,  record.port,
          record.uploaded,  record.downloaded, record.left, record.peer_id};
}

bool IsIPv6Text(std::string_view ip) { return ip.find(':') != std::string_view::npos; }

bool IsPrivate(std::string_view address, bool ipv6) {
  return IsPrivateAddress(address) || (ipv6 && IsPrivateIPv6(address));
}

bool OnlyDigitsAndDots(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool IsCommonP2PPort(uint32_t port) {
  return (port >= 6881 && port <= 6999) || (port >= 411 && port <= 413) || port == 1214 ||
         port == 4662 || port == 6346 || port == 6347;
}

void Fail(HttpResponse& response, metrics::Transport transport, std::string_view text,
          bool clearCompress) {
  metrics::CountAnnounce(transport, text);
  response.body = FailureBody(text);
  if (clearCompress) response.compress = false;
}

// The memory variant of ApplyAnnounce.
void ApplyInMemory(CTracker& tracker, CSwarm& swarm, const AnnounceFields& record) {
  if (record.event != "stopped") {
    const PeerAnnounce announce{record.peer_id,          record.ip,         record.port,
                                record.uploaded,         record.downloaded, record.left,
                                tracker.m_settings.ipv6, record.ipv4};
    if (swarm.RecordAnnounce(announce, GetUptime()) && tracker.m_settings.countUniquePeers) {
      tracker.AddUniquePeer(std::string(record.ip));
    }
    if (record.event == "completed" && tracker.m_completed) {
      auto* old = tracker.m_completed->GetItemAs<CAtomLong>(record.info_hash);
      if (old) {
        old->SetValue(old->GetValue() + 1);
      } else {
        tracker.m_completed->SetItem(record.info_hash, std::make_unique<CAtomLong>(1));
      }
    }
    return;
  }
  // A "stopped" counts only from an address the peer was recorded with.
  const std::optional<std::string> removed = swarm.RecordStop(record.peer_id, record.ip);
  if (removed && tracker.m_settings.countUniquePeers) tracker.RemoveUniquePeer(*removed);
}

// The database variant of ApplyAnnounce: the memory tables are not touched. The row is written
// by the database thread a moment later; the torrent's read copy, when there is one, has it at
// once.
void ApplyInDatabase(CTracker& tracker, const AnnounceFields& record) {
  // The columns hold exactly 20 bytes; the announce checks and the link both see to the
  // lengths, so only a caller of ApplyAnnounce that skips them brings others.
  if (record.info_hash.size() != kHashLength || record.peer_id.size() != kPeerIdLength) return;
  DStateWrite write;
  std::memcpy(write.hash, record.info_hash.data(), kHashLength);
  std::memcpy(write.peerId, record.peer_id.data(), kPeerIdLength);
  write.ip = std::string(record.ip);
  write.port = record.port;
  write.uploaded = record.uploaded;
  write.downloaded = record.downloaded;
  write.left = record.left;
  const bool stopped = record.event == "stopped";
  write.kind = stopped                       ? DStateWrite::Kind::kStopped
               : record.event == "completed" ? DStateWrite::Kind::kCompleted
                                             : DStateWrite::Kind::kAnnounce;
  const uint64_t seq = tracker.Database().QueueWrite(std::move(write));
  if (stopped) {
    tracker.m_dstateCopies.RecordStop(record.info_hash, record.peer_id, record.ip, seq);
  } else {
    tracker.m_dstateCopies.RecordAnnounce(record.info_hash, record.peer_id, record.ip, record.port,
                                          seq);
  }
}

// One peer of a list answer: keys in byte order, each only when the entry has it.
void AppendPeerDictionary(std::string& out, const CachedPeer& peer, bool withPeerId) {
  out += 'd';
  if (peer.HasIp()) {
    out += "2:ip";
    AppendString(out, peer.Ip());
  }
  if (withPeerId) {
    out += "7:peer id";
    AppendString(out, peer.PeerId());
  }
  if (peer.HasPort()) {
    out += "4:port";
    AppendInteger(out, peer.Port());
  }
  out += 'e';
}

// A compact "peers" or "peers6" value (size bytes a peer): taken from the front of a hand-out
// list (a swarm's, or a read copy's with the peers in the database), which has been refilled
// when it held too few.
template <typename List>
void AppendCompactPeers(std::string& body, List& list, std::size_t wanted, std::size_t size) {
  // An entry without a usable address or port is handed out all the same, adding no bytes,
  // and the walk goes on until enough peers are collected or the list ends.
  std::size_t used = 0;
  std::size_t peers = 0;
  while (used < list.Waiting() && peers < wanted) {
    if (list.CompactAt(used++)) ++peers;
  }
  body += std::to_string(peers * size);
  body += ':';
  std::size_t at = body.size();
  body.resize(at + peers * size);
  for (std::size_t i = 0; i < used; ++i) {
    const char* peer = list.CompactAt(i);
    if (!peer) continue;
    std::memcpy(body.data() + at, peer, size);
    at += size;
  }
  list.HandOut(used);
}

// The dictionaries of a "peers" list, from the same lists.
template <typename List>
void AppendPeerList(std::string& body, List& list, std::size_t wanted, bool noPeerId) {
  const std::size_t given = std::min<std::size_t>(wanted, list.Waiting());
  body.reserve(body.size() + given * 64 + 2);
  for (std::size_t i = 0; i < given; ++i) AppendPeerDictionary(body, list.EntryAt(i), !noPeerId);
  list.HandOut(given);
}

template <typename List>
void AppendPeers(std::string& body, HttpResponse& response, List& list, std::size_t wanted,
                 bool compact, bool noPeerId) {
  if (compact) {
    response.compress = false;
    AppendCompactPeers(body, list, wanted, 6);
  } else {
    body += 'l';
    AppendPeerList(body, list, wanted, noPeerId);
    body += 'e';
  }
}

}  // namespace

void CTracker::ServeAnnounce(const HttpRequest& request, HttpResponse& response, const UserInfo&) {
  const metrics::Transport transport =
      request.transport == Transport::kUdp ? metrics::Transport::kUdp : metrics::Transport::kHttp;
  response.status = "200 OK";
  response.headers.emplace("Content-Type", "text/plain");

  const AnnounceParams params = ReadParams(request.params);
  const std::string_view hash = params.infoHash;
  if (hash.empty()) return Fail(response, transport, "info hash missing", true);
  // Every table is keyed by the 20-byte hash, and the database columns hold exactly 20 bytes.
  if (hash.size() != kHashLength)
    return Fail(response, transport, "info hash not of length 20", true);
  if (m_allowed && !m_allowed->GetItem(hash)) {
    return Fail(response, transport,
                "requested download is not authorized for use with this tracker", true);
  }

  const std::string address = request.PeerAddress();
  const bool ipv6 = m_settings.ipv6;
  std::string_view ipParam = params.ip;
  // With IPv6 on, an IPv6 "ip" parameter stands in its canonical text, the one form every table
  // and ban list compares; the other family's address of a dual-stack client likewise.
  const std::optional<std::string> ipParam6 =
      ipv6 && IsIPv6Text(ipParam) ? CanonicalIPv6(ipParam) : std::nullopt;
  const std::optional<std::string> extra6 =
      ipv6 && !params.ipv6.empty() ? CanonicalIPv6(params.ipv6) : std::nullopt;
  const std::string_view extra4 =
      ipv6 && IsCanonicalDotted(params.ipv4) ? params.ipv4 : std::string_view();
  if (m_settings.ipBanMode == 1 &&
      (IsIPBanned(address) || IsIPBanned(std::string(ipParam)) ||
       (ipParam6 && IsIPBanned(*ipParam6)) || (extra6 && IsIPBanned(*extra6)) ||
       (!extra4.empty() && IsIPBanned(std::string(extra4))))) {
    return Fail(response, transport, "Your IP has been banned from this tracker.", true);
  }
  if (m_settings.ipBanMode == 2 && !(IsIPBanned(address) && IsIPBanned(std::string(ipParam)))) {
    return Fail(response, transport, "Your IP has not been cleared for use on this tracker.", true);
  }
  if (m_settings.blockPrivateIp == 1 && !ipParam.empty() && IsPrivate(ipParam, ipv6)) {
    ipParam = {};
  }
  const bool ipUsable =
      !ipParam.empty() &&
      ((ipParam.size() <= kMaxAddressLength && OnlyDigitsAndDots(ipParam)) || ipParam6.has_value());
  // The rule for taking an address the client names instead of the one it connects from.
  auto mayOverride = [&] {
    if (m_settings.onlyLocalOverrideIp == 1) return IsPrivate(address, ipv6);
    return m_settings.onlyLocalOverrideIp == 0;
  };
  const bool takeIpParam = ipUsable && mayOverride();

  const std::string_view event = params.event;
  const std::string_view peerId = params.peerId;
  const bool noPeerId = params.noPeerId == "1";
  const bool compact = params.compact == "1";
  std::string_view userAgent = Field(request.headers, "User-Agent");
  std::string_view userAgentLower = Field(request.headers, "User-agent");
  if (userAgent.empty()) userAgent = "Unknown";
  if (userAgentLower.empty()) userAgentLower = "Unknown";

  if (m_settings.restrictedPeerSpoofing == 1) {
    const bool spoofedAzureus = !peerId.starts_with("-AZ") && userAgent.starts_with("Azureus");
    const bool spoofedBitTorrent = userAgent.starts_with("BitTorrent/3.") &&
                                   (peerId.starts_with("S5") || peerId.starts_with("S\x05"));
    if (spoofedAzureus || spoofedBitTorrent) {
      return Fail(response, transport,
                  "This tracker does not allow client spoofing. Please disable client spoofing "
                  "in your client configuration.",
                  false);
    }
  }

  if (m_settings.banMode == 1 || m_settings.banMode == 2) {
    const bool listed = IsClientBanned(std::string(userAgent), true) ||
                        IsClientBanned(std::string(userAgentLower), true) ||
                        IsClientBanned(std::string(peerId), false);
    if (listed == (m_settings.banMode == 1)) {
      return Fail(response, transport,
                  "Client Version is banned. Check with the tracker administrator", false);
    }
  }

  if (!event.empty() && event != "started" && event != "completed" && event != "stopped") {
    return Fail(response, transport, "invalid event", true);
  }
  if (params.port.empty()) return Fail(response, transport, "port missing", true);
  if (params.uploaded.empty()) return Fail(response, transport, "uploaded missing", true);
  if (params.downloaded.empty()) return Fail(response, transport, "downloaded missing", true);
  if (params.left.empty()) return Fail(response, transport, "left missing", true);
  if (peerId.size() != kPeerIdLength)
    return Fail(response, transport, "peer id not of length 20", true);

  AnnounceFields record;
  record.info_hash = hash;
  record.ip =
      takeIpParam ? (ipParam6 ? std::string_view(*ipParam6) : ipParam) : std::string_view(address);
  // BEP 7: a dual-stack client names its address of the other family. Taken as an "ip" would
  // be, and only where the bans would clear it; the peer is then kept by its IPv6 address with
  // the IPv4 one beside it.
  if (ipv6 && mayOverride()) {
    auto takes = [&](std::string_view extra) {
      return !(m_settings.blockPrivateIp == 1 && IsPrivate(extra, true)) &&
             (m_settings.ipBanMode != 2 || IsIPBanned(std::string(extra)));
    };
    if (!IsIPv6Text(record.ip) && extra6 && takes(*extra6)) {
      record.ipv4 = record.ip;
      record.ip = *extra6;
    } else if (IsIPv6Text(record.ip) && !extra4.empty() && takes(extra4)) {
      record.ipv4 = extra4;
    }
  }
  record.event = event;
  record.port = AtoI(params.port);
  record.uploaded = StringToInt64(params.uploaded);
  record.downloaded = StringToInt64(params.downloaded);
  record.left = StringToInt64(params.left);
  record.peer_id = peerId;

  if (m_settings.blacklistCommonP2PPorts != 0 &&
      IsCommonP2PPort(static_cast<uint32_t>(record.port))) {
    return Fail(response, transport,
                "Listen port " + std::string(params.port) +
                    " is blacklisted from this server, please adjust your settings",
                false);
  }
  if (record.downloaded < 0 || record.uploaded < 0 || m_settings.restrictOverflow == 1) {
    const bool restrictOverflow = m_settings.restrictOverflow == 1;
    const int64_t overflowLimit =
        restrictOverflow
            ? std::max(StringToInt64(m_settings.restrictOverflowLimit), kLeastOverflowLimit)
            : 0;
    if (record.downloaded < 0 || (restrictOverflow && record.downloaded >= overflowLimit)) {
      return Fail(response, transport, "Amount reported downloaded is invaild", false);
    }
    if (record.uploaded < 0 || (restrictOverflow && record.uploaded >= overflowLimit)) {
      return Fail(response, transport, "Amount reported uploaded is invaild", false);
    }
  }
  metrics::CountAnnounce(transport, {});

  // The torrent's swarm holds its hand-out list too; with the peers in the database the list
  // lives apart, so the memory table stays empty.
  // Compared as unsigned, so a negative "num_want" asks for the most there is.
  uint32_t wanted = static_cast<uint32_t>(params.numWant.empty() ? m_settings.responseSize
                                                                 : AtoI(params.numWant));
  if (wanted > static_cast<uint32_t>(m_settings.maxGive)) {
    wanted = static_cast<uint32_t>(m_settings.maxGive);
  }

  const std::string& hashKey = *params.infoHashKey;
  CSwarm* swarm = nullptr;
  if (m_settings.mysqlOverrideDState) {
    // The copy first, so that it holds this announce too; the read it may ask for then comes
    // after the announce's own write.
    const bool readDue = m_dstateCopies.Ask(hashKey, MonotonicMs());
    ApplyInDatabase(*this, record);
    if (readDue) {
      Database().RequestPeers(hashKey);
      m_dstateCopies.Requested(hashKey, MonotonicMs());
    }
  } else {
    swarm = &m_peersTable.GetOrCreate(hashKey);
    ApplyInMemory(*this, *swarm, record);
  }

  if (m_linkAnnounce) {
    CAtomDicti message;
    message.SetItem("info_hash", std::make_unique<CAtomString>(std::string(record.info_hash)));
    message.SetItem("ip", std::make_unique<CAtomString>(std::string(record.ip)));
    if (!event.empty()) message.SetItem("event", std::make_unique<CAtomString>(std::string(event)));
    message.SetItem("port", std::make_unique<CAtomLong>(record.port));
    message.SetItem("uploaded", std::make_unique<CAtomLong>(record.uploaded));
    message.SetItem("downloaded", std::make_unique<CAtomLong>(record.downloaded));
    message.SetItem("left", std::make_unique<CAtomLong>(record.left));
    message.SetItem("peer_id", std::make_unique<CAtomString>(std::string(record.peer_id)));
    m_linkAnnounce(Encode(&message));
  }

  // A client gets the peers of its own family, both when it gave an address of each.
  const bool v6Client = m_settings.ipv6 && IsIPv6Text(record.ip);
  const bool v4Client = !v6Client || !record.ipv4.empty();
  std::string& body = response.body;
  body = 'd';
  if (!swarm) {
    // The peers in the database have no counts here; UDP answers carry zeros then.
    body += "8:intervali";
    body += std::to_string(m_settings.announceInterval);
    body += "e5:peers";
    if (!v6Client || !compact) {
      // A dictionary answer lists the rows of both families from the one list.
      AppendPeers(body, response, *m_dstateCopies.ListFor(hashKey, wanted), wanted, compact,
                  noPeerId);
    } else {
      response.compress = false;
      if (v4Client) {
        AppendCompactPeers(body, *m_dstateCopies.ListFor(hashKey, wanted), wanted, 6);
      } else {
        body += "0:";
      }
      body += "6:peers6";
      AppendCompactPeers(body, *m_dstateCopies.List6For(hashKey, wanted), wanted, 18);
    }
    body += 'e';
    return;
  }
  CSwarm& list = *swarm;
  list.SetAsked(true);
  if (v4Client && list.Waiting() < wanted) {
    list.Refill();
    list.Shuffle();
  }
  if (v6Client && list.Waiting6() < wanted) list.Refill6();
  if (m_settings.announceCounts || request.transport == Transport::kUdp) {
    const SwarmCounts counts = list.Counts();
    body += "8:completei";
    body += std::to_string(counts.seeders);
    body += "e10:incompletei";
    body += std::to_string(counts.leechers);
    body += 'e';
  }
  body += "8:intervali";
  body += std::to_string(m_settings.announceInterval);
  body += "e5:peers";
  if (!v6Client) {
    AppendPeers(body, response, list, wanted, compact, noPeerId);
  } else if (compact) {
    // An IPv6 client still gets "peers" (empty unless it gave an IPv4 address too): clients
    // that read only "peers" then see no peers rather than a malformed answer.
    response.compress = false;
    if (v4Client) {
      AppendCompactPeers(body, list, wanted, 6);
    } else {
      body += "0:";
    }
    body += "6:peers6";
    CSwarm::CList6 list6 = list.List6();
    AppendCompactPeers(body, list6, wanted, 18);
  } else {
    // One list for both families, so at most wanted peers in all: a dual-stack client gets
    // half of them from each (the rest from the other family when one runs short).
    CSwarm::CList6 list6 = list.List6();
    std::size_t v4Wanted = 0;
    if (v4Client) {
      const std::size_t v6Share = std::min<std::size_t>(wanted / 2, list6.Waiting());
      v4Wanted = std::min<std::size_t>(wanted - v6Share, list.Waiting());
    }
    body += 'l';
    AppendPeerList(body, list, v4Wanted, noPeerId);
    AppendPeerList(body, list6, wanted - v4Wanted, noPeerId);
    body += 'e';
  }
  body += 'e';
}

void CTracker::ApplyAnnounce(const AnnounceRecord& record) {
  if (m_settings.mysqlOverrideDState) {
    ApplyInDatabase(*this, FieldsOf(record));
  } else {
    ApplyInMemory(*this, m_peersTable.GetOrCreate(record.info_hash), FieldsOf(record));
  }
}

void CTracker::AddUniquePeer(const std::string& ip) { m_uniqueIps->Add(ip); }

void CTracker::RemoveUniquePeer(const std::string& ip) { m_uniqueIps->Remove(ip); }

void CTracker::CountUniquePeers() {
  auto counted = std::make_unique<CUniqueAddresses>();
  // Sized for as many addresses as the last count found: a million are counted again without
  // growing the table twenty times on the way.
  if (m_uniqueIps) counted->Reserve(m_uniqueIps->Size());
  m_peersTable.CountAddresses(*counted);
  counted->Fit();
  m_uniqueIps = std::move(counted);
}
