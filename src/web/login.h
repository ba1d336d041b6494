// "/login.html": the Basic challenge for a guest; for a user the two login cookies, the links of
// their level, logging out, and the torrents they uploaded, which they may delete. The pieces
// that carry the login into headers are functions of their own, so that what reaches the
// browser is tested byte for byte. Main thread only, like every page.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/user.h"

// A guest's answer: "401 Unauthorized", "text/plain", the Basic challenge for realm and the text
// "401 Unauthorized", sent uncompressed.
void BasicChallenge(HttpResponse& response, std::string_view realm);

// The cookies' expiry: now in UTC moved one month forward (one back for a logout, which makes
// the browser drop them), the date normalised (31 January gives early March), written
// "%a, %d-%b-%Y %H:%M:%S GMT" with English names.
std::string CookieExpiry(std::time_t now, bool logout);

// The two "Set-Cookie" values, login first: name="value"; expires=...; path=/; HttpOnly. Both
// values are URL-escaped (the cookie reader decodes them), so that no login name can end the
// header, the quoted value or the cookie; plain names are written as they are. HttpOnly since
// the "md5" cookie stands for the password and no page script reads cookies.
std::string LoginCookie(std::string_view login, std::string_view expiry);
std::string Md5Cookie(std::string_view md5, std::string_view expiry);
