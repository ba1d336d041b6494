// User accounts and access levels. The users table (CTracker::m_users) maps a login name, byte
// for byte and so case-sensitively, to a record dictionary:
//   "access"  integer: the access bits (the 32-bit value sign-extended; read as its low 32 bits)
//   "created" string:  local creation time, "2005 03/14 09:26:53"
//   "email"   string:  as entered
//   "md5"     string:  16 raw bytes, MD5 of login + ":" + realm + ":" + password
// The users file is exactly the bencoding of the table. Passwords are stored nowhere.
// CTracker's CheckUser, AddUser, DeleteUser and SaveUsers live in users.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The 16-byte digest that stands for a password: MD5 of login + ":" + gstrRealm + ":" + password.
std::string PasswordDigest(std::string_view login, std::string_view password);

// Name of the highest level bit: "Admin" (32), "Moderator", "Uploader", "Poster", "Downloader",
// "Basic" (1), else "None". The signup bit plays no part.
const char* AccessLevelName(uint32_t access);

// False for a login that could never log in: Basic credentials split at the first ":", so a
// name holding one is refused wherever accounts are made.
bool LoginUsable(std::string_view login);
