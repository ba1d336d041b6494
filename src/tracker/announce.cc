// "/announce": the checks of an announce, recording it (in memory or in the database), the link
// hand-off, the peer list cache and the answer. Also the unique IP counting that rides on the
// peer records.
#include <algorithm>
#include <string>
#include <string_view>

#include "bencode/bencode.h"
#include "db/mysql.h"
#include "tracker/peer_list_cache.h"
#include "tracker/tracker.h"
#include "util/globals.h"
#include "util/number.h"
#include "util/text.h"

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

bool IsPrivateAddress(std::string_view ip) {
  if (ip.starts_with("192.168.") || ip.starts_with("169.254.") || ip.starts_with("10.")) {
    return true;
  }
  // 172.16. to 172.31., and 172.32. as well.
  if (ip.size() >= 7 && ip.starts_with("172.") && ip[6] == '.') {
    const int second = (ip[4] - '0') * 10 + (ip[5] - '0');
    if (ip[4] >= '0' && ip[4] <= '9' && ip[5] >= '0' && ip[5] <= '9' && second >= 16 &&
        second <= 32) {
      return true;
    }
  }
  return ip == "127.0.0.1";
}

bool OnlyDigitsAndDots(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool IsCommonP2PPort(uint32_t port) {
  return (port >= 6881 && port <= 6999) || (port >= 411 && port <= 413) || port == 1214 ||
         port == 4662 || port == 6346 || port == 6347;
}

void AppendInteger(std::string& out, int64_t value) {
  out += 'i';
  out += std::to_string(value);
  out += 'e';
}

void Fail(HttpResponse& response, std::string_view text, bool clearCompress) {
  response.body = FailureBody(text);
  if (clearCompress) response.compress = false;
}

// The entry under key as T, made empty first when there is none. Null when the entry is of
// another type: a table holding something unexpected is left alone.
template <typename T>
T* GetOrCreate(CAtomDicti& table, const std::string& key) {
  CAtom* item = table.GetItem(key);
  if (!item) item = table.SetItem(key, std::make_unique<T>());
  return item->As<T>();
}

// Stores the value under key, in place when the key already holds an integer: the announces of
// known peers then allocate nothing.
void SetLong(CAtomDicti& table, std::string_view key, int64_t value) {
  if (auto* number = table.GetItemAs<CAtomLong>(key)) {
    number->SetValue(value);
  } else {
    table.SetItem(key, std::make_unique<CAtomLong>(value));
  }
}

void AppendString(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// Appends the torrent's current peers to what is left in the list and shuffles the lot.
void RefillPeerList(CTracker& tracker, const std::string& hash, CPeerList& list) {
  if (tracker.m_settings.mysqlOverrideDState) {
    CMySQLQuery query("SELECT bid,bip,bport FROM dstate WHERE bhash='" + EscapeSQL(hash) + "'");
    list.Reserve(0);
    for (std::vector<std::string> row = query.NextRow(); row.size() == 3; row = query.NextRow()) {
      list.Append({std::move(row[0]), std::move(row[1]), StringToInt64(row[2]), true, true});
    }
  } else if (tracker.m_peers) {
    if (const auto* torrent = GetOrCreate<CAtomDicti>(*tracker.m_peers, hash)) {
      list.Reserve(torrent->GetValuePtr().size());
      for (const auto& [peerId, value] : torrent->GetValuePtr()) {
        const auto* peer = AtomAs<CAtomDicti>(value.get());
        if (!peer) continue;
        CachedPeer entry;
        entry.peerId = peerId;
        if (const CAtom* ip = peer->GetItem("ip")) {
          entry.ip = ip->ToString();
          entry.hasIp = true;
        }
        if (const auto* port = peer->GetItemAs<CAtomLong>("port")) {
          entry.port = port->GetValue();
          entry.hasPort = true;
        }
        list.Append(std::move(entry));
      }
    }
  }
  list.Randomize();
}

// One peer of a list answer: keys in byte order, each only when the entry has it.
void AppendPeerDictionary(std::string& out, const CachedPeer& peer, bool withPeerId) {
  out += 'd';
  if (peer.hasIp) {
    out += "2:ip";
    AppendString(out, peer.ip);
  }
  if (withPeerId) {
    out += "7:peer id";
    AppendString(out, peer.peerId);
  }
  if (peer.hasPort) {
    out += "4:port";
    AppendInteger(out, peer.port);
  }
  out += 'e';
}

}  // namespace

void CTracker::ServeAnnounce(const HttpRequest& request, HttpResponse& response, const UserInfo&) {
  response.status = "200 OK";
  response.headers.emplace("Content-Type", "text/plain");

  const HttpRequest::Fields& params = request.params;
  const std::string& hash = Field(params, "info_hash");
  if (hash.empty()) return Fail(response, "info hash missing", true);
  // Every table is keyed by the 20-byte hash, and the database columns hold exactly 20 bytes.
  if (hash.size() != kHashLength) return Fail(response, "info hash not of length 20", true);
  if (m_allowed && !m_allowed->GetItem(hash)) {
    return Fail(response, "requested download is not authorized for use with this tracker", true);
  }

  const std::string address = request.PeerAddress();
  std::string ipParam = Field(params, "ip");
  if (m_settings.ipBanMode == 1 && (IsIPBanned(address) || IsIPBanned(ipParam))) {
    return Fail(response, "Your IP has been banned from this tracker.", true);
  }
  if (m_settings.ipBanMode == 2 && !(IsIPBanned(address) && IsIPBanned(ipParam))) {
    return Fail(response, "Your IP has not been cleared for use on this tracker.", true);
  }
  if (m_settings.blockPrivateIp == 1 && !ipParam.empty() && IsPrivateAddress(ipParam)) {
    ipParam.clear();
  }
  const bool ipUsable =
      !ipParam.empty() && ipParam.size() <= kMaxAddressLength && OnlyDigitsAndDots(ipParam);
  bool takeIpParam = false;
  if (m_settings.onlyLocalOverrideIp == 1) {
    takeIpParam = ipUsable && IsPrivateAddress(address);
  } else if (m_settings.onlyLocalOverrideIp == 0) {
    takeIpParam = ipUsable;
  }

  const std::string& event = Field(params, "event");
  const std::string& portText = Field(params, "port");
  const std::string& uploadedText = Field(params, "uploaded");
  const std::string& downloadedText = Field(params, "downloaded");
  const std::string& leftText = Field(params, "left");
  const std::string& peerId = Field(params, "peer_id");
  const std::string& numWant = Field(params, "num_want");
  const bool noPeerId = Field(params, "no_peer_id") == "1";
  const bool compact = Field(params, "compact") == "1";
  std::string_view userAgent = Field(request.headers, "User-Agent");
  std::string_view userAgentLower = Field(request.headers, "User-agent");
  if (userAgent.empty()) userAgent = "Unknown";
  if (userAgentLower.empty()) userAgentLower = "Unknown";

  if (m_settings.restrictedPeerSpoofing == 1) {
    const bool spoofedAzureus = !peerId.starts_with("-AZ") && userAgent.starts_with("Azureus");
    const bool spoofedBitTorrent = userAgent.starts_with("BitTorrent/3.") &&
                                   (peerId.starts_with("S5") || peerId.starts_with("S\x05"));
    if (spoofedAzureus || spoofedBitTorrent) {
      return Fail(response,
                  "This tracker does not allow client spoofing. Please disable client spoofing "
                  "in your client configuration.",
                  false);
    }
  }

  if (m_settings.banMode == 1 || m_settings.banMode == 2) {
    const bool listed = IsClientBanned(std::string(userAgent), true) ||
                        IsClientBanned(std::string(userAgentLower), true) ||
                        IsClientBanned(peerId, false);
    if (listed == (m_settings.banMode == 1)) {
      return Fail(response, "Client Version is banned. Check with the tracker administrator",
                  false);
    }
  }

  if (!event.empty() && event != "started" && event != "completed" && event != "stopped") {
    return Fail(response, "invalid event", true);
  }
  if (portText.empty()) return Fail(response, "port missing", true);
  if (uploadedText.empty()) return Fail(response, "uploaded missing", true);
  if (downloadedText.empty()) return Fail(response, "downloaded missing", true);
  if (leftText.empty()) return Fail(response, "left missing", true);
  if (peerId.size() != kPeerIdLength) return Fail(response, "peer id not of length 20", true);

  AnnounceRecord record;
  record.info_hash = hash;
  record.ip = takeIpParam ? std::move(ipParam) : address;
  record.event = event;
  record.port = AtoI(portText);
  record.uploaded = StringToInt64(uploadedText);
  record.downloaded = StringToInt64(downloadedText);
  record.left = StringToInt64(leftText);
  record.peer_id = peerId;

  if (m_settings.blacklistCommonP2PPorts != 0 &&
      IsCommonP2PPort(static_cast<uint32_t>(record.port))) {
    return Fail(
        response,
        "Listen port " + portText + " is blacklisted from this server, please adjust your settings",
        false);
  }
  const int64_t overflowLimit =
      std::max(StringToInt64(m_settings.restrictOverflowLimit), kLeastOverflowLimit);
  const bool restrictOverflow = m_settings.restrictOverflow == 1;
  if (record.downloaded < 0 || (restrictOverflow && record.downloaded >= overflowLimit)) {
    return Fail(response, "Amount reported downloaded is invaild", false);
  }
  if (record.uploaded < 0 || (restrictOverflow && record.uploaded >= overflowLimit)) {
    return Fail(response, "Amount reported uploaded is invaild", false);
  }

  ApplyAnnounce(record);

  // Compared as unsigned, so a negative "num_want" asks for the most there is.
  uint32_t wanted =
      static_cast<uint32_t>(numWant.empty() ? m_settings.responseSize : AtoI(numWant));
  if (wanted > static_cast<uint32_t>(m_settings.maxGive)) {
    wanted = static_cast<uint32_t>(m_settings.maxGive);
  }

  if (m_linkAnnounce) {
    CAtomDicti message;
    message.SetItem("info_hash", std::make_unique<CAtomString>(record.info_hash));
    message.SetItem("ip", std::make_unique<CAtomString>(record.ip));
    if (!event.empty()) message.SetItem("event", std::make_unique<CAtomString>(event));
    message.SetItem("port", std::make_unique<CAtomLong>(record.port));
    message.SetItem("uploaded", std::make_unique<CAtomLong>(record.uploaded));
    message.SetItem("downloaded", std::make_unique<CAtomLong>(record.downloaded));
    message.SetItem("left", std::make_unique<CAtomLong>(record.left));
    message.SetItem("peer_id", std::make_unique<CAtomString>(record.peer_id));
    m_linkAnnounce(Encode(&message));
  }

  CPeerList& list = m_peerListCache->GetOrCreate(hash);
  m_peerListAsked.insert(hash);
  if (list.Size() < wanted) RefillPeerList(*this, hash, list);

  const std::size_t given = std::min<std::size_t>(wanted, list.Size());
  std::string& body = response.body;
  body.reserve(64 + given * (compact ? 6 : 64));
  body = "d8:interval";
  AppendInteger(body, m_settings.announceInterval);
  body += "5:peers";
  if (compact) {
    response.compress = false;
    // An entry without a usable address or port is handed out all the same, adding no bytes,
    // and the walk goes on until enough peers are collected or the list ends.
    std::string peers;
    peers.reserve(given * 6);
    std::size_t used = 0;
    while (used < list.Size() && peers.size() / 6 < wanted) {
      const CachedPeer& peer = list.At(used++);
      if (peer.hasIp && peer.hasPort) {
        peers += CompactPeer(peer.ip, static_cast<uint16_t>(peer.port));
      }
    }
    AppendString(body, peers);
    list.PopFront(used);
  } else {
    body += 'l';
    for (std::size_t i = 0; i < given; ++i) AppendPeerDictionary(body, list.At(i), !noPeerId);
    body += 'e';
    list.PopFront(given);
  }
  body += 'e';
}

void CTracker::ApplyAnnounce(const AnnounceRecord& record) {
  const std::string& hash = record.info_hash;
  const std::string& peerId = record.peer_id;
  const std::string& ip = record.ip;

  if (m_settings.mysqlOverrideDState) {
    const std::string escapedHash = EscapeSQL(hash);
    if (record.event != "stopped") {
      CMySQLQuery replace(
          "REPLACE INTO dstate (bhash,bid,bip,bport,buploaded,bdownloaded,bleft,btime) "
          "VALUES('" +
          escapedHash + "','" + EscapeSQL(peerId) + "','" +
          EscapeSQL(std::string_view(ip).substr(0, 15)) + "'," + std::to_string(record.port) + "," +
          std::to_string(record.uploaded) + "," + std::to_string(record.downloaded) + "," +
          std::to_string(record.left) + ",NOW())");
      if (record.event == "completed") {
        // Fails for a torrent completed before; the update below counts either way.
        CMySQLQuery insert("INSERT INTO completed (bhash) VALUES('" + escapedHash + "')");
        CMySQLQuery update("UPDATE completed SET bcompleted=bcompleted+1 WHERE bhash='" +
                           escapedHash + "'");
      }
    } else {
      CMySQLQuery remove("DELETE FROM dstate WHERE bhash='" + escapedHash + "' AND bid='" +
                         EscapeSQL(peerId) + "' AND bip='" + EscapeSQL(ip) + "'");
    }
    return;
  }

  if (!m_peers) return;
  CAtomDicti* torrent = GetOrCreate<CAtomDicti>(*m_peers, hash);

  if (record.event != "stopped") {
    if (torrent) {
      if (auto* peer = torrent->GetItemAs<CAtomDicti>(peerId)) {
        // A known peer keeps the address, port and first-seen time of its first announce.
        SetLong(*peer, "uploaded", record.uploaded);
        SetLong(*peer, "downloaded", record.downloaded);
        SetLong(*peer, "left", record.left);
      } else {
        auto peerRecord = std::make_unique<CAtomDicti>();
        peerRecord->SetItem("ip", std::make_unique<CAtomString>(ip));
        peerRecord->SetItem("port", std::make_unique<CAtomLong>(record.port));
        peerRecord->SetItem("uploaded", std::make_unique<CAtomLong>(record.uploaded));
        peerRecord->SetItem("downloaded", std::make_unique<CAtomLong>(record.downloaded));
        peerRecord->SetItem("left", std::make_unique<CAtomLong>(record.left));
        peerRecord->SetItem("connected", std::make_unique<CAtomLong>(GetUptime()));
        torrent->SetItem(peerId, std::move(peerRecord));
        if (m_settings.countUniquePeers) AddUniquePeer(ip);
      }
      if (m_announceTimes) {
        if (auto* times = GetOrCreate<CAtomDicti>(*m_announceTimes, hash)) {
          SetLong(*times, peerId, GetUptime());
        }
      }
    }
    if (record.event == "completed" && m_completed) {
      const auto* old = m_completed->GetItemAs<CAtomLong>(hash);
      SetLong(*m_completed, hash, (old ? old->GetValue() : 0) + 1);
    }
    return;
  }

  // A "stopped" counts only from the address the peer was recorded with.
  if (!torrent) return;
  const auto* peer = torrent->GetItemAs<CAtomDicti>(peerId);
  const CAtom* recordedIp = peer ? peer->GetItem("ip") : nullptr;
  if (!recordedIp || recordedIp->ToString() != ip) return;
  torrent->DelItem(peerId);
  if (m_announceTimes) {
    if (auto* times = GetOrCreate<CAtomDicti>(*m_announceTimes, hash)) times->DelItem(peerId);
  }
  if (m_settings.countUniquePeers) RemoveUniquePeer(ip);
}

void CTracker::AddUniquePeer(const std::string& ip) {
  if (auto* count = m_uniqueIps->GetItemAs<CAtomInt>(ip)) {
    count->SetValue(count->GetValue() + 1);
  } else {
    m_uniqueIps->SetItem(ip, std::make_unique<CAtomInt>(1));
  }
}

void CTracker::RemoveUniquePeer(const std::string& ip) {
  auto* count = m_uniqueIps->GetItemAs<CAtomInt>(ip);
  if (count && count->GetValue() >= 2) {
    count->SetValue(count->GetValue() - 1);
  } else {
    m_uniqueIps->DelItem(ip);
  }
}

void CTracker::CountUniquePeers() {
  m_uniqueIps = std::make_unique<CAtomDicti>();
  for (const auto& [hash, torrent] : m_peers->GetValuePtr()) {
    const auto* peers = AtomAs<CAtomDicti>(torrent.get());
    if (!peers) continue;
    for (const auto& [peerId, record] : peers->GetValuePtr()) {
      const auto* peer = AtomAs<CAtomDicti>(record.get());
      if (!peer) continue;
      if (const CAtom* ip = peer->GetItem("ip")) AddUniquePeer(ip->ToString());
    }
  }
}
