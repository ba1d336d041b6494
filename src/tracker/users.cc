/*
 * Turns a login and digest into the rights a request runs with, and keeps the accounts behind that
 * check. PasswordDigest builds the value that AddUser and EditUser store and that CheckUser
 * compares with the one offered, so the digest, not the password, proves identity. Each change
 * edits the in-memory table first and then writes the whole table out through SaveUsers. CheckUser
 * only reads, and answers a failed check with guest rights instead of an error.
 */
#include "tracker/users.h"

#include <ctime>

#include "bencode/atom.h"
#include "tracker/state_file.h"
#include "tracker/tracker.h"
#include "util/globals.h"
#include "util/md5.h"
#include "util/text.h"

namespace {

// Compares in time independent of where the first difference lies: the digest is the
// credential itself (the "md5" cookie), so a timing oracle would leak it byte by byte.
bool SameDigest(const std::string& stored, const std::string& offered) {
  // Digests are 16 bytes whatever the password, so leaving early here tells nothing about the
  // content, and it keeps offered[i] in bounds below.
  if (stored.size() != offered.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Differences only accumulate: 0x41 against 0x43 sets bit 0x02, and no later equal byte clears
    // it.
    difference |= static_cast<unsigned char>(stored[i] ^ offered[i]);
  }
  return difference == 0;
}

std::string CreationTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The layout fills 19 characters, so 32 leaves room; strftime would return 0, giving an empty
  // string, if the text did not fit.
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y %m/%d %H:%M:%S", &local);
  return std::string(text, length);
}

// The stored access as an unsigned 32-bit set, or false when "access" is not an integer.
bool StoredAccess(const CAtomDicti& record, uint32_t& access) {
  const CAtom* atom = record.GetItem("access");
  if (const auto* value = AtomAs<CAtomLong>(atom)) {
    // Undoes the sign extension done on saving: 0x80000001 is stored as -2147483647 and reads back
    // as 0x80000001.
    access = static_cast<uint32_t>(value->GetValue());
    return true;
  }
  if (const auto* value = AtomAs<CAtomInt>(atom)) {
    access = static_cast<uint32_t>(value->GetValue());
    return true;
  }
  return false;
}

}  // namespace

// The login and the realm are part of the hash, so a record moved to another login, or a changed
// gstrRealm, no longer matches the same password.
std::string PasswordDigest(std::string_view login, std::string_view password) {
  std::string text;
  text.reserve(login.size() + gstrRealm.size() + password.size() + 2);
  text.append(login).append(":").append(gstrRealm).append(":").append(password);
  return MD5Digest(text);
}

const char* AccessLevelName(uint32_t access) {
  // Tested from the highest level down, so 33 (32 + 1) gives "Admin", not "Basic".
  if (access & ACCESS_ADMIN) return "Admin";
  if (access & ACCESS_EDIT) return "Moderator";
  if (access & ACCESS_UPLOAD) return "Uploader";
  if (access & ACCESS_COMMENTS) return "Poster";
  if (access & ACCESS_DL) return "Downloader";
  if (access & ACCESS_VIEW) return "Basic";
  return "None";
}

bool LoginUsable(std::string_view login) { return login.find(':') == std::string_view::npos; }

UserInfo CTracker::CheckUser(const std::string& login, const std::string& md5) {
  UserInfo guest;
  // With an empty, undamaged table everyone holds every right, which lets the first account be
  // made; once one exists, guests drop to guestAccess.
  guest.access = m_users->IsEmpty() && !m_usersDamaged ? ACCESS_ALL : m_settings.guestAccess;

  const auto* record = m_users->GetItemAs<CAtomDicti>(login);
  if (!record) return guest;
  const auto* storedMd5 = record->GetItemAs<CAtomString>("md5");
  const auto* email = record->GetItemAs<CAtomString>("email");
  uint32_t access = 0;
  // A record lacking any of these three counts as no account, while a missing "created" is
  // tolerated below.
  if (!storedMd5 || !email || !StoredAccess(*record, access)) return guest;
  // An empty stored digest would let anyone in who sends no "md5" cookie at all.
  if (storedMd5->GetValue().empty() || !SameDigest(storedMd5->GetValue(), md5)) return guest;

  UserInfo user;
  user.login = login;
  user.login_lower = LowerCase(login);
  user.md5 = md5;
  user.email = email->GetValue();
  user.email_lower = LowerCase(user.email);
  if (const auto* created = record->GetItemAs<CAtomString>("created")) {
    user.created = created->GetValue();
  }
  // The stored access stands even when it grants less than a guest has.
  user.access = access;
  return user;
}

void CTracker::AddUser(const std::string& login, const std::string& password, uint32_t access,
                       const std::string& email) {
  auto record = std::make_unique<CAtomDicti>();
  record->SetItem("md5", std::make_unique<CAtomString>(PasswordDigest(login, password)));
  record->SetItem("access",
                  std::make_unique<CAtomLong>(static_cast<int64_t>(static_cast<int32_t>(access))));
  record->SetItem("email", std::make_unique<CAtomString>(email));
  record->SetItem("created", std::make_unique<CAtomString>(CreationTimeNow()));
  // Replaces the whole record of an existing login, creation time included; EditUser keeps that
  // time.
  m_users->SetItem(login, std::move(record));
  SaveUsers();
}

void CTracker::DeleteUser(const std::string& login) {
  m_users->DelItem(login);
  SaveUsers();
}

bool CTracker::EditUser(const std::string& login, const std::optional<std::string>& password,
                        const std::string& email, uint32_t access) {
  auto* record = m_users->GetItemAs<CAtomDicti>(login);
  if (!record) return false;
  // An engaged but empty password still sets a new digest; only nullopt keeps the old one.
  if (password) {
    record->SetItem("md5", std::make_unique<CAtomString>(PasswordDigest(login, *password)));
  }
  record->SetItem("email", std::make_unique<CAtomString>(email));
  record->SetItem("access",
                  std::make_unique<CAtomLong>(static_cast<int64_t>(static_cast<int32_t>(access))));
  SaveUsers();
  return true;
}

void CTracker::SaveUsers() { SaveStateFile(m_settings.usersFile, *m_users, NewFileMode::kPrivate); }
