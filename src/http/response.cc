#include "http/response.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <optional>

#include "util/globals.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/text.h"

Credentials ReadCredentials(HttpRequest& request, std::string_view realm) {
  Credentials credentials{request.cookies["login"], request.cookies["md5"]};
  const std::string& authorization = request.headers["Authorization"];
  const std::size_t space = authorization.find(' ');
  if (space == std::string::npos || std::string_view(authorization).substr(0, space) != "Basic") {
    return credentials;
  }
  const std::optional<std::string> decoded =
      Base64Decode(std::string_view(authorization).substr(space + 1));
  if (!decoded) return credentials;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return credentials;
  credentials.login = decoded->substr(0, colon);
  std::string secret = credentials.login;
  secret += ':';
  secret += realm;
  secret += ':';
  secret += std::string_view(*decoded).substr(colon + 1);
  credentials.digest = MD5Digest(secret);
  return credentials;
}

namespace {

// A deflate stream that one thread keeps for its next answers: deflateInit2 allocates about a
// quarter of a megabyte, which costs more than compressing an answer of a few kilobytes, while
// deflateReset keeps the allocation.
class DeflateStream {
 public:
  DeflateStream() = default;
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  ~DeflateStream() {
    if (m_open) deflateEnd(&m_stream);
  }
  // A fresh stream with these parameters: Z_OK, or deflateInit2's error.
  int Start(int level, int windowBits) {
    if (m_open && m_level == level && m_windowBits == windowBits &&
        deflateReset(&m_stream) == Z_OK) {
      return Z_OK;
    }
    if (m_open) deflateEnd(&m_stream);
    m_stream = z_stream{};
    const int result =
        deflateInit2(&m_stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    m_open = result == Z_OK;
    m_level = level;
    m_windowBits = windowBits;
    return result;
  }
  z_stream& Get() { return m_stream; }

 private:
  z_stream m_stream{};
  bool m_open = false;
  int m_level = 0;
  int m_windowBits = 0;
};

// Per thread, so that any thread may compress. The output buffer is kept too, up to a size
// that ordinary answers stay within.
thread_local DeflateStream tGzipStream;
thread_local DeflateStream tDeflateStream;
thread_local std::string tCompressed;
constexpr std::size_t kKeptOutput = 256 * 1024;

}  // namespace

ContentEncoding ChooseEncoding(std::string_view acceptEncoding) {
  if (acceptEncoding.empty()) return ContentEncoding::kNone;
  const std::string lower = LowerCase(acceptEncoding);
  if (lower.find("gzip") != std::string::npos) return ContentEncoding::kGzip;
  if (lower.find("deflate") != std::string::npos) return ContentEncoding::kDeflate;
  return ContentEncoding::kNone;
}

void CompressResponse(HttpResponse& response, std::string_view acceptEncoding, int level,
                      std::string_view path) {
  if (!response.compress || level <= 0) return;
  CompressResponse(response, ChooseEncoding(acceptEncoding), level, path);
}

namespace {

// One deflate call over in into room for the worst case of ordinary data: the compressed bytes,
// in this thread's kept buffer or in large, valid until the next call on this thread. Nothing
// when they do not fit, which is no failure: the raw body is the right answer then.
std::optional<std::string_view> Deflate(std::string_view in, ContentEncoding encoding, int level,
                                        std::string_view path, std::string& large) {
  // zlib counts in 32 bits; no answer this large is ever built, but never truncate one.
  if (in.empty() || in.size() > UINT_MAX / 2) return std::nullopt;
  const std::size_t room = static_cast<std::size_t>(static_cast<double>(in.size()) * 1.001 + 18);
  std::string& out = room <= kKeptOutput ? tCompressed : large;
  if (out.size() < room) out.resize(room);

  const bool gzip = encoding == ContentEncoding::kGzip;
  DeflateStream& stream = gzip ? tGzipStream : tDeflateStream;
  const int init = stream.Start(level, gzip ? 31 : 15);
  if (init != Z_OK) {
    LogMessage("client warning - (zlib) deflateInit2 error (%d), sending raw\n", init);
    return std::nullopt;
  }
  z_stream& z = stream.Get();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(room);
  const int status = deflate(&z, Z_FINISH);
  if (status == Z_STREAM_END) {
    if (gbDebug) {
      LogMessage("client - (zlib) compressed %u bytes to %u bytes\n",
                 static_cast<unsigned>(z.total_in), static_cast<unsigned>(z.total_out));
    }
    return std::string_view(out.data(), z.total_out);
  }
  // Z_OK means the output did not fit: the raw body is the right answer, nothing to report.
  if (status != Z_OK) {
    const std::string pathText(path);
    LogMessage("client warning - (zlib) deflate error (%d) on \"%s\", in = %u, sending raw\n",
               status, pathText.c_str(), static_cast<unsigned>(in.size()));
  }
  return std::nullopt;
}

}  // namespace

void CompressResponse(HttpResponse& response, ContentEncoding encoding, int level,
                      std::string_view path) {
  if (!response.compress || level <= 0 || encoding == ContentEncoding::kNone) return;
  std::string large;
  const std::optional<std::string_view> compressed =
      Deflate(response.body, encoding, level, path, large);
  if (!compressed) return;
  response.headers.emplace("Content-Encoding", EncodingName(encoding));
  response.body.assign(*compressed);
}

std::string_view EncodingName(ContentEncoding encoding) {
  switch (encoding) {
    case ContentEncoding::kGzip:
      return "gzip";
    case ContentEncoding::kDeflate:
      return "deflate";
    case ContentEncoding::kNone:
      break;
  }
  return {};
}

std::string_view HttpResponse::Body() const {
  return sharedBody ? std::string_view(sharedBody->Bytes()) : std::string_view(body);
}

const std::string* CSharedBody::Compressed(ContentEncoding encoding, int level,
                                           std::string_view path) const {
  if (encoding == ContentEncoding::kNone || level <= 0 || m_bytes.size() > kCompressLimit) {
    return nullptr;
  }
  Form& form = encoding == ContentEncoding::kGzip ? m_gzip : m_deflate;
  if (!form.made.load(std::memory_order_acquire)) {
    // Whoever finds it being made sends raw: no thread waits behind another's compression.
    std::unique_lock lock(form.lock, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;
    if (!form.made.load(std::memory_order_relaxed)) {
      std::string large;
      const std::optional<std::string_view> compressed =
          Deflate(m_bytes, encoding, level, path, large);
      form.level = level;
      form.ok = compressed.has_value();
      if (compressed) form.bytes.assign(*compressed);
      form.made.store(true, std::memory_order_release);
    }
  }
  return form.ok && form.level == level ? &form.bytes : nullptr;
}

std::string ResponseHead(const HttpResponse& response, std::span<const HeaderLine> added) {
  std::size_t size = 9 + response.status.size() + 4;
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  for (const HeaderLine& line : added) size += line.name.size() + line.value.size() + 4;
  std::string head;
  head.reserve(size);
  head += "HTTP/1.1 ";
  head += response.status;
  head += "\r\n";
  const auto append = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  // A merge of two name-ordered lists; on equal names the handler's lines come first, as they
  // were added first.
  std::size_t next = 0;
  for (const auto& [name, value] : response.headers) {
    while (next < added.size() && added[next].name < std::string_view(name)) {
      append(added[next].name, added[next].value);
      ++next;
    }
    append(name, value);
  }
  for (; next < added.size(); ++next) append(added[next].name, added[next].value);
  head += "\r\n";
  return head;
}
