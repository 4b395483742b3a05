/*
 * Drives one publication of a session transcript from a saved or freshly pinned obligation to a
 * committed layout. run loads the record from the staging directory and either resumes it or
 * aborts its leftovers and pins anew. It then checks the pin against any expected snapshot,
 * reserves segment names, uploads each segment not yet stored and commits the layout. Each state
 * change is saved to the record before the network step that depends on it, so an interrupted call
 * resumes where it stopped. Failures that make the record useless become DriveRestart or
 * DriveConflict, after open uploads are aborted and the reservation released.
 */
#include "store/upload_driver.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "backend/storage.hpp"
#include "foundation/timefmt.hpp"
#include "store/store_rpc.hpp"
#include "store/upload_multipart.hpp"
#include "store/upload_parts.hpp"

namespace korvel {

namespace {

// Wraps an error as the failed side of the Result types, so every early return below has the same
// form.
std::unexpected<CommandError> failure(CommandError e) { return std::unexpected(std::move(e)); }

void release_quietly(const StorageContext& context, const DriveTarget& t, const Obligation& ob) {
  // Best effort: an unreleased reservation lapses on the server.
  if (ob.reservation_id) (void)release_reservation(context, t.workspace_id, t.session_id, *ob.reservation_id);
}

// A saved record is resumed only if it has this session and the same transcript path, is not yet
// committed, and, when a snapshot is expected, pins exactly that size and digest.
bool resumable(const Obligation& ob, const DriveTarget& t, const TransferSettings& settings) {
  if (ob.session_id != t.session_id || !same_source(ob.source, t.transcript)) return false;
  if (ob.state == SegmentState::Completed) return false;
  if (settings.has_expected_snapshot())
    return ob.end == *settings.expected_size && ob.total_sha256 == *settings.expected_sha256;
  return true;
}

// Precondition: ob.repair_of is set. The repair still applies if the known layout has the digest
// it was planned against, or if the record's nonzero generation equals the known layout's. With no
// known layout there is nothing to match, so the repair counts as stale.
bool repair_still_current(const Obligation& ob, const std::optional<KnownLayout>& known) {
  if (!known) return false;
  return known->layout.layout_sha256 == *ob.repair_of ||
         (ob.generation != 0 && ob.generation == known->layout.generation);
}

CommandError snapshot_mismatch() {
  return CommandError::transfer(Fault{
      "the fallback mirror no longer matches its verified snapshot; restore the transcript or a verified mirror before publishing",
      "local_io", "integrity_sha"});
}

// Longest segment in bytes, checked against the server's cap after reserving; 0 for a record with
// no segments.
std::uint64_t largest_segment(const Obligation& ob) {
  std::uint64_t largest = 0;
  for (const auto& s : ob.segments) largest = std::max(largest, s.end - s.start);
  return largest;
}

// Receipt for a transcript the known layout already holds: nothing is sent, so bytes_sent stays 0
// and the tag, digest and size come from the layout.
PublishReceipt unchanged_receipt(const KnownLayout& known) {
  PublishReceipt r;
  r.layout_tag = known.tag;
  r.sha256 = known.layout.total_sha256;
  r.size = known.layout.total_size;
  r.layout = CommittedLayout{known.layout.generation, known.layout.segments};
  r.committed_end = known.layout.total_size;
  return r;
}

// A single-POST object's ETag is its MD5, so the pinned MD5 is recorded as the ETag. Saving the
// record lets a later run skip this segment.
Status mark_uploaded(const DriveTarget& t, Obligation& ob, SegmentUpload& segment) {
  segment.object_etag = segment.md5;
  segment.state = SegmentState::Uploaded;
  return save_obligation(t.staging_dir, ob);
}

// Per-call state of run. The references must outlive the Driver, and bytes_sent counts the payload
// bytes sent by this call, across single and multipart segments, for DriveStopped and the receipt.
struct Driver {
  const StorageContext& context;
  const StoreClient& client;
  const DriveTarget& t;
  const TransferSettings& settings;
  std::uint64_t bytes_sent = 0;
  // Made once for every segment of the call: the parts in memory stay
  // within the pool's bound however many segments there are.
  PartBuffers part_buffers{part_buffer_limit(settings.workers)};

  // One segment below 8 MiB as a single storage POST. nullopt: uploaded.
  Result<std::optional<DriveOutcome>> upload_single(Obligation& ob, std::size_t index) {
    SegmentUpload& segment = ob.segments[index];
    const std::string key = segment_object_key(segment.name);
    // A single-POST segment holds one pinned part, and only the first part is used.
    if (segment.parts.empty()) return failure(CommandError::other("an empty pinned segment has no part"));
    const PinnedPart part = segment.parts.front();
    // Uploading means an earlier call may have sent the object before it stopped. If the store
    // holds it with the pinned digests, the segment is done without resending.
    if (segment.state == SegmentState::Uploading) {
      auto stored = segment_stored(context, t.bucket, key, segment, {});
      if (!stored) return failure(std::move(stored.error()));
      if (*stored) {
        if (auto saved = mark_uploaded(t, ob, segment); !saved) return failure(std::move(saved.error()));
        return std::nullopt;
      }
    }
    // The bytes are reread and checked against the pin. A nullopt answer means they changed, so
    // the pin is void and the whole obligation is given up.
    auto bytes = reread_pinned_part(t.transcript, part);
    if (!bytes) return failure(std::move(bytes.error()));
    if (!*bytes)
      return retire_obligation(context, client, t, ob, "the pinned bytes changed before transmission");
    // Uploading is saved before the POST, so a crash after a successful send is caught by the
    // stored check above on the next run.
    if (segment.state != SegmentState::Uploading) {
      segment.state = SegmentState::Uploading;
      if (auto saved = save_obligation(t.staging_dir, ob); !saved) return failure(std::move(saved.error()));
    }
    auto body = std::make_shared<const std::string>(std::move(**bytes));
    auto sent = upload_object(context, t.bucket, key, std::move(body), settings.limits,
                              stop_check_ptr(settings.upload_stop_check));
    if (!sent) return failure(std::move(sent.error()));
    // A stop leaves the segment Uploading, and the next run checks the store before it resends.
    if (auto* stopped = std::get_if<UploadStopped>(&*sent)) return DriveStopped{stopped->reason, bytes_sent};
    if (auto* refused = std::get_if<UploadRefused>(&*sent))
      return reservation_write_refused(context, client, t, ob, refused->message, refused->cause);
    // An existing object counts as uploaded only if its content matches this segment's digests.
    // Nothing new was sent, so bytes_sent does not grow.
    if (std::holds_alternative<AlreadyExists>(*sent)) {
      auto stored = segment_stored(context, t.bucket, key, segment, {});
      if (!stored) return failure(std::move(stored.error()));
      if (!*stored)
        return retire_obligation(context, client, t, ob,
                                 "a segment name of this reservation already holds other content");
    } else {
      bytes_sent += part.len;
    }
    if (auto saved = mark_uploaded(t, ob, segment); !saved) return failure(std::move(saved.error()));
    return std::nullopt;
  }

  // A Denied or NotLoggedIn error from the multipart path means the reservation refused the write.
  // It is handled like a refused single POST.
  Result<std::optional<DriveOutcome>> upload_multipart(Obligation& ob, std::size_t index) {
    const std::string key = segment_object_key(ob.segments[index].name);
    auto outcome = upload_segment_multipart(client, context, t.bucket, key, t.transcript, t.staging_dir, ob,
                                            index, settings, part_buffers, bytes_sent);
    if (!outcome) {
      const CommandError& e = outcome.error();
      if (e.kind == ErrorKind::Denied || e.kind == ErrorKind::NotLoggedIn)
        return reservation_write_refused(context, client, t, ob, e.text(), e.cause);
      return failure(std::move(outcome.error()));
    }
    // Paused keeps the record for a later resume. Abandoned gives the obligation up, so the caller
    // pins afresh.
    switch (outcome->kind) {
      case MultipartOutcome::Kind::Uploaded:
        return std::nullopt;
      case MultipartOutcome::Kind::Paused:
        return DriveStopped{outcome->text, bytes_sent};
      case MultipartOutcome::Kind::Abandoned:
        return retire_obligation(context, client, t, ob, outcome->text);
    }
    // Reached only for a kind value outside the three cases above.
    return std::nullopt;
  }

  // nullopt: reserved and saved, go on.
  Result<std::optional<DriveOutcome>> reserve(Obligation& ob) {
    // Asks for one name per segment, tied to the append base or to the repaired layout when the
    // record has one.
    auto res =
        reserve_segments(context, t.workspace_id, t.session_id, ob.segments.size(), ob.extends, ob.repair_of);
    if (!res) {
      // A generation conflict matters only for an append or a repair: the base layout moved and
      // the record is useless. For a plain publication it is an ordinary error.
      if (fault_is(res.error(), "rpc", "generation_conflict") && (ob.extends || ob.repair_of)) {
        remove_obligation(t.staging_dir);
        if (ob.repair_of) return DriveConflict{"the server did not admit the repair: " + res.error().text()};
        return DriveConflict{"the layout this append extends is no longer the current one"};
      }
      return failure(std::move(res.error()));
    }
    // Each check that rejects a granted reservation releases it first. The record has not been
    // saved with its id yet, so no later run could release it.
    if (res->segment_count < ob.segments.size()) {
      // Best effort, as in release_quietly: the failure below is what counts.
      (void)release_reservation(context, t.workspace_id, t.session_id, res->reservation_id);
      return failure(CommandError::api("the reservation covers fewer segments than were asked for"));
    }
    const std::uint64_t largest = largest_segment(ob);
    // A cap of 0 means no cap. For example, a 64 MiB cap and an 80 MiB segment fail here, before
    // any byte is sent.
    if (res->cap_bytes != 0 && largest > res->cap_bytes) {
      // Best effort, as in release_quietly: the failure below is what counts.
      (void)release_reservation(context, t.workspace_id, t.session_id, res->reservation_id);
      return failure(CommandError::transfer(
          Fault{"the server commits no segment above " + std::to_string(res->cap_bytes) +
                    " bytes and this Korvel cut one of " + std::to_string(largest) +
                    "; install the current version",
                "rpc", "client_too_old"}));
    }
    // Names follow the granted sequence: first_sequence 7 with three segments gives sequences 7, 8
    // and 9 under the reserved generation.
    for (std::size_t i = 0; i < ob.segments.size(); ++i)
      ob.segments[i].name = segment_name(t.session_id, res->generation, res->first_sequence + i);
    ob.reservation_id = res->reservation_id;
    ob.generation = res->generation;
    ob.reserved_unix = res->reserved_unix;
    ob.state = SegmentState::Uploading;
    // Saved before any upload, so a resumed run reuses this reservation instead of reserving
    // again, and abort and release can find it.
    if (auto saved = save_obligation(t.staging_dir, ob); !saved) return failure(std::move(saved.error()));
    return std::nullopt;
  }

  Result<DriveOutcome> commit(Obligation& ob) {
    const std::vector<SegmentRef> list = committed_segments(ob);
    // Commits every segment of the record under the reserved generation, with the pinned end and
    // total digest, and passes whether an expected snapshot was given.
    auto receipt = commit_store_layout(context, t.workspace_id, t.session_id, ob.generation, list, ob.end,
                                       ob.total_sha256, settings.has_expected_snapshot());
    if (!receipt) {
      const CommandError& e = receipt.error();
      // A generation conflict voids the reservation and the record: uploads are aborted, the
      // reservation is released, the record is deleted, and the caller refetches the layout.
      if (fault_is(e, "rpc", "generation_conflict")) {
        abandon_reservation(context, client, t, ob);
        remove_obligation(t.staging_dir);
        return DriveConflict{"the layout did not commit: " + e.text()};
      }
      // A rejected layout is cleaned up the same way but still surfaces as an error. Any other
      // failure keeps the record, so a later call can retry the commit without resending segments.
      if (fault_is(e, "rpc", "layout_rejected")) {
        abandon_reservation(context, client, t, ob);
        remove_obligation(t.staging_dir);
      }
      return failure(std::move(receipt.error()));
    }
    // Completed is saved before removal. If removal leaves the record behind, resumable refuses it
    // and run skips aborting it, so the committed objects are left alone.
    ob.state = SegmentState::Completed;
    if (auto saved = save_obligation(t.staging_dir, ob); !saved) return failure(std::move(saved.error()));
    remove_obligation(t.staging_dir);
    PublishReceipt r;
    r.layout_tag = layout_tag(receipt->generation, receipt->committed_us, receipt->layout_sha256);
    r.sha256 = ob.total_sha256;
    r.size = ob.end;
    r.layout = CommittedLayout{ob.generation, list};
    r.bytes_sent = bytes_sent;
    r.committed_end = ob.end;
    r.superseded = receipt->superseded;
    r.not_an_append = !ob.extends;
    return DrivePublished{std::move(r)};
  }

  Result<DriveOutcome> run(const std::optional<KnownLayout>& known, PinPolicy policy) {
    std::optional<Obligation> loaded = read_obligation(t.staging_dir);
    std::optional<Obligation> taken;
    // Fresh never resumes. A record that is not resumed and not Completed may hold open uploads
    // and a reservation, so they are aborted and released before a new pin replaces it.
    if (loaded && policy != PinPolicy::Fresh && resumable(*loaded, t, settings)) {
      // A repair planned against a layout that is no longer current must not commit. Its uploads
      // and reservation are discarded and the caller refetches.
      if (loaded->repair_of && !repair_still_current(*loaded, known)) {
        abort_segment_uploads(client, t.bucket, *loaded);
        release_quietly(context, t, *loaded);
        remove_obligation(t.staging_dir);
        return DriveConflict{"the layout this repair was planned for is no longer the current one"};
      }
      taken = std::move(loaded);
    } else if (loaded && loaded->state != SegmentState::Completed) {
      abort_segment_uploads(client, t.bucket, *loaded);
      release_quietly(context, t, *loaded);
    }

    if (!taken) {
      PlanInputs inputs;
      inputs.transcript = t.transcript;
      inputs.session_id = t.session_id;
      // Under Fresh the plan gets no layout to build on, even when one is known.
      inputs.layout = (known && policy != PinPolicy::Fresh) ? &known->layout : nullptr;
      inputs.policy = policy;
      inputs.segment_size = settings.segment_size;
      inputs.now = now_unix();
      auto planned = plan_pin(inputs);
      if (!planned) return failure(std::move(planned.error()));
      if (std::holds_alternative<PinUnchanged>(*planned)) {
        // Unchanged: the known layout already holds the transcript.
        if (!known) return failure(CommandError::other("an unchanged plan without a known layout"));
        // An unchanged plan publishes the known layout itself, so that layout must match the
        // expected snapshot.
        if (settings.has_expected_snapshot() && (*settings.expected_size != known->layout.total_size ||
                                                 *settings.expected_sha256 != known->layout.total_sha256))
          return failure(snapshot_mismatch());
        // A leftover record is deleted, since nothing remains to upload.
        remove_obligation(t.staging_dir);
        return DrivePublished{unchanged_receipt(*known)};
      }
      taken = std::move(std::get<Obligation>(*planned));
      // The new pin is saved before reserving, so an interrupted call resumes from this pin.
      if (auto saved = save_obligation(t.staging_dir, *taken); !saved)
        return failure(std::move(saved.error()));
    }
    Obligation& ob = *taken;

    // For a resumed record, resumable already checked this. For a new pin, it catches a transcript
    // that no longer matches the verified snapshot.
    if (settings.has_expected_snapshot() &&
        (ob.end != *settings.expected_size || ob.total_sha256 != *settings.expected_sha256))
      return failure(snapshot_mismatch());

    // A record with a reservation id was reserved by an earlier call and is reused as it is.
    if (!ob.reservation_id) {
      auto reserved = reserve(ob);
      if (!reserved) return failure(std::move(reserved.error()));
      if (*reserved) return std::move(**reserved);
    }

    // Segments saved as Uploaded by an earlier call are skipped. The stop check is asked once
    // before each remaining segment.
    for (std::size_t i = 0; i < ob.segments.size(); ++i) {
      if (ob.segments[i].state == SegmentState::Uploaded) continue;
      if (auto word = ask_stop_check(settings.stop_check)) return DriveStopped{std::move(*word), bytes_sent};
      const SegmentUpload& segment = ob.segments[i];
      // At or above kMultipartThreshold the segment goes through S3 multipart; below it, through
      // one storage POST.
      auto step =
          segment.end - segment.start >= kMultipartThreshold ? upload_multipart(ob, i) : upload_single(ob, i);
      if (!step) return failure(std::move(step.error()));
      // A filled outcome (stop, restart or conflict) ends the call, and the record already holds
      // the progress.
      if (*step) return std::move(**step);
    }

    // The record's own state moves to Uploaded and is saved once before committing. A resumed
    // record already in that state skips the save.
    if (ob.state != SegmentState::Uploaded) {
      ob.state = SegmentState::Uploaded;
      if (auto saved = save_obligation(t.staging_dir, ob); !saved) return failure(std::move(saved.error()));
    }
    return commit(ob);
  }
};

}  // namespace

// Drops empty components, which std::filesystem yields for a trailing separator, and any '.' after
// the first component. For example, 'logs//a/./t.jsonl/' and 'logs/a/t.jsonl' both give logs, a,
// t.jsonl. A leading '.' is kept, so './t.jsonl' differs from 't.jsonl'.
bool same_source(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : p) {
      if (c.empty() || (c == "." && !out.empty())) continue;
      out.push_back(c);
    }
    return out;
  };
  return parts(a) == parts(b);
}

void abort_segment_uploads(const StoreClient& client, const std::string& bucket, const Obligation& ob) {
  for (const auto& segment : ob.segments) {
    // A single-POST segment has no upload to abort, and a finished upload is already an object.
    if (!segment.multipart || segment.state == SegmentState::Uploaded) continue;
    // Best effort: the store expires an upload nobody completes.
    (void)abort_multipart(client, bucket, segment_object_key(segment.name), segment.multipart->upload_id);
  }
}

void abandon_reservation(const StorageContext& context, const StoreClient& client, const DriveTarget& t,
                         const Obligation& ob) {
  abort_segment_uploads(client, t.bucket, ob);
  release_quietly(context, t, ob);
}

DriveOutcome retire_obligation(const StorageContext& context, const StoreClient& client, const DriveTarget& t,
                               const Obligation& ob, std::string message) {
  abandon_reservation(context, client, t, ob);
  remove_obligation(t.staging_dir);
  return DriveRestart{std::move(message)};
}

Result<DriveOutcome> reservation_write_refused(const StorageContext& context, const StoreClient& client,
                                               const DriveTarget& t, Obligation& ob, const std::string& text,
                                               const ApiCause& cause) {
  const std::string no_longer = "the reservation no longer admits this write (" + text + ")";
  // Without a reservation id there is nothing to release, so the record is dropped and the caller
  // refetches.
  if (!ob.reservation_id) {
    abort_segment_uploads(client, t.bucket, ob);
    remove_obligation(t.staging_dir);
    return DriveConflict{no_longer};
  }
  auto released = release_reservation(context, t.workspace_id, t.session_id, *ob.reservation_id);
  // If the release call fails, its error is returned and the record is kept as it was.
  if (!released) return failure(std::move(released.error()));
  abort_segment_uploads(client, t.bucket, ob);
  // When the release answers false, the record is deleted and the outcome is a conflict.
  if (!*released) {
    remove_obligation(t.staging_dir);
    return DriveConflict{no_longer};
  }
  // After a successful release the record is rolled back to its pin. The reservation, names,
  // upload ids and ETags are cleared and every segment is Pinned, so the next call reserves anew
  // and resends the same bytes.
  ob.generation = 0;
  ob.reservation_id.reset();
  ob.reserved_unix = 0;
  ob.state = SegmentState::Pinned;
  for (auto& segment : ob.segments) {
    segment.name.clear();
    segment.multipart.reset();
    segment.object_etag.reset();
    segment.state = SegmentState::Pinned;
  }
  if (auto saved = save_obligation(t.staging_dir, ob); !saved) return failure(std::move(saved.error()));
  // The refusal is still reported as a Denied error, with the rolled-back record saved for a
  // retry.
  return failure(
      CommandError::denied("the service refused a write inside an open reservation: " + text, cause));
}

Result<DriveOutcome> drive_obligation(const StorageContext& context, const StoreClient& client,
                                      const DriveTarget& target, const std::optional<KnownLayout>& known,
                                      PinPolicy policy, const TransferSettings& settings) {
  // A new Driver for each call, so bytes_sent and the part buffers start empty each time.
  Driver driver{context, client, target, settings};
  return driver.run(known, policy);
}

}  // namespace korvel
