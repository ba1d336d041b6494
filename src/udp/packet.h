// The packets of the UDP tracker protocol: a pure decoder of what clients send and builders of
// what the tracker answers, so that both are tested and fuzzed without sockets. Every number on
// the wire is big-endian.
//
// A request starts with 16 bytes: the connection id (for a connect, the protocol's magic
// number), the action and the client's transaction id, which every answer echoes. An announce
// may carry options after its 98 bytes; the one that matters is the URL data, the path and query
// of the tracker's URL, so that a request reaches the same path and parameters as over HTTP.
//
// Plain values and functions; no state, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class UdpAction : uint32_t { kConnect = 0, kAnnounce = 1, kScrape = 2, kError = 3 };

// What a connect carries in place of a connection id: the protocol's magic number.
inline constexpr uint64_t kUdpProtocolId = 0x41727101980ULL;

// A scrape answer holds 12 bytes per torrent; this many keep it and the request within one
// Ethernet frame.
inline constexpr std::size_t kUdpMaxScrapeHashes = 74;

// The largest datagram read. Requests are 16 to 98 bytes plus the URL data; anything longer is
// no request of this protocol and is dropped.
inline constexpr std::size_t kUdpMaxPacket = 2048;

using UdpHash = std::array<char, 20>;

struct UdpAnnounce {
  UdpHash infoHash{};
  UdpHash peerId{};
  int64_t downloaded = 0;
  int64_t left = 0;
  int64_t uploaded = 0;
  uint32_t event = 0;  // 0 none, 1 completed, 2 started, 3 stopped
  uint32_t ip = 0;     // in network order as sent; 0 for the sender's address
  uint32_t key = 0;
  int32_t numWant = -1;  // negative: the tracker's default
  uint16_t port = 0;
};

struct UdpRequest {
  uint64_t connectionId = 0;
  UdpAction action = UdpAction::kConnect;
  uint32_t rawAction = 0;  // as sent, for an action that is none of the four
  uint32_t transactionId = 0;
  UdpAnnounce announce;         // kAnnounce
  std::vector<UdpHash> hashes;  // kScrape, 1 to kUdpMaxScrapeHashes
  std::string urlData;          // kAnnounce: the URL data options joined, as sent
};

enum class UdpParse {
  kOk,
  // Not answered: shorter than the 16 bytes every request starts with, or a connect whose magic
  // number is wrong (not this protocol, or noise).
  kDrop,
  // Carries a connection id and a transaction id but no well-formed request (an unknown action,
  // a short announce or scrape, a broken option): the error answer's text is in *problem, once
  // the connection id has been checked.
  kMalformed,
};

// Decodes one datagram into request (which it overwrites). problem is set for kMalformed.
UdpParse ParseUdpRequest(std::string_view packet, UdpRequest& request, std::string_view* problem);

// The answers.
std::string UdpConnectAnswer(uint32_t transactionId, uint64_t connectionId);
// peers: compact IPv4 peers, 6 bytes each.
std::string UdpAnnounceAnswer(uint32_t transactionId, uint32_t interval, uint32_t leechers,
                              uint32_t seeders, std::string_view peers);
struct UdpScrapeCounts {
  uint32_t seeders = 0;
  uint32_t completed = 0;
  uint32_t leechers = 0;
};
std::string UdpScrapeAnswer(uint32_t transactionId, std::span<const UdpScrapeCounts> torrents);
std::string UdpErrorAnswer(uint32_t transactionId, std::string_view message);
