/*
 * Talks to the storage service's object API: builds object URLs and streams reads, uploads,
 * deletes and reclaims. Reads go through open_read, which checks the shared cooldown, follows
 * redirects and records the final status and Retry-After in the ServiceState. Uploads and reclaim
 * deletes also check or record the cooldown. Refusals are classified by classify_storage_error
 * from the status and the body's codes, then become a CommandError through storage_refusal or are
 * handled per call. fetch_object_digests checks a stored object against a segment in order of
 * cost: a one-byte probe, the ETag, the multipart ETag, then a full SHA-256 read.
 */
#include "backend/storage.hpp"

#include <algorithm>
#include <chrono>

#include "backend/cooldown.hpp"
#include "backend/credentials.hpp"
#include "backend/error_text.hpp"
#include "backend/publish_error.hpp"
#include "foundation/names.hpp"
#include "foundation/timefmt.hpp"
#include "util/ascii.hpp"
#include "util/digest.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// Connecting and the answer's head of a streamed read.
constexpr auto kHeadWait = std::chrono::seconds(30);
// Size of the stack buffer that drain and fetch_object_digests read through.
constexpr std::size_t kStreamChunk = 64 * 1024;

// Unsigned decimal with an optional leading '+', no overflow.
template <typename T>
std::optional<T> read_unsigned(std::string_view text) {
  // Overflow test: value > (max-digit)/10 rejects exactly when value*10+digit would pass max. For
  // uint16, "65535" passes (6553 is not above 6553), while "65536" fails (6553 is above 6552).
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

using ascii::trim;

std::string encode_segment(std::string_view segment) {
  // A segment of dots alone would move the path up or stay in place.
  if (!segment.empty() && segment.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  return encoding::percent_encode(segment);
}

HttpRequest storage_request(const StorageContext& context, std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  // The anon key and the user's access token go on every storage request built here.
  add_auth_headers(request, context.anon_key, context.access_token);
  return request;
}

// The whole remaining body of a refusal; one that breaks off, runs past
// the answer cap or keeps trickling past the read limit counts as empty.
std::string drain(ObjectBody& body) {
  // Read failure, passing kAnswerBodyCap, or passing the deadline all give an empty string. The
  // deadline is checked only after a read returns, so a single blocked read is not cut short here.
  std::string out;
  char buffer[kStreamChunk];
  auto deadline = Clock::now() + kObjectReadLimit;
  for (;;) {
    auto n = body.read(buffer);
    if (!n) return {};
    if (*n == 0) return out;
    // The check is written as *n > cap - out.size() so the sum cannot overflow. out.size() never
    // exceeds the cap, so the subtraction cannot underflow.
    if (*n > kAnswerBodyCap - out.size() || Clock::now() > deadline) return {};
    out.append(buffer, *n);
  }
}

std::optional<std::string> visible_header(const HttpResponse& head, std::string_view name) {
  auto value = head.header(name);
  // A header holding any non-visible character is dropped whole rather than cleaned.
  if (!value || !ascii::visible(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> etag_of(const HttpResponse& head) {
  auto value = visible_header(head, "ETag");
  if (!value) return std::nullopt;
  // A value that normalizes to nothing counts as no ETag.
  std::string etag = normalize_etag(*value);
  if (etag.empty()) return std::nullopt;
  return etag;
}

// Check, send and record the cooldown for one streamed read, following
// redirects as every backend request does.
Result<OpenedObject> open_read(const StorageContext& context, const HttpRequest& request) {
  // When the cooldown is active, the call fails before any connection is made.
  if (auto open = check_cooldown(*context.state); !open) return std::unexpected(open.error());
  RedirectChain chain(request);
  // One deadline covers the whole redirect chain, not each hop separately.
  auto deadline = Clock::now() + kHeadWait;
  for (;;) {
    auto opened = open_object(chain.current(), deadline);
    if (!opened) return std::unexpected(CommandError::transfer(network_fault(opened.error(), false)));
    auto followed = chain.follow(opened->head.status, std::move(opened->redirect_to));
    if (!followed) return std::unexpected(CommandError::transfer(network_fault(followed.error(), false)));
    if (*followed) continue;
    // Only the final response's status and Retry-After are recorded; redirect hops are not.
    record_service_response(*context.state, opened->head.status, retry_after_value(opened->head));
    return std::move(*opened);
  }
}

// The service refuses a range it cannot satisfy with 416, or with 400 and
// the InvalidRange code; both mean the same.
bool range_refused(std::uint16_t status, std::string_view body) {
  // A 416 alone is enough. A 400 also needs "InvalidRange" in the body's code or error field, and
  // a body that is not a JSON object answers false.
  if (status == 416) return true;
  if (status != 400) return false;
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  return json::get_string(*parsed, "code") == "InvalidRange" ||
         json::get_string(*parsed, "error") == "InvalidRange";
}

// A refusal as the body classifies it: not_found is a storage fault,
// denied and unauthorized are Denied, the rest go by status. The hosted
// service sends its refusals as HTTP 400 with the real status in the body.
CommandError storage_refusal(std::uint16_t status, std::string_view body, StorageErrorKind kind) {
  // NotFound becomes a transfer error tagged storage/not_found. AlreadyExists and Other fall to
  // status_error.
  switch (kind) {
    case StorageErrorKind::NotFound: {
      Refusal refusal = read_refusal(status, body);
      return CommandError::transfer({std::move(refusal.message), "storage", "not_found"},
                                    std::move(refusal.cause));
    }
    case StorageErrorKind::Denied:
    case StorageErrorKind::Unauthorized:
      return denied_error(status, body);
    default:
      return status_error(status, body);
  }
}

// A delete's refusal: not_found counts as done.
std::optional<CommandError> delete_refusal(std::uint16_t status, std::string_view body) {
  // A missing object is not an error for a delete, so callers count it as done.
  const StorageErrorKind kind = classify_storage_error(status, body);
  if (kind == StorageErrorKind::NotFound) return std::nullopt;
  return storage_refusal(status, body, kind);
}

double wall_now() {
  // Clamps a non-positive clock reading to 0.
  double now = now_unix();
  return now > 0 ? now : 0;
}

}  // namespace

// ---- public calls ---------------------------------------------------------------

StorageErrorKind classify_storage_error(std::uint16_t status, std::string_view body) {
  // A statusCode in the body replaces the HTTP status when it is a string or a non-negative
  // integer that fits in uint16. Example: HTTP 400 with {"statusCode":"404"} is classified
  // NotFound.
  std::string code;
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    if (const Json* sc = json::find(*parsed, "statusCode")) {
      std::optional<std::string> text;
      if (sc->is_string())
        text = sc->get<std::string>();
      else if (sc->is_number_unsigned())
        text = std::to_string(sc->get<std::uint64_t>());
      else if (sc->is_number_integer() && sc->get<std::int64_t>() >= 0)
        text = std::to_string(sc->get<std::int64_t>());
      // Text that is not a valid uint16, such as "70000", leaves the HTTP status in place.
      if (text)
        if (auto value = read_unsigned<std::uint16_t>(*text)) status = *value;
    }
    if (const Json* c = json::find(*parsed, "code"); c && c->is_string()) code = c->get<std::string>();
  }
  // The order matters: 409 wins over every code, and NoSuchBucket is Other even when the status is
  // 404.
  if (status == 409 || code == "KeyAlreadyExists") return StorageErrorKind::AlreadyExists;
  if (code == "NoSuchBucket") return StorageErrorKind::Other;
  if (status == 404 || code == "NoSuchKey") return StorageErrorKind::NotFound;
  if (status == 401) return StorageErrorKind::Unauthorized;
  if (status == 403 || code == "AccessDenied") return StorageErrorKind::Denied;
  return StorageErrorKind::Other;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  std::string_view rest = value.substr(6);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = rest.substr(0, slash), total = trim(rest.substr(slash + 1));
  ContentRange out;
  if (total != "*") {
    out.total = read_unsigned<std::uint64_t>(total);
    if (!out.total) return std::nullopt;
  }
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = read_unsigned<std::uint64_t>(trim(range.substr(0, dash)));
  auto last = read_unsigned<std::uint64_t>(trim(range.substr(dash + 1)));
  if (!first || !last) return std::nullopt;
  out.first = *first;
  out.last = *last;
  return out;
}

std::string object_url(std::string_view base_url, std::string_view bucket, std::string_view key) {
  // Each '/'-separated part of the key is encoded on its own, so slashes stay separators. Example:
  // "a/../b" becomes "/a/%2E%2E/b", and "a//b" keeps its empty part as "a//b".
  std::string url = std::string(base_url) + "/storage/v1/object/" + encode_segment(bucket);
  size_t at = 0;
  for (;;) {
    size_t slash = key.find('/', at);
    url += "/" + encode_segment(
                     key.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return url;
}

Result<ObjectResponse> get_object(const StorageContext& context, std::string_view bucket,
                                  std::string_view key, std::uint64_t start,
                                  const std::optional<std::string>& validator) {
  HttpRequest request = storage_request(context, "GET", object_url(context.base_url, bucket, key));
  // With a validator and start 0, "bytes=0-" is still sent, so If-Range has a Range to act on.
  if (start > 0 || validator) request.headers.push_back({"Range", "bytes=" + std::to_string(start) + "-"});
  // The validator is wrapped in quotes here, so callers pass it unquoted, in the form etag_of
  // returns.
  if (validator) request.headers.push_back({"If-Range", "\"" + *validator + "\""});
  auto opened = open_read(context, request);
  if (!opened) return std::unexpected(opened.error());
  std::uint16_t status = opened->head.status;
  if (status >= 300) {
    // A 416's body is not read.
    std::string body = status == 416 ? std::string() : drain(opened->body);
    if (range_refused(status, body))
      return std::unexpected(CommandError::transfer(
          {http_error_text("range from " + std::to_string(start) + " refused for " + std::string(key),
                           status),
           "storage", "range_invalid"},
          ApiCause::refused(status)));
    return std::unexpected(storage_refusal(status, body, classify_storage_error(status, body)));
  }
  // Content-Range and Content-Length are each nullopt when absent, not visible, or unparsable; the
  // status tells the caller whether the range was honoured.
  ObjectResponse response{status, etag_of(opened->head), std::nullopt, std::nullopt, std::move(opened->body)};
  if (auto range = visible_header(opened->head, "Content-Range"))
    response.content_range = parse_content_range(*range);
  if (auto length = visible_header(opened->head, "Content-Length"))
    response.content_length = read_unsigned<std::uint64_t>(trim(*length));
  return response;
}

Result<bool> fetch_object_digests(const StorageContext& context, std::string_view bucket,
                                  std::string_view key, const SegmentDigest& segment,
                                  std::span<const std::string> accepted_part_etags) {
  HttpRequest probe = storage_request(context, "GET", object_url(context.base_url, bucket, key));
  // A one-byte range lets Content-Range's total report the object's size without downloading it.
  probe.headers.push_back({"Range", "bytes=0-0"});
  std::string etag;
  std::uint64_t size = 0;
  {
    auto opened = open_read(context, probe);
    if (!opened) return std::unexpected(opened.error());
    std::uint16_t status = opened->head.status;
    // An empty object has no first byte to send: the service refuses the
    // range, and the refusal's own length says nothing of the object.
    bool refused = status == 416;
    if (status >= 300 && !refused) {
      std::string body = drain(opened->body);
      const StorageErrorKind kind = classify_storage_error(status, body);
      // A missing object answers false (no match) rather than an error.
      if (kind == StorageErrorKind::NotFound) return false;
      refused = range_refused(status, body);
      if (!refused) return std::unexpected(storage_refusal(status, body, kind));
    }
    // The ETag is read even from a refused probe's head.
    etag = etag_of(opened->head).value_or("");
    std::optional<ContentRange> range;
    if (auto value = visible_header(opened->head, "Content-Range")) range = parse_content_range(*value);
    // Content-Range's total is preferred. Content-Length is used only when the probe was not
    // refused, where it is the whole size if the range was ignored.
    if (range && range->total) {
      size = *range->total;
    } else if (auto length = visible_header(opened->head, "Content-Length"); length && !refused) {
      size = read_unsigned<std::uint64_t>(trim(*length)).value_or(0);
    }
    // The probe's body is dropped unread with its connection.
  }
  // A size mismatch answers false without reading further. With neither header, size stays 0, so
  // only an empty segment can match.
  if (size != segment.end - segment.start) return false;
  if (!etag.empty() && etag == segment.md5) return true;

  // A multipart ETag is the MD5 of the parts' binary MD5s joined together, then "-" and the part
  // count, e.g. "<hex>-3" for three parts.
  if (!etag.empty() && !accepted_part_etags.empty()) {
    Hasher md5 = Hasher::md5();
    bool decoded = true;
    for (const auto& part : accepted_part_etags) {
      std::string bytes;
      // A part ETag that is not hex abandons this shortcut, and the full read below decides.
      if (!hex_decode(normalize_etag(part), bytes)) {
        decoded = false;
        break;
      }
      md5.update(bytes);
    }
    if (decoded && md5.finish_hex() + "-" + std::to_string(accepted_part_etags.size()) == etag) return true;
  }

  // The last resort reads and hashes the whole object. The byte count must equal the probed size,
  // and an empty segment.sha256 never matches.
  auto whole = get_object(context, bucket, key, 0, std::nullopt);
  if (!whole) return std::unexpected(whole.error());
  Hasher sha = Hasher::sha256();
  std::uint64_t count = 0;
  char buffer[kStreamChunk];
  for (;;) {
    auto n = whole->body.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.update(buffer, *n);
    count += *n;
  }
  return count == size && !segment.sha256.empty() && sha.finish_hex() == segment.sha256;
}

Result<UploadOutcome> upload_object(const StorageContext& context, std::string_view bucket,
                                    std::string_view key, std::shared_ptr<const std::string> body,
                                    const TransportLimits& limits, const StopCheck* stop_check) {
  // The cooldown is checked before the body is sent.
  if (auto open = check_cooldown(*context.state); !open) return std::unexpected(open.error());
  TransportRequest request;
  request.method = "POST";
  request.url = object_url(context.base_url, bucket, key);
  request.headers = {{"apikey", context.anon_key},
                     {"authorization", "Bearer " + context.access_token},
                     {"content-type", "application/octet-stream"}};
  request.body = std::move(body);
  auto outcome = run_transport_request(std::move(request), limits, stop_check);
  if (!outcome) return std::unexpected(outcome.error());
  // A stop during transport returns UploadStopped, and no response is recorded for the cooldown.
  if (auto* stopped = std::get_if<TransportStopped>(&*outcome))
    return UploadStopped{std::move(stopped->reason)};

  auto& response = std::get<TransportResponse>(*outcome);
  std::optional<std::string> retry_after = response.header("retry-after");
  if (retry_after && retry_after->empty()) retry_after.reset();  // not printable
  record_service_response(*context.state, response.status, retry_after);
  // Status below 300 means uploaded. An existing key returns the AlreadyExists outcome and Denied
  // returns UploadRefused, both as values; Unauthorized and all other refusals are errors.
  if (response.status < 300) return Uploaded{};

  // The body is sanitized to UTF-8 before it is classified or quoted in messages.
  std::string text = utf8::sanitize(response.body);
  switch (classify_storage_error(response.status, text)) {
    case StorageErrorKind::AlreadyExists:
      return AlreadyExists{};
    case StorageErrorKind::Denied: {
      Refusal refusal = read_refusal(response.status, text);
      return UploadRefused{std::move(refusal.message), std::move(refusal.cause)};
    }
    case StorageErrorKind::Unauthorized:
      return std::unexpected(denied_error(response.status, text));
    default:
      return std::unexpected(status_error(response.status, text));
  }
}

Result<std::uint64_t> delete_objects_by_prefix(ApiClient& client, std::string_view bucket,
                                               const std::vector<std::string>& prefixes) {
  // An empty bucket id or name would address a whole bucket, not objects.
  if (bucket.empty() || std::ranges::any_of(prefixes, &std::string::empty))
    return std::unexpected(
        CommandError::api("refusing to delete by an empty prefix in bucket '" + std::string(bucket) + "'"));
  // All prefixes go in one DELETE to the bucket's object URL, as {"prefixes":[...]}.
  Json body = {{"prefixes", prefixes}};
  auto response =
      send_request(client, "DELETE", client.base_url + "/storage/v1/object/" + encode_segment(bucket), {},
                   body, On401::Report);
  if (!response) return std::unexpected(response.error());
  if (response->status >= 300) return std::unexpected(status_error(response->status, response->body));
  auto parsed = json::parse(trim(response->body));
  // A successful answer that is not a JSON array counts as 0 deleted; otherwise the count is the
  // array's length.
  if (!parsed || !parsed->is_array()) return 0;
  return parsed->size();
}

Result<ReclaimOutcome> reclaim_store_keys(const StorageContext& context, std::string_view bucket,
                                          std::string_view workspace_id, std::string_view session_id,
                                          const StopCheck* stop_check) {
  ReclaimOutcome outcome;
  double next_eligible = 0;
  bool stopped_early = false;
  Json params = {{"p_workspace_id", workspace_id}, {"p_session_id", session_id}, {"p_protocol", 2}};

  // Each page asks the RPC which keys may be deleted and then deletes them. The loop ends on any
  // failure, when more is false, when a page deleted nothing, at kReclaimPageLimit, or when the
  // stop check fires.
  for (int page = 0;; ++page) {
    auto answer = rpc_with_context(context, "korvel_store_reclaimable", params);
    if (!answer) {
      CommandError error = classify_publish_error(answer.error());
      // A failure on the first page fails the whole call. A later one is recorded, and the
      // deletions already counted are kept.
      if (page == 0) return std::unexpected(std::move(error));
      outcome.failures.push_back("could not ask what else may be deleted: " + error.text());
      break;
    }
    std::vector<std::string> keys;
    bool more = false;
    // Reset on every page, so the value used below comes from the last answer read.
    next_eligible = 0;
    if (answer->is_object()) {
      if (const Json* k = json::find(*answer, "keys"); k && k->is_array())
        for (const Json& key : *k)
          if (key.is_string()) keys.push_back(key.get<std::string>());
      more = json::get_bool(*answer, "more", false);
      if (const Json* n = json::find(*answer, "next_eligible_unix"); n && n->is_number())
        next_eligible = n->get<double>();
    }

    std::uint64_t page_deleted = 0;
    for (const auto& key : keys) {
      // The stop check runs before each key; the remaining keys of the page are left alone.
      if (stop_check && *stop_check && (*stop_check)()) {
        stopped_early = true;
        break;
      }
      HttpRequest request = storage_request(context, "DELETE", object_url(context.base_url, bucket, key));
      auto sent = service_exchange(*context.http, *context.state, request);
      std::optional<CommandError> error;
      if (!sent) {
        error = sent.error();
      } else if (sent->status >= 300) {
        // When the body failed to arrive, it is cleared so the refusal is classified by status
        // alone.
        if (sent->body_failure) sent->body.clear();
        error = delete_refusal(sent->status, sent->body);
      }
      if (error)
        outcome.failures.push_back("could not delete " + key + ": " + error->text());
      else
        ++page_deleted;
    }
    outcome.deleted += page_deleted;
    if (stopped_early) break;
    // Ending on a page that deleted nothing stops an answer with no keys but more set from
    // repeating forever.
    if (!outcome.failures.empty() || !more || page_deleted == 0) break;
    // Reaching the page limit counts as stopping early, so the next attempt is due at once.
    if (page + 1 >= kReclaimPageLimit) {
      stopped_early = true;
      break;
    }
  }

  double now = wall_now();
  // With no failures, the next run is due now if the loop stopped early, else at next_eligible (0
  // when none was given). With failures, it is the earlier of next_eligible and an hour from now;
  // e.g. at now 1000, next_eligible 0 gives 4600.
  if (outcome.failures.empty())
    outcome.next_due_unix = stopped_early ? now : next_eligible;
  else
    outcome.next_due_unix = next_eligible > 0 ? std::min(next_eligible, now + 3600) : now + 3600;
  return outcome;
}

}  // namespace korvel
