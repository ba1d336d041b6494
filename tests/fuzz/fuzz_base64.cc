// Base64Decode of arbitrary input: what it accepts is zero-terminated text no longer than three
// quarters of the input.
#include <cstdlib>
#include <string>

#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> decoded = Base64Decode(input);
  if (!decoded) return 0;
  if (decoded->find('\0') != std::string::npos) std::abort();
  if (decoded->size() * 4 > input.size() * 3) std::abort();
  return 0;
}
