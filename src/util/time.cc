#include "util/time.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "util/number.h"

namespace {

// Names are spelled out here rather than taken from strftime so that the feeds stay in English
// whatever locale the process runs under.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Tue, 05 Mar 2024 14:07:09 +0100".
std::string MailDate(const std::tm& t) {
  const char* day = (t.tm_wday >= 0 && t.tm_wday < 7) ? kDayNames[t.tm_wday] : "???";
  const char* month = (t.tm_mon >= 0 && t.tm_mon < 12) ? kMonthNames[t.tm_mon] : "???";
  char text[96];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d ", day, t.tm_mday, month,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text + ZoneOffsetText();
}

// The characters [pos, pos + length) converted like atoi; missing characters read as none.
int Field(std::string_view text, std::size_t pos, std::size_t length) {
  if (pos >= text.size()) return 0;
  return AtoI(text.substr(pos, length));
}

}  // namespace

uint64_t GetTicks() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u;
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ElapsedText(uint64_t start, uint64_t end) {
  // A clock stepped backwards between the two readings shows as no time rather than as an
  // enormous figure.
  const uint64_t milliseconds = end > start ? (end - start) / 10000 : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03u",
                static_cast<unsigned long long>(milliseconds / 1000),
                static_cast<unsigned>(milliseconds % 1000));
  return text;
}

std::string SecondsToText(uint32_t seconds) {
  return std::to_string(seconds / 86400) + "d " + TwoDigits((seconds / 3600) % 24) + ":" +
         TwoDigits((seconds / 60) % 60);
}

std::string TwoDigits(uint32_t value) {
  return value < 10 ? "0" + std::to_string(value) : std::to_string(value);
}

std::string ZoneOffsetText() {
  tzset();
  // `timezone` is seconds west of UTC for standard time: daylight saving never enters it.
  const long east = -timezone;
  const unsigned long magnitude = static_cast<unsigned long>(east < 0 ? -east : east);
  return std::string(east >= 0 ? "+" : "-") + TwoDigits(static_cast<uint32_t>(magnitude / 3600)) +
         TwoDigits(static_cast<uint32_t>((magnitude / 60) % 60));
}

std::string DateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return MailDate(local);
}

std::string DateFromText(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_year = Field(text, 0, 4) - 1900;
  local.tm_mon = Field(text, 5, 2) - 1;
  local.tm_mday = Field(text, 8, 2);
  local.tm_hour = Field(text, 11, 2);
  local.tm_min = Field(text, 14, 2);
  local.tm_sec = Field(text, 17, 2);
  // Whether daylight saving applies is a property of the stored date, not of today: taking
  // today's flag would shift summer times by an hour whenever the feed is written in winter.
  local.tm_isdst = -1;
  std::mktime(&local);
  return MailDate(local);
}

namespace {

// Written by hand rather than with asctime: the day and month names stay English whatever the
// locale, and a year past 9999 cannot overrun a fixed buffer.
std::string AsctimeOf(const std::tm& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d",
                    kDays[((t.tm_wday % 7) + 7) % 7], kMonths[((t.tm_mon % 12) + 12) % 12],
                    t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

std::string AsctimeLocal(std::time_t when) {
  std::tm local{};
  if (!localtime_r(&when, &local)) return {};
  return AsctimeOf(local);
}

std::string AsctimeUtc(std::time_t when) {
  std::tm utc{};
  if (!gmtime_r(&when, &utc)) return {};
  return AsctimeOf(utc);
}
