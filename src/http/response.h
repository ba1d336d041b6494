// The pieces of answering a request that need no socket: credentials, compression and the
// bytes in front of the body. Pure functions over the request and response, so that tests can
// check them directly.
#pragma once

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

// Compresses response.body in place when response.compress is set, level is above 0 and
// acceptEncoding names gzip (preferred) or deflate, adding "Content-Encoding". Any failure, or a
// compressed form that does not fit size * 1.001 + 18 bytes, leaves the body as it was.
void CompressResponse(HttpResponse& response, std::string_view acceptEncoding, int level,
                      std::string_view path);

// "HTTP/1.1 <status>\r\n", each header "Name: value\r\n" in name order, then "\r\n".
std::string ResponseHead(const HttpResponse& response);
