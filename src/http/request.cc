#include "http/request.h"

#include <arpa/inet.h>

std::string DottedAddress(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

std::string HttpRequest::PeerAddress() const { return DottedAddress(peer); }

uint16_t HttpRequest::PeerPort() const { return ntohs(peer.sin_port); }
