// The UDP tracker's requests answered by the tracker itself. An announce or a scrape becomes the
// HTTP request it stands for (the path and query of its URL data, its fields as the parameters
// an HTTP client sends, compact=1, the sender's address), goes through the same handler as an
// HTTP request, and its bencoded answer is turned into the UDP one. So every check, ban, filter
// and failure text is the HTTP one; a failure becomes an error packet with the same text, an
// answer that is not "200 OK" one with its status line.
//
// Main thread only: the handler is the tracker.
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <string>
#include <string_view>

#include "http/request.h"
#include "udp/packet.h"

class CRequestHandler;

// An announce answer holds 20 bytes and 6 per peer; at most this many peers keep it within one
// Ethernet frame (1,500 bytes less the IP and UDP headers: 1,472 = 20 + 6 x 242).
inline constexpr int32_t kUdpMaxAnswerPeers = 242;
// Over IPv6, 18 bytes a peer within the 1,452 bytes a 1,500-byte frame leaves: 20 + 18 x 79.
inline constexpr int32_t kUdpMaxAnswerPeers6 = 79;

// A sender as received on the server's socket: a sockaddr_in in its first bytes (sin6_family
// then AF_INET), or an IPv6 address (on a dual-stack socket an IPv4 sender is a mapped one).
inline sockaddr_in6 UdpSender(const sockaddr_in& from) {
  sockaddr_in6 sender{};
  std::memcpy(&sender, &from, sizeof from);
  return sender;
}

// The HTTP request of an announce (kAnnounce), and of the scrape of one of its hashes.
// The sender's address is the request's peer; an IPv6 sender's answer carries IPv6 peers.
HttpRequest UdpAnnounceRequest(const UdpRequest& request, const sockaddr_in6& from);
HttpRequest UdpScrapeRequest(const UdpRequest& request, const UdpHash& hash,
                             const sockaddr_in6& from);
inline HttpRequest UdpAnnounceRequest(const UdpRequest& request, const sockaddr_in& from) {
  return UdpAnnounceRequest(request, UdpSender(from));
}
inline HttpRequest UdpScrapeRequest(const UdpRequest& request, const UdpHash& hash,
                                    const sockaddr_in& from) {
  return UdpScrapeRequest(request, hash, UdpSender(from));
}

// The answer packet of an announce or scrape request.
std::string AnswerUdpRequest(CRequestHandler& handler, const UdpRequest& request,
                             const sockaddr_in6& from);
inline std::string AnswerUdpRequest(CRequestHandler& handler, const UdpRequest& request,
                                    const sockaddr_in& from) {
  return AnswerUdpRequest(handler, request, UdpSender(from));
}
