// Per-session join records: sessions/<client>-<session id>.json under the
// state home, their reader and writer, the one lock all writers share
// (sessions/.lock), and recording a join.
//
// Change a join file only as: lock_session_joins, read_session_joins,
// change in memory, write_session_joins, release the lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/names.hpp"
#include "foundation/state_paths.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"

namespace korvel {

struct Totals {
  std::uint64_t session_count = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t record_count = 0;

  bool operator==(const Totals&) const = default;
};

// The channel's most recently active other session when a baseline was taken.
struct HeadSessionSnapshot {
  std::string session_id{};
  std::string last_activity_at{};
  std::uint64_t size_bytes = 0;
  std::uint64_t record_count = 0;
  std::string path{};

  bool operator==(const HeadSessionSnapshot&) const = default;
};

struct HeadAtJoin {
  std::string captured_at{};
  std::optional<HeadSessionSnapshot> latest_session{};
  Totals channel_totals{};

  bool operator==(const HeadAtJoin&) const = default;
};

// One channel of a session. Fields in written order; a record without
// left_at is an active membership.
struct JoinRecord {
  std::string joined_at{};
  std::optional<HeadAtJoin> head_at_join{};
  bool baseline_complete = false;
  std::optional<std::string> baseline_captured_at{};
  bool backfilled = false;
  std::string channel_name{};
  std::string channel_created_at{};
  std::optional<std::string> left_at{};
  bool archived = false;        // written only when true
  bool gone = false;            // written only when true
  bool mirror_cleared = false;  // written only when true

  bool operator==(const JoinRecord&) const = default;
};

// A whole join file. std::map keeps channel ids in byte order.
struct SessionJoins {
  std::string client{};
  std::string session_id{};
  std::map<std::string, JoinRecord> channels{};

  bool operator==(const SessionJoins&) const = default;
};

// The ids are checked where they were read: the identity, the server's reply.
struct JoinRequest {
  SafeId client;
  SafeId session_id;
  SafeId channel_id;
  std::string_view channel_name{};
  std::string_view channel_created_at{};
  std::string_view joined_at{};
  bool backfilled = false;
};

// The file's reader: objects by key (unknown keys skipped, a repeated key
// refused, except channel ids, where the later one wins) or arrays by
// position. The error is a short description.
[[nodiscard]] std::expected<SessionJoins, std::string> parse_session_joins(std::string_view bytes);
// Two-space pretty JSON in declared key order, no trailing newline.
std::string encode_session_joins(const SessionJoins& joins);

// The session's file in dir (session_joins_path); nullopt when missing,
// unreadable or unusable, which holds no joins. Takes no lock.
std::optional<SessionJoins> read_session_joins(const std::filesystem::path& dir, const SafeId& client,
                                               const SafeId& session_id);
// read_session_joins on sessions_dir() for a client and session id as the
// identity gives them; an id that fails is_safe_id gives nullopt.
std::optional<SessionJoins> read_session_joins(std::string_view client, std::string_view session_id);
// Replaces the session's file atomically (mode 0600). The caller holds the
// lock.
Status write_session_joins(const std::filesystem::path& dir, const SafeId& client, const SafeId& session_id,
                           const SessionJoins& joins);
// Creates dir (0777 less the umask) and blocks, without a deadline, until
// dir/.lock is held exclusively. Closing the descriptor releases it.
Result<UniqueFd> lock_session_joins(const std::filesystem::path& dir);

// Records a join under the lock: true when a record was written, false when
// the session already had an active record for the channel (the file is not
// touched). A left record is replaced by a fresh one.
Result<bool> update_session_joins(const JoinRequest& request);

// {"record_count", "session_count", "size_bytes"} as a generic JSON object.
Json totals_value(const Totals& totals);
// The head as a generic JSON object (keys sorted), for the navigation map.
Json head_at_join_value(const HeadAtJoin& head);

}  // namespace korvel
