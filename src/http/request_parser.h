// The request parser: a pure function over the bytes received so far, so that it can be tested
// and fuzzed without sockets. It logs the warnings and errors of malformed requests itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/request.h"

enum class RequestStatus {
  kIncomplete,  // no "\r\n\r\n" yet, or a POST body shorter than its Content-Length
  kComplete,    // ready to be answered
  kMalformed,   // logged; the connection ends without an answer
};

struct RequestParse {
  RequestStatus status = RequestStatus::kIncomplete;
  // Once the head is complete: the bytes the whole request needs (head, "\r\n\r\n" and, for a
  // POST, the Content-Length). Zero while the head is incomplete.
  std::size_t length = 0;
};

// Fills method, path, params, headers and cookies of request (which the caller has emptied;
// peer is left alone). Parses only once the buffer holds "\r\n\r\n"; a caller that got
// kIncomplete with a length waits until the buffer holds that many bytes and need not parse
// again.
RequestParse ParseRequest(std::string_view buffer, HttpRequest& request);

// The query of a target (the text after its "?") into params: "k=v&k2=v2", keys and values
// URL-decoded, the first of a repeated key wins. Logs the warnings of malformed queries. Also
// for the UDP tracker, whose requests carry the path and query of the tracker's URL.
void ParseQuery(std::string_view query, HttpRequest::Fields& params);
