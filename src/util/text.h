// Stateless byte-string conversions used by request parsing, tracker answers and pages. No
// character-set awareness: bytes 128 to 255 are never letters or digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "%XX" decodes (either case; a non-hex character counts as 0), "+" becomes a space. A "%" with
// fewer than two characters after it logs the truncation message and ends the result there.
std::string UrlUnescape(std::string_view text);
// The same decoding without the message, for code that must not log (the log itself).
std::string UrlUnescapeQuiet(std::string_view text);
// Query-value form: letters, digits and !'()*-._~ kept, space as "+", the rest "%XX".
std::string UrlEscape(std::string_view text);
// Whole-URL form: URL punctuation kept, space as "%20".
std::string UrlEscapeLink(std::string_view text);
// Only the unreserved characters kept, space as "%20".
std::string UrlEscapeStrict(std::string_view text);
std::string HtmlEscape(std::string_view text);
// HtmlEscape for a double-quoted attribute value: the same four entities, but a line break
// inside an attribute must stay a character, so CR and LF become "&#13;" and "&#10;" (a "<br>"
// there would show up as text, or end the tag early in a hand-written page).
std::string HtmlAttrEscape(std::string_view text);
// A text that goes into an HTTP header, inside a quoted string: bytes below 0x20, 0x7F, the
// double quote and the backslash become "%XX", so that no name can end the header line, the
// quoted string or the header block. Every other byte, "%" included, is kept.
std::string HeaderValueEscape(std::string_view text);

// 40 lower-case hex digits, or empty unless exactly 20 bytes.
std::string HashToHex(std::string_view hash);
// 20 bytes, or empty unless exactly 40 hex digits.
std::string HexToHash(std::string_view hex);

// Standard alphabet; nullopt on a malformed input. The result ends at its first zero byte.
std::optional<std::string> Base64Decode(std::string_view text);

std::string LowerCase(std::string_view text);
std::string IntToText(int32_t value);
std::string UnsignedToText(uint32_t value);
// "1.50 KB" and the like; below 1 KB the count and " B".
std::string BytesToText(int64_t bytes);
// The 4 address bytes and the port high byte first; empty unless the text has four dotted parts.
std::string CompactPeer(std::string_view address, uint16_t port);
// True when the dotted address lies in 10/8, 127/8, 169.254/16, 172.16/12 or 192.168/16. Judged
// by its leading dotted numbers, each made of decimal digits and ended by a "." (leading zeros
// count as in the number), so that a text that does not start like an address is never private.
bool IsPrivateAddress(std::string_view address);
// Text for an XML element or a double-quoted attribute: "&", "<", ">" and the double quote as
// entities, tab, line feed and carriage return kept as characters, and every other byte below
// 0x20 and 0x7F dropped, since no XML 1.0 document may hold them even as references.
std::string XmlEscape(std::string_view text);
