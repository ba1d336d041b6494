/*
 * Runs ParseRequest on request text and compares the status, the filled-in HttpRequest and the
 * messages printed to stdout with expected values. Most tests are tables whose rows go through
 * Parse, which starts from a new HttpRequest, so no row can inherit fields from the one before.
 * The parser's warnings go to stdout, so Parse captures that stream around the call and
 * ExpectLogged checks the text. The later tests cover input that is malformed, incomplete or built
 * to be expensive.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

using namespace std::string_literals;
using Fields = HttpRequest::Fields;

namespace {

struct Parsed {
  RequestParse result;
  HttpRequest request;
  std::string logged;
};

// GoogleTest allows one stdout capture at a time, so a caller must end its own capture before
// calling this.
Parsed Parse(std::string_view buffer) {
  Parsed parsed;
  testing::internal::CaptureStdout();
  parsed.result = ParseRequest(buffer, parsed.request);
  parsed.logged = testing::internal::GetCapturedStdout();
  return parsed;
}

constexpr std::string_view kParamWarning = "(found param key without value)";
constexpr std::string_view kCookieWarning = "(found cookie key without value)";
constexpr std::string_view kHeaderWarning =
    "client warning - malformed HTTP request (bad header)\n";

// A log expectation: empty means "nothing logged".
void ExpectLogged(const std::string& logged, std::string_view expected) {
  // The empty case needs its own branch, because searching for an empty string succeeds in any
  // text and would let unexpected messages pass.
  if (expected.empty()) {
    EXPECT_EQ(logged, "");
  } else {
    // A substring match, so further messages around the expected one do not fail the test.
    EXPECT_NE(logged.find(expected), std::string::npos) << logged;
  }
}

TEST(RequestParser, TargetAndQueryParameters) {
  struct Case {
    std::string_view target;
    std::string_view path;
    Fields params;
    std::string_view log;
  };
  // Items are split before they are decoded: "k%3D=v%26" splits at its only literal "=", and only
  // then do the halves become "k=" and "v&". In "a&b=2" the first key runs from "a" to the "=",
  // giving "a&b", and parsing then resumes after the "&", which gives "b" as well. The s suffix on
  // "\0\xff" keeps the zero byte, where a plain literal would end.
  const Case kCases[] = {
      {"/x?a=%41&a=2", "/x", {{"a", "A"}}, ""},  // decoded, the first occurrence wins
      {"/announce?info_hash=%00%ff&port=6881",
       "/announce",
       {{"info_hash", "\0\xff"s}, {"port", "6881"}},
       ""},
      {"/s?q=a+b%20c&k%3D=v%26", "/s", {{"q", "a b c"}, {"k=", "v&"}}, ""},
      {"/x?a&b=2", "/x", {{"a&b", "2"}, {"b", "2"}}, ""},  // an item without "=" joins the next
      {"/x?a=1&", "/x", {{"a", "1"}}, kParamWarning},      // trailing "&"
      {"/x?", "/x", {}, kParamWarning},                    // "?" with nothing after it
      {"/x?=v", "/x", {{"", "v"}}, ""},
      {"/x?a==b", "/x", {{"a", "=b"}}, ""},
      {"/%41?", "/%41", {}, kParamWarning},  // the path is not decoded
      {"/plain", "/plain", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    const Parsed p = Parse("GET "s + std::string(c.target) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(p.result.status, RequestStatus::kComplete);
    EXPECT_EQ(p.request.method, "GET");
    EXPECT_EQ(p.request.path, c.path);
    // Compares the whole map, so a surplus parameter fails as well as a missing one.
    EXPECT_EQ(p.request.params, c.params);
    ExpectLogged(p.logged, c.log);
  }
}

// Keys and values are decoded exactly as UrlUnescape decodes them, message included.
TEST(RequestParser, QueryAndCookieTextDecodeAsUrlUnescape) {
  // These include truncated and invalid escapes. None holds a literal "&", ";", "=" or space,
  // since those would change where the request is split and not just how the text is decoded.
  const std::string kTexts[] = {
      "plain",   "a+b",     "%41%4a%4A%6f", "%zz%4", "%", "%4",     "ab%",  "ab%4", "%%41",
      "%2B+%2b", "%00x%FF", "\xff\x80%80",  "+++",   "",  "%G1%1G", "%41+", "x%2",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStdout();
    const std::string expected = UrlUnescape(text);
    // The capture has to end here, before Parse starts its own.
    const std::string expectedLog = testing::internal::GetCapturedStdout();
    const Parsed query = Parse("GET /x?" + text + "=" + text + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(query.request.params, (Fields{{expected, expected}}));
    // The text is both key and value, so it is decoded twice and each message is due twice.
    EXPECT_EQ(query.logged, expectedLog + expectedLog);
    const Parsed cookie = Parse("GET / HTTP/1.1\r\nCookie: c=" + text + "\r\n\r\n");
    // Quotes come off after decoding: a value of two or more characters that starts with a quote
    // loses its first and last character.
    EXPECT_EQ(cookie.request.cookies.at("c"), expected.size() >= 2 && expected[0] == '"'
                                                  ? expected.substr(1, expected.size() - 2)
                                                  : expected);
  }
}

TEST(RequestParser, Cookies) {
  struct Case {
    std::string_view header;
    Fields cookies;
    std::string_view log;
  };
  // In "a=1; " the space after the semicolon is skipped first, so nothing is left and the warning
  // is the same as for "a=1;". Cookies parsed before a faulty item are kept.
  const Case kCases[] = {
      {"login=jo%20e; md5=%01%02", {{"login", "jo e"}, {"md5", "\x01\x02"}}, ""},
      {"a=\"quoted\"; b=\"", {{"a", "quoted"}, {"b", "\""}}, ""},  // one quote alone stays
      {"a=1; a=2", {{"a", "1"}}, ""},
      {"   a=1", {{"a", "1"}}, ""},
      {"a=1;", {{"a", "1"}}, kCookieWarning},  // a trailing ";" leaves nothing to parse
      {"a=1; ", {{"a", "1"}}, kCookieWarning},
      {"junk", {}, kCookieWarning},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    const Parsed p = Parse("GET / HTTP/1.1\r\nCookie: "s + std::string(c.header) + "\r\n\r\n");
    EXPECT_EQ(p.result.status, RequestStatus::kComplete);
    EXPECT_EQ(p.request.cookies, c.cookies);
    ExpectLogged(p.logged, c.log);
  }
}

TEST(RequestParser, HeaderLines) {
  struct Case {
    std::string_view lines;  // between the request line and the empty line
    Fields headers;          // "Cookie" is always present after parsing
    std::string_view log;
  };
  // The character after the colon is dropped whatever it is, so "A:xy" yields "y". Names are
  // case-sensitive and the first of equal names wins, so "A" stays "1" while "a" gets its own
  // entry. A line without a colon stops header parsing: "After" is missing, yet the request still
  // counts as complete.
  const Case kCases[] = {
      {"Host: h\r\nConnection: keep-alive\r\n",
       {{"Host", "h"}, {"Connection", "keep-alive"}, {"Cookie", ""}},
       ""},
      {"X-Empty:\r\nHost: h\r\n", {{"X-Empty", ""}, {"Host", "h"}, {"Cookie", ""}}, ""},
      {"A:xy\r\n", {{"A", "y"}, {"Cookie", ""}}, ""},  // one separator skipped unexamined
      {"A: 1\r\nA: 2\r\na: 3\r\n", {{"A", "1"}, {"a", "3"}, {"Cookie", ""}}, ""},
      {"V: a:b c\r\n", {{"V", "a:b c"}, {"Cookie", ""}}, ""},
      {"Host: h\r\nBroken\r\nAfter: x\r\n", {{"Host", "h"}, {"Cookie", ""}}, kHeaderWarning},
      {"", {{"Cookie", ""}}, kHeaderWarning},  // no header line at all
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lines);
    const Parsed p = Parse("GET / HTTP/1.1\r\n"s + std::string(c.lines) + "\r\n");
    EXPECT_EQ(p.result.status, RequestStatus::kComplete);
    EXPECT_EQ(p.request.headers, c.headers);
    ExpectLogged(p.logged, c.log);
  }
}

TEST(RequestParser, MalformedRequestLinesEndTheConnection) {
  struct Case {
    std::string_view buffer;
    std::string_view log;
  };
  // Each buffer contains the empty line that ends a head; without it the result would be
  // kIncomplete. "GARBAGE" has no space to end a method, and "GET /x" has no second space to end
  // the URL. A Content-Length with an empty value counts as absent.
  const Case kCases[] = {
      {"GARBAGE\r\n\r\n", "client error - malformed HTTP request (can't find method)\n"},
      {"GET /x\r\n\r\n", "client error - malformed HTTP request (can't find URL)\n"},
      {"POST /upload.html HTTP/1.1\r\nHost: h\r\n\r\nbody",
       "client error - malformed HTTP request (no Content-Length with POST)\n"},
      {"POST /upload.html HTTP/1.1\r\nContent-Length:\r\n\r\n",
       "client error - malformed HTTP request (no Content-Length with POST)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.buffer);
    const Parsed p = Parse(c.buffer);
    EXPECT_EQ(p.result.status, RequestStatus::kMalformed);
    ExpectLogged(p.logged, c.log);
  }
}

TEST(RequestParser, IncompleteUntilTheHeadEnds) {
  // Bare line feeds never end the head.
  for (std::string_view buffer : {"GET / HTTP/1.1\nHost: h\n\n", "GET / HTTP/1.1\r\nHost: h\r\n",
                                  "", "GET / HTTP/1.1\r\n\r"}) {
    SCOPED_TRACE(buffer);
    const Parsed p = Parse(buffer);
    EXPECT_EQ(p.result.status, RequestStatus::kIncomplete);
    // Zero stands for a total that is not known yet, because the head has not ended.
    EXPECT_EQ(p.result.length, 0u);
    EXPECT_EQ(p.logged, "");
  }
}

TEST(RequestParser, PostBodyIsAssembledUpToItsContentLength) {
  const std::string head = "POST /upload.html HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  const std::string body = "0123456789";
  // Tries all eleven prefixes, from no body to all ten bytes. The reported length is the full
  // total each time, even while the status is still incomplete.
  for (std::size_t have = 0; have <= body.size(); ++have) {
    SCOPED_TRACE(have);
    const Parsed p = Parse(head + body.substr(0, have));
    EXPECT_EQ(p.result.length, head.size() + body.size());
    EXPECT_EQ(p.result.status,
              have == body.size() ? RequestStatus::kComplete : RequestStatus::kIncomplete);
  }
  // Bytes past the length do not hold the request back; a negative length asks for no body.
  EXPECT_EQ(Parse(head + body + "extra").result.status, RequestStatus::kComplete);
  const Parsed negative = Parse("POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n");
  EXPECT_EQ(negative.result.status, RequestStatus::kComplete);
  // A length past any size the server accepts stays incomplete (the receive limit ends it).
  const Parsed huge = Parse("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n");
  // The number exceeds 64 bits, so a conversion that wrapped around could give a small length and
  // complete the request too early.
  EXPECT_EQ(huge.result.status, RequestStatus::kIncomplete);
}

// Items without "=" make every key run on to the next "=": without a cap a query of n
// ampersands would build n keys of up to n bytes each.
TEST(RequestParser, OverlappingKeysAreCapped) {
  // Uncapped, this would build about 200,000 keys averaging 100,000 bytes, roughly 20 GB.
  const std::string query(200000, '&');
  const Parsed p = Parse("GET /x?" + query + "=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(p.result.status, RequestStatus::kComplete);
  EXPECT_LE(p.request.params.size(), 8u);
  ExpectLogged(p.logged, "client warning - malformed HTTP request (overlapping params)\n");

  // The same shape for cookies, where ";" is the separator.
  const std::string cookies(200000, ';');
  const Parsed c = Parse("GET / HTTP/1.1\r\nCookie: " + cookies + "=1\r\n\r\n");
  EXPECT_LE(c.request.cookies.size(), 8u);
  ExpectLogged(c.logged, "client warning - malformed HTTP request (overlapping cookies)\n");
}

}  // namespace
