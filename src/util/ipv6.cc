/*
 * Converts IPv6 addresses between text and 16 raw bytes with inet_pton and inet_ntop. ToBytes
 * takes any spelling and IPv6Text writes the canonical one. CanonicalIPv6 chains the two to
 * normalise a spelling, while ParseIPv6 uses the same round trip to refuse a text that is not
 * canonical already.
 */
#include "util/ipv6.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

bool ToBytes(std::string_view text, char out[kIPv6Bytes]) {
  // inet_pton needs a terminated text; anything longer than an address is none.
  if (text.empty() || text.size() > kMaxIPv6Text) return false;
  char buffer[kMaxIPv6Text + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in6_addr address{};
  if (inet_pton(AF_INET6, buffer, &address) != 1) return false;
  std::memcpy(out, &address, kIPv6Bytes);
  return true;
}

}  // namespace

std::string IPv6Text(const char bytes[kIPv6Bytes]) {
  in6_addr address{};
  std::memcpy(&address, bytes, kIPv6Bytes);
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &address, text, sizeof text)) return {};
  return text;
}

bool ParseIPv6(std::string_view text, char out[kIPv6Bytes]) {
  // The bytes are written before the comparison, so out may be filled although the result is
  // false, as for "2001:DB8::1".
  return ToBytes(text, out) && IPv6Text(out) == text;
}

std::optional<std::string> CanonicalIPv6(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    // Only a ":" may follow the bracket, and the port after it is not examined: "[::1]:6881"
    // leaves "::1".
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    text = text.substr(1, close - 1);
  }
  char bytes[kIPv6Bytes];
  if (!ToBytes(text, bytes)) return std::nullopt;
  return IPv6Text(bytes);
}

std::string CompactPeer6(std::string_view address, uint16_t port) {
  char bytes[kIPv6Bytes];
  if (!ParseIPv6(address, bytes)) return {};
  std::string out(bytes, kIPv6Bytes);
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

bool IsPrivateIPv6(std::string_view address) {
  char bytes[kIPv6Bytes];
  if (!ToBytes(address, bytes)) return false;
  static constexpr char kLoopback[kIPv6Bytes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(bytes, kLoopback, kIPv6Bytes) == 0) return true;
  const auto first = static_cast<uint8_t>(bytes[0]);
  const auto second = static_cast<uint8_t>(bytes[1]);
  // The mask 0xfe lets both fc and fd match; 0xc0 keeps two bits, so fe80 to febf match.
  return (first & 0xfe) == 0xfc || (first == 0xfe && (second & 0xc0) == 0x80);
}
