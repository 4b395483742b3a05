// A no-op tick: one session joined to 20 channels whose 50 sessions each are
// all mirrored already. After two warm-up ticks (the first downloads
// everything, the second stamps the verified marker), each round times a
// third tick and, in the same round, its floor: the tick's own requests
// sent again back to back over one keep-alive connection, plus as many
// bare write + fsync + rename loops as the tick wrote records. Prints the
// median ratio (goal <= 1.5), the mirror files the measured ticks opened
// (goal 0) and the peak RSS (goal <= 64 MiB).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/api.hpp"
#include "backend/credentials.hpp"
#include "foundation/timefmt.hpp"
#include "platform/fs.hpp"
#include "store/layout.hpp"
#include "store/staging_stand_in.hpp"
#include "support/temp_home.hpp"
#include "sync/links.hpp"
#include "sync/tick.hpp"
#include "util/digest.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::Json;
using Clock = std::chrono::steady_clock;

// 20 channels of 50 sessions each, so 1,000 published sessions to mirror.
constexpr int kChannels = 20;
constexpr int kSessionsPerChannel = 50;
// An odd number of rounds, so each median is the middle round.
constexpr int kRounds = 7;

// Both counters are bumped by the wrappers below; being atomic, they count calls from any thread
// without a data race.
std::atomic<long> renames{0};
std::atomic<long> mirror_opens{0};

// A path counts as a mirror file when it contains a /mirror/ component and ends in .jsonl, such as
// home/mirror/c00/x.jsonl.
bool is_mirror_file(const char* path) {
  std::string_view p(path);
  return p.find("/mirror/") != std::string_view::npos && p.ends_with(".jsonl");
}

}  // namespace

// Linked with --wrap: every rename and open of the program passes here.
extern "C" {
// With the link option --wrap=rename, __real_rename resolves to the library's own rename.
int __real_rename(const char* from, const char* to);
// Counts every rename in the process; the main loop takes the renames made during a tick as the
// number of durable records that tick wrote.
int __wrap_rename(const char* from, const char* to) {
  renames.fetch_add(1);
  return __real_rename(from, to);
}
int __real_open(const char* path, int flags, ...);
// open is variadic, so the mode argument is read only when O_CREAT or O_TMPFILE asks for one;
// otherwise zero is passed on.
int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  // Counting comes before the real open, so a mirror file open that fails is counted too.
  if (is_mirror_file(path)) mirror_opens.fetch_add(1);
  return __real_open(path, flags, mode);
}
}

namespace {

// UUID-shaped ids with the kind in the first group and n in the last: uuid(2, 5) is
// 00000002-0000-4000-8000-000000000005, so ids of different kinds never collide.
std::string uuid(int kind, int n) {
  char out[40];
  std::snprintf(out, sizeof out, "%08d-0000-4000-8000-%012d", kind, n);
  return out;
}

// The workspace, its channels, the invoking session linked to each, and
// 50 published sessions of another member in each, seeded in one call.
std::vector<std::string> seed(korvel::testing::FakeBackendProcess& backend, const std::string& user_id) {
  // One timestamp shared by every seeded row.
  const std::string now = "2025-06-01T10:00:00+00:00";
  Json channels = Json::array(), sessions = Json::array(), links = Json::array(), layouts = Json::array(),
       objects = Json::array();
  std::vector<std::string> channel_ids;
  // The invoking session, owned by the member and linked to every channel.
  const std::string self = uuid(1, 0);
  sessions.push_back({{"id", self},
                      {"owner_user_id", user_id},
                      {"client", "claude-code"},
                      {"vendor_session_id", "bench-self"},
                      {"transcript_path", nullptr},
                      {"created_at", now},
                      {"updated_at", now}});
  // Link ids come from one counter across all channels, so each id is distinct: 20 links for the
  // invoking session plus 1,000 for the others.
  int link_n = 0;
  for (int c = 0; c < kChannels; ++c) {
    const std::string channel = uuid(2, c);
    channel_ids.push_back(channel);
    char name[16];
    std::snprintf(name, sizeof name, "c%02d", c);
    channels.push_back({{"id", channel},
                        {"workspace_id", "ws-1"},
                        {"name", name},
                        {"bucket_id", "store-ws-1"},
                        {"intent", nullptr},
                        {"created_by", user_id},
                        {"created_at", now},
                        {"archived_at", nullptr},
                        {"deleting_at", nullptr}});
    links.push_back({{"id", uuid(3, link_n++)},
                     {"session_id", self},
                     {"channel_id", channel},
                     {"linked_by", user_id},
                     {"linked_at", now},
                     {"unlinked_at", nullptr}});
    for (int s = 0; s < kSessionsPerChannel; ++s) {
      // Numbering by c * 50 + s keeps session ids distinct across channels; channel 2, session 3
      // gets 103.
      const std::string id = uuid(4, c * kSessionsPerChannel + s);
      sessions.push_back({{"id", id},
                          {"owner_user_id", "someone-else"},
                          {"client", "claude-code"},
                          {"vendor_session_id", "v-" + id},
                          {"transcript_path", nullptr},
                          {"created_at", now},
                          {"updated_at", now}});
      links.push_back({{"id", uuid(3, link_n++)},
                       {"session_id", id},
                       {"channel_id", channel},
                       {"linked_by", "someone-else"},
                       {"linked_at", now},
                       {"unlinked_at", nullptr}});
      // A small transcript padded to about 2 KB; with one segment in the layout, the same digest
      // serves as both the segment digest and the total digest.
      const std::string bytes = "{\"type\":\"user\",\"n\":\"" + id + "\"}\n" + std::string(2000, ' ') + "\n";
      // Segment name for generation 1, segment 1, which is also the object key for the upload
      // below.
      const std::string segment = korvel::segment_name(id, 1, 1);
      const std::string digest = korvel::sha256_hex(bytes);
      layouts.push_back(
          {{"workspace_id", "ws-1"},
           {"session_id", id},
           {"generation", 1},
           {"segments", Json::array({{{"name", segment}, {"size", bytes.size()}, {"sha256", digest}}})},
           {"total_size", bytes.size()},
           {"total_sha256", digest},
           {"layout_sha256", std::string(64, 'a')},
           {"committed_us", 1},
           {"first_committed_unix", 1.0}});
      // The segment's bytes, base64-encoded and stored under the same object key that the layout
      // row's segment name gives.
      objects.push_back({{"bucket", "store-ws-1"},
                         {"key", korvel::segment_object_key(segment)},
                         {"data_b64", korvel::encoding::base64(bytes)}});
    }
  }
  // Seeds the tables, layouts and objects in one request to the backend.
  backend.call(
      "POST", "/__fake/state",
      Json{{"tables", {{"channels", channels}, {"sessions", sessions}, {"session_channel_links", links}}},
           {"layouts", layouts},
           {"objects", objects}});
  return channel_ids;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One bare durable record write, as the floor counts it.
double bare_write_secs(const fs::path& dir, int count) {
  // Writes a 600-byte record to a temp file, flushes it durably and renames it over the target,
  // count times; any failure aborts, since a partial floor would understate the cost.
  const std::string record(600, 'r');
  const fs::path target = dir / "floor.json", temp = dir / ".floor.json.tmp";
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, record.data(), record.size()) < 0) std::abort();
    korvel::durable_flush(fd);
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
  }
  return seconds_since(start);
}

// The logged requests of the stand-in after `since`, sent again over one
// keep-alive connection; the views calls get the channels in tick order.
double replay_secs(korvel::testing::FakeBackendProcess& backend, const std::string& token,
                   const std::vector<Json>& logged, const std::vector<std::string>& channel_order) {
  // One client reused for every request, so all replayed requests share one keep-alive connection.
  auto http = *korvel::HttpClient::create();
  std::vector<korvel::HttpRequest> requests;
  std::size_t views = 0;
  for (const Json& entry : logged) {
    korvel::HttpRequest r;
    r.method = korvel::json::get_string(entry, "method");
    std::string query = korvel::json::get_string(entry, "query");
    r.url = backend.url() + korvel::json::get_string(entry, "path") + (query.empty() ? "" : "?" + query);
    r.headers = {{"apikey", backend.anon_key()}, {"Authorization", "Bearer " + token}};
    // POSTs are the views calls; each gets the next channel in tick order as p_channel_id, cycling
    // if there are more POSTs than channels.
    if (r.method == "POST") {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = korvel::json::dump_compact(
          Json{{"p_channel_id", channel_order.at(views++ % channel_order.size())}});
    }
    requests.push_back(std::move(r));
  }
  (void)http->send(requests.front());  // the connection, as the tick's client already has it
  const auto start = Clock::now();
  for (const korvel::HttpRequest& r : requests) {
    auto answer = http->send(r);
    // A failed send or a status of 300 or above aborts the run, since the floor would no longer
    // match the tick's work.
    if (!answer || answer->status >= 300) std::abort();
  }
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  korvel::testing::TempDir home;
  korvel::testing::FakeBackendProcess backend;
  if (!backend.running()) return 1;
  korvel::testing::ScopedEnv url("KORVEL_SUPABASE_URL", backend.url());
  korvel::testing::ScopedEnv key("KORVEL_ANON_KEY", backend.anon_key());
  const std::string token = korvel::testing::reset_with_member(backend);
  // The member that reset_with_member created, taken as the first user in the backend's state.
  const std::string user_id =
      korvel::json::get_string(backend.call("GET", "/__fake/state")["users"][0], "id");
  seed(backend, user_id);
  // Stores credentials with that token and user, valid for 7200 seconds from now, so every tick
  // finds a signed-in member.
  if (!korvel::write_credentials({token, "ref", korvel::now_unix() + 7200, user_id, "ada@example.com"}))
    return 1;

  auto client = korvel::new_api_client(korvel::SignIn::Required, korvel::new_service_state());
  if (!client) return 1;
  auto links = korvel::fetch_session_links(*client, "bench-self", "claude-code", user_id, std::nullopt);
  // The invoking session must be linked to all 20 channels; otherwise the seeding went wrong and
  // the run stops.
  if (!links || links->size() != kChannels) return 1;

  auto tick = [&]() {
    korvel::TickOptions options;
    // Each tick gets a fresh budget that starts at the moment it is called.
    options.budget = {Clock::now(), korvel::kTickBudget};
    auto outcome = korvel::run_sync_tick(*client, *links, user_id, std::move(options));
    // A failed tick ends the whole process, since no round after it could be measured.
    if (!outcome) {
      std::fprintf(stderr, "tick failed: %s\n", outcome.error().error.text().c_str());
      std::exit(1);
    }
    return std::move(*outcome);
  };
  // The first tick downloads everything and the second stamps the verified marker; only the ticks
  // after these two are measured.
  auto first = tick();
  std::size_t downloaded = 0;
  for (const auto& r : first.reports) downloaded += r.downloaded.size();
  tick();
  // Non-zero here shows the open counter sees the engine's reads.
  std::printf("warm-up: %zu sessions downloaded, then one no-op tick; %ld mirror file opens\n", downloaded,
              mirror_opens.load());

  std::vector<double> ratios, ticks, floors;
  long opened = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Clears the backend's request log, so the log read after the tick holds only that tick's
    // requests.
    backend.call("DELETE", "/__fake/requests");
    const long renames_before = renames.load(), opens_before = mirror_opens.load();
    const auto start = Clock::now();
    korvel::TickOutcome outcome = tick();
    const double tick_secs = seconds_since(start);
    // Renames made during the tick, taken as the number of records it wrote.
    const long writes = renames.load() - renames_before;
    opened += mirror_opens.load() - opens_before;
    Json logged = backend.call("GET", "/__fake/requests");
    std::vector<std::string> order;
    // The channel order of the tick's reports, so the replayed views calls ask for the same
    // channels in the same order.
    for (const auto& r : outcome.reports) order.push_back(r.channel_id);
    std::size_t up_to_date = 0;
    for (const auto& r : outcome.reports) up_to_date += r.up_to_date;

    const double requests_secs =
        replay_secs(backend, token, std::vector<Json>(logged.begin(), logged.end()), order);
    // The floor's writes go to the home directory and happen after the counters were read, so
    // their renames are not added to the tick's count.
    const double writes_secs = bare_write_secs(home.path(), static_cast<int>(writes));
    const double floor = requests_secs + writes_secs;
    ticks.push_back(tick_secs);
    floors.push_back(floor);
    // A ratio is kept for each round, and the closing line reports the median of these ratios
    // rather than a ratio of medians.
    ratios.push_back(tick_secs / floor);
    std::printf(
        "round %d: tick %.1f ms (%zu up to date), floor %.1f ms = %zu requests %.1f ms + %ld writes "
        "%.1f ms, ratio %.2f\n",
        round + 1, tick_secs * 1e3, up_to_date, floor * 1e3, logged.size(), requests_secs * 1e3, writes,
        writes_secs * 1e3, tick_secs / floor);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB; the peak covers the whole
  // process, warm-up ticks included.
  std::printf(
      "median: tick %.1f ms, floor %.1f ms, ratio %.2f (goal <= 1.5); mirror files opened by the "
      "measured ticks: %ld (goal 0); peak RSS %.1f MiB (goal <= 64)\n",
      median(ticks) * 1e3, median(floors) * 1e3, median(ratios), opened,
      static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
