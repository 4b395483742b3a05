// The five store functions: layout, reserve, commit, release and channel
// views, with their request bodies and reply readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api.hpp"
#include "foundation/error.hpp"
#include "foundation/names.hpp"
#include "store/layout.hpp"
#include "util/json.hpp"

namespace korvel {

inline constexpr int kStoreProtocol = 2;

struct Reservation {
  std::string reservation_id;
  std::uint64_t generation = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t segment_count = 0;
  double reserved_unix = 0;
  std::uint64_t cap_bytes = 0;  // 0: no limit
  bool extension = false;
};

struct CommitReceipt {
  std::string layout_sha256;
  std::uint64_t generation = 0;
  std::uint64_t committed_us = 0;
  double first_committed_unix = 0;
  bool superseded = false;
};

// One session of a channel: its current layout (session_id from the row)
// and the channel's view of it.
struct ChannelView : StoreLayout {
  SafeId safe_session_id;  // session_id as checked where the row was read
  bool following = false;
  double pinned_unix = 0;
  bool left = false;
  std::vector<RetainedLayout> retained;
};

// Parameter objects (keys sorted; written compactly by the client).
Json store_layout_params(std::string_view workspace_id, std::string_view session_id);
Json reserve_params(std::string_view workspace_id, std::string_view session_id, std::uint64_t segments,
                    std::optional<std::uint64_t> extends, const std::optional<std::string>& repair_of);
Json commit_params(std::string_view workspace_id, std::string_view session_id, std::uint64_t generation,
                   const std::vector<SegmentRef>& segments, std::uint64_t total_size,
                   std::string_view total_sha256, bool if_absent);
Json release_params(std::string_view workspace_id, std::string_view session_id,
                    std::string_view reservation_id);
Json channel_views_params(std::string_view channel_id);

// Reply readers.
Result<std::optional<StoreLayout>> read_layout_reply(const Json& reply, std::string_view session_id);
Result<Reservation> read_reservation(const Json& reply);
Result<CommitReceipt> read_commit_receipt(const Json& reply);
bool read_released(const Json& reply);
Result<ChannelView> parse_channel_view(const Json& row);
Result<std::vector<ChannelView>> read_channel_views(const Json& reply);

// The calls. Backend failures pass classify_publish_error; reply
// refusals are Api errors.
Result<std::optional<StoreLayout>> fetch_store_layout(const StorageContext& context,
                                                      std::string_view workspace_id,
                                                      std::string_view session_id);
Result<Reservation> reserve_segments(const StorageContext& context, std::string_view workspace_id,
                                     std::string_view session_id, std::uint64_t segments,
                                     std::optional<std::uint64_t> extends,
                                     const std::optional<std::string>& repair_of);
Result<CommitReceipt> commit_store_layout(const StorageContext& context, std::string_view workspace_id,
                                          std::string_view session_id, std::uint64_t generation,
                                          const std::vector<SegmentRef>& segments, std::uint64_t total_size,
                                          std::string_view total_sha256, bool if_absent);
Result<bool> release_reservation(const StorageContext& context, std::string_view workspace_id,
                                 std::string_view session_id, std::string_view reservation_id);
Result<std::vector<ChannelView>> fetch_channel_views(ApiClient& client, std::string_view channel_id);

}  // namespace korvel
