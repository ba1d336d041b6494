/*
 * Checks how an answer is prepared for sending: compressing its body, writing its head, reading
 * the login from a request, and sharing one body among answers. Compressed output is verified by
 * inflating it again and comparing it with the original, so the tests do not depend on exact
 * compressed bytes. Compress wraps CompressResponse and captures stdout, since a body that stays
 * raw must do so without a message.
 */
#include "http/response.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/md5.h"

using namespace std::string_literals;

namespace {

// Inflates a whole gzip (window bits 31) or zlib (15) stream; nullopt unless it decodes to its
// end.
std::optional<std::string> Inflate(const std::string& data, int windowBits) {
  // Zeroed because inflateInit2 reads the allocator and input fields; null allocators select
  // zlib's defaults.
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return std::nullopt;
  // One MiB is the most this can decode. A longer body would not reach Z_STREAM_END in the single
  // inflate call and would come back as nullopt.
  std::string out(1 << 20, '\0');
  // zlib declares next_in as non-const by default, but inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Input left over after the stream's end also counts as failure, so stray bytes behind a valid
  // stream are noticed.
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? std::optional<std::string>(out) : std::nullopt;
}

// 5890 bytes of nearly identical rows, so any compression level above 0 makes it clearly smaller.
std::string PageBody() {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "<tr><td>torrent " + std::to_string(i) + "</td></tr>\n";
  return body;
}

struct Compressed {
  HttpResponse response;
  std::string logged;
};

// Passing compress as false plays a handler that has ruled compression out.
Compressed Compress(std::string body, std::string_view acceptEncoding, int level,
                    bool compress = true) {
  Compressed c;
  c.response.body = std::move(body);
  c.response.compress = compress;
  testing::internal::CaptureStdout();
  CompressResponse(c.response, acceptEncoding, level, "/index.html");
  c.logged = testing::internal::GetCapturedStdout();
  return c;
}

TEST(Compression, ChosenEncodingDecompressesToTheBody) {
  struct Case {
    std::string_view acceptEncoding;
    std::string_view encoding;
    int windowBits;
  };
  // 31 is the largest window, 15, plus 16 for a gzip wrapper, while 15 alone expects a zlib
  // wrapper. A body in the wrong format therefore fails to inflate, even if its header names the
  // right encoding.
  const Case kCases[] = {
      {"gzip, deflate", "gzip", 31},
      {"deflate;q=1.0, GZIP;q=0.1", "gzip", 31},  // gzip wins; quality values are ignored
      {"x-gzip", "gzip", 31},                     // anywhere in the text
      {"Deflate", "deflate", 15},
  };
  const std::string body = PageBody();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.acceptEncoding);
    const Compressed out = Compress(body, c.acceptEncoding, 9);
    EXPECT_EQ(out.logged, "");
    // Must be an ASSERT, since the next line dereferences the result of find. The header container
    // accepts repeated names, so the count also rules out a duplicate.
    ASSERT_EQ(out.response.headers.count("Content-Encoding"), 1u);
    EXPECT_EQ(out.response.headers.find("Content-Encoding")->second, c.encoding);
    EXPECT_LT(out.response.body.size(), body.size());
    EXPECT_EQ(Inflate(out.response.body, c.windowBits), body);
  }
}

// Each thread keeps its deflate streams for the next answers: after an answer that did not fit,
// and across encodings and levels, every answer is a whole stream of its own body.
TEST(Compression, KeptStreamsCompressEachAnswerWhole) {
  const std::string page = PageBody();
  // Starts with the same 3000 bytes as the page. A stream still holding the previous answer's
  // window could refer back to data that is not in this answer, and Inflate would fail.
  const std::string other = page.substr(0, 3000) + "tail";
  struct Step {
    std::string body;
    std::string_view acceptEncoding;
    int level;
    int windowBits;  // 0: stays raw
  };
  // The order matters, because all steps run on one thread and each follows what the last one left
  // behind. "x" does not fit its output limit, and the next step uses the same encoding and level
  // straight after it. Later steps change the level, the encoding or both.
  const Step kSteps[] = {
      {"x", "gzip", 6, 0},      {page, "gzip", 6, 31}, {other, "gzip", 6, 31},
      {page, "deflate", 1, 15}, {"y", "gzip", 1, 0},   {other, "deflate", 9, 15},
      {page, "gzip", 9, 31},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::string(step.acceptEncoding) + " " + std::to_string(step.level) + " " +
                 std::to_string(step.body.size()));
    const Compressed out = Compress(step.body, step.acceptEncoding, step.level);
    if (step.windowBits == 0) {
      EXPECT_EQ(out.response.body, step.body);
    } else {
      EXPECT_EQ(Inflate(out.response.body, step.windowBits), step.body);
    }
  }
}

TEST(Compression, BodyStaysRawWhenNotAllowedOrNotWorthIt) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view acceptEncoding;
    int level;
    bool compress;
  };
  // For one byte the limit is 1 * 1.001 + 18, about 19 bytes, while its gzip form takes 21: a
  // 10-byte header, 3 bytes of data and an 8-byte trailer.
  const Case kCases[] = {
      {"handler cleared compress", PageBody(), "gzip", 6, false},
      {"level 0", PageBody(), "gzip", 0, true},
      {"negative level", PageBody(), "gzip", -1, true},
      {"no accepted encoding", PageBody(), "br, identity", 6, true},
      {"empty Accept-Encoding", PageBody(), "", 6, true},
      {"empty body", "", "gzip", 6, true},
      // The gzip form of one byte does not fit size * 1.001 + 18: raw, and silently.
      {"one byte gzip", "x", "gzip", 6, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Compressed out = Compress(c.body, c.acceptEncoding, c.level, c.compress);
    EXPECT_EQ(out.response.body, c.body);
    // A raw body must not carry Content-Encoding, or the client would try to decompress it.
    EXPECT_TRUE(out.response.headers.empty());
    EXPECT_EQ(out.logged, "");
  }
}

TEST(ResponseHead, StatusThenHeadersInNameOrderThenEmptyLine) {
  HttpResponse response;
  response.status = "200 OK";
  // The two Set-Cookie lines are added apart from each other to show that equal names keep their
  // insertion order after sorting.
  response.headers.emplace("Set-Cookie", "login=a");
  response.headers.emplace("Content-Type", "text/html");
  response.headers.emplace("Set-Cookie", "md5=b");
  response.headers.emplace("Content-Length", "5");
  response.headers.emplace("Pragma", "no-cache");
  // Must not show up in the result, which ends with the empty line.
  response.body = "hello";
  EXPECT_EQ(ResponseHead(response),
            "HTTP/1.1 200 OK\r\n"
            "Content-Length: 5\r\n"
            "Content-Type: text/html\r\n"
            "Pragma: no-cache\r\n"
            "Set-Cookie: login=a\r\n"
            "Set-Cookie: md5=b\r\n"
            "\r\n");
  // An empty status still leaves the space after the version, and no header is invented.
  EXPECT_EQ(ResponseHead(HttpResponse{}), "HTTP/1.1 \r\n\r\n");
}

// The connection headers are merged in as if added last: in name order, after a handler's line of
// the same name.
TEST(ResponseHead, AddedLinesMergeIntoNameOrderAfterTheHandlersOwn) {
  const HeaderLine added[] = {
      {"Connection", "Keep-Alive"}, {"Content-Length", "5"}, {"Keep-Alive", "14"}};
  struct Case {
    std::vector<std::pair<std::string, std::string>> handler;
    std::string lines;
  };
  // The rows cover no handler headers, handler names before, between and after the added ones, and
  // an equal name. For Content-Length the handler's 9 comes first, then the added 5.
  const Case kCases[] = {
      {{}, "Connection: Keep-Alive\r\nContent-Length: 5\r\nKeep-Alive: 14\r\n"},
      {{{"Location", "/"},
        {"Cache-Control", "no-cache"},
        {"Content-Length", "9"},
        {"Content-Type", "text/plain"}},
       "Cache-Control: no-cache\r\nConnection: Keep-Alive\r\nContent-Length: 9\r\n"
       "Content-Length: 5\r\nContent-Type: text/plain\r\nKeep-Alive: 14\r\nLocation: /\r\n"},
      {{{"Accept-Ranges", "none"}},
       "Accept-Ranges: none\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n"
       "Keep-Alive: 14\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lines);
    HttpResponse response;
    response.status = "200 OK";
    for (const auto& [name, value] : c.handler) response.headers.emplace(name, value);
    EXPECT_EQ(ResponseHead(response, added), "HTTP/1.1 200 OK\r\n" + c.lines + "\r\n");
  }
}

TEST(Credentials, BasicOverridesCookiesOnlyWhenValid) {
  const std::string cookieDigest = "\x01\x02"s;
  // The digest covers login, realm and password joined by colons. The password here is "pa:ss", so
  // its own colon stays in the text.
  const std::string basicDigest = MD5Digest("bob:VORB:pa:ss");
  struct Case {
    std::string_view authorization;
    std::string login;
    std::string digest;
  };
  const Case kCases[] = {
      {"Basic Ym9iOnBhOnNz", "bob", basicDigest},         // "bob:pa:ss": the first ":" splits
      {"Basic Ym9iOg==", "bob", MD5Digest("bob:VORB:")},  // "bob:", empty password
      {"Digest Ym9iOnBhOnNz", "alice", cookieDigest},     // another scheme
      {"basic Ym9iOnBhOnNz", "alice", cookieDigest},      // the scheme is case-sensitive
      {"Basic !!!!", "alice", cookieDigest},              // bad Base64
      {"Basic Ym9i", "alice", cookieDigest},              // "bob": no ":"
      {"BasicYm9iOnBhOnNz", "alice", cookieDigest},       // no space
      {"", "alice", cookieDigest},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.authorization);
    HttpRequest request;
    // Every row starts with valid cookies, so a rejected Authorization header shows up as a
    // fallback to alice, not as an empty login.
    request.cookies = {{"login", "alice"}, {"md5", cookieDigest}};
    // For the empty row the header is left out altogether, not sent with an empty value.
    if (!c.authorization.empty()) request.headers["Authorization"] = std::string(c.authorization);
    const Credentials credentials = ReadCredentials(request, "VORB");
    EXPECT_EQ(credentials.login, c.login);
    EXPECT_EQ(credentials.digest, c.digest);
  }

  // A guest: both empty, and the lookups leave the keys present for the handlers.
  HttpRequest guest;
  const Credentials none = ReadCredentials(guest, "VORB");
  EXPECT_EQ(none.login, "");
  EXPECT_EQ(none.digest, "");
  // Reading the credentials adds the missing keys to the request, so it has to be modifiable.
  EXPECT_EQ(guest.cookies.count("login"), 1u);
  EXPECT_EQ(guest.headers.count("Authorization"), 1u);
}

}  // namespace

namespace {

TEST(SharedBody, CompressedFormsAreMadeOnceAndShared) {
  const std::string page = PageBody();
  const auto shared = std::make_shared<const CSharedBody>(page);
  HttpResponse response;
  // Body() must prefer the shared body when one is set, so this text may not appear.
  response.body = "ignored";
  response.sharedBody = shared;
  EXPECT_EQ(response.Body(), page);

  // One capture spans all the calls below, and the check at the end shows that none of them
  // printed anything.
  testing::internal::CaptureStdout();
  const std::string* gzip = shared->Compressed(ContentEncoding::kGzip, 6, "/scrape");
  const std::string* deflate = shared->Compressed(ContentEncoding::kDeflate, 6, "/scrape");
  ASSERT_NE(gzip, nullptr);
  ASSERT_NE(deflate, nullptr);
  EXPECT_EQ(Inflate(*gzip, 31), page);
  EXPECT_EQ(Inflate(*deflate, 15), page);
  // Compares pointers, not contents: the same address proves that the second call reused the first
  // result.
  EXPECT_EQ(shared->Compressed(ContentEncoding::kGzip, 6, "/scrape"), gzip);
  EXPECT_EQ(shared->Bytes(), page);
  // Made at one level; no second form at another.
  EXPECT_EQ(shared->Compressed(ContentEncoding::kGzip, 9, "/scrape"), nullptr);
  EXPECT_EQ(shared->Compressed(ContentEncoding::kNone, 6, "/scrape"), nullptr);
  // Null means there is no compressed form to send; level 0 gives that even though a gzip form
  // already exists.
  EXPECT_EQ(shared->Compressed(ContentEncoding::kGzip, 0, "/scrape"), nullptr);

  // Too small to shrink, empty, and too large to compress without holding up a thread: raw,
  // without a word.
  const CSharedBody tiny("x");
  EXPECT_EQ(tiny.Compressed(ContentEncoding::kGzip, 6, "/scrape"), nullptr);
  const CSharedBody empty("");
  EXPECT_EQ(empty.Compressed(ContentEncoding::kGzip, 6, "/scrape"), nullptr);
  // A run of one letter compresses extremely well, so only the size, one byte over the limit, can
  // be the reason for null.
  const CSharedBody large(std::string(CSharedBody::kCompressLimit + 1, 'a'));
  EXPECT_EQ(large.Compressed(ContentEncoding::kGzip, 6, "/scrape"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
