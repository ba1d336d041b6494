/*
 * Decodes request datagrams into UdpRequest and builds the answer packets byte by byte.
 * ParseUdpRequest checks the length before each group of fixed-offset reads, since the Read
 * helpers do not check bounds themselves. Fields are read in big-endian order with shifts, so
 * neither alignment nor the host's byte order matters. The answer builders append fields in wire
 * order with Put32 and Put64.
 */
#include "udp/packet.h"

#include <cstring>

namespace {

constexpr std::size_t kHeader = 16;
// Counts the 16-byte header too: the last fixed field, the port, sits at 96 and 97, and the
// options start at 98.
constexpr std::size_t kAnnounceSize = 98;

// Option types of an announce's trailer.
constexpr uint8_t kEndOfOptions = 0;
// A single byte of padding without a length byte, unlike the other skipped types.
constexpr uint8_t kNop = 1;
constexpr uint8_t kUrlData = 2;

uint64_t Read64(std::string_view bytes, std::size_t at) {
  uint64_t value = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and overwrite the higher bits.
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

uint32_t Read32(std::string_view bytes, std::size_t at) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

uint16_t Read16(std::string_view bytes, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 |
                               static_cast<uint8_t>(bytes[at + 1]));
}

void ReadHash(std::string_view bytes, std::size_t at, UdpHash& hash) {
  std::memcpy(hash.data(), bytes.data() + at, hash.size());
}

void Put32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xFF);
}

void Put64(std::string& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xFF);
}

// The options after an announce's fixed part. Unknown types are skipped by their length, as
// the option format allows; an option whose length runs past the end is a broken packet.
bool ParseOptions(std::string_view options, std::string& urlData) {
  std::size_t at = 0;
  while (at < options.size()) {
    const auto type = static_cast<uint8_t>(options[at++]);
    // Whatever follows the end marker is ignored. Running out of bytes without a marker is
    // accepted as well.
    if (type == kEndOfOptions) return true;
    if (type == kNop) continue;
    if (at >= options.size()) return false;
    const auto length = static_cast<uint8_t>(options[at++]);
    // at is no greater than options.size() here, so the subtraction cannot wrap. A length of 0 is
    // valid and adds nothing.
    if (length > options.size() - at) return false;
    // One option holds at most 255 bytes, so a longer URL comes in several pieces, which are
    // joined in order: "/ann" and "ounce" give "/announce".
    if (type == kUrlData) urlData.append(options.substr(at, length));
    at += length;
  }
  return true;
}

}  // namespace

// problem must point to a view, as a malformed packet writes through it. The texts are string
// literals, so the view stays valid after the call. With kMalformed the connection and transaction
// ids are already filled in, which lets the caller check the one and echo the other.
UdpParse ParseUdpRequest(std::string_view packet, UdpRequest& request, std::string_view* problem) {
  request = UdpRequest{};
  if (packet.size() < kHeader) return UdpParse::kDrop;
  request.connectionId = Read64(packet, 0);
  request.rawAction = Read32(packet, 8);
  request.transactionId = Read32(packet, 12);
  auto malformed = [&](std::string_view text) {
    *problem = text;
    return UdpParse::kMalformed;
  };

  switch (request.rawAction) {
    case static_cast<uint32_t>(UdpAction::kConnect):
      request.action = UdpAction::kConnect;
      // A connect is answered without any check but this one: it must not turn every stray
      // datagram into an answer.
      return request.connectionId == kUdpProtocolId ? UdpParse::kOk : UdpParse::kDrop;

    case static_cast<uint32_t>(UdpAction::kAnnounce): {
      request.action = UdpAction::kAnnounce;
      if (packet.size() < kAnnounceSize) return malformed("malformed announce");
      UdpAnnounce& announce = request.announce;
      ReadHash(packet, 16, announce.infoHash);
      ReadHash(packet, 36, announce.peerId);
      announce.downloaded = static_cast<int64_t>(Read64(packet, 56));
      announce.left = static_cast<int64_t>(Read64(packet, 64));
      announce.uploaded = static_cast<int64_t>(Read64(packet, 72));
      announce.event = Read32(packet, 80);
      // Copied without Read32 to keep the network byte order, which UdpAnnounceRequest hands
      // straight to s_addr.
      std::memcpy(&announce.ip, packet.data() + 84, 4);
      announce.key = Read32(packet, 88);
      // The cast turns 0xFFFFFFFF into -1, the usual way for a client to ask for the default.
      announce.numWant = static_cast<int32_t>(Read32(packet, 92));
      announce.port = Read16(packet, 96);
      if (!ParseOptions(packet.substr(kAnnounceSize), request.urlData)) {
        return malformed("malformed announce options");
      }
      return UdpParse::kOk;
    }

    case static_cast<uint32_t>(UdpAction::kScrape): {
      request.action = UdpAction::kScrape;
      const std::size_t count = (packet.size() - kHeader) / 20;
      // The header check above keeps the subtraction from wrapping. A packet of 56 bytes has 40
      // after the header, so two hashes; one of 57 is refused.
      if (count == 0 || (packet.size() - kHeader) % 20 != 0) return malformed("malformed scrape");
      if (count > kUdpMaxScrapeHashes) return malformed("too many info hashes in one scrape");
      request.hashes.resize(count);
      for (std::size_t i = 0; i < count; ++i) ReadHash(packet, kHeader + 20 * i, request.hashes[i]);
      return UdpParse::kOk;
    }

    default:
      // An error is the tracker's to send, never a request.
      request.action = UdpAction::kError;
      return malformed("unknown action");
  }
}

// Always 16 bytes: action, transaction id and the 8-byte connection id.
std::string UdpConnectAnswer(uint32_t transactionId, uint64_t connectionId) {
  std::string out;
  out.reserve(16);
  Put32(out, static_cast<uint32_t>(UdpAction::kConnect));
  Put32(out, transactionId);
  Put64(out, connectionId);
  return out;
}

// Leechers come before seeders on the wire. Both are plain uint32_t, so swapped arguments would
// compile unnoticed. peers is appended as given, so the caller must pass whole entries.
std::string UdpAnnounceAnswer(uint32_t transactionId, uint32_t interval, uint32_t leechers,
                              uint32_t seeders, std::string_view peers) {
  std::string out;
  out.reserve(20 + peers.size());
  Put32(out, static_cast<uint32_t>(UdpAction::kAnnounce));
  Put32(out, transactionId);
  Put32(out, interval);
  Put32(out, leechers);
  Put32(out, seeders);
  out += peers;
  return out;
}

// 8 bytes and then 12 per torrent, so 74 torrents take 896. The entries carry no hash and must be
// in the order of the request's hashes.
std::string UdpScrapeAnswer(uint32_t transactionId, std::span<const UdpScrapeCounts> torrents) {
  std::string out;
  out.reserve(8 + 12 * torrents.size());
  Put32(out, static_cast<uint32_t>(UdpAction::kScrape));
  Put32(out, transactionId);
  for (const UdpScrapeCounts& counts : torrents) {
    Put32(out, counts.seeders);
    Put32(out, counts.completed);
    Put32(out, counts.leechers);
  }
  return out;
}

// The message has neither a length nor a terminator; it simply runs to the end of the datagram.
std::string UdpErrorAnswer(uint32_t transactionId, std::string_view message) {
  std::string out;
  out.reserve(8 + message.size());
  Put32(out, static_cast<uint32_t>(UdpAction::kError));
  Put32(out, transactionId);
  out += message;
  return out;
}
