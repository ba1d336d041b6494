/*
 * Pins down how AtoI and StringToInt64 read decimal text. Both run over one table, so they must
 * agree on blanks, signs and where parsing stops, and differ only in the limit at which they
 * saturate.
 */
#include "util/number.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view in;
  int32_t atoi;
  int64_t int64;
};

// Classic C parsing, but saturating at each width's limits instead of overflowing.
TEST(Number, ParsesLikeCAndSaturates) {
  // For 2147483648 the 32-bit result stays at its maximum while the 64-bit one is exact. Minimum
  // values are written as a subtraction because their magnitude does not fit the signed type.
  const Case kCases[] = {
      {"", 0, 0},
      {"abc", 0, 0},
      {"-", 0, 0},
      {"+", 0, 0},
      {"- 5", 0, 0},
      {"42", 42, 42},
      {" \t\n\v\f\r42", 42, 42},
      {"+7", 7, 7},
      {"-0", 0, 0},
      {"007", 7, 7},
      {"12abc", 12, 12},
      {"1 2", 1, 1},
      {"0x1f", 0, 0},
      {"\x80"
       "5",
       0, 0},
      {"12\0"
       "3"sv,
       12, 12},  // stops at the first non-digit, a zero byte included
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 2147483647, 2147483648},
      {"-2147483648", -2147483647 - 1, -2147483648LL},
      {"-2147483649", -2147483647 - 1, -2147483649LL},
      {"9223372036854775807", 2147483647, 9223372036854775807LL},
      {"9223372036854775808", 2147483647, 9223372036854775807LL},
      {"-9223372036854775808", -2147483647 - 1, -9223372036854775807LL - 1},
      {"-9223372036854775809", -2147483647 - 1, -9223372036854775807LL - 1},
      {"18446744073709551616", 2147483647, 9223372036854775807LL},
      {"99999999999999999999999999999999999999", 2147483647, 9223372036854775807LL},
      {"-99999999999999999999999999999999999999", -2147483647 - 1, -9223372036854775807LL - 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AtoI(c.in), c.atoi);
    EXPECT_EQ(StringToInt64(c.in), c.int64);
  }
}

TEST(Number, NeverReadsPastTheView) {
  const std::string_view digits = "123456";
  // More digits follow in memory right after the view, so reading too far would give 123456
  // instead of 12.
  EXPECT_EQ(AtoI(digits.substr(0, 2)), 12);
  EXPECT_EQ(StringToInt64(digits.substr(0, 0)), 0);
}

}  // namespace
