/*
 * Exercises the tracker's comment threads through a fixture that builds trackers and reads or
 * writes files. Each info hash maps to a list of comment dictionaries, and the tests compare that
 * in-memory structure with the exact bencoded bytes on disk. The time stamps come from the clock,
 * so they are checked for layout and then copied into the expected text.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "config/config.h"
#include "tracker_fixture.h"

namespace {

using Comments = TrackerTest;

const std::string kHash(20, 'h');
const std::string kOther(20, 'o');

// "Tue Mar  5 14:07:09 2024": asctime's layout, the day padded with a blank.
void ExpectAscTimeLayout(const std::string& time) {
  // A failed ASSERT returns from this helper only, which keeps the indexing below within the
  // string; the calling test goes on.
  ASSERT_EQ(time.size(), 24u) << time;
  for (const std::size_t i : {3u, 7u, 10u, 19u}) EXPECT_EQ(time[i], ' ') << time;
  EXPECT_EQ(time[13], ':') << time;
  EXPECT_EQ(time[16], ':') << time;
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(time[0]))) << time;
  // Index 9 is the last digit of the day; index 8 goes unchecked because it is a blank for days 1
  // to 9 and a digit from 10 on.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(time[9]))) << time;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(time[23]))) << time;
}

TEST_F(Comments, ThreadsComeIntoBeingWithTheirFirstCommentAndTheFileFollowsEveryChange) {
  // The name has to be set before MakeTracker, which has already loaded the file when it returns.
  ConfigSetString("vorb_comments_file", "comments.vorb");
  auto tracker = MakeTracker();
  EXPECT_TRUE(tracker->m_comments->IsEmpty());

  ASSERT_TRUE(tracker->AddComment(kHash, "10.0.0.5", "", "first"));
  ASSERT_TRUE(tracker->AddComment(kHash, "10.0.0.6", "bob", "second"));
  const auto* thread = tracker->m_comments->GetItemAs<CAtomList>(kHash);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->GetValuePtr().size(), 2u);
  const auto* guest = thread->GetValuePtr()[0]->As<CAtomDicti>();
  const auto* named = thread->GetValuePtr()[1]->As<CAtomDicti>();
  // Both casts must succeed before the entries are dereferenced below.
  ASSERT_TRUE(guest && named);
  EXPECT_EQ(guest->GetItem("name"), nullptr);  // a guest's comment carries no name at all
  const std::string t1 = guest->GetItem("time")->ToString();
  const std::string t2 = named->GetItem("time")->ToString();
  ExpectAscTimeLayout(t1);

  // Keys in byte order: "comment", "ip", "name", "time".
  EXPECT_EQ(Read("comments.vorb"),
            "d20:" + kHash + "ld7:comment5:first2:ip8:10.0.0.54:time24:" + t1 +
                "ed7:comment6:second2:ip8:10.0.0.64:name3:bob4:time24:" + t2 + "eee");

  // A new tracker reads the thread back.
  auto reloaded = MakeTracker();
  EXPECT_EQ(reloaded->m_comments->GetItemAs<CAtomList>(kHash)->GetValuePtr().size(), 2u);

  // Deleting the oldest makes the next one the first.
  EXPECT_FALSE(reloaded->DeleteComment(kHash, 2));
  // Both refusals are covered: index 2 is one past the end of a two-comment thread, and kOther has
  // no thread.
  EXPECT_FALSE(reloaded->DeleteComment(kOther, 0));
  EXPECT_TRUE(reloaded->DeleteComment(kHash, 0));
  EXPECT_EQ(Read("comments.vorb"),
            "d20:" + kHash + "ld7:comment6:second2:ip8:10.0.0.64:name3:bob4:time24:" + t2 + "eee");

  reloaded->DeleteComments(kOther);  // absent: nothing to remove, still saved
  // This size counts threads, not comments: the one under kHash remains.
  EXPECT_EQ(reloaded->m_comments->GetValuePtr().size(), 1u);
  reloaded->DeleteComments(kHash);
  // Removing the last thread leaves an empty bencoded dictionary, not an empty file.
  EXPECT_EQ(Read("comments.vorb"), "de");
}

TEST_F(Comments, AnEntryThatIsNotAListIsLeftAlone) {
  ConfigSetString("vorb_comments_file", "comments.vorb");
  // A well-formed dictionary whose value is the string "odd"; the final "e" closes the dictionary.
  Write("comments.vorb", "d20:" + kHash + "3:odde");
  auto tracker = MakeTracker();
  EXPECT_FALSE(tracker->AddComment(kHash, "10.0.0.5", "", "text"));
  EXPECT_FALSE(tracker->DeleteComment(kHash, 0));
  EXPECT_EQ(tracker->m_comments->GetItem(kHash)->ToString(), "odd");
  EXPECT_EQ(Read("comments.vorb"), "d20:" + kHash + "3:odde");
}

TEST_F(Comments, WithoutAFileNameCommentsLiveInMemoryAndNothingIsLogged) {
  // Stops the test if a file name is configured, since the checks below would then prove nothing
  // about the memory-only case.
  ASSERT_EQ(ConfigGetString("vorb_comments_file"), "");
  auto tracker = MakeTracker();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(tracker->AddComment(kHash, "10.0.0.5", "", "text"));
  tracker->DeleteComments(kHash);
  // Capturing began after MakeTracker, so start-up output does not count here.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
