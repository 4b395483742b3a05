/*
 * Tests the file that keeps one integration record per client. Writing a state for one client
 * rewrites the whole JSON document, pretty-printed with keys in sorted order. The write replaces
 * only that client's entry with a fresh timestamped record and keeps every other member as it was.
 * A file that holds invalid JSON or a non-object is refused and left unchanged. Reading a state
 * accepts only an exact string under the client's own object. Each case gets its own TempDir, so
 * no file carries over between cases.
 */
#include "clients/integration_records.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "clients/client_files.hpp"
#include "foundation/state_paths.hpp"
#include "support/text_files.hpp"
#include "support/user_home.hpp"

namespace korvel {
namespace {

using testing::mode_of;
using testing::put;
using testing::ScopedUmask;
using testing::slurp;
using testing::TempDir;

// Matches the record the write produces: a UTC timestamp to the second, the state and the version,
// indented as a nested object. The timestamp changes from run to run, so it can only be matched by
// pattern.
const std::regex kRecord(
    R"(\{\n    "at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",\n    "state": "integrated",\n    "version": "0\.9\.4"\n  \})");

TEST(IntegrationRecords, RecordReplacesOneClientAndKeepsTheRest) {
  // The cases cover no file, another client's record, and an old non-object value for this client
  // beside a non-record member. The last case shows the old value is replaced and the array is
  // kept.
  struct Case {
    std::optional<std::string> before;
    std::string expected;  // with RECORD for the new record
  } cases[] = {
      {std::nullopt, "{\n  \"claude-code\": RECORD\n}"},
      {R"({"codex":{"at":"x","state":"removed","version":"0.9.3"}})",
       "{\n  \"claude-code\": RECORD,\n  \"codex\": {\n    \"at\": \"x\",\n    \"state\": \"removed\",\n    \"version\": \"0.9.3\"\n  }\n}"},
      {R"({"note":[1,2],"claude-code":"old"})",
       "{\n  \"claude-code\": RECORD,\n  \"note\": [\n    1,\n    2\n  ]\n}"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ScopedUmask umask(022);
    fs::path state_home = tmp.path() / "a" / "state";
    if (c.before) put(integration_record_path(state_home), *c.before);
    ASSERT_TRUE(record_integration_state(state_home, "claude-code", kStateIntegrated));
    std::string text = slurp(integration_record_path(state_home));
    // The expected text is split at RECORD: the prefix must match literally, the record must match
    // kRecord from exactly that point, and the remainder must equal the expected suffix.
    auto at = c.expected.find("RECORD");
    ASSERT_EQ(text.substr(0, at), c.expected.substr(0, at)) << text;
    std::smatch m;
    std::string rest = text.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, kRecord, std::regex_constants::match_continuous)) << text;
    // at + 6 skips the six letters of the RECORD marker.
    EXPECT_EQ(rest.substr(m.length()), c.expected.substr(at + 6));
    EXPECT_EQ(mode_of(integration_record_path(state_home)), 0600);
    // Only when no file existed did the write create the parent directories, so their modes are
    // checked only then.
    if (!c.before) {
      EXPECT_EQ(mode_of(state_home), 0755);  // 0777 less the umask
      EXPECT_EQ(mode_of(tmp.path() / "a"), 0755);
    }
    // A lock file is left beside the record after the write.
    EXPECT_TRUE(fs::exists(integration_lock_path(state_home)));
  }
}

TEST(IntegrationRecords, AFileThatIsNotAnObjectIsLeftAlone) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"[]", " exists but is not a JSON object — fix it (or move it aside) and re-run `korvel install`."},
      {"", " exists but is not valid JSON — fix it (or move it aside) and re-run `korvel install`."},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path path = integration_record_path(tmp.home());
    put(path, c.text);
    auto r = record_integration_state(tmp.home(), "codex", kStateRemoved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Usage);
    // The message is the path followed by a fixed hint. An empty file is reported as invalid JSON
    // and an array as a non-object.
    EXPECT_EQ(r.error().text(), path.string() + c.message);
    EXPECT_EQ(slurp(path), c.text);
  }
}

TEST(IntegrationRecords, OnlyAnExactStateIsRead) {
  struct Case {
    const char* document;
    const char* state;
  } cases[] = {
      {R"({"codex":{"state":"removed"}})", "removed"},
      {R"({"codex":{"state":"integrated","at":1}})", "integrated"},
      {R"({"codex":{"state":"Integrated"}})", "absent"},
      {R"({"codex":{"state":1}})", "absent"},
      {R"({"codex":"integrated"})", "absent"},
      {R"({"claude-code":{"state":"integrated"}})", "absent"},
      {R"([{"codex":{"state":"integrated"}}])", "absent"},
  };
  // Extra members such as "at" are ignored. A wrong letter case, a non-string state, a bare string
  // value, an entry for another client only, or a top-level array all read as absent.
  for (const auto& c : cases)
    EXPECT_EQ(integration_state_of(json::parse(c.document).value(), "codex"), c.state) << c.document;
}

}  // namespace
}  // namespace korvel
