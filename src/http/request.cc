#include "http/request.h"

#include <arpa/inet.h>

// By hand: inet_ntop formats through sprintf, which cost more than the rest of an announce's
// bookkeeping. Same text: each octet in decimal without leading zeros.
std::string DottedAddress(const sockaddr_in& address) {
  const uint32_t ip = ntohl(address.sin_addr.s_addr);
  char text[INET_ADDRSTRLEN];
  char* out = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (ip >> shift) & 0xFFu;
    if (octet >= 100) *out++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *out++ = static_cast<char>('0' + octet / 10 % 10);
    *out++ = static_cast<char>('0' + octet % 10);
    if (shift > 0) *out++ = '.';
  }
  return std::string(text, static_cast<std::size_t>(out - text));
}

std::string HttpRequest::PeerAddress() const { return DottedAddress(peer); }

uint16_t HttpRequest::PeerPort() const { return ntohs(peer.sin_port); }
