// Publishing one transcript to the backend stand-in over loopback, beside
// botocore's own multipart upload of the same bytes to the same stand-in.
//
// usage: bench_publish [MEGABYTES]   (default 256)
//
// Each round publishes the whole transcript as a new generation: a first
// driver call pins, saves upload.json and reserves, then stops before the
// first segment ("pinning"); a second call resumes it and uploads the four
// 64 MiB segments as S3 multipart uploads with four part workers, then
// commits ("upload"). Peak RSS is this process's (the stand-in and botocore
// run in other processes). botocore sends 8 MiB parts on four threads.
// Three rounds, korvel and botocore taking turns; the best time counts.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/api.hpp"
#include "backend/storage.hpp"
#include "foundation/state_paths.hpp"
#include "store/store_client.hpp"
#include "store/upload_account.hpp"
#include "store/upload_driver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void make_transcript(const fs::path& path, std::uint64_t size) {
  std::string block(1 << 20, '\0');
  std::uint32_t x = 12345;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      block[i] = (i % 200 == 199) ? '\n' : static_cast<char>('a' + (x >> 24) % 26);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_publish: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t size = megabytes << 20;
  std::string tmpl = (fs::temp_directory_path() / "korvel-bench-publish-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::setenv("KORVEL_HOME", (dir / "home").c_str(), 1);

  testing::FakeBackendProcess fake;
  if (!fake.running()) return fail("the backend stand-in did not start");
  std::string why;
  auto account = testing::make_fake_account(fake, &why);
  if (!account) return fail(why);
  const fs::path transcript = dir / "transcript.jsonl";
  make_transcript(transcript, size);

  auto api = new_api_client(SignIn::Required, new_service_state());
  if (!api) return fail(api.error().text());
  auto context = storage_context(*api);
  if (!context) return fail(context.error().text());
  auto store = open_store_client(*api);
  if (!store) return fail(store.error().text());

  auto workspace = SafeId::check("workspace id", account->workspace_id);
  if (!workspace) return fail(workspace.error().text());
  auto session = SafeId::check("session id", account->session_id);
  if (!session) return fail(session.error().text());
  DriveTarget target{account->bucket, account->workspace_id, account->session_id, transcript,
                     staging_dir(workspace_store_dir(*workspace), *session)};
  TransferSettings settings;
  settings.workers = 4;
  const double rss_before = peak_rss_mib();

  Json rows = fake.call("GET", "/rest/v1/channels?select=bucket_id&id=eq." + account->channel_id,
                        std::nullopt, account->token);
  const std::string channel_bucket =
      rows.is_array() && !rows.empty() ? json::get_string(rows[0], "bucket_id") : "";
  if (channel_bucket.empty()) return fail("no channel bucket");
  // Superseded generations may go at once, so the stand-in holds one copy.
  fake.call("POST", "/__fake/config", Json{{"retain_s", 0}});

  double best_pin = 1e9, best_upload = 1e9, best_total = 1e9, best_boto = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    settings.stop_check = [] { return std::optional<std::string>("budget"); };
    auto t0 = Clock::now();
    auto pinned = drive_obligation(*context, *store, target, std::nullopt, PinPolicy::Fresh, settings);
    if (!pinned || !std::holds_alternative<DriveStopped>(*pinned))
      return fail(pinned ? "the pinning call did not stop" : pinned.error().text());
    const double pin = since(t0);
    settings.stop_check = nullptr;
    auto t1 = Clock::now();
    auto published = drive_obligation(*context, *store, target, std::nullopt, PinPolicy::Normal, settings);
    if (!published || !std::holds_alternative<DrivePublished>(*published))
      return fail(published ? "the upload call did not publish" : published.error().text());
    const double upload = since(t1);
    best_pin = std::min(best_pin, pin);
    best_upload = std::min(best_upload, upload);
    best_total = std::min(best_total, pin + upload);
    (void)reclaim_store_keys(*context, target.bucket, target.workspace_id, target.session_id, nullptr);

    std::string cmd = "/usr/bin/python3 '" + std::string(KORVEL_SOURCE_DIR) +
                      "/bench/botocore_multipart.py' '" + fake.url() + "/storage/v1/s3' '" + fake.anon_key() +
                      "' '" + account->token + "' '" + channel_bucket + "' 'bench/object' '" +
                      transcript.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return fail("botocore did not start");
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    if (::pclose(p) != 0 || !got) return fail("botocore's upload failed");
    best_boto = std::min(best_boto, std::atof(line));
  }
  const double rss_peak = peak_rss_mib();

  const double mib = static_cast<double>(megabytes);
  std::printf("publish of %llu MiB to the backend stand-in over loopback (best of %d, alternating)\n",
              static_cast<unsigned long long>(megabytes), kRounds);
  std::printf("  korvel   pinning %.2f s, upload %.2f s (%.0f MiB/s), total %.2f s\n", best_pin, best_upload,
              mib / best_upload, best_total);
  std::printf("  botocore multipart (8 MiB parts, 4 threads) %.2f s (%.0f MiB/s)\n", best_boto,
              mib / best_boto);
  std::printf("  korvel/botocore wall time: upload %.2fx, total %.2fx (goal <= 1.0x)\n",
              best_upload / best_boto, best_total / best_boto);
  std::printf("  peak RSS %.1f MiB (%.1f MiB before publishing; goal < 64 MiB = 4 x 8 MiB + 32 MiB)\n",
              rss_peak, rss_before);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
