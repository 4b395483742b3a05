/*
 * Tests the command-line invocation log and the installation record. record_cli_invocation appends
 * records in the cli_record shape as lines of log/cli.jsonl under the home.
 * load_or_create_installation writes installation.json on first use, returns the stored record
 * afterwards and rewrites it only when it is unusable. Each test gets its own TempDir, so these
 * files start absent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "build_settings.hpp"
#include "foundation/files.hpp"
#include "metrics/cli_log.hpp"
#include "metrics/installation.hpp"
#include "support/temp_home.hpp"

namespace korvel {
namespace {

using testing::TempDir;

// Binary mode keeps CR bytes; a file that cannot be opened yields an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(CliLog, RecordKeysInByteOrder) {
  std::vector<std::string> words{"workspace", "create"};
  Json r = cli_record(words, false, "not_logged_in", 1500, 2, 12.5);
  // Keys come out in byte order, and the words joined by one space form the command.
  EXPECT_EQ(json::dump_compact(r),
            R"({"command":"workspace create","duration_ms":1500,"exit_code":2,"identity":false,"os":"macos",)"
            R"("outcome":"not_logged_in","ts":12.5,"version":")" +
                std::string(build::kVersion) + R"("})");
  EXPECT_EQ(cli_record({}, true, "ok", 0, 0, 1)["command"], "");
}

TEST(CliLog, AppendsOneLinePerRecord) {
  TempDir dir;
  std::vector<std::string> words{"sync", "background"};
  record_cli_invocation(words, true, "ok", 3, 0);
  record_cli_invocation(words, true, "usage", 4, 1);
  std::string text = slurp(dir.home() / "log" / "cli.jsonl");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  auto first = json::parse(text.substr(0, text.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["command"], "sync background");
  EXPECT_EQ((*first)["identity"], true);
  // ts comes from the clock in Unix seconds.
  EXPECT_GT((*first)["ts"].get<double>(), 1.7e9);
}

TEST(Installation, CreatedOnceAndKept) {
  TempDir dir;
  const auto path = dir.home() / "installation.json";
  // Reading a missing record creates nothing.
  EXPECT_TRUE(read_installation(path).value_or(Installation{}).installation_id.empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  Installation a = load_or_create_installation();
  ASSERT_EQ(a.installation_id.size(), 36u);
  // Positions 14 and 19 hold the UUID version 4 and variant digits.
  EXPECT_EQ(a.installation_id[14], '4');
  EXPECT_NE(std::string("89ab").find(a.installation_id[19]), std::string::npos);
  EXPECT_TRUE(a.created_at.ends_with("Z"));
  std::string stored = slurp(path);
  EXPECT_EQ(stored, "{\n  \"installation_id\": \"" + a.installation_id + "\",\n  \"created_at\": \"" +
                        a.created_at + "\"\n}");
  EXPECT_EQ(testing::mode_of(path), 0600);

  // The second call reuses the record without rewriting it.
  Installation b = load_or_create_installation();
  EXPECT_EQ(b.installation_id, a.installation_id);
  EXPECT_EQ(slurp(path), stored);
}

TEST(Installation, ReplacesOnlyUnusableRecords) {
  TempDir dir;
  const auto path = dir.home() / "installation.json";
  // A missing created_at or extra keys keep a record; an empty or non-string id, non-JSON text or
  // a duplicated key replace it.
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {
      {R"({"installation_id":"abc"})", true},
      {R"({"installation_id":"abc","created_at":"x","extra":1})", true},
      {R"({"installation_id":"","created_at":"2020-01-01T00:00:00Z"})", false},
      {"not json", false},
      {R"({"installation_id":5})", false},
      {R"({"installation_id":"a","installation_id":"b"})", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(path, c.content, 0600));
    Installation got = load_or_create_installation();
    if (c.kept) {
      EXPECT_EQ(got.installation_id, "abc") << c.content;
      EXPECT_EQ(slurp(path), c.content);
    } else {
      EXPECT_EQ(got.installation_id.size(), 36u) << c.content;
      // Rereading gives the id just returned, so the replacement was stored.
      EXPECT_EQ(read_installation(path).value_or(Installation{}).installation_id, got.installation_id)
          << c.content;
    }
  }
}

}  // namespace
}  // namespace korvel
