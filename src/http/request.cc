/*
 * Records a client's socket address in a request and reads it back as text and port. SetPeer fills
 * one of peer and peer6, and the readers choose between them by peer6's family.
 */
#include "http/request.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/ipv6.h"

// By hand: inet_ntop formats through sprintf, which cost more than the rest of an announce's
// bookkeeping. Same text: each octet in decimal without leading zeros.
std::string DottedAddress(const sockaddr_in& address) {
  const uint32_t ip = ntohl(address.sin_addr.s_addr);
  char text[INET_ADDRSTRLEN];
  char* out = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (ip >> shift) & 0xFFu;
    if (octet >= 100) *out++ = static_cast<char>('0' + octet / 100);
    // Testing the octet, not the digit, keeps inner zeros: 205 gives 2, then 205 / 10 % 10 = 0,
    // then 5.
    if (octet >= 10) *out++ = static_cast<char>('0' + octet / 10 % 10);
    *out++ = static_cast<char>('0' + octet % 10);
    if (shift > 0) *out++ = '.';
  }
  return std::string(text, static_cast<std::size_t>(out - text));
}

bool UnmapIPv4(const sockaddr_in6& address, sockaddr_in& out) {
  if (address.sin6_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = address.sin6_port;
  // The last 4 of the 16 bytes hold the IPv4 address, already in network order.
  std::memcpy(&out.sin_addr, address.sin6_addr.s6_addr + 12, sizeof out.sin_addr);
  return true;
}

void HttpRequest::SetPeer(const sockaddr_in6& address) {
  // Both are cleared first, since a leftover peer6 would make IsIPv6 true for an IPv4 client.
  peer = {};
  peer6 = {};
  if (address.sin6_family == AF_INET) {
    std::memcpy(&peer, &address, sizeof peer);
  } else if (!UnmapIPv4(address, peer)) {
    peer6 = address;
  }
}

std::string HttpRequest::PeerAddress() const {
  if (IsIPv6()) {
    return IPv6Text(reinterpret_cast<const char*>(peer6.sin6_addr.s6_addr));
  }
  return DottedAddress(peer);
}

uint16_t HttpRequest::PeerPort() const { return ntohs(IsIPv6() ? peer6.sin6_port : peer.sin_port); }
