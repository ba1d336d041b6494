// IPv6 address texts: the one form the tracker stores, compares and hands out, which is the
// canonical text (lower case, the longest run of zero groups shortened to "::", an IPv4-mapped
// address with its dotted tail), so that one address is always one text. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kIPv6Bytes = 16;
// The longest text of an IPv6 address ("ffff:...:255.255.255.255").
inline constexpr std::size_t kMaxIPv6Text = 45;

// The 16 bytes of an address given in its canonical text; false for any other text (another
// spelling of an address too), so that what was parsed comes back exactly as it came.
bool ParseIPv6(std::string_view text, char out[kIPv6Bytes]);
// The canonical text of any spelling of an address, optionally in brackets with a port after
// them ("[2001:DB8::1]:6881", as clients send an endpoint); nullopt for a text that is none.
std::optional<std::string> CanonicalIPv6(std::string_view text);
std::string IPv6Text(const char bytes[kIPv6Bytes]);
// The 16 address bytes, then the port high byte first; empty unless the text is an address.
std::string CompactPeer6(std::string_view address, uint16_t port);
// True for the loopback address, link-local (fe80::/10) and unique local (fc00::/7) addresses:
// the IPv6 counterparts of the private IPv4 ranges.
bool IsPrivateIPv6(std::string_view address);
