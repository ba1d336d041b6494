// The UDP tracker's packet decoder never crashes or reads past the datagram on arbitrary bytes,
// and what it reports is consistent: only a datagram shorter than the header or a connect
// without the magic number is dropped; whatever it accepts, written out again field by field
// (the URL data as one option), decodes to the same request.
#include <cstdlib>
#include <string>
#include <string_view>

#include "udp/packet.h"

namespace {

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// Written out as a client would send it; the URL data in options of at most 255 bytes.
std::string Encode(const UdpRequest& r) {
  std::string out;
  Put(out, r.connectionId, 8);
  Put(out, r.rawAction, 4);
  Put(out, r.transactionId, 4);
  if (r.action == UdpAction::kAnnounce) {
    const UdpAnnounce& a = r.announce;
    out.append(a.infoHash.data(), a.infoHash.size());
    out.append(a.peerId.data(), a.peerId.size());
    Put(out, static_cast<uint64_t>(a.downloaded), 8);
    Put(out, static_cast<uint64_t>(a.left), 8);
    Put(out, static_cast<uint64_t>(a.uploaded), 8);
    Put(out, a.event, 4);
    out.append(reinterpret_cast<const char*>(&a.ip), 4);
    Put(out, a.key, 4);
    Put(out, static_cast<uint32_t>(a.numWant), 4);
    Put(out, a.port, 2);
    for (std::size_t at = 0; at < r.urlData.size(); at += 255) {
      const std::string_view piece = std::string_view(r.urlData).substr(at, 255);
      out += '\x02';
      out += static_cast<char>(piece.size());
      out += piece;
    }
  }
  for (const UdpHash& hash : r.hashes) out.append(hash.data(), hash.size());
  return out;
}

bool Same(const UdpRequest& a, const UdpRequest& b) {
  const UdpAnnounce &x = a.announce, &y = b.announce;
  return a.connectionId == b.connectionId && a.action == b.action && a.rawAction == b.rawAction &&
         a.transactionId == b.transactionId && a.hashes == b.hashes && a.urlData == b.urlData &&
         x.infoHash == y.infoHash && x.peerId == y.peerId && x.downloaded == y.downloaded &&
         x.left == y.left && x.uploaded == y.uploaded && x.event == y.event && x.ip == y.ip &&
         x.key == y.key && x.numWant == y.numWant && x.port == y.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  UdpRequest request;
  std::string_view problem;
  const UdpParse parse = ParseUdpRequest(packet, request, &problem);
  switch (parse) {
    case UdpParse::kDrop:
      if (size >= 16 && request.action != UdpAction::kConnect) std::abort();
      break;
    case UdpParse::kMalformed:
      if (size < 16 || problem.empty() || request.action == UdpAction::kConnect) std::abort();
      break;
    case UdpParse::kOk: {
      if (request.action == UdpAction::kConnect) {
        if (request.connectionId != kUdpProtocolId) std::abort();
        break;
      }
      if (request.action == UdpAction::kScrape &&
          (request.hashes.empty() || request.hashes.size() > kUdpMaxScrapeHashes)) {
        std::abort();
      }
      if (request.urlData.size() > size) std::abort();
      UdpRequest again;
      if (ParseUdpRequest(Encode(request), again, &problem) != UdpParse::kOk) std::abort();
      if (!Same(request, again)) std::abort();
      break;
    }
  }
  return 0;
}
