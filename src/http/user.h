// The user a request runs as, and the access bits that decide what that user may do. Passed by
// value to every handler.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int ACCESS_VIEW = 1;
inline constexpr int ACCESS_DL = 2;
inline constexpr int ACCESS_COMMENTS = 4;
inline constexpr int ACCESS_UPLOAD = 8;
inline constexpr int ACCESS_EDIT = 16;
inline constexpr int ACCESS_ADMIN = 32;
inline constexpr int ACCESS_SIGNUP = 64;
inline constexpr int ACCESS_ALL = 127;

struct UserInfo {
  std::string login;  // empty for a guest
  std::string login_lower;
  std::string md5;  // 16 raw digest bytes
  std::string email;
  std::string email_lower;
  int64_t created = 0;
  int access = 0;
};
