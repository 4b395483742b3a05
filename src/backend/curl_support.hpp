// What the libcurl-driven clients (http, transport, storage reads) share:
// one-time library start, the reading of response heads, and failure texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "backend/http.hpp"

namespace korvel {

// curl_global_init, once per process.
void curl_init_once();

// The status code of an "HTTP/x y ..." line; 0 when it has none.
std::uint16_t status_code_of(std::string_view status_line);

// The head of an answer, read from the lines libcurl's header callback
// hands over. A status line starts a new head (an interim answer or a
// redirect hop); the blank line after a status of 200 or more ends it;
// "name: value" lines add a field, continuation and stray lines do not.
struct ResponseHead {
  std::uint16_t status = 0;
  bool done = false;
  std::vector<HttpHeader> fields;  // in order, names as sent, values trimmed

  // Reads one line, its line break included or not.
  void take(std::string_view line);
};

// The text on one line: line breaks become spaces, trailing spaces go.
std::string one_line(std::string text);

// A failed exchange as the classification sees it: the error buffer's text
// (or libcurl's own), and whether it timed out or the connection broke.
HttpFailure curl_failure(CURLcode code, long os_errno, const char* errbuf, bool in_body);

}  // namespace korvel
