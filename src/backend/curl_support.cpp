/*
 * Helpers shared by the libcurl clients: a one-time global start of libcurl, the reading of status
 * and header lines into a ResponseHead, and the turning of a libcurl error into an HttpFailure
 * whose text fits on one line.
 */
#include "backend/curl_support.hpp"

#include <cerrno>
#include <mutex>

#include "util/ascii.hpp"

namespace korvel {

void curl_init_once() {
  static std::once_flag once;
  // call_once lets one thread run curl_global_init while other first callers block until it
  // returns.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::uint16_t status_code_of(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  unsigned value = 0;
  // Digits right after the first space are read until a non-digit: "HTTP/1.1 404 Not Found" gives
  // 404, and "HTTP/1.1 " gives 0.
  for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    value = value * 10 + static_cast<unsigned>(line[i] - '0');
  return static_cast<std::uint16_t>(value);
}

void ResponseHead::take(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    status = status_code_of(line);
    done = false;
    // A new status line drops the earlier head's fields, so after a 100 Continue or a redirect hop
    // only the last answer's fields remain.
    fields.clear();
    return;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The blank line after an interim 1xx head does not end it, because the real head follows.
    if (status >= 200) done = true;
    return;
  }
  // Continuation lines are dropped rather than joined to the previous value.
  if (line.front() == ' ' || line.front() == '\t') return;
  if (size_t colon = line.find(':'); colon != std::string_view::npos)
    fields.push_back({std::string(line.substr(0, colon)), std::string(ascii::trim(line.substr(colon + 1)))});
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

HttpFailure curl_failure(CURLcode code, long os_errno, const char* errbuf, bool in_body) {
  HttpFailure f;
  // The error buffer's text is used when libcurl filled it, else the generic text for the code.
  f.description = one_line(errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
  f.timed_out = code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
  f.reset = os_errno == ECONNRESET || os_errno == ECONNABORTED || os_errno == EPIPE ||
            code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE;
  f.in_body = in_body;
  return f;
}

}  // namespace korvel
