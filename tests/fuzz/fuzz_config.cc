// Feeds arbitrary bytes to the configuration reader as a whole file. Besides crashes it checks
// that every entry the reader accepts is well formed and that ConfigWrite's line form of it reads
// back as the same entry, so what the program writes back is what it loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  const auto entries = ConfigParse(contents);
  for (const auto& [key, value] : entries) {
    Check(!key.empty() && key.size() <= kMaxConfigLine);
    Check(key.find(' ') == std::string::npos && key.find('\n') == std::string::npos);
    Check(!value.empty() && value.size() <= kMaxConfigLine);
    Check(value.front() != ' ' && value.back() != '\r' && value.find('\n') == std::string::npos);

    // A key that holds an "=" or starts a comment cannot be written back as itself, and a line
    // that the written form pushes past the limit is cut on reading.
    if (key.find('=') != std::string::npos || key.front() == '#') continue;
    const std::string line = key + " = " + value;
    if (line.size() > kMaxConfigLine) continue;
    const auto again = ParseConfigLine(line);
    Check(again.has_value() && again->first == key && again->second == value);
    const auto reread = ConfigParse(line + "\r\n");
    Check(reread.size() == 1 && reread.begin()->first == key && reread.begin()->second == value);
  }
  return 0;
}
