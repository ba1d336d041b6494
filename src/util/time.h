// Clock and date helpers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Current time in 100-nanosecond units.
uint64_t GetTicks();
// Milliseconds of the monotonic clock (steady_clock): the clock of every time-out and interval,
// which the wall clock being set never moves.
int64_t MonotonicMs();
// Milliseconds between two tick counts as seconds with three decimals ("0.125").
std::string ElapsedText(uint64_t start, uint64_t end);
// "1d 01:01": days, hours and minutes; seconds are not shown.
std::string SecondsToText(uint32_t seconds);
std::string TwoDigits(uint32_t value);
// Offset of local standard time (daylight saving never applied) as "+HHMM" or "-HHMM".
std::string ZoneOffsetText();
// "Tue, 05 Mar 2024 14:07:09 +0100".
std::string DateNow();
// "YYYY-MM-DD HH:MM:SS" local time, normalised like mktime, in DateNow's form.
std::string DateFromText(std::string_view text);
// The 24-character asctime layout without its line break, "Tue Mar  5 14:07:09 2024", in local
// time (AsctimeLocal, the info page's server time) or UTC (AsctimeUtc, "Expires" headers). Empty
// when the time cannot be converted.
std::string AsctimeLocal(std::time_t when);
std::string AsctimeUtc(std::time_t when);
