// The HTTP server's settings. The host fills them from the configuration and hands them to
// CServer, which reads nothing itself; each connection keeps the few it needs. Plain values.
#pragma once

#include <cstdint>
#include <string>

struct HttpSettings {
  std::string bindAddress;  // dotted IPv4 address to listen on; empty for all addresses
  // vorb_ipv6: with an empty bindAddress, or an IPv6 one, the listener is an IPv6 socket that
  // takes IPv4 clients too (dual stack). A dotted bindAddress listens on IPv4 alone as before.
  bool ipv6 = false;
  int port = 6969;              // as configured; the server takes it modulo 65536
  int socketTimeout = 15;       // seconds: the limit of every wait for a read or a write
  int compressionLevel = 6;     // deflate level; above 9 acts as 9, 0 or less compresses nothing
  int maxConns = 64;            // most connections open at once
  int maxRecvSize = 524288;     // largest request buffer, in bytes
  int sendBuffer = 128 * 1024;  // listening socket's send buffer, in bytes
  int recvBuffer = 128 * 1024;  // listening socket's receive buffer, in bytes
  std::string realm = "VORB";   // of the digest made from Basic credentials
  // Bytes that large answers waiting to be sent may hold before new ones are refused: a few full
  // scrapes of a tracker with a million torrents (about 54 MB each), little beside its tables.
  int64_t answerMemoryLimit = 256LL * 1024 * 1024;
};
