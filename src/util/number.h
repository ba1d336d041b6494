// Text-to-number conversions with the classic C semantics (leading white space, an optional
// sign, digits up to the first other byte, no digits gives 0) but without undefined behaviour:
// values past the type's range saturate at its limits. Never read past the view.
#pragma once

#include <cstdint>
#include <string_view>

// Like atoi for a 32-bit int.
int32_t AtoI(std::string_view text);
// Like sscanf("%lld"): a signed 64-bit value.
int64_t StringToInt64(std::string_view text);
