/*
 * Checks how logins are turned into access bits and how account changes reach the users file. The
 * stored secret is the MD5 of login, realm and password joined by colons, so the digests below
 * hold only while the global gstrRealm is "VORB". CheckUser has three outcomes: full access when
 * there are no accounts, the stored access when login and digest match a record, and the guest
 * access otherwise. A damaged users file must not pass for "no accounts", or losing the file would
 * open the tracker to everyone. The table is loaded at construction, so tests write users.vorb
 * first and build a second tracker to see what a restart finds.
 */
#include "tracker/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "bencode/bencode.h"
#include "config/config.h"
#include "tracker_fixture.h"
#include "util/globals.h"

namespace {

using Users = TrackerTest;

// MD5 of "bob:VORB:pw" and of "Alice:VORB:secret", computed independently of this code.
const std::string kBobDigest("\x99\x04\x80\xaa\xed\x31\x35\x16\x45\xb8\xb2\x38\x19\x1d\x35\x85",
                             16);
// Raw bytes, not 32 hex digits: the users file holds a digest as "16:" followed by these 16 bytes.
const std::string kAliceDigest("\x7b\xe3\x9e\xe1\x76\x05\x44\x91\x5f\xac\xeb\x53\xad\x8a\x0d\xc5",
                               16);
// MD5 of "bob:VORB:": an empty password still has a digest.
const std::string kBobEmptyDigest(
    "\x8e\x54\x6f\x43\x73\xdb\xa2\x0c\x20\x57\xcb\xab\x58\xc0\x33\x68", 16);

// A bencoded string, its length counted in bytes: "bob" becomes "3:bob".
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A user record with a fixed date that tests can search for. The access comes already encoded, so
// that a test can plant a wrong type ("2:79" in place of "i79e"). The extra part goes between
// "email" and "md5", where a key such as "extra" keeps the byte order.
std::string Record(const std::string& access, const std::string& digest,
                   const std::string& extra = "") {
  return "d6:access" + access + "7:created19:2005 03/14 09:26:53" + "5:email8:b@ex.org" + extra +
         "3:md5" + Str(digest) + "e";
}

TEST(PasswordDigest, IsMd5OfLoginRealmAndPassword) {
  // The realm is a global that other tests in this process also depend on, so it is put back at
  // the end. The checks in between are EXPECT and not ASSERT, which would return early and skip
  // that.
  const std::string realm = gstrRealm;
  gstrRealm = "VORB";
  EXPECT_EQ(PasswordDigest("bob", "pw"), kBobDigest);
  EXPECT_EQ(PasswordDigest("bob", ""), kBobEmptyDigest);
  gstrRealm = "OTHER";
  EXPECT_NE(PasswordDigest("bob", "pw"), kBobDigest);
  gstrRealm = realm;
}

// Only the six bits from 1 to 32 name a level, and the highest one set wins. Bits from 64 up are
// ignored: 72 is 64 + 8, hence "Uploader", and 64 or 0x80 alone is "None".
TEST(AccessLevelName, NamesTheHighestLevelBit) {
  struct Case {
    uint32_t access;
    const char* name;
  };
  const Case kCases[] = {
      {0, "None"},    {1, "Basic"},       {2, "Downloader"}, {3, "Downloader"},
      {4, "Poster"},  {8, "Uploader"},    {16, "Moderator"}, {32, "Admin"},
      {64, "None"},   {72, "Uploader"},   {127, "Admin"},    {ACCESS_ALL, "Admin"},
      {0x80, "None"}, {67, "Downloader"}, {79, "Uploader"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.access);
    EXPECT_STREQ(AccessLevelName(c.access), c.name);
  }
}

// With no accounts the credentials are not looked at, and the user returned stays nameless even
// when a login was sent.
TEST_F(Users, EmptyTableGrantsEveryBitToEveryRequest) {
  auto tracker = MakeTracker();
  for (const auto& [login, digest] :
       {std::pair<std::string, std::string>{"", ""}, {"bob", kBobDigest}, {"x", "y"}}) {
    const UserInfo user = tracker->CheckUser(login, digest);
    EXPECT_EQ(user.access, ACCESS_ALL);
    EXPECT_EQ(user.login, "");
    EXPECT_EQ(user.md5, "");
  }
}

TEST_F(Users, CheckUserAgainstTheStoredRecords) {
  // 67 is 64 + 2 + 1. It differs from the access of every stored record, so a refused login cannot
  // be mistaken for an accepted one.
  ConfigSetInt("vorb_guest_access", 67);
  Write("users.vorb", "d" + Str("Alice") + Record("i0e", kAliceDigest) + Str("Bob") +
                          Record("i79e", kBobDigest) + Str("bob") + Record("i79e", kBobDigest) +
                          Str("nocreated") + "d6:accessi8e5:email0:3:md5" + Str(kBobDigest) + "e" +
                          Str("noemail") + "d6:accessi8e3:md5" + Str(kBobDigest) + "e" +
                          Str("notdict") + "i5e" + Str("strAccess") + Record("2:79", kBobDigest) +
                          Str("wide") + Record("i4294967295e", kBobDigest) + Str("emptymd5") +
                          Record("i32e", "") + "e");
  auto tracker = MakeTracker();
  // If the handwritten file failed to decode, every request would get the guest access and the
  // refused cases below would pass for the wrong reason.
  ASSERT_FALSE(tracker->m_users->IsEmpty());

  const UserInfo bob = tracker->CheckUser("bob", kBobDigest);
  EXPECT_EQ(bob.login, "bob");
  EXPECT_EQ(bob.login_lower, "bob");
  EXPECT_EQ(bob.md5, kBobDigest);
  EXPECT_EQ(bob.email, "b@ex.org");
  EXPECT_EQ(bob.email_lower, "b@ex.org");
  EXPECT_EQ(bob.created, "2005 03/14 09:26:53");
  EXPECT_EQ(bob.access, 79u);

  // "Bob" is a record of its own beside "bob", holding the digest made for "bob". It matches
  // because CheckUser compares the given digest with the stored one and does not compute it from
  // the login.
  const UserInfo mixed = tracker->CheckUser("Bob", kBobDigest);
  EXPECT_EQ(mixed.login_lower, "bob");

  struct Case {
    const char* login;
    std::string digest;
    uint32_t access;
    bool loggedIn;
  };
  // A record needs a matching digest, an integer "access" and an "email", which may be empty;
  // "created" may be absent. A record that falls short is treated like an unknown login and gets
  // the guest access, not an error.
  const Case kCases[] = {
      {"", "", 67, false},               // no credentials: exactly the guest access
      {"bob", kAliceDigest, 67, false},  // wrong password
      {"bob", kBobDigest.substr(0, 15), 67, false},
      {"BOB", kBobDigest, 67, false},  // names are case-sensitive
      {"nobody", kBobDigest, 67, false},
      {"Alice", kAliceDigest, 0, true},  // stored access stands even when it is less
      {"nocreated", kBobDigest, 8, true},
      {"noemail", kBobDigest, 67, false},
      {"notdict", kBobDigest, 67, false},
      {"strAccess", kBobDigest, 67, false},     // "access" must be an integer
      {"wide", kBobDigest, 0xFFFFFFFFu, true},  // low 32 bits
      {"emptymd5", "", 67, false},              // an empty stored digest never matches
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.login);
    const UserInfo user = tracker->CheckUser(c.login, c.digest);
    EXPECT_EQ(user.access, c.access);
    EXPECT_EQ(user.login, c.loggedIn ? c.login : "");
    // A refused login must not carry anything over from the record it named.
    if (!c.loggedIn) {
      EXPECT_EQ(user.md5, "");
      EXPECT_EQ(user.email, "");
      EXPECT_EQ(user.created, "");
    }
  }
  EXPECT_EQ(tracker->CheckUser("nocreated", kBobDigest).created, "");
}

TEST_F(Users, UsersFileLayoutIsExactBencode) {
  auto tracker = MakeTracker();
  tracker->AddUser("bob", "pw", 79, "Bob@Ex.org");
  tracker->AddUser("Alice", "secret", ACCESS_ALL, "");

  const auto* bob = tracker->m_users->GetItemAs<CAtomDicti>("bob");
  const auto* alice = tracker->m_users->GetItemAs<CAtomDicti>("Alice");
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(alice, nullptr);
  // The creation time is the moment of the call, so it is read from memory and spliced into the
  // expected file text below.
  const std::string bobCreated = bob->GetItem("created")->ToString();
  const std::string aliceCreated = alice->GetItem("created")->ToString();
  // "2005 03/14 09:26:53": digits everywhere but the fixed separators.
  const std::string kLayout = "dddd dd/dd dd:dd:dd";
  // An ASSERT, because the loop below indexes bobCreated by the length of the layout.
  ASSERT_EQ(bobCreated.size(), kLayout.size()) << bobCreated;
  for (std::size_t i = 0; i < kLayout.size(); ++i) {
    if (kLayout[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(bobCreated[i]))) << bobCreated;
    } else {
      EXPECT_EQ(bobCreated[i], kLayout[i]) << bobCreated;
    }
  }

  // It holds password digests: readable by the tracker's user alone.
  struct stat st {};
  ASSERT_EQ(stat("users.vorb", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Keys in byte order ("Alice" before "bob"); every bit sign-extends to -1.
  EXPECT_EQ(Read("users.vorb"), "d5:Aliced6:accessi-1e7:created19:" + aliceCreated +
                                    "5:email0:3:md516:" + kAliceDigest +
                                    "e3:bobd6:accessi79e7:created19:" + bobCreated +
                                    "5:email10:Bob@Ex.org3:md516:" + kBobDigest + "ee");

  // Read back by a new tracker, the account logs in with every bit.
  auto reloaded = MakeTracker();
  // The access went to disk as -1; its low 32 bits are all set, which gives ACCESS_ALL again.
  const UserInfo user = reloaded->CheckUser("Alice", kAliceDigest);
  EXPECT_EQ(user.access, ACCESS_ALL);
  EXPECT_EQ(reloaded->CheckUser("bob", kBobDigest).email_lower, "bob@ex.org");

  // Each deletion is saved at once. When the last account is gone the table is empty without being
  // damaged, so the full access returns.
  reloaded->DeleteUser("Alice");
  reloaded->DeleteUser("bob");
  EXPECT_EQ(Read("users.vorb"), "de");
  EXPECT_EQ(reloaded->CheckUser("", "").access, ACCESS_ALL);
}

TEST_F(Users, AddUserReplacesTheRecordAndUnknownKeysSurviveASave) {
  Write("users.vorb", "d" + Str("bob") + Record("i1e", kAliceDigest, "5:extra4:kept") +
                          Str("carl") + Record("i2e", kAliceDigest, "5:extra4:kept") + "e");
  auto tracker = MakeTracker();
  tracker->AddUser("bob", "pw", 8, "new@ex.org");
  // Equal results of find and rfind mean that the text does not occur twice. The check of carl's
  // whole record shows that the one occurrence is his, so bob's old date and "extra" are gone.
  const std::string saved = Read("users.vorb");
  // bob's record is new and whole (no "extra", a fresh "created"); carl's comes back unchanged.
  EXPECT_EQ(saved.find("2005 03/14 09:26:53"), saved.rfind("2005 03/14 09:26:53"));
  EXPECT_NE(saved.find(Str("carl") + Record("i2e", kAliceDigest, "5:extra4:kept")),
            std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("5:extra"), saved.rfind("5:extra"));
  EXPECT_EQ(tracker->CheckUser("bob", kBobDigest).access, 8u);
  EXPECT_EQ(tracker->CheckUser("bob", kAliceDigest).login, "");
}

// An empty password is hashed like any other, so the account can be used. That differs from an
// empty stored digest, which matches nothing.
TEST_F(Users, EmptyPasswordStillGivesADigestThatMatches) {
  auto tracker = MakeTracker();
  tracker->AddUser("bob", "", 1, "");
  EXPECT_EQ(tracker->CheckUser("bob", kBobEmptyDigest).access, 1u);
}

TEST_F(Users, EveryStartWithNoUsersWarnsOfTheFullAccess) {
  const std::string kWarning =
      "tracker warning - there are no users, so every request has full access; create the first "
      "administrator on /users.html\n";
  std::string log;
  // The log covers only the construction, as the capture ends before AddUser runs. AddUser saves
  // users.vorb, so the next tracker finds an account and has nothing to warn of.
  MakeTrackerLogging(log)->AddUser("bob", "pw", 79, "");
  EXPECT_NE(log.find(kWarning), std::string::npos) << log;
  MakeTrackerLogging(log);
  EXPECT_EQ(log.find(kWarning), std::string::npos) << log;
  // A damaged file gives the guest access, not the full one: no such warning.
  Write("users.vorb", "d3:bob");
  MakeTrackerLogging(log);
  EXPECT_EQ(log.find(kWarning), std::string::npos) << log;
}

TEST_F(Users, UnwritableUsersFileKeepsTheChangeInMemory) {
  // With no file name the save has nowhere to go. The message below then has two spaces in a row,
  // where the name would stand.
  ConfigSetString("vorb_users_file", "");
  auto tracker = MakeTracker();
  ::testing::internal::CaptureStdout();
  tracker->AddUser("bob", "pw", 79, "");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("tracker warning - unable to open  for writing\n"), std::string::npos) << log;
  EXPECT_EQ(tracker->CheckUser("bob", kBobDigest).access, 79u);
}

TEST_F(Users, DamagedUsersFileGivesGuestAccessUntilTheBadCopyIsDealtWith) {
  ConfigSetInt("vorb_guest_access", 67);
  // This start moves the file to users.vorb.bad; the blocks below depend on that copy, so their
  // order matters. Each block destroys its tracker before the next one starts.
  Write("users.vorb", "d3:bobd6:accessi7");  // cut short inside a number
  {
    auto tracker = MakeTracker();
    EXPECT_TRUE(tracker->m_users->IsEmpty());
    EXPECT_TRUE(tracker->UsersDamaged());
    EXPECT_EQ(tracker->CheckUser("", "").access, 67u);
    EXPECT_EQ(tracker->CheckUser("bob", kBobDigest).access, 67u);
  }
  // A restart alone must not open the tracker: the ".bad" copy still stands for the accounts.
  {
    // Here users.vorb no longer exists and only the copy tells this start from a first one.
    std::string log;
    auto tracker = MakeTrackerLogging(log);
    EXPECT_EQ(tracker->CheckUser("", "").access, 67u);
    EXPECT_NE(log.find("tracker error - users.vorb.bad holds the accounts of a damaged users "
                       "file; requests get the guest access until it is restored or removed and "
                       "the tracker restarted\n"),
              std::string::npos)
        << log;
  }
  // Accounts made meanwhile (signup is in the guest access) work as usual; once the table is
  // empty again the copy still stands, as it will after the next restart.
  {
    auto tracker = MakeTracker();
    // The new account is saved to a fresh users.vorb while the copy stays in place. Requests
    // without credentials keep the guest access either way: first because there is an account, and
    // after the deletion because of the copy.
    tracker->AddUser("bob", "pw", 79, "");
    EXPECT_EQ(tracker->CheckUser("", "").access, 67u);
    EXPECT_EQ(tracker->CheckUser("bob", kBobDigest).access, 79u);
    tracker->DeleteUser("bob");
    EXPECT_EQ(tracker->CheckUser("", "").access, 67u);
  }
  // The operator removes the copy to start afresh.
  std::filesystem::remove("users.vorb.bad");
  std::filesystem::remove("users.vorb");
  EXPECT_EQ(MakeTracker()->CheckUser("", "").access, ACCESS_ALL);
}

TEST_F(Users, EditUserChangesTheDigestOnlyWhenAPasswordIsGiven) {
  // The expected file text contains kBobDigest, which holds only for this realm.
  gstrRealm = "VORB";
  auto tracker = MakeTracker();
  tracker->AddUser("bob", "old", 79, "b@ex.org");
  // An edit keeps the creation time, while AddUser on an existing login sets a new one.
  const std::string created =
      tracker->m_users->GetItemAs<CAtomDicti>("bob")->GetItem("created")->ToString();

  EXPECT_FALSE(tracker->EditUser("Bob", std::string("pw"), "", 1));  // names are exact
  // No password given leaves the digest alone, so the old password still works with the new
  // access, 33 = 32 + 1.
  ASSERT_TRUE(tracker->EditUser("bob", std::nullopt, "new@ex.org", 33));
  EXPECT_EQ(tracker->CheckUser("bob", PasswordDigest("bob", "old")).access, 33u);
  // The email has no such "leave it" value: an empty string replaces the stored address and is
  // saved as "5:email0:".
  ASSERT_TRUE(tracker->EditUser("bob", std::string("pw"), "", ACCESS_ALL));
  EXPECT_EQ(tracker->CheckUser("bob", PasswordDigest("bob", "old")).login, "");
  EXPECT_EQ(Read("users.vorb"),
            "d3:bobd6:accessi-1e7:created19:" + created + "5:email0:3:md516:" + kBobDigest + "ee");
}

// The colon separates login, realm and password in the text that is hashed, so a login containing
// one would blur where it ends. Nothing else is judged here: quotes, line breaks, markup and even
// the empty login pass.
TEST(LoginUsable, RefusesOnlyAColon) {
  EXPECT_TRUE(LoginUsable("a b;\"\r\n<x>"));
  EXPECT_TRUE(LoginUsable(""));
  EXPECT_FALSE(LoginUsable("a:b"));
  EXPECT_FALSE(LoginUsable(":"));
}

}  // namespace
