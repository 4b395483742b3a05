/*
 * Tests the activation report and its local record of deliveries. The record maps each Korvel
 * version to the user ids already reported, so `deliver_activation` sends at most once per version
 * and user. The file tests cover parsing and encoding of that record, install-source
 * classification from the executable path, the OS version read from a `sw_vers` found on PATH, and
 * the parameter and client JSON sent. The `ReportsTest` fixture runs against a fake backend
 * process shared by the suite, and its state is reset before each test. It covers signed-in and
 * signed-out behaviour, server failures, unusable records, and the removal report that deletes the
 * record once confirmed.
 */
#include "metrics/activation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "backend/api.hpp"
#include "backend/fake_backend.hpp"
#include "build_settings.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "metrics/installation.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel::activation_test {
namespace {

using testing::FakeBackendProcess;
using testing::ScopedEnv;
using testing::TempDir;

// Within a version map a repeated key is allowed and the last one wins, so "0.9.4" ends up holding
// only u2. A repeated key elsewhere in the document is tolerated, but a repeated top-level
// "delivered" is rejected. A missing "delivered" gives an empty map. Any non-string user, a
// non-array version value, or a "delivered" that is not an object rejects the whole record.
TEST(Activation, Reader) {
  using Delivered = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* text;
    std::optional<Delivered> delivered;
  } cases[] = {
      {R"({"delivered":{"0.9.3":["u1"],"0.9.4":["u1","u2"]}})",
       Delivered{{"0.9.3", {"u1"}}, {"0.9.4", {"u1", "u2"}}}},
      {R"({"other":1})", Delivered{}},
      {R"({"delivered":{"0.9.4":["u1"],"0.9.4":["u2"]}})", Delivered{{"0.9.4", {"u2"}}}},
      {R"({"delivered":{"0.9.4":[]},"x":{"y":1,"y":2}})", Delivered{{"0.9.4", {}}}},
      {R"({"delivered":{},"delivered":{}})", std::nullopt},
      {R"({"delivered":{"0.9.4":"u1"}})", std::nullopt},
      {R"({"delivered":{"0.9.4":["u1",2]}})", std::nullopt},
      {R"({"delivered":[]})", std::nullopt},
      {R"({"delivered":null})", std::nullopt},
      {R"(["delivered"])", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_activation(c.text);
    ASSERT_EQ(got.has_value(), c.delivered.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->delivered, *c.delivered) << c.text;
    }
  }
}

// Versions are sorted by bytes, not as numbers: "0.10.0" sorts before "0.9.4" because '1' < '9'.
// User lists keep their stored order, u2 before u1. The layout is pretty-printed with a two-space
// indent.
TEST(Activation, WrittenWithVersionsInByteOrder) {
  Activation record;
  record.delivered["0.9.4"] = {"u2", "u1"};
  record.delivered["0.10.0"] = {};
  EXPECT_EQ(encode_activation(record), R"({
  "delivered": {
    "0.10.0": [],
    "0.9.4": [
      "u2",
      "u1"
    ]
  }
})");
}

// Only exact known locations are classified. A different file name, a lowercase "applications", or
// a linuxbrew directory under some other home gives "unknown", as does an empty path.
TEST(Activation, InstallSource) {
  struct Case {
    const char* path;
    std::string_view word;
  } cases[] = {
      {"/usr/local/bin/korvel", "pkg"},
      {"/Applications/Korvel.app/Contents/MacOS/korvel", "pkg"},
      {"/opt/homebrew/Cellar/korvel/0.9.4/bin/korvel", "brew"},
      {"/home/linuxbrew/.linuxbrew/bin/korvel", "brew"},
      {"/home/a/.linuxbrew/bin/korvel", "unknown"},
      {"/Users/a/src/korvel/target/release/korvel", "source"},
      {"/usr/local/bin/korvel-dev", "unknown"},
      {"/applications/korvel.app/korvel", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_source_word(install_source(c.path)), c.word) << c.path;
}

// A shell stub named `sw_vers` is placed first on PATH. Surrounding whitespace is trimmed, and one
// to three dot-separated numeric parts are accepted. Four parts, a letter, a five-digit part, an
// empty part, no output, or a non-zero exit all give no version. The last stub answers only when
// called with `-productVersion`, so the lookup must pass that argument.
TEST(Activation, MacosVersionFromSwVers) {
  TempDir tmp(false);
  const auto fake = tmp.path() / "sw_vers";
  ScopedEnv path("PATH", tmp.path().string() + ":/usr/bin:/bin");
  struct Case {
    const char* script;
    std::optional<std::string> version;
  } cases[] = {
      {"echo 15.1", "15.1"},
      {"printf ' 15.1.1\\t\\n'", "15.1.1"},
      {"echo 14", "14"},
      {"echo 15.1.1.1", std::nullopt},
      {"echo 15.1b", std::nullopt},
      {"echo 12345.1", std::nullopt},
      {"echo 15..1", std::nullopt},
      {"true", std::nullopt},
      {"echo 15.1; exit 1", std::nullopt},
      {"[ \"$1\" = -productVersion ] && echo 13.6", "13.6"},
  };
  for (const auto& c : cases) {
    testing::put(fake, std::string("#!/bin/sh\n") + c.script + "\n");
    ::chmod(fake.c_str(), 0755);
    // The stub is rewritten in place for each case, and chmod makes it executable again.
    EXPECT_EQ(macos_version(), c.version) << c.script;
  }
  std::filesystem::remove(fake);
  // With the stub gone, the lookup falls through to the rest of PATH, and this expects no version
  // from there.
  EXPECT_EQ(macos_version(), std::nullopt);
}

TEST(Activation, ParametersInByteOrder) {
  const Json clients = {{"claude-code", {{"state", "absent"}}}};
  const Json p = activation_params("inst-1", "/usr/local/bin/korvel", clients, "15.1");
  // Keys come out in byte order. The installer word is derived from the path, here "pkg".
  EXPECT_EQ(
      json::dump_compact(p),
      std::string(
          R"({"arch":"x86_64","clients":{"claude-code":{"state":"absent"}},"installation_id":"inst-1",)") +
          R"("installer":"pkg","korvel_version":")" + build::kVersion +
          R"(","os":"macos","os_version":"15.1"})");
  // An absent OS version drops the key rather than sending null.
  EXPECT_FALSE(activation_params("i", "", clients, std::nullopt).contains("os_version"));
}

// Every client object carries all seven fields, and flags not set in the `ClientIntegration` come
// out false.
TEST(Activation, ClientsCopyTheInspectedFields) {
  ClientIntegration claude{.client = "claude-code", .state = "integrated", .hook = true, .mcp = true};
  ClientIntegration codex{.client = "codex", .state = "absent", .skill = true, .managed = true};
  EXPECT_EQ(json::dump_compact(activation_clients({claude, codex})),
            R"({"claude-code":{"hook":true,"managed":false,"mcp":true,"skill":false,"skill_current":false,)"
            R"("state":"integrated","sync_hook":false},)"
            R"("codex":{"hook":false,"managed":true,"mcp":false,"skill":true,"skill_current":false,)"
            R"("state":"absent","sync_hook":false}})");
}

// The reports against the backend stand-in.
class ReportsTest : public ::testing::Test {
 protected:
  // One fake backend process serves the whole suite. Each test clears its state in the constructor
  // rather than starting a new process.
  static void SetUpTestSuite() { backend_ = std::make_unique<FakeBackendProcess>(); }
  static void TearDownTestSuite() { backend_.reset(); }

  // Members are initialised in declaration order, so `home_` exists before `path_env_` reads its
  // path. The PATH stub makes every report carry OS version 15.1. The two other ScopedEnv members
  // point the client at the fake's URL and key.
  ReportsTest()
      : url_env_("KORVEL_SUPABASE_URL", backend_->url()),
        key_env_("KORVEL_ANON_KEY", backend_->anon_key()),
        path_env_("PATH", home_.path().string() + ":/usr/bin:/bin") {
    backend_->call("POST", "/__fake/reset");
    testing::put(home_.path() / "sw_vers", "#!/bin/sh\necho 15.1\n");
    ::chmod((home_.path() / "sw_vers").c_str(), 0755);
  }

  // Signs in a new user and returns its id.
  std::string sign_in(const std::string& email) {
    // The user is created and given tokens through the fake's own endpoints. The credentials are
    // then written locally with an expiry an hour ahead.
    backend_->call("POST", "/__fake/users", Json{{"email", email}, {"password", "secret-pass"}});
    Json grant = backend_->call("POST", "/__fake/tokens", Json{{"email", email}});
    const std::string id = json::get_string(json::get_object(grant, "user"), "id");
    EXPECT_TRUE(write_credentials({json::get_string(grant, "access_token"),
                                   json::get_string(grant, "refresh_token"), now_unix() + 3600, id, email}));
    return id;
  }
  // One named collection from the fake's recorded state, such as "activations" or "removals".
  static Json state(const char* key) { return backend_->call("GET", "/__fake/state")[key]; }
  static void fault(const char* function, Json rule) {
    // The anchored pattern makes the fault rule match only this RPC function's path.
    rule["path"] = std::string("^/rest/v1/rpc/") + function + "$";
    backend_->call("POST", "/__fake/faults", rule);
  }
  static Activation stored() {
    // A missing or unparsable record counts as empty here, so tests can compare maps directly.
    return parse_activation(testing::slurp(activation_path())).value_or(Activation{});
  }
  static void activate() {
    // The callback supplies the clients JSON, and test 394 shows it is sent verbatim as "clients".
    deliver_activation([](std::string_view) { return Json{{"codex", {{"hook", false}}}}; });
  }

  static std::unique_ptr<FakeBackendProcess> backend_;
  TempDir home_;
  ScopedEnv url_env_;
  ScopedEnv key_env_;
  ScopedEnv path_env_;
};

// Static member definition for the suite-wide backend.
std::unique_ptr<FakeBackendProcess> ReportsTest::backend_;

// The second call by the same user on the same version sends nothing. Sends are tied to the
// installation id read from the installation file. The record is written with mode 0600. A second
// user triggers one more send and is appended after the first user.
TEST_F(ReportsTest, ActivationOncePerVersionAndUser) {
  ASSERT_TRUE(backend_->running());
  const std::string u1 = sign_in("ada@example.com");
  activate();
  activate();
  Json sent = state("activations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["installation_id"],
            read_installation(installation_path()).value_or(Installation{}).installation_id);
  EXPECT_EQ(sent[0]["os_version"], "15.1");
  EXPECT_EQ(sent[0]["clients"], (Json{{"codex", {{"hook", false}}}}));
  EXPECT_EQ(stored().delivered, (std::map<std::string, std::vector<std::string>>{{build::kVersion, {u1}}}));
  EXPECT_EQ(testing::mode_of(activation_path()), 0600);

  const std::string u2 = sign_in("bob@example.com");
  activate();
  EXPECT_EQ(state("activations").size(), 2u);
  EXPECT_EQ(stored().delivered.at(build::kVersion), (std::vector<std::string>{u1, u2}));
}

// An entry for an older version neither blocks the send for the current version nor gets dropped
// from the record.
TEST_F(ReportsTest, ActivationOfAnotherVersionIsKept) {
  const std::string u1 = sign_in("ada@example.com");
  testing::put(activation_path(), R"({"delivered":{"0.9.3":[")" + u1 + R"("]}})");
  activate();
  EXPECT_EQ(state("activations").size(), 1u);
  EXPECT_EQ(stored().delivered,
            (std::map<std::string, std::vector<std::string>>{{"0.9.3", {u1}}, {build::kVersion, {u1}}}));
}

// With the RPC failing, no record is written, so the next call sends again. The fake ends up
// holding exactly one activation.
TEST_F(ReportsTest, ActivationThatFailsLeavesNoTrace) {
  const std::string u1 = sign_in("ada@example.com");
  fault("korvel_record_activation", {{"status", 500}, {"body", {{"message", "boom"}}}});
  activate();
  EXPECT_FALSE(std::filesystem::exists(activation_path()));
  activate();
  EXPECT_EQ(state("activations").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(activation_path()));
}

TEST_F(ReportsTest, ActivationRecordThatCannotBeUsed) {
  const std::string u1 = sign_in("ada@example.com");
  testing::put(activation_path(), "not json");
  activate();  // unparsable: nothing counts as delivered, and it is replaced
  EXPECT_EQ(state("activations").size(), 1u);
  EXPECT_EQ(stored().delivered.size(), 1u);

  std::filesystem::remove(activation_path());
  // A named pipe stands where the record file was. Unlike the unparsable text above, which is
  // replaced, this must stop the send.
  ASSERT_EQ(::mkfifo(activation_path().c_str(), 0600), 0);
  activate();  // unreadable: nothing is sent
  EXPECT_EQ(state("activations").size(), 1u);
}

// With no credentials written, neither the installation file nor the activation record is created.
// Removal is not confirmed even once an installation exists, and the fake receives nothing.
TEST_F(ReportsTest, SignedOutNothingIsMadeOrSent) {
  activate();
  EXPECT_FALSE(record_removal());
  EXPECT_FALSE(std::filesystem::exists(installation_path()));
  EXPECT_FALSE(std::filesystem::exists(activation_path()));
  load_or_create_installation();
  EXPECT_FALSE(record_removal());
  EXPECT_TRUE(state("activations").empty());
  EXPECT_TRUE(state("removals").empty());
}

// A nullopt reply leaves the fake's normal answer in place, and only that case confirms. A string
// "true", a false value, an empty object, a non-object, or a 500 all count as unconfirmed. Only a
// confirmed removal deletes the local activation record.
TEST_F(ReportsTest, Removal) {
  struct Case {
    const char* what;
    std::optional<Json> reply;
    bool confirmed;
  } cases[] = {
      {"removed true", std::nullopt, true},
      {"removed as text", Json{{"removed", "true"}}, false},
      {"removed false", Json{{"removed", false}}, false},
      {"an empty object", Json::object(), false},
      {"not an object", Json::array({true}), false},
      {"a server error", std::nullopt, false},
  };
  sign_in("ada@example.com");
  EXPECT_FALSE(record_removal());  // no installation id yet
  EXPECT_TRUE(state("removals").empty());
  const std::string id = load_or_create_installation().installation_id;
  for (const auto& c : cases) {
    // The record is restored before each case so its deletion can be observed.
    testing::put(activation_path(), R"({"delivered":{}})");
    if (c.reply) fault("korvel_record_removal", {{"status", 200}, {"body", *c.reply}});
    if (std::string_view(c.what) == "a server error") fault("korvel_record_removal", {{"status", 500}});
    EXPECT_EQ(record_removal(), c.confirmed) << c.what;
    EXPECT_EQ(std::filesystem::exists(activation_path()), !c.confirmed) << c.what;
  }
  const Json removals = state("removals");
  // Over all six cases the fake stores exactly one removal, carrying the installation id and the
  // build version.
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0]["installation_id"], id);
  EXPECT_EQ(removals[0]["korvel_version"], build::kVersion);
  EXPECT_TRUE(record_removal());  // confirmed without a record to delete
}

}  // namespace
}  // namespace korvel::activation_test
