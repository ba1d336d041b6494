/*
 * Escapes and decodes text for URLs, HTML, XML, header values, hex and Base64, and formats
 * numbers, byte counts and IPv4 peers. The URL encoders differ only in the arguments they give
 * Escape, and the markup escapers share AppendMarkupEntity and differ in how they treat control
 * bytes. Strict decoders answer malformed input with an empty string or nullopt, whereas URL
 * decoding keeps going where it can and returns what it has. No state is kept between calls.
 */
#include "util/text.h"

#include <cstdio>

#include "util/log.h"
#include "util/number.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsAsciiAlnum(unsigned char c) {
  // The ranges are spelled out so that the result does not depend on the locale, as isalnum would.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// -1 for a byte that is not a hex digit.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared by the three URL encoders: alphanumerics and the bytes in `kept` pass through, a space
// becomes `space`, everything else "%XX".
std::string Escape(std::string_view text, std::string_view kept, std::string_view space) {
  std::string out;
  // Three output bytes per input byte is the worst case, so the string does not grow again.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsAsciiAlnum(c) || kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ') {
      out += space;
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0x0f];
    }
  }
  return out;
}

// The four characters that would end a text or a double-quoted attribute in HTML and XML alike,
// appended as their entities; false, and nothing appended, for any other character.
bool AppendMarkupEntity(char c, std::string& out) {
  switch (c) {
    case '<':
      out += "&lt;";
      return true;
    case '>':
      out += "&gt;";
      return true;
    case '&':
      out += "&amp;";
      return true;
    case '"':
      out += "&quot;";
      return true;
    default:
      return false;
  }
}

// 0-63 for a character of the standard alphabet, -1 otherwise.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

namespace {

// The decoding of UrlUnescape; truncated tells whether a "%" lacked its two characters.
std::string Unescape(std::string_view text, bool& truncated) {
  truncated = false;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" needs two characters after it. In "a%4" only two bytes are left at the "%", so
      // decoding ends and "a" is returned.
      if (text.size() - i < 3) {
        truncated = true;
        return out;
      }
      // A non-hex character counts as 0, and both characters are consumed either way.
      const int high = HexValue(static_cast<unsigned char>(text[i + 1]));
      const int low = HexValue(static_cast<unsigned char>(text[i + 2]));
      // "%4G" becomes 0x40, which is "@".
      out += static_cast<char>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string UrlUnescape(std::string_view text) {
  bool truncated = false;
  std::string out = Unescape(text, truncated);
  if (truncated) {
    LogMessage("error decoding escaped string - possible truncation, halting decode\n");
  }
  return out;
}

// RedactPasswords decodes parameter names with this while an access log line is being built, so a
// cut-off escape there adds no message to the error log.
std::string UrlUnescapeQuiet(std::string_view text) {
  bool truncated = false;
  return Unescape(text, truncated);
}

std::string UrlEscape(std::string_view text) { return Escape(text, "!'()*-._~", "+"); }

std::string UrlEscapeLink(std::string_view text) {
  // The delimiters of a URL are kept so that a finished link still works. "%" is not among them,
  // so an escape already present is encoded again: "%20" becomes "%2520".
  return Escape(text, "!$&'()*+,-./:;=?@_~", "%20");
}

std::string UrlEscapeStrict(std::string_view text) { return Escape(text, "!'()*-._~", "%20"); }

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (AppendMarkupEntity(c, out)) continue;
    // A CR LF pair gives one break, and the extra step of i keeps its LF from adding a second. A
    // CR on its own is copied.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "<br>";
      ++i;
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string HtmlAttrEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    if (AppendMarkupEntity(c, out)) continue;
    // An attribute value cannot hold a tag, so line breaks become character references instead of
    // "<br>".
    if (c == '\r') {
      out += "&#13;";
    } else if (c == '\n') {
      out += "&#10;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string HeaderValueEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative; without the cast they would
    // count as control bytes and index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    // A quote or backslash would act as syntax inside a quoted header value, and a CR or LF would
    // break the header line.
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string HashToHex(std::string_view hash) {
  // A hash is exactly 20 raw bytes, possibly with zeros among them, so the length is the only
  // check.
  if (hash.size() != 20) return {};
  std::string out;
  out.reserve(40);
  for (const char ch : hash) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0x0f];
  }
  return out;
}

std::string HexToHash(std::string_view hex) {
  if (hex.size() != 40) return {};
  std::string out;
  out.reserve(20);
  for (std::size_t i = 0; i < 40; i += 2) {
    const int high = HexValue(static_cast<unsigned char>(hex[i]));
    const int low = HexValue(static_cast<unsigned char>(hex[i + 1]));
    // Pages echo a converted hash into HTML, so only pure hex may convert.
    if (high < 0 || low < 0) return {};
    out += static_cast<char>((high << 4) | low);
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t end = text.find('=');
  if (end != std::string_view::npos) {
    // The first "=" may stand no earlier than the third character from the end, and only "=" may
    // follow it. The size is at least 4 here, so the subtraction cannot wrap.
    if (end < text.size() - 3) return std::nullopt;
    for (std::size_t i = end; i < text.size(); ++i) {
      if (text[i] != '=') return std::nullopt;
    }
  } else {
    end = text.size();
  }

  std::string out;
  out.reserve(end * 3 / 4 + 1);
  unsigned accumulator = 0;  // never holds more than 13 significant bits
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int value = Base64Value(static_cast<unsigned char>(text[i]));
    if (value < 0) return std::nullopt;
    // Six bits enter per character and a byte leaves once eight are present. "TW" gives 19 and 22,
    // so the accumulator is 1238 with 12 bits; 1238 >> 4 is 77, "M", and the low 4 bits stay for
    // the next byte.
    accumulator = (accumulator << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xff);
      accumulator &= (1u << bits) - 1;
    }
  }
  // Leftover bits of an incomplete byte are kept, high-aligned, so non-zero padding bits show.
  if (bits > 0) out += static_cast<char>((accumulator << (8 - bits)) & 0xff);

  // Credentials are zero-terminated text.
  const std::size_t zero = out.find('\0');
  // This also removes the zero byte that the leftover bits add when they are all zero: "QQ=="
  // decodes to "A" and a zero byte, and "A" is returned.
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, so the bytes of UTF-8 sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string IntToText(int32_t value) { return std::to_string(value); }

std::string UnsignedToText(uint32_t value) { return std::to_string(value); }

std::string BytesToText(int64_t bytes) {
  static constexpr const char* kUnits[] = {" PB", " TB", " GB", " MB", " KB"};
  for (int u = 0; u < 5; ++u) {
    const int shift = 50 - 10 * u;
    // Units are tried from the largest down, with shifts from 50 to 10, and the first that fits at
    // least once is used.
    const int64_t whole = bytes / (int64_t{1} << shift);
    if (whole > 0) {
      // The remainder is counted in the next smaller unit and cut, not rounded, so the fraction
      // cannot reach 100: 1536 bytes give 1 whole and 512 left, hence "1.50 KB".
      const int64_t remainder = (bytes / (int64_t{1} << (shift - 10))) % 1024;
      const int hundredths = static_cast<int>(remainder * 100 / 1024);
      char text[48];
      std::snprintf(text, sizeof text, "%lld.%02d%s", static_cast<long long>(whole), hundredths,
                    kUnits[u]);
      return text;
    }
  }
  // Reached below 1024, and for zero and negative values, whose quotients are never positive.
  return std::to_string(bytes) + " B";
}

std::string CompactPeer(std::string_view address, uint16_t port) {
  std::string out;
  out.reserve(6);
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = address.find('.', pos);
    if (dot == std::string_view::npos) {
      // Three dots are required; the last part may instead run to the end of the text. A caller
      // gets either six bytes or an empty string.
      if (part < 3) return {};
      dot = address.size();
    }
    // Kept modulo 256, as a byte.
    out += static_cast<char>(static_cast<uint32_t>(AtoI(address.substr(pos, dot - pos))) & 0xff);
    pos = dot + 1;
  }
  // The port goes high byte first: 6881 is 0x1AE1 and is sent as 0x1A, 0xE1.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

namespace {

// The decimal number at the start of text, ended by a "."; text is advanced past the ".".
// nullopt when the text does not start that way. Long runs of digits are no address part.
std::optional<uint32_t> LeadingPart(std::string_view& text) {
  constexpr std::size_t kMaxDigits = 9;
  uint32_t value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // Nine digits reach at most 999999999, which fits in 32 bits, so value cannot wrap. On a
    // refusal text is left as it was.
    if (digits == kMaxDigits) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits == text.size() || text[digits] != '.') return std::nullopt;
  text.remove_prefix(digits + 1);
  return value;
}

}  // namespace

bool IsPrivateAddress(std::string_view address) {
  const std::optional<uint32_t> first = LeadingPart(address);
  if (!first) return false;
  if (*first == 10 || *first == 127) return true;
  if (*first != 172 && *first != 192 && *first != 169) return false;
  // The first call moved address past its dot, so this one reads the second number. It is needed
  // only for the ranges that the first number does not settle.
  const std::optional<uint32_t> second = LeadingPart(address);
  if (!second) return false;
  switch (*first) {
    case 172:
      return *second >= 16 && *second <= 31;
    case 192:
      return *second == 168;
    // Only 169 arrives here, since the test above let no other number through: 169.254 is the
    // link-local range.
    default:
      return *second == 254;
  }
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (AppendMarkupEntity(c, out)) continue;
    const auto byte = static_cast<unsigned char>(c);
    // XML 1.0 permits no control bytes below 0x20 except tab, LF and CR, not even as references,
    // so the others are dropped. Bytes from 0x80 up pass unchanged.
    if ((byte >= 0x20 && byte != 0x7f) || c == '\t' || c == '\n' || c == '\r') out += c;
  }
  return out;
}
