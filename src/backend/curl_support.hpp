// What the libcurl-driven clients (http, transport, storage reads) share:
// one-time library start, status lines and failure texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "backend/http.hpp"

namespace korvel {

// curl_global_init, once per process.
void curl_init_once();

// The status code of an "HTTP/x y ..." line; 0 when it has none.
std::uint16_t status_code_of(std::string_view status_line);

// The text on one line: line breaks become spaces, trailing spaces go.
std::string one_line(std::string text);

// A failed exchange as the classification sees it: the error buffer's text
// (or libcurl's own), and whether it timed out or the connection broke.
HttpFailure curl_failure(CURLcode code, long os_errno, const char* errbuf, bool in_body);

}  // namespace korvel
