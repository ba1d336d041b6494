// The request parser never crashes or reads past the buffer on arbitrary bytes, and what it
// reports is consistent: a complete request fits the buffer, an incomplete one asks for more,
// and the parsed pieces come from the request line as described.
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  const RequestParse parse = ParseRequest(buffer, request);
  const bool hasHead = buffer.find("\r\n\r\n") != std::string_view::npos;
  switch (parse.status) {
    case RequestStatus::kComplete:
      if (!hasHead || parse.length > size) std::abort();
      if (request.method.find(' ') != std::string::npos) std::abort();
      if (request.path.find('?') != std::string::npos) std::abort();
      if (buffer.substr(0, request.method.size() + 1) != request.method + " ") std::abort();
      if (request.headers.count("Cookie") != 1) std::abort();
      break;
    case RequestStatus::kIncomplete:
      if (hasHead && parse.length <= size) std::abort();
      if (!hasHead && parse.length != 0) std::abort();
      break;
    case RequestStatus::kMalformed:
      if (!hasHead) std::abort();
      break;
  }
  return 0;
}
