#include "metrics/served_maps.hpp"

#include <cerrno>
#include <chrono>
#include <utility>

#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "util/digest.hpp"
#include "util/json_writer.hpp"

namespace korvel {
namespace {

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The maps lock, taken within wait_secs; nullopt when it was not.
std::optional<UniqueFd> take_maps_lock(std::uint64_t wait_secs) {
  const auto path = dir_lock_path(served_maps_dir());
  if (!create_parent_dir(path)) return std::nullopt;
  auto fd = open_lock_file(path);
  if (!fd) return std::nullopt;
  auto taken = try_lock_until(fd->get(), LockKind::Exclusive, wait_secs, std::chrono::milliseconds(25));
  if (!taken || !*taken) return std::nullopt;
  return std::move(*fd);
}

// The record's text, dropping the oldest maps, as few as will do, while it
// would not fit in a record file (which no reader would then take); nullopt
// when even the newest alone would not fit.
std::optional<std::string> fitting_json(ServedMaps& record) {
  std::string text = encode_served_maps(record);
  if (text.size() <= kRecordCapBytes) return text;
  const std::size_t frame = kServedMapsHead.size() + kServedMapsTail.size();
  std::size_t size = text.size(), drop = 0;
  while (size > kRecordCapBytes && drop + 1 < record.maps.size()) {
    // The entry's text and the comma after it.
    size -= encode_served_maps(ServedMaps{{record.maps[drop]}}).size() - frame + 1;
    ++drop;
  }
  if (size > kRecordCapBytes) return std::nullopt;
  record.maps.erase(record.maps.begin(), record.maps.begin() + static_cast<std::ptrdiff_t>(drop));
  return encode_served_maps(record);
}

// A regular file too large for any reader to take: one an earlier writer
// left, read as unparsable so that it is replaced rather than kept forever.
bool larger_than_a_record(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > kRecordCapBytes;
}

}  // namespace

std::vector<ServedMap> read_served_maps(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  auto record = parse_served_maps(*text);
  if (!record) return {};  // an unusable record reads as no maps
  return std::move(record->maps);
}

Status write_served_maps(const std::filesystem::path& path, ServedMaps record) {
  auto text = fitting_json(record);
  if (!text)
    return std::unexpected(CommandError::other(path.string() + ": a served map too large for a record file"));
  return write_file_atomic(path, *text, 0600);
}

std::optional<ServedMap> summarize_map(const Json& map, std::string_view surface, double ts) {
  if (!map.is_object()) return std::nullopt;
  const Json* channels = json::find(map, "joined_channels");
  if (!channels || !channels->is_array() || channels->empty()) return std::nullopt;
  ServedMap out;
  out.ts = ts;
  out.surface = surface;
  out.channel_id = json::get_string(channels->front(), "id");
  out.channels = channels->size();
  for (const Json& channel : *channels) {
    if (!channel.is_object()) continue;
    if (const Json* since = json::find(channel, "new_since_join"); since && since->is_object())
      out.new_activity += is_true(json::find(*since, "has_new_activity")) ? 1 : 0;
    const Json* sessions = json::find(channel, "sessions");
    if (!sessions || !sessions->is_array()) continue;
    for (const Json& session : *sessions) {
      ++out.sessions;
      const Json* path = session.is_object() ? json::find(session, "path") : nullptr;
      if (path && path->is_string())
        out.path_hashes.push_back(sha256_hex(path->get_ref<const std::string&>()));
    }
  }
  // Counted as written: the compact text of a large map is never kept.
  write_json(map, -1, [&out](std::string_view piece) { out.bytes += piece.size(); });
  return out;
}

std::optional<ServedMap> summarize_navigation_map(const NavigationMap& map, std::string_view surface,
                                                  double ts) {
  if (map.channels.empty()) return std::nullopt;
  ServedMap out;
  out.ts = ts;
  out.surface = surface;
  out.channel_id = json::get_string(map.channels.front().head, "id");
  out.channels = map.channels.size();
  for (const NavigationChannel& channel : map.channels) {
    if (const Json* since = json::find(channel.head, "new_since_join"); since && since->is_object())
      out.new_activity += is_true(json::find(*since, "has_new_activity")) ? 1 : 0;
    out.sessions += channel.sessions.size();
    for (const ChannelSessionEntry& session : channel.sessions)
      if (session.path) out.path_hashes.push_back(sha256_hex(*session.path));
  }
  write_navigation_map(map, -1, [&out](std::string_view piece) { out.bytes += piece.size(); });
  return out;
}

namespace {

// Appends the summary that summarize() gives, under admission and the lock.
// A record in the writer's own layout gets the new entry as text; any other
// is read as values and written anew (an unparsable one replaced).
template <typename Summarize>
void record_summary(const SafeId& client, const SafeId& session_id, std::uint64_t lock_wait_secs,
                    Summarize&& summarize) {
  const double ts = now_unix();
  auto admission = enter_admission_in(korvel_home());
  if (!admission) return;
  const auto path = served_maps_path(client, session_id);
  // The summary itself goes once it is text: the record may be large.
  std::optional<std::string> single;
  if (std::optional<ServedMap> summary = summarize(ts)) {
    ServedMaps one;
    one.maps.push_back(std::move(*summary));
    single = encode_served_maps(one);
  }
  // A map whose entry alone would not fit in a record file is not recorded:
  // the record could then be read by nobody.
  if (!single || single->size() > kRecordCapBytes) return;
  auto lock = take_maps_lock(lock_wait_secs);
  if (!lock) return;

  auto text = read_file(path);
  if (!text && text.error().errnum != ENOENT && !larger_than_a_record(path)) return;
  if (!text) {
    (void)write_file_atomic(path, *single, 0600);
  } else if (append_served_map_json(*text, *single, kServedMapsKept, kRecordCapBytes)) {
    (void)write_file_atomic(path, *text, 0600);
  } else {
    ServedMaps record = parse_served_maps(*text).value_or(ServedMaps{});
    *text = std::string();  // let the old text go before the new is made
    auto added = parse_served_maps(*single);
    if (!added) return;
    record.maps.push_back(std::move(added->maps.front()));
    if (record.maps.size() > kServedMapsKept)
      record.maps.erase(record.maps.begin(),
                        record.maps.end() - static_cast<std::ptrdiff_t>(kServedMapsKept));
    (void)write_served_maps(path, std::move(record));
  }
  lock.reset();  // the lock goes before the admission
}

}  // namespace

void record_served_map(const SafeId& client, const SafeId& session_id, std::string_view surface,
                       const Json& map, std::uint64_t lock_wait_secs) {
  record_summary(client, session_id, lock_wait_secs,
                 [&](double ts) { return summarize_map(map, surface, ts); });
}

void record_served_map(const SafeId& client, const SafeId& session_id, std::string_view surface,
                       const NavigationMap& map, std::uint64_t lock_wait_secs) {
  record_summary(client, session_id, lock_wait_secs,
                 [&](double ts) { return summarize_navigation_map(map, surface, ts); });
}

}  // namespace korvel
