// The two records every handler works with: one parsed HTTP request and the answer a handler
// builds for it. Plain values with no locks; each belongs to the one thread acting on its
// connection at the time (the main thread while a handler runs).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

// Where a request came from. A UDP tracker request is handed to the tracker as the HTTP request
// it stands for, so that both are answered by the same code; the few differences of the
// protocol (its answers always carry the swarm counts) go by this.
enum class Transport { kHttp, kUdp };

struct HttpRequest {
  using Fields = std::map<std::string, std::string, std::less<>>;

  Transport transport = Transport::kHttp;
  sockaddr_in peer{};  // the connected client, as returned by accept
  // A client that came over IPv6 (sin6_family AF_INET6); peer then stays empty. On a dual-stack
  // socket an IPv4 client's mapped address is turned back into peer, so it looks as it always did.
  sockaddr_in6 peer6{};
  std::string method;  // exactly as sent: "GET", "POST" or anything else
  std::string path;    // the target up to its first "?", not URL-decoded
  Fields params;       // query parameters, URL-decoded; the first of a repeated key wins
  Fields headers;      // names case-sensitive, values as sent; the first occurrence wins
  Fields cookies;      // from the "Cookie" header, URL-decoded; the first occurrence wins

  bool IsIPv6() const { return peer6.sin6_family == AF_INET6; }
  // The peer's address in dotted form ("10.0.0.5"), or the canonical IPv6 text, and its port in
  // host order.
  std::string PeerAddress() const;
  uint16_t PeerPort() const;
  // Sets peer or peer6 from an accepted or received address (an IPv4-mapped one into peer).
  void SetPeer(const sockaddr_in6& address);
};

// The dotted form of an IPv4 socket address.
std::string DottedAddress(const sockaddr_in& address);
// An IPv4-mapped IPv6 address as the plain IPv4 one; false for any other address.
bool UnmapIPv4(const sockaddr_in6& address, sockaddr_in& out);

class CSharedBody;

struct HttpResponse {
  // Sent in name order (plain byte order); lines of one name in the order they were added.
  using Headers = std::multimap<std::string, std::string>;

  std::string status;  // "200 OK"; a handler that sets nothing leaves it empty
  Headers headers;     // never "Content-Length", "Connection" or "Keep-Alive": the server adds them
  std::string body;
  // Set instead of body for an answer that many connections send at once (the full scrape):
  // its bytes are shared by them all, never copied. body is then empty and not sent.
  std::shared_ptr<const CSharedBody> sharedBody;
  // Cleared by a handler to have its answer sent uncompressed. Set again for every request.
  bool compress = true;

  // The bytes of the body as the handler left them, wherever they are.
  std::string_view Body() const;
};
