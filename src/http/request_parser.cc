#include "http/request_parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "util/log.h"
#include "util/number.h"

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

// An item with no "=" before the next "&" (or ";") makes its key run on to the next "=", so
// a run of such items yields keys that overlap, and a crafted query would cost time and memory
// quadratic in its length. Parsing stops once the keys and values taken exceed this many times
// the text they come from, far above what any well-formed query reaches (1x).
constexpr std::size_t kOverlapFactor = 4;

// The value of each byte as a hex digit, -1 for the others.
constexpr std::array<int8_t, 256> kHexDigits = [] {
  std::array<int8_t, 256> digits{};
  for (int c = 0; c < 256; ++c) {
    digits[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                       : int8_t{-1};
  }
  return digits;
}();

// UrlUnescape's result and message, written in one pass into room of the input's size (the
// result is never longer): it runs for every key and value of every request, and appending
// byte by byte cost more than the rest of the parse. Most keys and numbers need no decoding.
std::string Unescape(std::string_view text) {
  const char* from = text.data();
  const char* const end = from + text.size();
  const char* plain = from;
  while (plain < end && *plain != '%' && *plain != '+') ++plain;
  if (plain == end) return std::string(text);

  std::string out(text.size(), '\0');
  char* to = std::copy(from, plain, out.data());
  from = plain;
  while (from < end) {
    const char c = *from;
    if (c == '%') {
      if (end - from < 3) {
        LogMessage("error decoding escaped string - possible truncation, halting decode\n");
        break;
      }
      // A non-hex character counts as 0, and both characters are consumed either way.
      const int high = kHexDigits[static_cast<unsigned char>(from[1])];
      const int low = kHexDigits[static_cast<unsigned char>(from[2])];
      *to++ = static_cast<char>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
      from += 3;
    } else {
      *to++ = c == '+' ? ' ' : c;
      ++from;
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

std::string StripQuotes(std::string value) {
  if (value.size() >= 2 && value.front() == '"') return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

// "k=v&k2=v2" with first-wins keys. An "&" before the next "=" joins the items into one key
// ("a&b=2" gives "a&b" and "b", both 2).
void ParseQuery(std::string_view query, HttpRequest::Fields& params) {
  std::size_t taken = 0;
  const std::size_t budget = query.size() * kOverlapFactor;
  std::string_view rest = query;
  while (true) {
    const std::size_t equals = rest.find('=');
    if (equals == std::string_view::npos) {
      LogMessage("client warning - malformed HTTP request (found param key without value)\n");
      return;
    }
    const std::size_t amp = rest.find('&');
    const std::string_view key = rest.substr(0, equals);
    const std::string_view value = (amp == std::string_view::npos || amp < equals)
                                       ? rest.substr(equals + 1)
                                       : rest.substr(equals + 1, amp - equals - 1);
    taken += key.size() + value.size();
    if (taken > budget) {
      LogMessage("client warning - malformed HTTP request (overlapping params)\n");
      return;
    }
    params.try_emplace(Unescape(key), Unescape(value));
    if (amp == std::string_view::npos) return;
    rest.remove_prefix(amp + 1);
  }
}

namespace {

void ParseCookies(std::string_view text, HttpRequest::Fields& cookies) {
  std::size_t taken = 0;
  const std::size_t budget = text.size() * kOverlapFactor;
  std::string_view rest = text;
  while (true) {
    const std::size_t start = rest.find_first_not_of(' ');
    rest.remove_prefix(start == std::string_view::npos ? rest.size() : start);
    const std::size_t equals = rest.find('=');
    if (equals == std::string_view::npos) {
      LogMessage("client warning - malformed HTTP request (found cookie key without value)\n");
      return;
    }
    const std::size_t semi = rest.find(';');
    const std::string_view name = rest.substr(0, equals);
    const std::string_view value = (semi == std::string_view::npos || semi < equals)
                                       ? rest.substr(equals + 1)
                                       : rest.substr(equals + 1, semi - equals - 1);
    taken += name.size() + value.size();
    if (taken > budget) {
      LogMessage("client warning - malformed HTTP request (overlapping cookies)\n");
      return;
    }
    cookies.try_emplace(Unescape(name), StripQuotes(Unescape(value)));
    if (semi == std::string_view::npos) return;
    rest.remove_prefix(semi + 1);
  }
}

// Header lines between the request line and the empty line. The value starts one separator
// after the ":" (not examined); a line that ends right at the ":" has an empty value.
void ParseHeaders(std::string_view lines, HttpRequest::Fields& headers) {
  if (lines.empty()) {
    LogMessage("client warning - malformed HTTP request (bad header)\n");
    return;
  }
  while (!lines.empty()) {
    std::size_t end = lines.find(kLineEnd);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      LogMessage("client warning - malformed HTTP request (bad header)\n");
      return;
    }
    const std::string_view value =
        colon + 2 < line.size() ? line.substr(colon + 2) : std::string_view();
    headers.try_emplace(std::string(line.substr(0, colon)), std::string(value));
    lines.remove_prefix(end == lines.size() ? end : end + kLineEnd.size());
  }
}

}  // namespace

RequestParse ParseRequest(std::string_view buffer, HttpRequest& request) {
  RequestParse result;
  const std::size_t headEnd = buffer.find(kHeadEnd);
  if (headEnd == std::string_view::npos) return result;

  const std::size_t methodEnd = buffer.find(' ');
  if (methodEnd == std::string_view::npos) {
    LogMessage("client error - malformed HTTP request (can't find method)\n");
    result.status = RequestStatus::kMalformed;
    return result;
  }
  request.method = std::string(buffer.substr(0, methodEnd));

  const std::size_t targetEnd = buffer.find(' ', methodEnd + 1);
  if (targetEnd == std::string_view::npos) {
    LogMessage("client error - malformed HTTP request (can't find URL)\n");
    result.status = RequestStatus::kMalformed;
    return result;
  }
  const std::string_view target = buffer.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) ParseQuery(target.substr(question + 1), request.params);

  // The header lines run from after the first line break up to and including the line break
  // that starts "\r\n\r\n"; when the first line break is that one there are none.
  const std::size_t firstLineEnd = buffer.find(kLineEnd);
  const std::size_t linesStart = firstLineEnd + kLineEnd.size();
  const std::size_t linesEnd = headEnd + kLineEnd.size();
  ParseHeaders(
      linesStart < linesEnd ? buffer.substr(linesStart, linesEnd - linesStart) : std::string_view(),
      request.headers);

  const std::string& cookie = request.headers["Cookie"];
  if (!cookie.empty()) ParseCookies(cookie, request.cookies);

  const std::size_t headLength = headEnd + kHeadEnd.size();
  if (request.method != "POST") {
    result.status = RequestStatus::kComplete;
    result.length = headLength;
    return result;
  }

  const std::string& contentLength = request.headers["Content-Length"];
  if (contentLength.empty()) {
    LogMessage("client error - malformed HTTP request (no Content-Length with POST)\n");
    result.status = RequestStatus::kMalformed;
    return result;
  }
  // A negative length asks for nothing beyond the head; a huge one is cut short by the receive
  // size limit long before it could overflow.
  const int64_t bodyLength = StringToInt64(contentLength);
  const uint64_t wanted = bodyLength > 0 ? static_cast<uint64_t>(bodyLength) : 0;
  const uint64_t cap = SIZE_MAX - headLength;
  result.length = headLength + static_cast<std::size_t>(wanted < cap ? wanted : cap);
  result.status =
      buffer.size() >= result.length ? RequestStatus::kComplete : RequestStatus::kIncomplete;
  return result;
}
