// Decoding of "multipart/form-data" POST bodies (the upload form).
#pragma once

#include <memory>
#include <string_view>

#include "bencode/atom.h"

// buffer is the whole request: request line, headers, empty line and body. The result holds
// one dictionary per form part, in body order: "disposition" (a dictionary of the
// Content-Disposition parameters, quotes removed) and "data" (the part's bytes). Null, without
// a message, when the request names no boundary; null, with one logged message, when the body
// is malformed.
[[nodiscard]] std::unique_ptr<CAtomList> DecodeMultipart(std::string_view buffer);
