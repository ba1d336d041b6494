// The pieces of answering a request that need no socket: credentials, compression and the
// bytes in front of the body. Pure functions over the request and response, so that tests can
// check them directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "http/request.h"

struct Credentials {
  std::string login;
  std::string digest;  // 16 raw MD5 bytes, or the "md5" cookie as sent
};

// The cookies "login" and "md5", overridden by valid Basic credentials, whose password becomes
// MD5(login ":" realm ":" password). Looks the cookies and "Authorization" up the way the
// handlers see them afterwards: absent ones are inserted empty.
Credentials ReadCredentials(HttpRequest& request, std::string_view realm);

enum class ContentEncoding { kNone, kGzip, kDeflate };

// What an "Accept-Encoding" value allows: gzip when it names gzip anywhere (any letter case),
// else deflate when it names that; quality values are not looked at.
ContentEncoding ChooseEncoding(std::string_view acceptEncoding);

// Compresses response.body in place when response.compress is set, level is above 0 and the
// encoding is gzip or deflate, adding "Content-Encoding". Any failure, or a compressed form that
// does not fit size * 1.001 + 18 bytes, leaves the body as it was. A shared body is not touched:
// its compressed forms are CSharedBody's.
void CompressResponse(HttpResponse& response, ContentEncoding encoding, int level,
                      std::string_view path);
void CompressResponse(HttpResponse& response, std::string_view acceptEncoding, int level,
                      std::string_view path);

// "gzip" or "deflate", the "Content-Encoding" value of an encoding; empty for none.
std::string_view EncodingName(ContentEncoding encoding);

// The bytes of an answer that many connections send at once (the full scrape), built once and
// never changed. Each connection sending it holds a reference, so it lives until the last one is
// done, however long the cache that made it keeps it. Its compressed forms are made once too, by
// the first thread that needs each, and shared the same way. Thread-safe.
class CSharedBody {
 public:
  // Larger bodies are always sent raw: compressing one would hold up the thread that sends it
  // (and every connection that thread serves) for a long time; 8 MB take about 0.15 s.
  static constexpr std::size_t kCompressLimit = 8 * 1024 * 1024;

  explicit CSharedBody(std::string bytes) : m_bytes(std::move(bytes)) {}
  CSharedBody(const CSharedBody&) = delete;
  CSharedBody& operator=(const CSharedBody&) = delete;

  const std::string& Bytes() const { return m_bytes; }
  // The form compressed with encoding at level, made on first use; null when there is none to
  // send: the body is empty or above kCompressLimit, it does not shrink into size * 1.001 + 18
  // bytes, it was made at another level, or another thread is making it right now (that
  // connection then sends the raw bytes rather than wait for it).
  const std::string* Compressed(ContentEncoding encoding, int level, std::string_view path) const;

  // The connections sending it now, so that its memory is counted once however many there are:
  // AddSender is true for the first, RemoveSender for the last.
  bool AddSender() const { return m_senders.fetch_add(1) == 0; }
  bool RemoveSender() const { return m_senders.fetch_sub(1) == 1; }
  bool HasSenders() const { return m_senders.load() > 0; }

 private:
  struct Form {
    std::mutex lock;                // held by the thread making it
    std::atomic<bool> made{false};  // published with release once bytes and ok are final
    bool ok = false;
    int level = 0;
    std::string bytes;
  };
  const std::string m_bytes;
  mutable Form m_gzip;
  mutable Form m_deflate;
  mutable std::atomic<int> m_senders{0};
};

struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

// "HTTP/1.1 <status>\r\n", each header "Name: value\r\n" in name order, then "\r\n". The added
// lines (sorted by name) are sent as if they had been added to response.headers last: in name
// order, after the handler's lines of the same name.
std::string ResponseHead(const HttpResponse& response, std::span<const HeaderLine> added = {});
