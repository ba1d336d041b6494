// The allowed table loaded from the database table "allowed", against the real server.
#include <gtest/gtest.h>

#include <string>

#include "bencode/bencode.h"
#include "db/mysql.h"
#include "test_database.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/globals.h"

namespace {

using AllowedFromDatabase = TrackerTest;

const std::string kHashA(20, 'A');
// Every byte that needs escaping between quotes, in a hash.
const std::string kHashB = std::string("\0'\"\\\n\r\x1a", 7) + std::string(13, 'B');

TEST_F(AllowedFromDatabase, RowsBecomeEntriesAndTheTimerMoves) {
  ScratchDatabase database(true);
  ASSERT_TRUE(database.ok());
  ConfigSetInt("mysql_refresh_allowed_interval", 120);
  auto tracker = MakeTracker();
  EXPECT_EQ(tracker->m_allowed, nullptr);  // no allowed directory: open until the first refresh

  // Empty "allowed" table: the allowed table exists, so every announce is refused.
  const uint32_t before = GetUptime();
  tracker->RefreshAllowedFromDatabase();
  tracker->WaitForDatabase();
  ASSERT_NE(tracker->m_allowed, nullptr);
  EXPECT_TRUE(tracker->m_allowed->IsEmpty());
  EXPECT_GE(tracker->m_timers.nextRefreshAllowed, before + 120);
  EXPECT_LE(tracker->m_timers.nextRefreshAllowed, GetUptime() + 120);

  Exec("INSERT INTO allowed (bhash,bname) VALUES ('" + EscapeSQL(kHashA) + "','Movie (2005)'),('" +
       EscapeSQL(kHashB) + "','')");
  tracker->RefreshAllowedFromDatabase();
  tracker->WaitForDatabase();
  EXPECT_EQ(Encode(tracker->m_allowed.get()),
            "d20:" + kHashB + "l0:0:0:i0ei0e0:e20:" + kHashA + "l0:12:Movie (2005)0:i0ei0e0:ee");
  const auto* entry = tracker->m_allowed->GetItemAs<CAtomList>(kHashA);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->GetValuePtr().size(), 6u);
  EXPECT_NE(AtomAs<CAtomLong>(entry->GetValuePtr()[3].get()), nullptr);
  EXPECT_NE(AtomAs<CAtomInt>(entry->GetValuePtr()[4].get()), nullptr);

  // Rows removed outside the tracker disappear at the next refresh.
  Exec("DELETE FROM allowed WHERE bhash='" + EscapeSQL(kHashA) + "'");
  tracker->RefreshAllowedFromDatabase();
  tracker->WaitForDatabase();
  EXPECT_EQ(tracker->m_allowed->GetValuePtr().size(), 1u);
  EXPECT_NE(tracker->m_allowed->GetItem(kHashB), nullptr);
}

TEST_F(AllowedFromDatabase, FailedStatementKeepsTheLastGoodTable) {
  ScratchDatabase database(true);
  ASSERT_TRUE(database.ok());
  auto tracker = MakeTracker();
  Exec("INSERT INTO allowed (bhash,bname) VALUES ('" + EscapeSQL(kHashA) + "','a')");
  tracker->RefreshAllowedFromDatabase();
  tracker->WaitForDatabase();
  ASSERT_EQ(tracker->m_allowed->GetValuePtr().size(), 1u);

  Exec("DROP TABLE allowed");
  tracker->RefreshAllowedFromDatabase();
  tracker->WaitForDatabase();
  ASSERT_NE(tracker->m_allowed, nullptr);
  EXPECT_NE(tracker->m_allowed->GetItem(kHashA), nullptr);

  // With no table to keep, a failure still leaves one: nothing is admitted.
  auto fresh = MakeTracker();
  fresh->RefreshAllowedFromDatabase();
  fresh->WaitForDatabase();
  ASSERT_NE(fresh->m_allowed, nullptr);
  EXPECT_TRUE(fresh->m_allowed->IsEmpty());
}

}  // namespace
