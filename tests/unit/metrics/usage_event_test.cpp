/*
 * Tests the pieces of a usage event: the model family word taken from a model name, the normalised
 * client version, the client context read from a transcript scan, the event envelope's keys in
 * sorted byte order, and appending events as lines to the outbox, which rotates past
 * kJsonlRotateBytes.
 */
#include "metrics/usage_event.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "foundation/jsonl.hpp"
#include "foundation/state_paths.hpp"
#include "support/temp_home.hpp"
#include "support/text_files.hpp"

namespace korvel {
namespace {

using OptText = std::optional<std::string>;

// Names are trimmed and matched without regard to case, and a leading path segment is allowed. The
// first known tier word after a prefix wins, an unlisted second word is kept as the family word,
// and a bare prefix gives its "-other" word. Too short a prefix gives "other", and an empty,
// missing or whitespace-only name, Unicode spaces included, gives "unknown".
TEST(ModelFamily, FromModelName) {
  struct Case {
    OptText name;
    std::string_view word;
  } cases[] = {
      {"claude-opus-4-1", "claude-opus"},
      {"Claude-3-Opus", "claude-opus"},
      {"claude-opus-sonnet", "claude-opus"},
      {"claude-sonnet-4-5", "claude-sonnet"},
      {" claude-3-5-haiku\t", "claude-haiku"},
      {"claude-fable-1", "claude-fable"},
      {"claude", "claude-other"},
      {"claud", "other"},
      {"gpt-5-codex", "codex"},
      {"GPT-4o", "gpt"},
      {"gp", "other"},
      {"o3-mini", "o-series"},
      {"o", "other"},
      {"openai-x", "other"},
      {"models/gemini-2.5-pro", "gemini"},
      {"llama-3", "other"},
      {"   ", "unknown"},
      {"\xe2\x80\x83", "unknown"},  // an em space alone
      {"", "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(model_family_word(model_family(c.name)), c.word) << c.name.value_or("(none)");
}

// Two or three numeric parts are allowed; a leading v, a fourth part, a five-digit part, an empty
// part and a one-part version are refused. One pre-release suffix of letters and digits,
// optionally dotted, may follow, with a leading + written as -, and a trailing dash, underscore or
// second dash is refused.
TEST(ClientVersion, Normalised) {
  struct Case {
    std::string_view text;
    OptText version;
  } cases[] = {
      {" 2.1.30 ", "2.1.30"},
      {"2.0.14", "2.0.14"},
      {"0.46", "0.46"},
      {"1.2.3-beta.1", "1.2.3-beta.1"},
      {"1.2.3+build5", "1.2.3-build5"},
      {"1.2.3-abcdefghijklmnopqrstuvwx", "1.2.3-abcdefghijklmnopqrstuvwx"},  // 24 bytes
      {"1.2.3-abcdefghijklmnopqrstuvwxy", std::nullopt},                     // 25 bytes
      {"1.2.3.4", std::nullopt},
      {"1", std::nullopt},
      {"12345.1", std::nullopt},
      {"v1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-rc_1", std::nullopt},
      {"1.2.3-beta-2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_client_version(c.text), c.version) << c.text;
}

// An empty scan gives the default context, and a version that does not normalise is dropped while
// the model family stays.
TEST(ClientContextOf, ReadsModelAndVersionOfTheScan) {
  TranscriptScan scan;
  EXPECT_EQ(client_context(scan), ClientContext{});
  scan.model = "claude-opus-4-1";
  scan.client_version = "2.0.14";
  EXPECT_EQ(client_context(scan), (ClientContext{ModelFamily::ClaudeOpus, "2.0.14"}));
  scan.client_version = "nightly";
  EXPECT_EQ(client_context(scan), (ClientContext{ModelFamily::ClaudeOpus, std::nullopt}));
}

// The envelope is compared byte for byte; its keys come out sorted, and client_version appears
// only when a version is known, which is why the versioned envelope has ten keys.
TEST(EventEnvelope, HoldsExactlyTheEnvelopeInByteOrder) {
  const std::string constants =
      std::string(R"("korvel_version":")") + build::kVersion + R"(","model":"gpt",)";
  UsageEvent bare = event_envelope("2025-01-02T03:04:05.678Z", "codex", "s-1", "ch-1", "sync_tick",
                                   ClientContext{ModelFamily::Gpt, std::nullopt});
  EXPECT_EQ(json::dump_compact(bare),
            R"({"at":"2025-01-02T03:04:05.678Z","channel_id":"ch-1","client":"codex","event":"sync_tick",)" +
                constants + R"("skill_hash":"e69acafa5138b7d7","vendor_session_id":"s-1",)" +
                R"("wording_version":"c22262250f941994"})");

  UsageEvent versioned =
      event_envelope("t", "claude-code", "s", "c", "open", {ModelFamily::ClaudeOpus, "2.0.14"});
  EXPECT_EQ(versioned.size(), 10u);
  EXPECT_EQ(versioned["client_version"], "2.0.14");
  EXPECT_EQ(versioned.begin().key(), "at");
  // A key added twice keeps the last value; keys added later still sort in.
  versioned["event"] = "flag";
  versioned["counts"] = Json::object();
  EXPECT_EQ(versioned["event"], "flag");
  EXPECT_EQ(std::next(versioned.begin(), 3).key(), "client_version");
  EXPECT_EQ(std::next(versioned.begin(), 4).key(), "counts");
}

// Each event is one compact line ending in a newline, in a file of mode 0600, guarded by a lock
// file in the metrics directory; a run of events is written in order.
TEST(OutboxAppend, OneLineAnEventRotatedPastFiveMebibytes) {
  testing::TempDir dir;
  const auto outbox = outbox_path();
  UsageEvent event = event_envelope("t", "codex", "s", "c", "sync_tick", {});
  append_outbox_event(event);
  append_outbox_event(event);
  EXPECT_EQ(testing::mode_of(outbox), 0600);
  const std::vector<UsageEvent> run = {event_envelope("t", "codex", "s", "c1", "sync_tick", {}),
                                       event_envelope("t", "codex", "s", "c2", "sync_tick", {})};
  append_outbox_events(run);
  EXPECT_EQ(testing::slurp(outbox), json::dump_compact(event) + "\n" + json::dump_compact(event) + "\n" +
                                        json::dump_compact(run[0]) + "\n" + json::dump_compact(run[1]) +
                                        "\n");
  EXPECT_TRUE(std::filesystem::exists(dir.home() / "metrics" / ".sync-log.lock"));

  // Exactly the limit takes one more line; one byte over is moved aside first.
  std::filesystem::resize_file(outbox, kJsonlRotateBytes);
  append_outbox_event(event);
  EXPECT_FALSE(std::filesystem::exists(rotated_jsonl_path(outbox)));
  EXPECT_GT(std::filesystem::file_size(outbox), kJsonlRotateBytes);
  // The file now exceeds the limit, so this append first moves it to outbox.jsonl.1 and starts a
  // new outbox holding only this line.
  append_outbox_event(event);
  EXPECT_EQ(rotated_jsonl_path(outbox).filename(), "outbox.jsonl.1");
  EXPECT_TRUE(std::filesystem::exists(rotated_jsonl_path(outbox)));
  EXPECT_EQ(testing::slurp(outbox), json::dump_compact(event) + "\n");
}

}  // namespace
}  // namespace korvel
