// Not a test: a driver that measures what the peers table costs. It announces a pool of peers
// the way bench/announce.lua does (peer i in torrent i mod T, compact answers of 50, three in ten
// seeders, all from 127.0.0.1 with ports distinct within a swarm), then reports the resident
// growth per peer and per torrent, the longest main-thread slices of a dfile snapshot and of an
// expiry pass, and what is left resident once everyone has expired.
//
//   tracker_peers_memory 1000000 10000     a million peers in 10,000 torrents
//   tracker_peers_memory 200000 200000     a flood: 200,000 info hashes of one peer each
//   tracker_peers_memory 1000000 10000 distinct   every peer from an address of its own
//   tracker_peers_memory 1000000 10000 ipv6       every peer from an IPv6 address of its own
#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "driver_tools.h"
#include "tracker/tracker.h"
#include "util/globals.h"

namespace {

long ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[3] : "";
  if ((argc != 3 && argc != 4) || (argc == 4 && mode != "distinct" && mode != "ipv6")) {
    std::fprintf(stderr, "usage: %s PEERS TORRENTS [distinct|ipv6]\n", argv[0]);
    return 2;
  }
  const bool distinct = mode == "distinct";
  const bool ipv6 = mode == "ipv6";
  const long peers = std::atol(argv[1]);
  const long torrents = std::max(1L, std::atol(argv[2]));
  ConfigRead("");
  for (const char* key : {"dfile", "vorb_tag_file", "vorb_users_file"}) ConfigSetString(key, "");
  if (ipv6) ConfigSetInt("vorb_ipv6", 1);
  auto tracker = std::make_unique<CTracker>(nullptr);

  HttpRequest request;
  request.method = "GET";
  request.path = "/announce";
  request.peer.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &request.peer.sin_addr);
  malloc_trim(0);
  const long idle = ResidentBytes();
  for (long i = 0; i < peers; ++i) {
    std::string peerId = std::to_string(i);
    peerId = "-WR4100-" + std::string(12 - std::min<std::size_t>(12, peerId.size()), '0') + peerId;
    request.params = {{"info_hash", DriverHash(i % torrents)},
                      {"peer_id", peerId},
                      {"port", std::to_string(10000 + (i / torrents) % 50000)},
                      {"uploaded", std::to_string(i * 13)},
                      {"downloaded", std::to_string(i * 7)},
                      {"left", i % 10 < 3 ? "0" : "123456789"},
                      {"compact", "1"},
                      {"num_want", "50"},
                      {"event", "started"}};
    if (distinct) {
      request.params["ip"] = "10." + std::to_string(i >> 16 & 255) + "." +
                             std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
    }
    if (ipv6) {
      char text[48];
      std::snprintf(text, sizeof text, "2001:db8::%lx:%lx", i >> 16 & 0xffff, i & 0xffff);
      request.params["ip"] = text;
    }
    HttpResponse response;
    tracker->HandleGet(request, response, UserInfo{});
  }
  const long warm = ResidentBytes();
  const std::size_t held = tracker->m_peersTable.PeerCount();
  const std::size_t swarms = tracker->m_peersTable.TorrentCount();
  std::printf(
      "%zu peers in %zu torrents: resident growth %ld bytes, %.1f per peer, %.1f per torrent\n",
      held, swarms, warm - idle, double(warm - idle) / double(held),
      double(warm - idle) / double(swarms));

  // The dfile's snapshot, a slice per pass as the periodic work takes it.
  constexpr std::size_t kSlice = 131072;
  CPeersSnapshot snapshot;
  std::optional<std::string> cursor;
  double longest = 0;
  int slices = 0;
  for (bool done = false; !done; ++slices) {
    const auto start = std::chrono::steady_clock::now();
    done = tracker->m_peersTable.SnapshotSome(snapshot, cursor, kSlice);
    longest = std::max(longest, MillisecondsSince(start));
  }
  auto start = std::chrono::steady_clock::now();
  std::string encoded;
  snapshot.EncodeTo(encoded);
  std::printf(
      "dfile snapshot: %d slices, longest %.1f ms; encoding %zu bytes (writer thread) %.0f ms\n",
      slices, longest, encoded.size(), MillisecondsSince(start));
  snapshot = CPeersSnapshot();
  std::string().swap(encoded);  // assigning an empty string would keep the buffer

  // Expiry passes, a slice per pass: one that keeps everyone, then one that drops everyone.
  for (const bool everyone : {false, true}) {
    tracker->m_timers.lastExpire = everyone ? GetUptime() + 1 : 1;
    tracker->StartExpiry();
    longest = 0;
    slices = 0;
    for (bool done = false; !done; ++slices) {
      start = std::chrono::steady_clock::now();
      done = tracker->ContinueExpiry(kSlice);
      longest = std::max(longest, MillisecondsSince(start));
    }
    std::printf("expiry pass dropping %s: %d slices, longest %.1f ms\n",
                everyone ? "everyone" : "no one", slices, longest);
  }
  std::printf("after expiry: %zu torrents, resident growth left %ld bytes\n",
              tracker->m_peersTable.TorrentCount(), ResidentBytes() - idle);
  return 0;
}
