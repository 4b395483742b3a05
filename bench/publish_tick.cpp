// A sync tick that publishes 200 own sessions of 100 KiB each, as the
// `korvel sync` process people run, against its floor measured in the same
// run; then a no-op tick over the same 200 up-to-date sessions, which must
// read no byte of their transcripts.
//
// usage: bench_publish_tick [SESSIONS] [KIB]   (default 200 100)
//
// The floor is what the tick cannot avoid: its requests to the stand-in
// (counted from the stand-in's log) times the mean time of such a request
// over a kept-alive connection (small PostgREST calls and 100 KiB storage
// POSTs timed apart), plus its flushed writes (fsync calls, counted by
// strace) times the cost of one atomic record write with its flushes.
// Goal: the tick at most 1.5x its floor.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "backend/api.hpp"
#include "backend/storage.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "processes.hpp"
#include "store/store_rpc.hpp"
#include "store/upload_account.hpp"
#include "sync/sync_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_publish_tick: %s\n", why.c_str());
  return 1;
}

// A transcript of about size bytes: user and assistant lines.
void make_transcript(const fs::path& path, std::uint64_t size, int seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t written = 0;
  for (int i = 0; written < size; ++i) {
    std::string line =
        std::string(R"({"type":"user","timestamp":"2025-06-01T10:00:00Z","message":{"role":"user",)") +
        R"("content":"session )" + std::to_string(seed) + " line " + std::to_string(i) + " " +
        std::string(400, 'a' + (i + seed) % 26) + "\"}}\n";
    out << line;
    written += line.size();
  }
}

// The fsync and fdatasync calls an `strace -c` summary counts.
std::uint64_t flush_calls(const fs::path& summary) {
  std::ifstream in(summary);
  std::string line;
  std::uint64_t calls = 0;
  const std::regex row(R"(^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(fsync|fdatasync)\s*$)");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, row)) calls += std::stoull(m[1]);
  return calls;
}

// The read calls an `strace -f -e openat,read,pread64,close` log shows on
// files under dir (opening one, as the identity check does, reads nothing).
std::uint64_t reads_under(const fs::path& log, const fs::path& dir) {
  std::ifstream in(log);
  std::string line;
  std::set<std::pair<std::string, std::string>> open;  // (pid, fd)
  std::uint64_t reads = 0;
  const std::regex opened(R"re(^(\d+)\s+openat\(.*"([^"]*)".*\)\s+=\s+(\d+)$)re");
  const std::regex used(R"(^(\d+)\s+(read|pread64|close)\((\d+)[,)])");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, opened)) {
      if (std::string(m[2]).starts_with(dir.string() + "/")) open.insert({m[1], m[3]});
    } else if (std::regex_search(line, m, used) && open.contains({m[1], m[3]})) {
      if (m[2] == "close")
        open.erase({m[1], m[3]});
      else
        ++reads;
    }
  }
  return reads;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::uint64_t bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100) << 10;
  std::string tmpl = (fs::temp_directory_path() / "korvel-bench-publish-tick-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path home = dir / "home";
  ::setenv("KORVEL_HOME", home.c_str(), 1);
  const fs::path transcripts = dir / "transcripts";
  fs::create_directories(transcripts);

  testing::FakeBackendProcess fake;
  if (!fake.running()) return fail("the backend stand-in did not start");
  std::string why;
  auto account = testing::make_fake_account(fake, &why);
  if (!account) return fail(why);
  for (int i = 0; i < sessions; ++i) {
    char vendor[32];
    std::snprintf(vendor, sizeof vendor, "vs-%03d", i);
    const fs::path path = transcripts / (std::string(vendor) + ".jsonl");
    make_transcript(path, bytes, i);
    Json joined = fake.call("POST", "/rest/v1/rpc/korvel_join_channel",
                            Json{{"p_channel_id", account->channel_id},
                                 {"p_client", "claude-code"},
                                 {"p_vendor_session_id", vendor},
                                 {"p_transcript_path", path.string()}},
                            account->token);
    if (!joined.is_array() || joined.empty()) return fail("no session: " + joined.dump());
  }

  // The unit costs, on this machine, now.
  auto api = new_api_client(SignIn::Required, new_service_state());
  if (!api) return fail(api.error().text());
  constexpr int kSamples = 200;
  auto t = Clock::now();
  for (int i = 0; i < kSamples / 2; ++i)
    if (auto rows = select_rows(*api, "workspaces", {{"select", "id"}}); !rows)
      return fail("the sample select failed: " + rows.error().text());
  const double small_get = since(t) / (kSamples / 2);
  t = Clock::now();
  for (int i = 0; i < kSamples / 2; ++i)
    if (auto layout = call_rpc(*api, "korvel_store_layout",
                               store_layout_params(account->workspace_id, account->session_id));
        !layout)
      return fail("the sample call failed: " + layout.error().text());
  const double small_post = since(t) / (kSamples / 2);
  // Storage POSTs of the same size through the upload transport, into the
  // channel's own bucket (the store takes only reserved names).
  Json buckets = fake.call("GET", "/rest/v1/channels?select=bucket_id&id=eq." + account->channel_id,
                           std::nullopt, account->token);
  const std::string channel_bucket =
      buckets.is_array() && !buckets.empty() ? json::get_string(buckets[0], "bucket_id") : "";
  auto storage = storage_context(*api);
  if (channel_bucket.empty() || !storage) return fail("no bucket to time storage POSTs against");
  auto body = std::make_shared<const std::string>(bytes, 'x');
  t = Clock::now();
  for (int i = 0; i < kSamples / 4; ++i) {
    auto sent = upload_object(*storage, channel_bucket, "bench/sample-" + std::to_string(i), body,
                              TransportLimits{}, nullptr);
    if (!sent) return fail("the sample upload failed: " + sent.error().text());
  }
  const double post_request = since(t) / (kSamples / 4);
  // One atomic record write flushes twice (the file, then its directory).
  const std::string record(2048, 'r');
  t = Clock::now();
  for (int i = 0; i < kSamples / 4; ++i)
    if (!write_file_atomic(dir / "unit" / "record.json", record, 0600)) return fail("a record write failed");
  const double flush_cost = since(t) / (kSamples / 4) / 2;
  fake.call("DELETE", "/__fake/requests");

  const std::string first_session = (transcripts / "vs-000.jsonl").string();
  const fs::path summary = dir / "flushes.txt";
  bench::ProcessRun tick =
      bench::run_process({"strace", "-f", "--seccomp-bpf", "-c", "-e", "trace=fsync,fdatasync", "-o",
                          summary.string(), bench::korvel_binary(), "--client", "claude-code", "--session-id",
                          "vs-000", "--session-file", first_session, "sync"});
  if (!tick.waited || !tick.exited_zero) return fail("the publishing tick failed");
  Json log = fake.call("GET", "/__fake/requests");
  std::uint64_t gets = 0, calls = 0, posts = 0;
  for (const Json& entry : log) {
    const std::string path = json::get_string(entry, "path");
    const bool post = json::get_string(entry, "method") != "GET";
    (post && path.starts_with("/storage/v1/object/") ? posts : post ? calls : gets) += 1;
  }
  const std::uint64_t flushes = flush_calls(summary);
  const SyncState store =
      read_sync_state(sync_state_path(workspace_store_dir(SafeId::parse(account->workspace_id).value())))
          .value_or(SyncState{});
  if (store.uploads.size() < static_cast<std::size_t>(sessions))
    return fail("not every session was published");

  const double floor = gets * small_get + calls * small_post + posts * post_request + flushes * flush_cost;
  std::printf("publishing tick: %d sessions of %llu KiB in %.3f s\n", sessions,
              static_cast<unsigned long long>(bytes >> 10), tick.seconds);
  std::printf("  requests: %llu GETs x %.2f ms + %llu calls x %.2f ms + %llu storage POSTs x %.2f ms\n",
              static_cast<unsigned long long>(gets), small_get * 1e3, static_cast<unsigned long long>(calls),
              small_post * 1e3, static_cast<unsigned long long>(posts), post_request * 1e3);
  std::printf("  flushes: %llu x %.2f ms (half an atomic record write)\n",
              static_cast<unsigned long long>(flushes), flush_cost * 1e3);
  std::printf("  floor %.3f s; tick / floor = %.2f (goal <= 1.5)\n", floor, tick.seconds / floor);

  const fs::path opens = dir / "opens.txt";
  fake.call("DELETE", "/__fake/requests");
  bench::ProcessRun noop =
      bench::run_process({"strace", "-f", "--seccomp-bpf", "-e", "trace=openat,read,pread64,close", "-o",
                          opens.string(), bench::korvel_binary(), "--client", "claude-code", "--session-id",
                          "vs-000", "--session-file", first_session, "sync"});
  if (!noop.waited || !noop.exited_zero) return fail("the no-op tick failed");
  Json again = fake.call("GET", "/__fake/requests");
  std::printf("no-op tick: %.3f s, %zu requests, %llu reads of a transcript (goal 0)\n", noop.seconds,
              again.is_array() ? again.size() : 0,
              static_cast<unsigned long long>(reads_under(opens, transcripts)));
  if (std::getenv("KORVEL_BENCH_KEEP")) {
    std::printf("kept: %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
