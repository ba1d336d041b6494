// UrlUnescape never crashes on arbitrary input, and undoes UrlEscapeStrict exactly.
#include <cstdlib>
#include <string>

#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = UrlUnescape(input);
  if (decoded.size() > input.size()) std::abort();
  if (UrlUnescape(UrlEscapeStrict(input)) != input) std::abort();
  return 0;
}
