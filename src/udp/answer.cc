/*
 * Turns a decoded UdpRequest into an HttpRequest, runs it through CRequestHandler::HandleGet and
 * packs the bencoded reply into a UDP packet. An announce makes one handler call, and
 * ForEachTopLevel reads its flat body in place without building atoms. A scrape makes one call per
 * hash and decodes each nested body with Decode. Both paths end early with an error packet when
 * the status is not "200 OK" or the body holds a failure reason. Nothing is kept here between
 * requests.
 */
#include "udp/answer.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "bencode/atom.h"
#include "bencode/bencode.h"
#include "http/handler.h"
#include "http/request_parser.h"
#include "util/text.h"

namespace {

// The position is the packet's event number, so the order is fixed by the protocol: 2 gives
// "started". Entry 0 only fills its place, since UdpAnnounceRequest drops the parameter for it.
constexpr std::string_view kEvents[] = {"", "completed", "started", "stopped"};

std::string DecimalOf(int64_t value) { return std::to_string(value); }

// The URL data's path, or the announce path of a URL without one.
void SplitUrlData(std::string_view urlData, std::string& path, HttpRequest::Fields& params) {
  const std::size_t question = urlData.find('?');
  // Without a '?', question is npos and substr takes the whole text. "/x/announce?a=1" gives the
  // path "/x/announce" and the query "a=1"; "?a=1" gives "/announce" and the same query.
  path = std::string(urlData.substr(0, question));
  if (path.empty()) path = "/announce";
  if (question != std::string_view::npos) ParseQuery(urlData.substr(question + 1), params);
}

// The scrape path of an announce path, as clients derive it over HTTP: "announce" at the start
// of the last component becomes "scrape"; any other path stays (and is answered as it is).
std::string ScrapePathOf(std::string path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t last = slash == std::string::npos ? 0 : slash + 1;
  // Only the first 8 characters of the component are compared, so a suffix stays:
  // "/x/announce.php" becomes "/x/scrape.php". last is at most path.size(), which compare accepts,
  // so an empty last component merely fails to match.
  if (path.compare(last, 8, "announce") == 0) path.replace(last, 8, "scrape");
  return path;
}

// The part common to announce and scrape. The URL data's parameters go in first, so that the
// callers can then overwrite or erase those the packet itself decides.
HttpRequest BaseRequest(const UdpRequest& request, const sockaddr_in6& from) {
  HttpRequest http;
  http.transport = Transport::kUdp;
  http.SetPeer(from);
  http.method = "GET";
  SplitUrlData(request.urlData, http.path, http.params);
  return http;
}

// Clamps instead of wrapping: -1 becomes 0, where a plain cast would send 4294967295, and anything
// above that maximum stays at it.
uint32_t Saturated(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

// The keys of a bencoded dictionary whose values are integers and strings: an announce answer.
// False for anything else.
struct TopLevelValue {
  // Set for an integer value only; otherwise text holds the string. text is a view into the body
  // being read, so it must not outlive that body.
  std::optional<int64_t> integer;
  std::string_view text;
};

// Reads the decimal number from at up to the end character and moves at just past that character.
// With "1800e" and 'e' it yields 1800. On failure at stays where it was.
bool ReadNumber(std::string_view body, std::size_t& at, char end, int64_t& value) {
  const std::size_t stop = body.find(end, at);
  if (stop == std::string_view::npos) return false;
  const auto [next, error] = std::from_chars(body.data() + at, body.data() + stop, value);
  // from_chars stops quietly at the first character that does not fit, so "12x:" is caught only by
  // checking that the whole span was consumed. An empty span is an error by itself.
  if (error != std::errc() || next != body.data() + stop) return false;
  at = stop + 1;
  return true;
}

bool ReadString(std::string_view body, std::size_t& at, std::string_view& text) {
  int64_t length = 0;
  // from_chars accepts a minus sign, so a negative length has to be refused before the cast to
  // unsigned. ReadNumber leaves at no further than body.size(), so the subtraction cannot wrap.
  if (!ReadNumber(body, at, ':', length) || length < 0 ||
      static_cast<uint64_t>(length) > body.size() - at) {
    return false;
  }
  text = body.substr(at, static_cast<std::size_t>(length));
  at += static_cast<std::size_t>(length);
  return true;
}

// Calls fn for each pair as soon as it is read, so fn may already have seen some pairs when the
// result is false. A nested list or dictionary fails, because its 'l' or 'd' is no string length.
template <typename Fn>
bool ForEachTopLevel(std::string_view body, Fn&& fn) {
  if (body.empty() || body[0] != 'd') return false;
  std::size_t at = 1;
  while (at < body.size() && body[at] != 'e') {
    std::string_view key;
    if (!ReadString(body, at, key) || at >= body.size()) return false;
    TopLevelValue value;
    if (body[at] == 'i') {
      ++at;
      int64_t number = 0;
      if (!ReadNumber(body, at, 'e', number)) return false;
      value.integer = number;
    } else if (!ReadString(body, at, value.text)) {
      return false;
    }
    fn(key, value);
  }
  // The closing 'e' must be the body's last byte. If it is absent, at equals body.size() and the
  // test fails; bytes after it fail as well.
  return at + 1 == body.size();
}

std::string StatusError(uint32_t transactionId, const HttpResponse& response) {
  return UdpErrorAnswer(transactionId,
                        response.status.empty() ? "500 Server Error" : response.status);
}

std::string AnswerAnnounce(CRequestHandler& handler, const UdpRequest& request,
                           const sockaddr_in6& from) {
  const HttpRequest http = UdpAnnounceRequest(request, from);
  HttpResponse response;
  handler.HandleGet(http, response, UserInfo{});
  const uint32_t id = request.transactionId;
  if (response.status != "200 OK") return StatusError(id, response);

  // Optional rather than an empty view, so that a failure with an empty text still counts as one.
  std::optional<std::string_view> failure;
  int64_t interval = 0, complete = 0, incomplete = 0;
  std::string_view peers;
  // An IPv6 sender is answered with IPv6 peers (18 bytes each), as the protocol has it.
  const bool ipv6 = http.IsIPv6();
  // Peers under the other family's key are ignored: the packet has no mark for the entry size, so
  // the two kinds cannot be mixed.
  const std::string_view peersKey = ipv6 ? "peers6" : "peers";
  const bool read =
      ForEachTopLevel(response.Body(), [&](std::string_view key, const TopLevelValue& value) {
        if (key == "failure reason") {
          failure = value.text;
        } else if (key == "interval" && value.integer) {
          interval = *value.integer;
        } else if (key == "complete" && value.integer) {
          complete = *value.integer;
        } else if (key == "incomplete" && value.integer) {
          incomplete = *value.integer;
        } else if (key == peersKey && !value.integer) {
          peers = value.text;
        }
      });
  // Tested before read, so a failure reason met ahead of an unreadable part still reaches the
  // client.
  if (failure) return UdpErrorAnswer(id, *failure);
  if (!read) return UdpErrorAnswer(id, "500 Server Error");
  // Whole peers only, and no more than a frame holds (only a response_size above it gives more).
  const std::size_t size = ipv6 ? 18 : 6;
  // The division drops a partial entry at the end. For IPv4, 1,500 bytes are 250 peers, of which
  // 242 are kept, or 1,452 bytes.
  const std::size_t kept = std::min<std::size_t>(
      peers.size() / size,
      static_cast<std::size_t>(ipv6 ? kUdpMaxAnswerPeers6 : kUdpMaxAnswerPeers));
  return UdpAnnounceAnswer(id, Saturated(interval), Saturated(incomplete), Saturated(complete),
                           peers.substr(0, kept * size));
}

// The counts of one torrent in a scrape answer; zeros for a torrent the answer does not hold.
UdpScrapeCounts CountsOf(const CAtom* answer, const UdpHash& hash) {
  UdpScrapeCounts counts;
  const auto* dict = AtomAs<CAtomDicti>(answer);
  const auto* files = dict ? dict->GetItemAs<CAtomDicti>("files") : nullptr;
  // The keys of "files" are the raw 20 hash bytes, not hex, so the view is built with an explicit
  // length and may contain zero bytes.
  const auto* stats =
      files ? files->GetItemAs<CAtomDicti>(std::string_view(hash.data(), hash.size())) : nullptr;
  if (!stats) return counts;
  auto number = [&](std::string_view key) {
    const auto* value = stats->GetItemAs<CAtomLong>(key);
    // A count that is absent or not an integer is sent as 0.
    return value ? Saturated(value->GetValue()) : 0;
  };
  counts.seeders = number("complete");
  counts.completed = number("downloaded");
  counts.leechers = number("incomplete");
  return counts;
}

// The UDP answer carries no hashes: the client matches counts to hashes by position. Each hash
// therefore adds exactly one entry, in request order, and a failure on one of them replaces the
// whole answer with an error.
std::string AnswerScrape(CRequestHandler& handler, const UdpRequest& request,
                         const sockaddr_in6& from) {
  std::vector<UdpScrapeCounts> torrents;
  torrents.reserve(request.hashes.size());
  for (const UdpHash& hash : request.hashes) {
    const HttpRequest http = UdpScrapeRequest(request, hash, from);
    HttpResponse response;
    handler.HandleGet(http, response, UserInfo{});
    if (response.status != "200 OK") return StatusError(request.transactionId, response);
    const std::unique_ptr<CAtom> answer = Decode(response.Body());
    const auto* dict = AtomAs<CAtomDicti>(answer.get());
    if (const auto* failure = dict ? dict->GetItem("failure reason") : nullptr) {
      return UdpErrorAnswer(request.transactionId, failure->ToString());
    }
    torrents.push_back(CountsOf(answer.get(), hash));
  }
  return UdpScrapeAnswer(request.transactionId, torrents);
}

}  // namespace

// Parameters of the URL data that the packet has no field for pass through unchanged.
HttpRequest UdpAnnounceRequest(const UdpRequest& request, const sockaddr_in6& from) {
  HttpRequest http = BaseRequest(request, from);
  const UdpAnnounce& announce = request.announce;
  HttpRequest::Fields& params = http.params;
  // The packet's own fields stand for these parameters: whatever the URL data says of them
  // gives way.
  auto set = [&](std::string_view key, std::string value) {
    params.insert_or_assign(std::string(key), std::move(value));
  };
  set("info_hash", std::string(announce.infoHash.data(), announce.infoHash.size()));
  set("peer_id", std::string(announce.peerId.data(), announce.peerId.size()));
  set("port", DecimalOf(announce.port));
  set("uploaded", DecimalOf(announce.uploaded));
  set("downloaded", DecimalOf(announce.downloaded));
  set("left", DecimalOf(announce.left));
  // An event the protocol does not name is refused as an HTTP one would be.
  if (announce.event < std::size(kEvents)) {
    // Erased rather than left alone, or an event in the URL data would stand in for the packet's
    // "none".
    if (announce.event == 0) {
      params.erase("event");
    } else {
      set("event", std::string(kEvents[announce.event]));
    }
  } else {
    set("event", DecimalOf(announce.event));
  }
  // The packet's IPv4 field: from an IPv6 sender, the IPv4 address of a dual-stack client.
  const char* const ipKey = http.IsIPv6() ? "ipv4" : "ip";
  // The key of the other case is dropped too, so the URL data cannot supply an address that the
  // packet did not.
  params.erase(http.IsIPv6() ? "ip" : "ipv4");
  if (announce.ip != 0) {
    sockaddr_in address{};
    // announce.ip still has the packet's byte order, which is the order s_addr holds, so it is
    // assigned without conversion.
    address.sin_addr.s_addr = announce.ip;
    set(ipKey, DottedAddress(address));
  } else {
    params.erase(ipKey);
  }
  if (announce.numWant >= 0) {
    // Asking for more than one packet carries would be wasted: 500 becomes 242, or 79 for an IPv6
    // sender. Zero is passed on as 0; only a negative number leaves the choice to the handler.
    const int32_t most = http.IsIPv6() ? kUdpMaxAnswerPeers6 : kUdpMaxAnswerPeers;
    set("num_want", DecimalOf(std::min(announce.numWant, most)));
  } else {
    params.erase("num_want");
  }
  set("compact", "1");
  // compact is forced on and this one removed whatever the URL data says, because AnswerAnnounce
  // reads peers only as a packed string.
  params.erase("no_peer_id");
  return http;
}

HttpRequest UdpScrapeRequest(const UdpRequest& request, const UdpHash& hash,
                             const sockaddr_in6& from) {
  HttpRequest http = BaseRequest(request, from);
  // ParseUdpRequest fills urlData for announces only, so the path of a decoded scrape starts as
  // "/announce" and becomes "/scrape" here.
  http.path = ScrapePathOf(std::move(http.path));
  http.params.insert_or_assign("info_hash", std::string(hash.data(), hash.size()));
  return http;
}

// Everything but a scrape is treated as an announce, and the connection id is not looked at. The
// caller must have answered connects and malformed packets and checked the id before this.
std::string AnswerUdpRequest(CRequestHandler& handler, const UdpRequest& request,
                             const sockaddr_in6& from) {
  if (request.action == UdpAction::kScrape) return AnswerScrape(handler, request, from);
  return AnswerAnnounce(handler, request, from);
}
