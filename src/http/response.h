// The pieces of answering a request that need no socket: credentials, compression and the
// bytes in front of the body. Pure functions over the request and response, so that tests can
// check them directly.
#pragma once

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
// does not fit size * 1.001 + 18 bytes, leaves the body as it was.
void CompressResponse(HttpResponse& response, ContentEncoding encoding, int level,
                      std::string_view path);
void CompressResponse(HttpResponse& response, std::string_view acceptEncoding, int level,
                      std::string_view path);

struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

// "HTTP/1.1 <status>\r\n", each header "Name: value\r\n" in name order, then "\r\n". The added
// lines (sorted by name) are sent as if they had been added to response.headers last: in name
// order, after the handler's lines of the same name.
std::string ResponseHead(const HttpResponse& response, std::span<const HeaderLine> added = {});
