#include "util/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace {

// Runs each test under a chosen TZ and puts the process's own zone back afterwards.
class ZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) m_saved = tz;
  }
  void TearDown() override {
    if (m_saved) {
      setenv("TZ", m_saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

// US and central European rules with daylight saving, spelled out so no zone database is needed.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(ElapsedText, MillisecondsWithThreeDecimals) {
  const std::pair<uint64_t, std::string_view> kCases[] = {
      {0, "0.000"},       {9999, "0.000"},  // below a millisecond is cut off
      {10000, "0.001"},   {1234567, "0.123"},  {1250000, "0.125"},
      {9999999, "0.999"}, {10000000, "1.000"}, {123456789012, "12345.678"},
  };
  const uint64_t start = 130000000000000000ull;
  for (const auto& [delta, text] : kCases) {
    SCOPED_TRACE(delta);
    EXPECT_EQ(ElapsedText(start, start + delta), text);
  }
  // A clock stepped backwards must not show as a huge time.
  EXPECT_EQ(ElapsedText(start + 10000, start), "0.000");
}

TEST(GetTicks, CountsHundredNanosecondUnits) {
  const uint64_t before = GetTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const uint64_t after = GetTicks();
  EXPECT_GE(std::stod(ElapsedText(before, after)), 0.030);
  EXPECT_LT(after - before, 600000000u);  // under a minute: the unit is not nanoseconds
}

TEST(SecondsToText, DaysHoursMinutes) {
  const std::pair<uint32_t, std::string_view> kCases[] = {
      {0, "0d 00:00"},     {59, "0d 00:00"},
      {60, "0d 00:01"},    {3599, "0d 00:59"},
      {3600, "0d 01:00"},  {86399, "0d 23:59"},
      {86400, "1d 00:00"}, {90061, "1d 01:01"},
      {36000, "0d 10:00"}, {4294967295u, "49710d 06:28"},
  };
  for (const auto& [seconds, text] : kCases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(SecondsToText(seconds), text);
  }
}

TEST(TwoDigits, PadsBelowTen) {
  EXPECT_EQ(TwoDigits(0), "00");
  EXPECT_EQ(TwoDigits(9), "09");
  EXPECT_EQ(TwoDigits(10), "10");
  EXPECT_EQ(TwoDigits(123), "123");
}

TEST_F(ZoneTest, OffsetIsStandardTimeEvenWithDaylightSaving) {
  const std::pair<const char*, std::string_view> kCases[] = {
      {"UTC0", "+0000"},
      {"IST-5:30", "+0530"},
      {kNewYork, "-0500"},
      {kBerlin, "+0100"},
      {"NST3:30NDT,M3.2.0,M11.1.0", "-0330"},
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "+1245"},
      {"XXX-14", "+1400"},
      {"XXX12", "-1200"},
  };
  for (const auto& [tz, text] : kCases) {
    SCOPED_TRACE(tz);
    UseZone(tz);
    EXPECT_EQ(ZoneOffsetText(), text);
  }
}

TEST_F(ZoneTest, AsctimeLayoutInLocalTimeAndUtc) {
  UseZone(kBerlin);
  // 2005-03-04 09:26:53 UTC: a day of month below 10 is right-aligned in two characters.
  EXPECT_EQ(AsctimeUtc(1109928413), "Fri Mar  4 09:26:53 2005");
  EXPECT_EQ(AsctimeLocal(1109928413), "Fri Mar  4 10:26:53 2005");
  EXPECT_EQ(AsctimeUtc(0), "Thu Jan  1 00:00:00 1970");
  // Summer time applies to the local form.
  EXPECT_EQ(AsctimeLocal(1121333213), "Thu Jul 14 11:26:53 2005");
}

TEST_F(ZoneTest, DateFromTextNormalisesLikeMktime) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"2005-02-30 10:00:00", "Wed, 02 Mar 2005 10:00:00 +0000"},
      {"2024-02-29 23:59:59", "Thu, 29 Feb 2024 23:59:59 +0000"},
      {"2023-02-29 00:00:00", "Wed, 01 Mar 2023 00:00:00 +0000"},
      {"2024-12-31 23:59:60", "Wed, 01 Jan 2025 00:00:00 +0000"},
      {"2024-13-01 00:00:00", "Wed, 01 Jan 2025 00:00:00 +0000"},
      {"2000-01-01 00:00:00", "Sat, 01 Jan 2000 00:00:00 +0000"},
      {"2024", "Thu, 30 Nov 2023 00:00:00 +0000"},  // missing fields read as 0 and roll back
  };
  UseZone("UTC0");
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(DateFromText(in), out);
  }
}

TEST_F(ZoneTest, DateFromTextKeepsStoredTimeWhateverTheSeason) {
  // The stored wall-clock time is shown as stored, summer or winter, with the standard offset;
  // the result must not depend on whether today has daylight saving.
  UseZone(kBerlin);
  EXPECT_EQ(DateFromText("2024-07-01 12:00:00"), "Mon, 01 Jul 2024 12:00:00 +0100");
  EXPECT_EQ(DateFromText("2024-01-15 08:30:05"), "Mon, 15 Jan 2024 08:30:05 +0100");
  UseZone(kNewYork);
  EXPECT_EQ(DateFromText("2024-07-01 12:00:00"), "Mon, 01 Jul 2024 12:00:00 -0500");
  UseZone("IST-5:30");
  EXPECT_EQ(DateFromText("2024-03-05 14:07:09"), "Tue, 05 Mar 2024 14:07:09 +0530");
}

TEST_F(ZoneTest, DateNowIsMailStyleLocalTime) {
  // "Ddd, 99 Mmm 9999 99:99:99 +9999", with English names.
  auto isMailDate = [](const std::string& date) {
    constexpr std::string_view kShape = "Ddd, 99 Mmm 9999 99:99:99 +9999";
    constexpr std::string_view kDays = "Sun Mon Tue Wed Thu Fri Sat";
    constexpr std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    if (date.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const char c = date[i];
      if (kShape[i] == '9' && (c < '0' || c > '9')) return false;
      if (kShape[i] == '+' && c != '+' && c != '-') return false;
      if (std::string_view(" ,:").find(kShape[i]) != std::string_view::npos && c != kShape[i]) {
        return false;
      }
    }
    return kDays.find(date.substr(0, 3)) % 4 == 0 && kMonths.find(date.substr(8, 3)) % 4 == 0;
  };
  for (const char* tz : {"UTC0", "IST-5:30", kNewYork}) {
    SCOPED_TRACE(tz);
    UseZone(tz);
    const std::time_t now = std::time(nullptr);
    const std::string date = DateNow();
    EXPECT_TRUE(isMailDate(date)) << date;
    EXPECT_EQ(date.substr(date.size() - 5), ZoneOffsetText());

    // The clock part is the local time of now (allowing for a second ticking over).
    auto clock = [](std::time_t t) {
      std::tm local{};
      localtime_r(&t, &local);
      char text[16];
      std::strftime(text, sizeof text, "%H:%M:%S", &local);
      return std::string(text);
    };
    const std::string shown = date.substr(17, 8);
    EXPECT_TRUE(shown == clock(now) || shown == clock(now + 1)) << date;
  }
}

}  // namespace
