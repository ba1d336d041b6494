// HexToHash of arbitrary input converts only 40 hex digits, and HashToHex gives them back.
#include <cstdlib>
#include <string>

#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string hash = HexToHash(input);
  if (hash.empty()) return 0;
  if (hash.size() != 20) std::abort();
  if (HashToHex(hash) != LowerCase(input)) std::abort();
  return 0;
}
