/*
 * Sends one HTTP/1.1 request with a body over a freshly connected socket and collects the answer,
 * driving libcurl's multi interface on the calling thread. The URL is parsed into a Target, then a
 * detached thread resolves and connects it under the connect limit. The connected socket is handed
 * to curl through the open-socket callback, with a resolve pin so curl neither looks the name up
 * nor connects on its own. An Exchange carries the body, the socket's ownership flags and the
 * answer as curl's callbacks fill it in. watch_exchange then polls the transfer, enforces a
 * separate deadline for each phase and turns the end into a TransportResponse or a classified
 * fault.
 */
#include "backend/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "backend/curl_support.hpp"
#include "platform/os_error.hpp"
#include "platform/socket.hpp"
#include "util/ascii.hpp"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The SO_SNDBUF size asked for on every socket before it connects; the request's result is
// ignored, so a refusal leaves the system default.
constexpr int kSendBuffer = 256 * 1024;

// Truncates toward zero, so 1500 ms reads as "1" in messages.
std::string secs(nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

using ascii::iequals;
using ascii::visible;

// Network faults may carry a code such as "malformed_body"; timeout faults always carry one
// ("header", "stall" or "response").
CommandError network(std::string message, std::optional<std::string> code = std::nullopt) {
  return CommandError::transfer({std::move(message), "network", std::move(code)});
}

CommandError timeout(std::string message, std::string code) {
  return CommandError::transfer({std::move(message), "timeout", std::move(code)});
}

// ---- target ----------------------------------------------------------------

struct Target {
  std::string host;  // IPv6 literal without brackets
  std::uint16_t port = 0;
  // Set only for https; it picks the default port 443 and makes watch_exchange wait for a TLS
  // handshake.
  bool tls = false;
  // The path, or "/" when curl gives none, plus "?query" when the URL has a query.
  std::string path_and_query;
  std::string authority;  // the Host header
  // True for a bracketed IPv6 host or a dotted IPv4 host that inet_pton accepts; such hosts get no
  // resolve pin in set_exchange_options.
  bool literal = false;   // the host is an IP address
};

// Owns one CURLU handle and frees it on scope exit; get copies a part into a std::string, releases
// curl's buffer, and yields nullopt when curl cannot give that part.
struct UrlHandle {
  // May be null when curl cannot allocate; parse_target checks this before using it.
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
  }
};

Result<Target> parse_target(std::string_view url) {
  UrlHandle h;
  std::string text(url);
  if (!h.u) return std::unexpected(CommandError::other("invalid URL " + text));
  CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return std::unexpected(CommandError::other("URL without a host: " + text));
  if (rc != CURLUE_OK) return std::unexpected(CommandError::other("invalid URL " + text));
  std::string scheme = ascii::lower(h.get(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https")
    return std::unexpected(CommandError::other("unsupported URL scheme " + scheme));
  auto host = h.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected(CommandError::other("URL without a host: " + text));

  Target t;
  t.tls = scheme == "https";
  std::string bracketed = ascii::lower(*host);
  t.host = bracketed;
  if (t.host.starts_with('[')) t.host.erase(0, 1);
  if (t.host.ends_with(']')) t.host.pop_back();
  t.literal = bracketed.starts_with('[');
  if (!t.literal) {
    in_addr v4{};
    t.literal = inet_pton(AF_INET, t.host.c_str(), &v4) == 1;
  }
  auto port = h.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  t.authority = bracketed + (port ? ":" + *port : "");
  // CURLU_DEFAULT_PORT fills in the scheme's default when no port is written; the literal fallback
  // applies only if curl gives nothing.
  auto full_port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.port = static_cast<std::uint16_t>(std::stoul(full_port.value_or(t.tls ? "443" : "80")));
  t.path_and_query = h.get(CURLUPART_PATH).value_or("/");
  if (auto query = h.get(CURLUPART_QUERY)) t.path_and_query += "?" + *query;
  return t;
}

// ---- connect thread -----------------------------------------------------------

// The one-shot channel between a request and its connect thread.
struct ConnectChannel {
  std::mutex mu;
  std::condition_variable cv;
  // Written by the thread only while receiver_closed is false, so a socket put here always has a
  // reader.
  std::optional<Result<std::pair<int, std::string>>> answer;  // socket and peer address
  // Set by connect_target when it stops waiting; from then on, the thread closes any socket it
  // gets.
  bool receiver_closed = false;
  // Set by the thread under the lock when it finishes, whether it succeeded or not.
  bool sender_done = false;
};

// Empty when getnameinfo fails.
std::string numeric_address(const sockaddr* addr, socklen_t len) {
  char text[NI_MAXHOST] = {0};
  if (getnameinfo(addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return text;
}

// One address, limited to `limit` from now. The socket, or -1 with the
// error's text.
int connect_one(const addrinfo* ai, nanoseconds limit, std::string& error) {
  // The limit counts from the start of this call, so each address gets the full limit; with N
  // addresses resolve_and_connect can take up to N times the limit, which is why connect_target
  // keeps its own clock.
  auto started = Clock::now();
  int fd = open_stream_socket(ai->ai_family);
  if (fd < 0) {
    error = os_error_text(errno);
    return -1;
  }
  int size = kSendBuffer, one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Non-blocking, so connect returns EINPROGRESS and poll bounds the wait; the socket stays
  // non-blocking when curl takes it.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    error = os_error_text(errno);
    ::close(fd);
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    error = os_error_text(errno);
    ::close(fd);
    return -1;
  }
  for (;;) {
    auto left = limit - (Clock::now() - started);
    if (left <= nanoseconds::zero()) {
      error = "timed out";
      ::close(fd);
      return -1;
    }
    // At least 1 ms, so a sub-millisecond remainder does not become a zero-timeout poll that
    // spins.
    long ms = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    pollfd p{fd, POLLIN | POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(ms));
    // An interrupted poll retries with the remaining time recomputed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = os_error_text(errno);
      ::close(fd);
      return -1;
    }
    // A poll timeout loops back, where the deadline check then ends the attempt as "timed out".
    if (n == 0) continue;
    // Once poll reports readiness, SO_ERROR holds the outcome of the non-blocking connect.
    int pending = 0;
    socklen_t len = sizeof pending;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
    if (pending != 0) {
      error = os_error_text(pending);
      ::close(fd);
      return -1;
    }
    // A hang-up or error event without a pending error still counts as a failed connect.
    if (p.revents & (POLLHUP | POLLERR)) {
      error = "no error set after POLLHUP";
      ::close(fd);
      return -1;
    }
    return fd;
  }
}

// Tries each address in getaddrinfo's order and returns the first that connects, with its numeric
// address. The error is overwritten for each address, so only the last failure is reported; "no
// address" remains if the list is empty. Example: IPv6 refused, then IPv4 timed out, gives a
// timeout with code "header"; the reverse gives a plain network error.
Result<std::pair<int, std::string>> resolve_and_connect(const std::string& host, std::uint16_t port,
                                                        nanoseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM, the detail is in errno rather than in gai_strerror.
    std::string text = rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc);
    return std::unexpected(network("resolve " + host + ": " + text));
  }
  std::string error = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = connect_one(ai, limit, error);
    if (fd >= 0) {
      std::string peer = numeric_address(ai->ai_addr, ai->ai_addrlen);
      freeaddrinfo(list);
      return std::pair{fd, std::move(peer)};
    }
  }
  if (list) freeaddrinfo(list);
  std::string message = "connect " + host + ":" + service + ": " + error;
  if (error.find("timed out") != std::string::npos) return std::unexpected(timeout(message, "header"));
  return std::unexpected(network(message));
}

// std::thread copies host and the channel pointer, so both stay alive after connect_target has
// returned. Every outcome is settled under the lock: the socket goes to a receiver that is still
// waiting, or is closed here after it has left.
void connect_thread(const std::string& host, std::uint16_t port, nanoseconds limit,
                    const std::shared_ptr<ConnectChannel>& channel) {
  name_current_thread("korvel-connect");
  auto result = resolve_and_connect(host, port, limit);
  std::lock_guard g(channel->mu);
  channel->sender_done = true;
  if (channel->receiver_closed) {
    if (result) ::close(result->first);
  } else {
    channel->answer = std::move(result);
  }
  channel->cv.notify_all();
}

// Waits up to limit plus 50 ms for the thread. With a 10 s limit, it gives up at 10.05 s, marks
// the channel closed and reports a network error; the thread, still running, closes any socket it
// later gets.
Result<std::pair<int, std::string>> connect_target(const Target& t, nanoseconds limit) {
  auto channel = std::make_shared<ConnectChannel>();
  try {
    std::thread(connect_thread, t.host, t.port, limit, channel).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(CommandError::other(std::string("cannot start the connect thread: ") + e.what()));
  }
  // A little grace past the limit, so that a lone address that times out
  // in the thread reports as such rather than as the whole step's deadline.
  std::unique_lock lock(channel->mu);
  // The predicate guards against spurious wakeups and a notify that came before the wait began.
  channel->cv.wait_until(lock, Clock::now() + limit + std::chrono::milliseconds(50),
                         [&] { return channel->answer.has_value() || channel->sender_done; });
  if (channel->answer) return std::move(*channel->answer);
  std::string where = t.host + ":" + std::to_string(t.port);
  if (channel->sender_done)
    return std::unexpected(network("the connect thread for " + where + " ended without an answer"));
  // Set while the lock is still held and no answer is present, so the thread has not finished yet
  // and will see the flag.
  channel->receiver_closed = true;
  return std::unexpected(network("connecting to " + where + " did not complete within " + secs(limit) + "s"));
}

// ---- the exchange ---------------------------------------------------------------

std::mutex g_roots_mutex;
// Empty means CURLOPT_CAINFO is left unset, so curl's default roots apply.
std::string g_roots_file;

// Returns a copy, so the lock is held only while the string is copied.
std::string roots_file() {
  std::lock_guard g(g_roots_mutex);
  return g_roots_file;
}

// Shared by every curl callback through its user pointer. It lives on transport_request's stack
// for the whole transfer and for curl's cleanup.
struct Exchange {
  // Not owned: either request.body or a static empty string.
  const std::string* body = nullptr;
  size_t body_size = 0;  // body is not read once complete
  size_t position = 0;
  bool body_complete = false;
  // Called once, when read_body copies the body's last byte to curl; that is before the byte is
  // sent.
  const std::function<void()>* body_read = nullptr;
  // curl's upload count from the progress callback; check_sending compares it with body_size.
  curl_off_t uploaded = 0;  // body bytes handed to the connection

  int fd = -1;
  // Once set, open_socket refuses further sockets and SocketGuard leaves closing to curl.
  bool fd_taken = false;  // curl owns the socket
  // Set when curl closes our socket, so check_sending stops asking the kernel about a closed
  // descriptor.
  bool fd_closed = false;

  ResponseHead head;
  std::string response_body;
  bool over_cap = false;
  // Set when the head completes and on each body chunk; watch_exchange measures the body's stall
  // from it.
  Clock::time_point last_frame;
};

// Gives curl at most kTransportSlice bytes per call and 0 at the end, which curl takes as end of
// body. Example: a body of 2.5 slices takes calls of 1, 1 and 0.5 slices, and the third call fires
// body_read.
size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t room = std::min(size * count, kTransportSlice);
  size_t n = std::min(room, ex->body_size - ex->position);
  if (n == 0) return 0;
  std::copy_n(ex->body->data() + ex->position, n, buffer);
  ex->position += n;
  if (ex->position == ex->body_size && !ex->body_complete) {
    ex->body_complete = true;
    if (*ex->body_read) (*ex->body_read)();
  }
  return n;
}

// Always returns 0, so progress never aborts the transfer; it only records the upload count.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  static_cast<Exchange*>(user)->uploaded = ulnow;
  return 0;
}

// Returns the full size, so curl continues; the head's completion starts the body stall clock.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const bool was_done = ex->head.done;
  ex->head.take(std::string_view(data, size * count));
  if (ex->head.done && !was_done) ex->last_frame = Clock::now();
  return size * count;
}

// The chunk is appended before the cap check. Returning 0 makes curl stop the transfer with an
// error, which exchange_outcome reports through over_cap first.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->response_body.append(data, size * count);
  ex->last_frame = Clock::now();
  if (ex->response_body.size() > kTransportResponseCap) {
    ex->over_cap = true;
    return 0;
  }
  return size * count;
}

// The first request gets the connected socket; any later one gets CURL_SOCKET_BAD, so curl cannot
// open a second connection.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr*) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->fd_taken) return CURL_SOCKET_BAD;
  ex->fd_taken = true;
  return ex->fd;
}

// Tells curl the socket is already connected, so it skips its own connect.
int socket_ready(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Closes whatever curl passes, and flags only our own socket.
int close_socket(void* user, curl_socket_t fd) {
  auto* ex = static_cast<Exchange*>(user);
  if (fd == ex->fd) ex->fd_closed = true;
  return ::close(fd);
}

// The answer's fields as TransportResponse gives them: lower-case names
// grouped in first-seen order, a value that is not visible ASCII as "".
HeaderList grouped(const std::vector<HttpHeader>& fields) {
  HeaderList out;
  out.reserve(fields.size());
  std::vector<bool> taken(fields.size(), false);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (taken[i]) continue;
    const std::string name = ascii::lower(fields[i].name);
    for (size_t j = i; j < fields.size(); ++j) {
      if (taken[j] || !iequals(fields[j].name, name)) continue;
      taken[j] = true;
      out.emplace_back(name, visible(fields[j].value) ? fields[j].value : std::string());
    }
  }
  return out;
}

// The answer's Content-Length, when it has exactly one that reads.
std::optional<size_t> complete_length(const std::vector<HttpHeader>& fields) {
  std::optional<size_t> length;
  for (const auto& [name, value] : fields) {
    if (iequals(name, "transfer-encoding")) return std::nullopt;
    if (!iequals(name, "content-length")) continue;
    if (length || value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
        value.size() > 12)
      return std::nullopt;
    length = std::stoull(value);
  }
  return length;
}

// The failure of an exchange after the request was handed over.
Fault transport_error_class(CURLcode code, long os_errno, const char* errbuf) {
  // curl's error buffer is preferred, because it is usually more specific than the generic text
  // for the code.
  std::string text = one_line(errbuf && errbuf[0] ? errbuf : curl_easy_strerror(code));
  Fault fault{"network error: " + text, "network", std::nullopt};
  switch (code) {
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      fault.code = "malformed_body";
      return fault;
    default:
      break;
  }
  // Send and receive errors count as a reset only when their text says so; errno alone decides for
  // ECONNRESET, ECONNABORTED and EPIPE.
  const bool reset_text = text.find("reset") != std::string::npos ||
                          text.find("unexpected eof") != std::string::npos ||
                          text.find("Broken pipe") != std::string::npos;
  if (os_errno == ECONNRESET || os_errno == ECONNABORTED || os_errno == EPIPE ||
      ((code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) && reset_text))
    fault.code = "reset";
  return fault;
}

// The destructor removes the easy handle from the multi before cleaning either up; the header and
// resolve lists are freed last, because curl uses them until cleanup.
struct Easy {
  CURL* h = nullptr;
  CURLM* m = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~Easy() {
    if (m && h) curl_multi_remove_handle(m, h);
    if (h) curl_easy_cleanup(h);
    if (m) curl_multi_cleanup(m);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

// The request's header lines: ours first, then the caller's, then removals
// of curl's own. A caller's header that cannot go out as it stands fails
// the request before anything is sent.
Status add_header_lines(Easy& easy, const TransportRequest& request, const Target& target,
                        std::size_t body_size) {
  std::vector<std::string> lines;
  // The caller's host and content-length are dropped in favor of the target's authority and the
  // body's real size.
  lines.push_back("host: " + target.authority);
  lines.push_back("content-length: " + std::to_string(body_size));
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "host") || iequals(name, "content-length")) continue;
    if (!ascii::sendable_header(name, value))
      return std::unexpected(CommandError::other("cannot build the request: invalid header " + name));
    std::string line = name;
    // curl sends a header with an empty value only when it is written as "name;"; "name:" would
    // remove the header instead.
    line.append(value.empty() ? ";" : ": ").append(value);
    lines.push_back(std::move(line));
  }
  // An empty value removes curl's own header: no 100-continue wait, no default Accept and no
  // chunked encoding.
  for (const char* off : {"Expect:", "Accept:", "Transfer-Encoding:"}) lines.emplace_back(off);
  for (const auto& line : lines) easy.headers = curl_slist_append(easy.headers, line.c_str());
  return {};
}

// Every option of the exchange. A host name is pinned to the peer already
// connected, whose socket curl takes through open_socket: curl neither
// resolves nor connects on its own.
void set_exchange_options(Easy& easy, Exchange& ex, const TransportRequest& request, const Target& target,
                          const std::string& peer, char* errbuf) {
  if (!target.literal) {
    // An IPv6 peer is bracketed in the pin, as in "api.example:443:[2001:db8::1]".
    std::string address = peer.find(':') != std::string::npos ? "[" + peer + "]" : peer;
    std::string entry = target.host + ":" + std::to_string(target.port) + ":" + address;
    easy.resolve = curl_slist_append(easy.resolve, entry.c_str());
  }

  CURL* h = easy.h;
  // An empty method becomes POST; CUSTOMREQUEST replaces the PUT that CURLOPT_UPLOAD would
  // otherwise send.
  std::string method = request.method.empty() ? "POST" : request.method;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // The path goes out as signed: libcurl would drop "." and ".." segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy turns off proxies from the environment, so the request uses the socket already
  // connected.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The connection is not kept for reuse, matching the one socket handed over per request.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (std::string roots = roots_file(); !roots.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
    // With a roots file, only that file is trusted, not a certificate directory.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(h, CURLOPT_RESOLVE, easy.resolve);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.body_size));
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kTransportSlice));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // The transfer-info callback runs only when progress reporting is turned on.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &socket_ready);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &ex);
}

// The outcome of an exchange curl reports done: the answer, or the fault
// as the handshake, the head or the body broke off.
Result<TransportOutcome> exchange_outcome(CURL* h, CURLcode done, Exchange& ex, bool handshake_done,
                                          const Target& target, const char* errbuf) {
  // Checked first, because an over-cap body also ends curl with a write error.
  if (ex.over_cap) return std::unexpected(network("response body larger than 16 MiB", "malformed_body"));
  if (done == CURLE_OK && ex.head.done)
    return TransportResponse{grouped(ex.head.fields), std::move(ex.response_body), ex.head.status};
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  if (!handshake_done) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(done);
    return std::unexpected(network("TLS handshake with " + target.host + ": " + text));
  }
  // A transfer curl reports done without a complete head is treated as CURLE_GOT_NOTHING, which
  // gives "malformed_body".
  Fault fault = transport_error_class(done == CURLE_OK ? CURLE_GOT_NOTHING : done, os_errno, errbuf);
  if (ex.head.done) fault.message = "response body: " + fault.message;
  return std::unexpected(CommandError::transfer(std::move(fault)));
}

// What the watch loop carries from one progress check to the next.
struct SendWatch {
  nanoseconds tick{0};
  Clock::time_point next_tick;
  // Time without progress, grown by one tick for each check that sees none.
  nanoseconds stall_run{0};
  // Counted in ticks from the moment the request is fully sent, not read from the clock.
  nanoseconds header_wait{0};
  curl_off_t last_accepted = 0;
  std::optional<std::uint64_t> last_unsent;
  bool fully_sent = false;
};

// One progress check while the request goes out or awaits its head: the
// caller's stop, then the upload's stall or, once every byte has left the
// socket, the wait for the head. An outcome when the exchange ends here.
std::optional<Result<TransportOutcome>> check_sending(SendWatch& w, const Exchange& ex,
                                                      const TransportLimits& limits,
                                                      const StopCheck* stop_check) {
  if (stop_check && *stop_check) {
    if (auto reason = (*stop_check)()) return TransportStopped{std::move(*reason)};
  }
  // Progress is either more bytes taken by curl or fewer bytes queued in the kernel. Example: with
  // a 1 s tick and a 30 s stall limit, 30 checks in a row without either give a "stall" timeout.
  curl_off_t accepted = ex.uploaded;
  std::optional<std::uint64_t> unsent;
  if (ex.fd_taken && !ex.fd_closed) unsent = socket_unsent_bytes(ex.fd);
  bool progress = accepted > w.last_accepted || (unsent && w.last_unsent && *unsent < *w.last_unsent);
  w.last_accepted = accepted;
  w.last_unsent = unsent;
  if (w.fully_sent) {
    w.header_wait += w.tick;
    if (w.header_wait >= limits.response_limit)
      return std::unexpected(timeout(
          "no response headers within " + secs(limits.response_limit) + "s after the request was fully sent",
          "header"));
    return std::nullopt;
  }
  w.stall_run = progress ? nanoseconds::zero() : w.stall_run + w.tick;
  bool flushed = ex.body_complete && static_cast<size_t>(accepted) == ex.body_size;
  // Fully sent needs every byte read, curl's count at body_size, and an empty kernel queue. When
  // the queue cannot be read, the request never counts as fully sent and the stall limit keeps
  // applying.
  if (unsent && *unsent == 0 && ex.body_complete && flushed) {
    w.fully_sent = true;
    w.header_wait = nanoseconds::zero();
  } else if (w.stall_run >= limits.stall_limit) {
    return std::unexpected(
        timeout("upload stalled: no byte accepted or acknowledged for " + secs(limits.stall_limit) + "s (" +
                    std::to_string(accepted) + " bytes accepted, " +
                    (unsent ? std::to_string(*unsent) : std::string("unknown")) + " queued)",
                "stall"));
  }
  return std::nullopt;
}

// Drives the exchange on this thread until it ends, waking at least every
// progress tick. Each phase has its own deadline: the TLS handshake and the
// wait for the head (response_limit), the upload and the body (stall_limit).
Result<TransportOutcome> watch_exchange(Easy& easy, Exchange& ex, const Target& target,
                                        const TransportLimits& limits, const StopCheck* stop_check,
                                        const char* errbuf) {
  SendWatch w;
  // The tick is at least 1 ms, so a zero setting cannot make the loop spin.
  w.tick = std::max(limits.progress_tick, nanoseconds(std::chrono::milliseconds(1)));
  const auto started = Clock::now();
  // Plain http has no handshake to wait for.
  bool handshake_done = !target.tls;
  w.next_tick = started + w.tick;

  for (;;) {
    int running = 0;
    curl_multi_perform(easy.m, &running);
    int queued = 0;
    std::optional<CURLcode> done;
    while (CURLMsg* msg = curl_multi_info_read(easy.m, &queued))
      if (msg->msg == CURLMSG_DONE) done = msg->data.result;

    auto now = Clock::now();
    if (!handshake_done) {
      curl_off_t app = 0;
      curl_easy_getinfo(easy.h, CURLINFO_APPCONNECT_TIME_T, &app);
      // A nonzero app-connect time, or a complete head, shows that the handshake has finished.
      if (app > 0 || ex.head.done) {
        handshake_done = true;
        // The upload's first check is one tick after the handshake, so handshake time does not
        // count as a stall.
        w.next_tick = now + w.tick;
      }
    }

    // An answer that is complete while the body is still going out (an
    // early refusal) is the answer: the rest of the body is not awaited.
    if (!done && ex.head.done && !ex.over_cap) {
      auto length = complete_length(ex.head.fields);
      if (length && ex.response_body.size() >= *length) done = CURLE_OK;
    }
    if (done) return exchange_outcome(easy.h, *done, ex, handshake_done, target, errbuf);

    nanoseconds wait;
    if (!handshake_done) {
      if (now - started >= limits.response_limit)
        return std::unexpected(timeout("TLS handshake with " + target.host + " did not complete within " +
                                           secs(limits.response_limit) + "s",
                                       "header"));
      wait = limits.response_limit - (now - started);
    } else if (ex.head.done) {
      if (now - ex.last_frame >= limits.stall_limit)
        return std::unexpected(
            timeout("response body stalled for " + secs(limits.stall_limit) + "s", "response"));
      wait = limits.stall_limit - (now - ex.last_frame);
    } else {
      // The caller's stop is consulted only in this phase, through check_sending.
      if (now >= w.next_tick) {
        if (auto ended = check_sending(w, ex, limits, stop_check)) return std::move(*ended);
        w.next_tick = now + w.tick;
      }
      wait = w.next_tick - now;
    }
    // The wait is capped at one second, so deadlines are checked again at least that often, and is
    // at least 1 ms.
    long ms = std::clamp<long>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 1, 1000);
    curl_multi_poll(easy.m, nullptr, 0, static_cast<int>(ms), nullptr);
  }
}

Result<TransportOutcome> transport_request(TransportRequest& request, const TransportLimits& limits,
                                           const StopCheck* stop_check) {
  // The steps run in order: the handles, the URL, the header lines, the connect, the options, then
  // the transfer. Each failure before the transfer returns without curl having sent anything.
  curl_init_once();
  // Declared before the handles: curl calls back into both while it cleans up.
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Easy easy;
  easy.m = curl_multi_init();
  easy.h = curl_easy_init();
  if (!easy.m || !easy.h)
    return std::unexpected(CommandError::other("cannot start the transport runtime: out of resources"));

  auto target = parse_target(request.url);
  if (!target) return std::unexpected(target.error());

  // Static, so ex.body stays valid when the request has no body.
  static const std::string kEmpty;
  ex.body = request.body ? request.body.get() : &kEmpty;
  ex.body_size = ex.body->size();
  ex.body_read = &request.body_read;
  // An empty body is complete from the start; read_body never reaches the code that fires
  // body_read.
  if (ex.body->empty()) ex.body_complete = true;
  if (auto added = add_header_lines(easy, request, *target, ex.body_size); !added)
    return std::unexpected(added.error());

  auto connected = connect_target(*target, limits.connect_limit);
  if (!connected) return std::unexpected(connected.error());
  ex.fd = connected->first;
  // The socket is curl's from here on; close it ourselves if it never took it.
  struct SocketGuard {
    Exchange& ex;
    ~SocketGuard() {
      if (!ex.fd_taken && ex.fd >= 0) ::close(ex.fd);
    }
  } socket_guard{ex};
  set_exchange_options(easy, ex, request, *target, connected->second, errbuf);

  if (curl_multi_add_handle(easy.m, easy.h) != CURLM_OK)
    return std::unexpected(CommandError::other("cannot start the transport runtime: cannot add the request"));
  return watch_exchange(easy, ex, *target, limits, stop_check, errbuf);
}

}  // namespace

// Names are stored in lower case and grouped, so a repeated header yields its first value.
std::optional<std::string> TransportResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Takes the request by value, so its body and body_read stay alive for the whole call.
Result<TransportOutcome> run_transport_request(TransportRequest request, const TransportLimits& limits,
                                               const StopCheck* stop_check) {
  return transport_request(request, limits, stop_check);
}

Result<std::string> url_host_port(std::string_view url) {
  auto target = parse_target(url);
  if (!target) return std::unexpected(target.error());
  return target->authority;
}

// Applies to requests whose options are set afterward; each request reads the path once.
void set_transport_root_certificates(const std::filesystem::path& pem_file) {
  std::lock_guard g(g_roots_mutex);
  g_roots_file = pem_file.string();
}

}  // namespace korvel
