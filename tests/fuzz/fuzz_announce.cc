// Arbitrary announce and scrape queries against one long-lived tracker with IPv6 on, from an
// IPv4 and from an IPv6 address. Every answer is a bencoded dictionary that decodes whole: a
// failure with its reason, or an interval and peers that are a list of dictionaries or a string
// of whole six-byte records, with IPv6 peers beside them a string of whole 18-byte records.
// Scrape answers hold "files" and "flags" and only 20-byte hashes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bencode/bencode.h"
#include "config/config.h"
#include "http/request_parser.h"
#include "tracker/tracker.h"
#include "util/globals.h"

namespace {

// The peer checks that have settings are switched on so that their paths run too.
std::unique_ptr<CTracker> NewTracker() {
  ConfigSetInt("kesp_restricted_peer_spoofing", 1);
  ConfigSetInt("kesp_blacklist_common_p2p_ports", 1);
  ConfigSetInt("kesp_restrict_overflow", 1);
  ConfigSetInt("kesp_block_private_ip", 1);
  ConfigSetString("dfile", "");
  ConfigSetString("vorb_tag_file", "");
  ConfigSetString("vorb_users_file", "");
  ConfigSetString("kesp_ban_file", "");
  ConfigSetString("kesp_ipban_file", "");
  ConfigSetInt("max_give", 20);
  ConfigSetInt("vorb_ipv6", 1);
  return std::make_unique<CTracker>(nullptr);
}

void CheckAnnounceAnswer(const HttpResponse& response) {
  if (response.status != "200 OK") std::abort();
  const std::unique_ptr<CAtom> answer = Decode(response.body);
  const auto* dict = AtomAs<CAtomDicti>(answer.get());
  if (!dict || Encode(dict) != response.body) std::abort();
  if (dict->GetItemAs<CAtomString>("failure reason")) {
    if (dict->GetValuePtr().size() != 1) std::abort();
    return;
  }
  const CAtom* peers6 = dict->GetItem("peers6");
  if (dict->GetValuePtr().size() != (peers6 ? 3u : 2u) || !dict->GetItemAs<CAtomLong>("interval")) {
    std::abort();
  }
  if (peers6) {
    const auto* compact6 = AtomAs<CAtomString>(peers6);
    if (!compact6 || compact6->GetValue().size() % 18 != 0 ||
        compact6->GetValue().size() > 20 * 18 || !dict->GetItemAs<CAtomString>("peers")) {
      std::abort();
    }
  }
  const CAtom* peers = dict->GetItem("peers");
  if (const auto* compact = AtomAs<CAtomString>(peers)) {
    if (compact->GetValue().size() % 6 != 0 || compact->GetValue().size() > 20 * 6) std::abort();
  } else if (const auto* list = AtomAs<CAtomList>(peers)) {
    if (list->GetValuePtr().size() > 20) std::abort();
    for (const auto& peer : list->GetValuePtr()) {
      if (!peer->IsDicti()) std::abort();
    }
  } else {
    std::abort();
  }
}

void CheckScrapeAnswer(const HttpResponse& response) {
  const std::string body(response.Body());
  const std::unique_ptr<CAtom> answer = Decode(body);
  const auto* dict = AtomAs<CAtomDicti>(answer.get());
  if (!dict || Encode(dict) != body || dict->GetValuePtr().size() != 2) std::abort();
  const auto* files = dict->GetItemAs<CAtomDicti>("files");
  if (!files || !dict->GetItemAs<CAtomDicti>("flags")) std::abort();
  for (const auto& [hash, stats] : files->GetValuePtr()) {
    if (hash.size() != 20 || !stats->IsDicti()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    gbDebug = false;
    ConfigRead("");
    return true;
  }();
  (void)quiet;
  static std::unique_ptr<CTracker> tracker;
  static int runs = 0;
  // A fresh tracker now and then keeps the tables, which every accepted announce grows, small.
  if (!tracker || ++runs % 5000 == 0) tracker = NewTracker();

  const std::string query(reinterpret_cast<const char*>(data), size);
  if (query.find_first_of("\r\n ") != std::string::npos) return 0;
  const char* const paths[] = {"/announce?", "/scrape?", "/announce?"};
  for (int i = 0; i < 3; ++i) {
    const char* const path = paths[i];
    HttpRequest request;
    request.peer.sin_family = AF_INET;
    request.peer.sin_addr.s_addr = htonl(0x0a000001);
    // The second announce comes from an IPv6 address.
    if (i == 2) {
      sockaddr_in6 from{};
      from.sin6_family = AF_INET6;
      inet_pton(AF_INET6, "2001:db8::1", &from.sin6_addr);
      request.SetPeer(from);
    }
    const std::string raw = "GET " + std::string(path) + query + " HTTP/1.1\r\n\r\n";
    if (ParseRequest(raw, request).status != RequestStatus::kComplete) return 0;
    HttpResponse response;
    tracker->HandleGet(request, response, UserInfo{});
    if (request.path == "/announce") {
      CheckAnnounceAnswer(response);
    } else {
      CheckScrapeAnswer(response);
    }
  }
  return 0;
}
