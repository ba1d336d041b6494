#include "util/number.h"

#include <limits>

namespace {

bool IsCSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Shared by both widths: accumulates in the widest type and stops growing at the limit, so a
// thousand-digit "number" costs one pass and yields the limit.
template <typename T>
T ParseSaturating(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsCSpace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Magnitude limit: max for positives, |min| = max + 1 for negatives.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (limit - digit) / 10) {
      value = limit;
      continue;  // keep consuming digits; the result is already saturated
    }
    value = value * 10 + digit;
  }
  if (negative) {
    if (value == limit) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<int64_t>(value));
  }
  return static_cast<T>(value);
}

}  // namespace

int32_t AtoI(std::string_view text) { return ParseSaturating<int32_t>(text); }

int64_t StringToInt64(std::string_view text) { return ParseSaturating<int64_t>(text); }
