// The user a request runs as, and the access bits that decide what that user may do. Passed by
// value to every handler.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t ACCESS_VIEW = 1;
inline constexpr uint32_t ACCESS_DL = 2;
inline constexpr uint32_t ACCESS_COMMENTS = 4;
inline constexpr uint32_t ACCESS_UPLOAD = 8;
inline constexpr uint32_t ACCESS_EDIT = 16;
inline constexpr uint32_t ACCESS_ADMIN = 32;
inline constexpr uint32_t ACCESS_SIGNUP = 64;
// Every bit: what each request gets while no account exists yet.
inline constexpr uint32_t ACCESS_ALL = 0xFFFFFFFFu;

struct UserInfo {
  std::string login;  // empty for a guest
  std::string login_lower;
  std::string md5;  // 16 raw digest bytes
  std::string email;
  std::string email_lower;
  std::string created;  // the record's creation time text, as stored ("2005 03/14 09:26:53")
  uint32_t access = 0;
};
