/*
 * Uploads one large segment of an obligation through S3 multipart and keeps the record's multipart
 * state in step with the store. upload_segment_multipart creates an upload or lists the recorded
 * one's parts, reconciles the accepted parts with that listing, hands the missing parts to the
 * part workers, and completes the upload from the accepted list. Each change to the upload id or
 * the accepted parts is saved, so a later call resumes from it. A lost upload, an InvalidPart
 * completion, or a first EntityTooLarge drops the upload and starts a new one from the same pin.
 */
#include "store/upload_multipart.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "backend/storage.hpp"
#include "foundation/fault_record.hpp"
#include "foundation/names.hpp"
#include "foundation/timefmt.hpp"
#include "store/upload_parts.hpp"

namespace korvel {

namespace {

using Kind = MultipartOutcome::Kind;

MultipartOutcome uploaded() { return {Kind::Uploaded, {}}; }
MultipartOutcome paused(std::string word) { return {Kind::Paused, std::move(word)}; }

// Text up to the first CR or LF, or all of it when there is none.
std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

bool sort_by_number(const AcceptedPart& a, const AcceptedPart& b) { return a.number < b.number; }

// Marks the segment stored and saves the record.
Result<MultipartOutcome> finish_segment(const std::filesystem::path& staging, Obligation& ob,
                                        SegmentUpload& segment) {
  segment.state = SegmentState::Uploaded;
  if (auto saved = save_obligation(staging, ob); !saved) return std::unexpected(std::move(saved.error()));
  return uploaded();
}

// What a ListParts walk found.
struct Listing {
  // GaveUp is the default, so an early return without a full walk counts as not listed.
  enum class Kind { Listed, Lost, GaveUp } kind = Kind::GaveUp;
  std::vector<ListedPart> parts;
};

// A vanished upload is Lost, and denial or a missing login is an error. Any other failure or
// unreadable page is GaveUp and drops the parts gathered so far, so the caller keeps its recorded
// accepted list.
Result<Listing> list_parts(const StoreClient& client, const std::string& bucket, const std::string& key,
                           const std::string& upload_id) {
  Listing listing;
  std::optional<std::uint32_t> marker;
  for (;;) {
    sigv4::QueryList query{{"uploadId", upload_id}, {"max-parts", "1000"}};
    if (marker) query.emplace_back("part-number-marker", std::to_string(*marker));
    auto body = send_s3_request(client, "GET", bucket, key, query, {}, "");
    if (!body) {
      const CommandError& e = body.error();
      if (fault_is(e, "storage", "no_such_upload")) return Listing{Listing::Kind::Lost, {}};
      if (e.kind == ErrorKind::Denied || e.kind == ErrorKind::NotLoggedIn)
        return std::unexpected(with_context(e, "S3 list parts"));
      return Listing{Listing::Kind::GaveUp, {}};
    }
    auto page = parse_list_parts(*body);
    if (!page) return Listing{Listing::Kind::GaveUp, {}};
    for (const auto& p : page->parts)
      listing.parts.push_back(
          ListedPart{p.part_number, p.size.value_or(0), normalize_etag(p.etag.value_or(""))});
    // The walk goes on only while the page is truncated and gives a new marker. A missing or
    // repeated marker ends it instead of fetching the same page again.
    const bool more = page->is_truncated.value_or(false) && page->next_part_number_marker &&
                      page->next_part_number_marker != marker;
    if (!more) break;
    marker = page->next_part_number_marker;
  }
  listing.kind = Listing::Kind::Listed;
  return listing;
}

// The store lost the upload. Uploaded when the object is stored whole
// already; nullopt when the upload is to be replaced.
Result<std::optional<MultipartOutcome>> lost_upload(const StorageContext& context, const std::string& bucket,
                                                    const std::string& key,
                                                    const std::filesystem::path& staging, Obligation& ob,
                                                    SegmentUpload& segment, std::string message) {
  // The object may already be stored whole, so it is checked with the accepted parts' ETags before
  // anything is replaced.
  const std::vector<AcceptedPart> accepted =
      segment.multipart ? segment.multipart->accepted : std::vector<AcceptedPart>{};
  auto stored = segment_stored(context, bucket, key, segment, accepted);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto done = finish_segment(staging, ob, segment);
    if (!done) return std::unexpected(std::move(done.error()));
    return *done;
  }
  // Otherwise the fault is recorded, named by the upload's age, and the multipart record is
  // dropped and saved, so the next pass creates a new upload.
  const double now = now_unix();
  ob.last_fault =
      FaultRecord{"storage", lost_upload_code(segment, now), std::move(message), whole_unix_secs(now)};
  segment.multipart.reset();
  if (auto saved = save_obligation(staging, ob); !saved) return std::unexpected(std::move(saved.error()));
  return std::nullopt;
}

// Drops the segment's upload after a failure and saves the fault with it.
Status drop_upload(const std::filesystem::path& staging, Obligation& ob, SegmentUpload& segment,
                   const CommandError& failure) {
  // Clearing multipart makes the next pass start a new upload. The fault stays in the record.
  ob.last_fault = describe_api_error(failure, whole_unix_secs(now_unix()));
  segment.multipart.reset();
  return save_obligation(staging, ob);
}

bool is_invalid_part(const CommandError& e) {
  return e.kind == ErrorKind::Api && e.cause.member == ApiCause::Member::Error &&
         e.cause.code == "InvalidPart";
}

}  // namespace

// The accepted ETags go with the segment's range and digests to the digest check. A single-POST
// segment passes none.
Result<bool> segment_stored(const StorageContext& context, const std::string& bucket, const std::string& key,
                            const SegmentUpload& segment, const std::vector<AcceptedPart>& accepted) {
  std::vector<std::string> etags;
  etags.reserve(accepted.size());
  for (const auto& part : accepted) etags.push_back(part.etag);
  return fetch_object_digests(context, bucket, key,
                              SegmentDigest{segment.start, segment.end, segment.sha256, segment.md5}, etags);
}

// Expired when the recorded upload is older than kUploadExpirySecs. A missing record or a younger
// upload gives no_such_upload.
std::string lost_upload_code(const SegmentUpload& segment, double now) {
  if (segment.multipart && now - segment.multipart->created_unix > kUploadExpirySecs) return "expired_upload";
  return "no_such_upload";
}

// Precondition: segment.multipart is set. Accepted parts that the listing no longer shows with the
// same number and size are dropped. Listed parts that match a pin by number, length and MD5 are
// added with the pin's SHA-256. For example, pins 1 to 3, accepted {1}, and a listing of 1, 2 with
// a wrong size, and 3 give {1, 3}, so only part 2 is sent again.
void reconcile_accepted(SegmentUpload& segment, std::vector<ListedPart> listed) {
  std::stable_sort(listed.begin(), listed.end(),
                   [](const ListedPart& a, const ListedPart& b) { return a.number < b.number; });
  auto& accepted = segment.multipart->accepted;
  std::erase_if(accepted, [&](const AcceptedPart& a) {
    return std::none_of(listed.begin(), listed.end(),
                        [&](const ListedPart& l) { return l.number == a.number && l.size == a.size; });
  });
  for (const auto& l : listed) {
    auto pinned = std::find_if(segment.parts.begin(), segment.parts.end(),
                               [&](const PinnedPart& p) { return p.number == l.number; });
    if (pinned == segment.parts.end()) continue;
    if (std::any_of(accepted.begin(), accepted.end(),
                    [&](const AcceptedPart& a) { return a.number == l.number; }))
      continue;
    if (l.size != pinned->len || l.etag != pinned->md5) continue;
    accepted.push_back(AcceptedPart{l.number, l.etag, l.size, pinned->sha256});
  }
  std::stable_sort(accepted.begin(), accepted.end(), sort_by_number);
}

// The list must be non-empty, with part numbers strictly increasing within 1 to 10000; otherwise
// no request is built.
Result<std::string> completion_body(const std::vector<AcceptedPart>& accepted) {
  bool valid = !accepted.empty();
  for (std::size_t i = 0; valid && i < accepted.size(); ++i) {
    const auto n = accepted[i].number;
    valid = n >= 1 && n <= 10'000 && (i == 0 || n > accepted[i - 1].number);
  }
  if (!valid) return std::unexpected(CommandError::other("invalid multipart completion list"));
  std::string body = "<CompleteMultipartUpload>";
  for (const auto& part : accepted) {
    std::string etag;
    // ETags go into XML element text, so &, < and > are escaped.
    for (char c : part.etag) {
      if (c == '&')
        etag += "&amp;";
      else if (c == '<')
        etag += "&lt;";
      else if (c == '>')
        etag += "&gt;";
      else
        etag += c;
    }
    body +=
        "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  return body;
}

Status abort_multipart(const StoreClient& client, const std::string& bucket, const std::string& key,
                       const std::string& upload_id) {
  auto reply =
      send_s3_request(client, "DELETE", bucket, key, sigv4::QueryList{{"uploadId", upload_id}}, {}, "");
  if (!reply) return std::unexpected(with_context(reply.error(), "S3 abort multipart"));
  return {};
}

Result<MultipartOutcome> upload_segment_multipart(const StoreClient& client, const StorageContext& context,
                                                  const std::string& bucket, const std::string& key,
                                                  const std::filesystem::path& transcript,
                                                  const std::filesystem::path& staging, Obligation& ob,
                                                  std::size_t index, const TransferSettings& settings,
                                                  PartBuffers& buffers, std::uint64_t& bytes_sent) {
  // EntityTooLarge gets one new upload per call, and a second one is returned as an error.
  bool too_large_seen = false;
  // Each pass works on one upload. A pass that loses or drops its upload continues to the next,
  // which creates a new one.
  for (int attempt = 0; attempt < kUploadsPerCall; ++attempt) {
    SegmentUpload& segment = ob.segments[index];

    // The new upload id is saved as Uploading before any part is sent, so a later call lists this
    // upload instead of starting over.
    if (!segment.multipart) {
      auto reply = send_s3_request(client, "POST", bucket, key, sigv4::QueryList{{"uploads", ""}},
                                   sigv4::HeaderMap{{"content-type", "application/jsonl"}}, "");
      if (!reply) return std::unexpected(with_context(reply.error(), "S3 create multipart"));
      auto created = parse_create_multipart(*reply);
      if (!created) return std::unexpected(CommandError::api("S3 create-multipart response was invalid XML"));
      if (created->upload_id.empty())
        return std::unexpected(CommandError::api("S3 create-multipart response omitted UploadId"));
      segment.multipart = MultipartRecord{created->upload_id, now_unix(), {}};
      segment.state = SegmentState::Uploading;
      if (auto saved = save_obligation(staging, ob); !saved) return std::unexpected(std::move(saved.error()));
    } else {
      auto listing = list_parts(client, bucket, key, segment.multipart->upload_id);
      if (!listing) return std::unexpected(std::move(listing.error()));
      // A vanished upload finishes the segment if the object is already whole; otherwise the next
      // pass creates a new upload.
      if (listing->kind == Listing::Kind::Lost) {
        auto lost =
            lost_upload(context, bucket, key, staging, ob, segment,
                        "the multipart upload no longer exists; starting a new one from the same pin");
        if (!lost) return std::unexpected(std::move(lost.error()));
        if (*lost) return **lost;
        continue;
      }
      if (listing->kind == Listing::Kind::Listed) {
        reconcile_accepted(segment, std::move(listing->parts));
        if (auto saved = save_obligation(staging, ob); !saved)
          return std::unexpected(std::move(saved.error()));
      }
    }

    // Send the parts the store does not hold yet.
    const std::string upload_id = segment.multipart->upload_id;
    // The workers share the record and the call's part buffers. Pins without an accepted entry are
    // queued, walked from the last pin to the first.
    PartUploadShared shared(client, bucket, key, upload_id, transcript, staging, index, settings, ob,
                            buffers);
    for (auto it = segment.parts.rbegin(); it != segment.parts.rend(); ++it) {
      const auto& accepted = segment.multipart->accepted;
      if (std::none_of(accepted.begin(), accepted.end(),
                       [&](const AcceptedPart& a) { return a.number == it->number; }))
        shared.queue.push_back(*it);
    }
    run_part_workers(shared, settings.workers);
    bytes_sent += shared.bytes_sent.load();

    // An abandon from a worker is checked before failure and stop; the driver then retires the
    // obligation.
    if (shared.abandoned) return MultipartOutcome{Kind::Abandoned, *shared.abandoned};
    if (shared.failed) {
      const CommandError& failure = *shared.failed;
      if (fault_is(failure, "storage", "no_such_upload")) {
        auto lost = lost_upload(context, bucket, key, staging, ob, segment, first_line(failure.text()));
        if (!lost) return std::unexpected(std::move(lost.error()));
        if (*lost) return **lost;
        continue;
      }
      // The upload is aborted and dropped with its fault recorded, then one new upload is tried.
      if (fault_is(failure, "storage", "EntityTooLarge") && !too_large_seen) {
        too_large_seen = true;
        // Best effort: the store expires an upload nobody completes.
        (void)abort_multipart(client, bucket, key, upload_id);
        if (auto saved = drop_upload(staging, ob, segment, failure); !saved)
          return std::unexpected(std::move(saved.error()));
        continue;
      }
      return std::unexpected(failure);
    }
    if (shared.stop) return paused(*shared.stop);

    // Complete.
    const std::vector<AcceptedPart> accepted = segment.multipart->accepted;
    // With no failure or stop, parts may still lack acceptance. The call pauses, and a later one
    // lists and resends them.
    if (accepted.size() != segment.parts.size()) return paused("parts");
    auto body = completion_body(accepted);
    if (!body) return std::unexpected(std::move(body.error()));
    std::optional<CommandError> failure;
    auto reply = send_s3_request(client, "POST", bucket, key, sigv4::QueryList{{"uploadId", upload_id}},
                                 sigv4::HeaderMap{{"content-type", "application/xml"}}, *body);
    // A failed, unreadable or ETag-less reply all count as a completion failure.
    if (!reply) {
      failure = with_context(reply.error(), "S3 complete multipart");
    } else if (auto done = parse_complete_multipart(*reply); !done) {
      failure = CommandError::api("S3 multipart-complete response was invalid XML");
    } else if (done->etag.empty()) {
      failure = CommandError::api("S3 multipart-complete response omitted ETag");
    }
    if (!failure) return finish_segment(staging, ob, segment);
    // Denial and missing login are returned at once; the driver treats them as a refused
    // reservation write.
    if (failure->kind == ErrorKind::Denied || failure->kind == ErrorKind::NotLoggedIn)
      return std::unexpected(std::move(*failure));
    // The completion may have taken effect despite the failed reply, so the store's copy is
    // checked before any retry.
    auto stored = segment_stored(context, bucket, key, segment, accepted);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return finish_segment(staging, ob, segment);
    const bool lost = fault_is(*failure, "storage", "no_such_upload");
    // A recorded part the store no longer takes would fail every later
    // call the same way: start a new upload from the pin instead.
    if (!lost && !is_invalid_part(*failure)) return std::unexpected(std::move(*failure));
    // A lost upload has nothing to abort. An InvalidPart upload is aborted, and both are dropped
    // so the next pass starts a new upload.
    if (!lost) (void)abort_multipart(client, bucket, key, upload_id);  // best effort, as above
    if (auto saved = drop_upload(staging, ob, segment, *failure); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  // All passes are used up, so the call pauses and the record keeps its last state.
  return paused("restarts");
}

}  // namespace korvel
