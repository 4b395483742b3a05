/*
 * Checks the transcript scanner against golden files and against small transcripts built in the
 * tests. scan_json flattens a whole scan into JSON, so two scans can be compared as one dumped
 * string. The same bytes must give the same scan whether they are read from a file, passed whole,
 * or fed to TranscriptScanner in pieces. The helper builders write one newline-terminated JSON
 * record per message. The tests cover record counting, timestamps, titles, environment, turns,
 * absence claims, model and version rules, and file-reading edges: long lines, buffer boundaries,
 * pipes and I/O errors.
 */
#include "facts/transcript_scan.hpp"

#include <gtest/gtest.h>
#include <pcre2.h>

#include "facts/facts_values.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include "support/text_files.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace korvel {
namespace {

// Golden files are rewritten instead of compared when this is set.

std::string read_file(const std::string& path) {
  // Binary mode keeps every byte, carriage returns included, so lengths match what the scanner
  // sees. A file that cannot be opened gives an empty string, which then fails the golden
  // comparison instead of throwing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <typename T>
OrderedJson opt(const std::optional<T>& v) {
  // An empty optional becomes JSON null, so an absent value and an empty string stay distinct in
  // the golden text.
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Every field of the scan and of each action, turn and absence is written, so any difference
// between two scans shows up in the dumped text.
OrderedJson scan_json(const TranscriptScan& s) {
  OrderedJson out;
  out["facts"] = session_facts_json(s.facts);
  out["model"] = opt(s.model);
  out["client_version"] = opt(s.client_version);
  out["prompt_count"] = s.prompt_count;
  out["actions"] = OrderedJson::array();
  for (const auto& a : s.actions)
    out["actions"].push_back({{"index", a.index},
                              {"ordinal", a.ordinal},
                              {"kind", action_kind_word(a.kind)},
                              {"tool", a.tool},
                              {"surface", opt(a.surface)},
                              {"verb", opt(a.verb)},
                              {"paths", a.paths},
                              {"at", opt(a.at)},
                              {"record", a.record},
                              {"position", a.position},
                              {"turn", a.turn},
                              {"compactions", a.compactions},
                              {"prompted", a.prompted}});
  out["turns"] = OrderedJson::array();
  for (const auto& t : s.turns)
    out["turns"].push_back({{"turn", t.turn},
                            {"prompted", t.prompted},
                            {"closed", t.closed},
                            {"actions", t.actions},
                            {"mirror_reads", t.mirror_reads},
                            {"distinct_files", t.distinct_files},
                            {"paths", t.paths},
                            {"opened", t.opened},
                            {"kind", action_kind_word(t.kind)},
                            {"surface", opt(t.surface)},
                            {"at", opt(t.at)},
                            {"duration_secs", t.duration_secs},
                            {"record", t.record},
                            {"last_record", t.last_record},
                            {"compactions_before", t.compactions_before}});
  out["absences"] = OrderedJson::array();
  for (const auto& a : s.absences)
    out["absences"].push_back({{"turn", a.turn},
                               {"at", opt(a.at)},
                               {"record", a.record},
                               {"compactions_before", a.compactions_before},
                               {"closed", a.closed}});
  return out;
}

class GoldenScan : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(GoldenScan, FileAndBytesGiveTheGoldenScan) {
  const auto [name, client] = GetParam();
  const std::string path = std::string(KORVEL_TESTDATA_DIR) + "/" + name + ".jsonl";
  const std::string golden_path = std::string(KORVEL_TESTDATA_DIR) + "/" + name + ".scan.json";
  // The scan read from the file is the reference that every other way of scanning the same bytes
  // must reproduce.
  auto from_file = read_session_facts(path, client);
  ASSERT_TRUE(from_file) << from_file.error().text();
  const std::string got = json::dump_pretty(scan_json(*from_file)) + "\n";

  const std::string bytes = read_file(path);
  // The second argument is the total byte count, here the whole buffer.
  EXPECT_EQ(json::dump_pretty(scan_json(scan_transcript_reader(bytes, bytes.size(), client))) + "\n", got);
  // The facts-only entry point must agree with the facts of the full scan.
  auto facts = transcript_facts_only(path, client);
  ASSERT_TRUE(facts);
  EXPECT_EQ(*facts, from_file->facts);
  // Fed in pieces that end anywhere, inside lines too.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
    TranscriptScanner scanner(client);
    // Each piece starts at a multiple of piece, and substr clamps the last one. For example, 10
    // bytes in pieces of 7 give [0,7) and [7,10). One-byte pieces split every line and every
    // multi-byte character.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      scanner.feed(std::string_view(bytes).substr(at, piece));
    // finish is given the total size only after all pieces have been fed.
    EXPECT_EQ(json::dump_pretty(scan_json(scanner.finish(bytes.size()))) + "\n", got)
        << "pieces of " << piece;
  }

  // In update mode the golden file is rewritten and the test skipped. The three consistency checks
  // above have already run by then.
  if (testing::update_golden()) {
    std::ofstream(golden_path, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << golden_path;
  }
  EXPECT_EQ(got, read_file(golden_path));
}

// Each parameter pairs a test-data base name with the client string used to read it.
INSTANTIATE_TEST_SUITE_P(Clients, GoldenScan,
                         ::testing::Values(std::make_pair("claude_session", "claude-code"),
                                           std::make_pair("codex_session", "codex")));

// Scans whole bytes. The client defaults to the one whose record forms the helpers below build.
TranscriptScan scan(std::string_view bytes, std::string_view client = "claude-code") {
  return scan_transcript_reader(bytes, bytes.size(), client);
}

// The text is JSON-escaped, so quotes and non-ASCII text stay valid inside the record. The default
// timestamp is one second before claude_assistant's.
std::string claude_user(std::string_view text, std::string_view ts = "2025-01-01T00:00:00Z") {
  return R"({"type":"user","message":{"role":"user","content":)" + json::dump_compact(Json(text)) +
         R"(},"timestamp":")" + std::string(ts) + "\"}\n";
}

// The model is always "m1". The content is any JSON value, usually an array of text and tool_use
// parts.
std::string claude_assistant(const Json& content, std::string_view ts = "2025-01-01T00:00:01Z") {
  return R"({"type":"assistant","message":{"model":"m1","content":)" + json::dump_compact(content) +
         R"(},"timestamp":")" + std::string(ts) + "\"}\n";
}

Json tool_use(std::string_view name, const Json& input) {
  return Json{{"type", "tool_use"}, {"name", name}, {"input", input}};
}

Json text_part(std::string_view text) { return Json{{"type", "text"}, {"text", text}}; }

// A Read of a path under a mirror directory, which the turn tests count as a mirror read.
const Json kMirrorRead = tool_use("Read", {{"file_path", "/u/.korvel/mirror/c/s.jsonl"}});
// An open tool call with empty input, which the tests count as a doorway call.
const Json kDoorway = tool_use("mcp__korvel__open", Json::object());

TEST(TranscriptScan, EmptyTranscript) {
  // An unrecognised client string must also give a default, empty scan on empty input.
  for (const char* client : {"claude-code", "codex", "unknown"}) {
    TranscriptScan s = scan("", client);
    EXPECT_EQ(s.facts, SessionFacts{});
    EXPECT_TRUE(s.actions.empty() && s.turns.empty() && s.absences.empty());
    EXPECT_FALSE(s.model || s.client_version);
    EXPECT_EQ(s.prompt_count, 0u);
  }
}

TEST(TranscriptScan, RecordNumbersCountEmptyLinesRecordCountDoesNot) {
  // The blank line between the two records is record 2, so the assistant's action is on record 3,
  // while record_count stays 2.
  TranscriptScan s = scan(claude_user("hi") + "\n" + claude_assistant(Json::array({kDoorway})));
  EXPECT_EQ(s.facts.record_count, 2u);
  ASSERT_EQ(s.actions.size(), 1u);
  EXPECT_EQ(s.actions[0].record, 3u);
  // A carriage return stays part of the line, so "\r" alone is a record.
  EXPECT_EQ(scan("a\r\n\r\nb", "unknown").facts.record_count, 3u);
}

TEST(TranscriptScan, Times) {
  const std::string text =
      "{\"timestamp\":\"2025-01-02T03:04:05.678Z\"}\n"
      "{\"timestamp\":\"2025-01-02T05:00:00+00:00\"}\n"
      "{\"timestamp\":\"2025-01-02T04:00:00Z\",\"timestamp\":\"2026-01-01T00:00:00Z\"}\n"
      "{\"timestamp\":\"bad\"}\n"
      "{\"timestamp\":\"2025-01-02T06:00:00Z";
  // Five lines, with the last one unterminated and missing its closing quote and brace.
  TranscriptScan s = scan(text, "unknown");
  // The fractional seconds are dropped from the first timestamp.
  EXPECT_EQ(s.facts.started_at, "2025-01-02T03:04:05Z");
  // The expected last activity is the third line's first key. The offset form, the duplicate key,
  // the bad value and the unfinished line do not move it.
  EXPECT_EQ(s.facts.last_activity_at, "2025-01-02T04:00:00Z");
  EXPECT_EQ(s.facts.record_count, 5u);
}

TEST(TranscriptScan, UnknownClientFillsOnlyCountsAndTimes) {
  const std::string text = claude_user("korvel please") + claude_assistant(Json::array({kDoorway}));
  // Timestamps and counts are still filled even though the records are in a known client's form.
  TranscriptScan s = scan(text, "unknown");
  EXPECT_EQ(s.facts.record_count, 2u);
  EXPECT_EQ(s.facts.size_bytes, text.size());
  EXPECT_TRUE(s.facts.started_at);
  EXPECT_EQ(s.facts.human_korvel_mentions, 0u);
  EXPECT_TRUE(s.actions.empty() && s.turns.empty());
  EXPECT_FALSE(s.model);
  // The other client's forms are never read.
  EXPECT_TRUE(scan(text, "codex").actions.empty());
}

TEST(TranscriptScan, ClaudeTitle) {
  // Builds one title record whose title text is JSON-escaped.
  auto title = [](std::string_view t) {
    return R"({"type":"custom-title","customTitle":)" + json::dump_compact(Json(t)) + "}\n";
  };
  // Trimming removes the non-breaking space as well as ordinary spaces.
  EXPECT_EQ(scan(title(" \u00a0Plan ☕ ")).facts.source_title, "Plan ☕");
  // A later blank title clears the earlier one instead of being ignored.
  EXPECT_FALSE(scan(title("Plan") + title("   ")).facts.source_title);
  EXPECT_EQ(scan(title("Old") + title("New")).facts.source_title, "New");
  // A broken title record after a good one leaves no title.
  EXPECT_FALSE(scan(title("A") + R"({"type":"custom-title" broken)"
                                 "\n")
                   .facts.source_title);
}

TEST(TranscriptScan, ClaudeEnvironment) {
  // Only the first record's cwd is taken. The empty gitBranch on it becomes absent, not an empty
  // string.
  auto env = scan(R"({"cwd":"/w","gitBranch":""})"
                  "\n"
                  R"({"cwd":"/other","gitBranch":"x"})")
                 .facts.environment;
  ASSERT_TRUE(env);
  EXPECT_EQ(env->cwd, "/w");
  EXPECT_FALSE(env->git_branch);
  EXPECT_FALSE(env->repository_root || env->worktree_path);
  // When the first cwd record is broken, a later good one is not used.
  EXPECT_FALSE(scan(R"({"cwd":"/w" broken)"
                    "\n"
                    R"({"cwd":"/x"})")
                   .facts.environment);
  EXPECT_FALSE(scan(R"({"x":1})").facts.environment);
}

TEST(TranscriptScan, CodexEnvironment) {
  const std::string meta =
      R"({"type":"session_meta","payload":{"cwd":"/p","cli_version":"0.5","git":{"branch":""}}})"
      "\n";
  // Unlike the other client, an empty branch here is kept as an empty string.
  TranscriptScan s = scan(meta, "codex");
  ASSERT_TRUE(s.facts.environment);
  EXPECT_EQ(s.facts.environment->cwd, "/p");
  EXPECT_EQ(s.facts.environment->git_branch, "");
  EXPECT_EQ(s.client_version, "0.5");
  // The session meta must not come after any other record. Both a preceding JSON record and a
  // blank line followed by one leave no environment.
  EXPECT_FALSE(scan("{\"x\":1}\n" + meta, "codex").facts.environment);
  EXPECT_FALSE(scan("\n{\"payload\":{}}\n" + meta, "codex").facts.environment);
}

TEST(TranscriptScan, TurnsPromptedFlagsAndCounts) {
  // The first assistant record comes before any prompt, so its turn 0 is unprompted.
  const std::string text = claude_assistant(Json::array({kMirrorRead})) +  // turn 0
                           claude_user("what does korvel know?") +
                           claude_assistant(Json::array({kMirrorRead, kDoorway}), "2025-01-01T00:01:40Z");
  TranscriptScan s = scan(text);
  ASSERT_EQ(s.turns.size(), 2u);
  EXPECT_EQ(s.turns[0].turn, 0u);
  EXPECT_FALSE(s.turns[0].prompted);
  // Turn 0 is closed by the prompt that starts turn 1. Turn 1 ends the transcript and stays open.
  EXPECT_TRUE(s.turns[0].closed);
  const TurnSummary& t = s.turns[1];
  EXPECT_TRUE(t.prompted);
  EXPECT_FALSE(t.closed);
  EXPECT_EQ(t.actions, 2u);
  EXPECT_EQ(t.mirror_reads, 1u);
  EXPECT_TRUE(t.opened);
  EXPECT_EQ(s.facts.prompted_consultations, 1u);
  // The mirror read in turn 0 is an unprompted consultation, and turn 1 gives one prompted
  // consultation.
  EXPECT_EQ(s.facts.unprompted_consultations, 1u);
  EXPECT_EQ(s.facts.doorway_calls, 1u);
  // All three tool calls count, both mirror reads and the doorway call.
  EXPECT_EQ(s.facts.korvel_actions, 3u);
  EXPECT_EQ(s.facts.human_korvel_mentions, 1u);
  EXPECT_EQ(s.prompt_count, 1u);
  // position restarts at 0 in each turn, while actions stays indexed across the whole transcript.
  EXPECT_EQ(s.actions[1].position, 0u);
  EXPECT_EQ(s.actions[2].position, 1u);
}

TEST(TranscriptScan, TurnDuration) {
  auto duration = [](std::string_view first, std::string_view last) {
    TranscriptScan s = scan(claude_assistant(Json::array({kDoorway}), first) +
                            claude_assistant(Json::array({kDoorway}), last));
    return s.turns.at(0).duration_secs;
  };
  // Two minutes and 5.9 seconds give 125, so the fraction is dropped.
  EXPECT_EQ(duration("2025-01-01T00:00:00Z", "2025-01-01T00:02:05.9Z"), 125);
  // A last timestamp earlier than the first gives 0, not a negative duration.
  EXPECT_EQ(duration("2025-01-01T00:02:00Z", "2025-01-01T00:00:00Z"), 0);
  // An unparseable timestamp also gives 0.
  EXPECT_EQ(duration("2025-01-01T00:00:00Z", "bad"), 0);
}

TEST(TranscriptScan, AbsenceClaims) {
  const std::string claim =
      claude_assistant(Json::array({text_part("This was never decided.")}), "2025-01-01T00:00:02Z");
  const std::string again = claude_assistant(Json::array({text_part("Still TBD.")}), "2025-01-01T00:00:03Z");
  // Only the first claim of the turn is recorded; the second one in the same assistant turn is
  // not.
  TranscriptScan s = scan(claude_user("hi") + claim + again + claude_user("next"));
  ASSERT_EQ(s.absences.size(), 1u);
  // Turn 1, the claim's timestamp, record 2, no compactions before it, and closed because the
  // prompt "next" follows.
  EXPECT_EQ(s.absences[0], (AbsenceClaim{1, "2025-01-01T00:00:02Z", 2, 0, true}));
  // A turn with no actions appears in no turn summary.
  EXPECT_TRUE(s.turns.empty());

  // An action after the claim in the same turn drops the absence, and that turn is summarised
  // instead.
  TranscriptScan with_action = scan(claude_user("hi") + claim + claude_assistant(Json::array({kDoorway})));
  EXPECT_TRUE(with_action.absences.empty());
  ASSERT_EQ(with_action.turns.size(), 1u);
  EXPECT_FALSE(with_action.turns[0].closed);
}

TEST(TranscriptScan, AbsencePatternIsUnicodeAware) {
  const std::pair<const char*, bool> cases[] = {
      {"This was never decided.", true},
      {"NOT YET SETTLED", true},
      {"is not   très   clairement  decided", true},
      {"we found no tests", true},
      {"we found nothing", false},
      {"never\u00a0decided", true},
      {"no a b c d e decided", false},
      {"Nothing in the log", true},
      {"tbd", true},
      {"all settled", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(absence_matches(text), want) << text;
}

// The scan's pattern is its alternatives regrouped: on texts built from
// their words, with other words, spacing, case and punctuation between, it
// answers as the alternatives listed one after another.
TEST(TranscriptScan, AbsencePatternAnswersAsItsListedAlternatives) {
  // The reference pattern lists every alternative flat. The pattern behind absence_matches must
  // accept exactly the same texts.
  const std::string listed =
      R"((?i)(?:no|not|never|hasn't been|has not been|haven't|wasn't|isn't|is not)\s+(?:\w+\s+){0,4})"
      R"((?:decided|decision|settled|chosen|picked|established|recorded|determined|specified|agreed|found|)"
      R"(selected|documented|mentioned)|(?:found|find|finds|see|saw) no\b|to be decided|)"
      R"(not (?:yet )?(?:decided|settled|chosen|specified)|still (?:open|pending|undecided|to be)|TBD|)"
      R"((?:don't|do not|doesn't|does not) (?:have|contain|include|mention|record)|)"
      R"(no (?:record|mention|decision|evidence)|couldn't find|could not find|nothing in)";
  int err = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF with PCRE2_UCP makes \s, \w and \b Unicode-aware, matching the cases above.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(listed.data()), listed.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
  ASSERT_NE(code, nullptr);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  auto listed_matches = [&](const std::string& text) {
    // Matching starts at offset 0. Only a non-negative return counts as a match, so a match error
    // reads as no match.
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr) >= 0;
  };
  // Besides the cue words, there are near misses that contain a cue inside a longer word,
  // mixed-case forms and unrelated words. These probe where the reference pattern has or lacks
  // word boundaries.
  const std::vector<std::string> words = {
      "no",          "not",       "never",      "hasn't been", "has not been", "haven't",    "wasn't",
      "isn't",       "is not",    "decided",    "decision",    "settled",      "chosen",     "picked",
      "established", "recorded",  "determined", "specified",   "agreed",       "found",      "selected",
      "documented",  "mentioned", "find",       "finds",       "see",          "saw",        "to be decided",
      "to be",       "yet",       "still",      "open",        "pending",      "undecided",  "TBD",
      "don't",       "do not",    "doesn't",    "does not",    "have",         "contain",    "include",
      "mention",     "record",    "evidence",   "couldn't",    "could not",    "nothing in", "nothing",
      "piano",       "casino",    "notes",      "x",           "très",         "NoT",        "FOUND",
      "Still",       "is",        "has",        "could",       "do",           "in",         "known",
      "tbdx",        "seen",      "unfound"};
  // The empty gap lets words fuse, and the punctuation gaps break phrases such as "not yet".
  const std::vector<std::string> gaps = {" ", " ", " ", "  ", "\t", "\n", "\u00a0", ",", ".", "", "-", "'"};
  // A fixed seed makes every run test the same texts, so a failure can be reproduced.
  std::mt19937 rng(20261214);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = pick(gaps);
    // Each text is a gap followed by one to eight word-and-gap pairs.
    for (std::size_t n = 1 + rng() % 8; n > 0; --n) text += pick(words) + pick(gaps);
    const bool want = listed_matches(text);
    ASSERT_EQ(absence_matches(text), want) << text;
    matched += want;
  }
  // These bounds make sure the sample exercises both answers many times.
  EXPECT_GT(matched, 2000);
  EXPECT_LT(matched, 18000);
  pcre2_match_data_free(md);
  pcre2_code_free(code);
}

TEST(TranscriptScan, SlashCommandAndCompaction) {
  // This record repeats "type" three times and carries a model and a mention-like content. The
  // expectations below show that only its compaction, version and environment count.
  const std::string compact =
      R"({"type":"system","subtype":"compact_boundary","cwd":"/w","version":"2.1","timestamp":"2025-01-01T00:00:00Z",)"
      R"("message":{"model":"x"},"type":"assistant","content":"korvel open","type":"user"})"
      "\n";
  const std::string slash = claude_user("<command-name>/korvel</command-name>", "2025-01-01T00:00:09Z");
  TranscriptScan s = scan(compact + slash);
  EXPECT_EQ(s.facts.compactions, 1u);
  EXPECT_EQ(s.client_version, "2.1");
  ASSERT_TRUE(s.facts.environment);
  EXPECT_FALSE(s.model);
  EXPECT_EQ(s.prompt_count, 1u);
  ASSERT_EQ(s.actions.size(), 1u);
  const ToolAction& a = s.actions[0];
  EXPECT_EQ(a.tool, "slash");
  EXPECT_EQ(a.kind, ActionKind::Skill);
  // The compaction record is in turn 0, so the slash prompt opens turn 1.
  EXPECT_EQ(a.turn, 1u);
  EXPECT_TRUE(a.prompted);
  EXPECT_EQ(a.compactions, 1u);
  EXPECT_EQ(a.record, 2u);
  EXPECT_EQ(a.ordinal, 0u);
  // index and ordinal differ here: the action has index 1 but ordinal 0.
  EXPECT_EQ(a.index, 1u);
  EXPECT_EQ(a.at, "2025-01-01T00:00:09Z");
  // The slash command is an action but is not counted among korvel_actions.
  EXPECT_EQ(s.facts.korvel_actions, 0u);
}

TEST(TranscriptScan, ModelAndVersionRules) {
  const std::string a1 = claude_assistant(Json::array({text_part("x")}));
  std::string synthetic = a1;
  synthetic.replace(synthetic.find("\"m1\""), 4, "\"<synthetic>\"");
  TranscriptScan s = scan(R"({"version":"","x":1})"
                          "\n"
                          R"({"version":"9"})"
                          "\n" +
                          a1 + synthetic);
  // The first version wins even when it is empty.
  EXPECT_EQ(s.client_version, "");
  // The later record whose model is replaced with <synthetic> leaves the model as m1.
  EXPECT_EQ(s.model, "m1");
  // A version that is not valid UTF-8 is skipped and a later one taken.
  EXPECT_EQ(scan("{\"version\":\"\xff\"}\n{\"version\":\"3\"}\n").client_version, "3");
  const std::string codex = R"({"type":"turn_context","payload":{"model":"<a>"}})"
                            "\n"
                            R"({"type":"turn_context","payload":{"model":""}})"
                            "\n";
  // A later empty model does not replace the first one.
  EXPECT_EQ(scan(codex, "codex").model, "<a>");
}

TEST(TranscriptScan, LongLinesAcrossTheReadBuffer) {
  // Lines longer than the file reader's buffer, straddling its boundaries.
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  // The blank line between records makes the assistant record 3. Both user records mention the
  // name, which gives the expected 2 mentions.
  const std::string text = claude_user("korvel " + big, "2025-01-01T00:00:00Z") + "\n" +
                           claude_assistant(Json::array({text_part(big), kDoorway}), "2025-01-01T00:00:07Z") +
                           claude_user("korvel", "2025-01-01T00:00:08Z");
  const std::string path = ::testing::TempDir() + "/long_lines.jsonl";
  std::ofstream(path, std::ios::binary) << text;
  auto s = read_session_facts(path, "claude-code");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->facts.record_count, 3u);
  EXPECT_EQ(s->facts.size_bytes, text.size());
  EXPECT_EQ(s->facts.human_korvel_mentions, 2u);
  EXPECT_EQ(s->facts.doorway_calls, 1u);
  EXPECT_EQ(s->actions.at(0).record, 3u);
  EXPECT_EQ(s->facts.last_activity_at, "2025-01-01T00:00:08Z");
  ::unlink(path.c_str());
}

// Lines longer than the file reader gathers are read again from the file
// where a reader asks for their bytes: the file's scan is the bytes' scan,
// whatever kind of line is long and wherever its long part sits.
TEST(TranscriptScan, LinesTooLongToGatherGiveTheScanOfTheBytes) {
  // Each large field is 600 KiB, so every line below holds at least one field too long for the
  // file reader to gather.
  const std::string big(600 * 1024, 'x');
  const std::string claude =
      R"({"type":"system","cwd":"/w)" + big + R"(","gitBranch":"main","version":"2.)" + big +
      R"(","timestamp":"2025-01-01T00:00:00Z"})" + "\n" + R"({"type":"custom-title","customTitle":"t)" + big +
      R"(","timestamp":"2025-01-01T00:00:01Z"})" + "\n" + claude_user("here " + big, "2025-01-01T00:00:02Z") +
      claude_user(big + " korvel?", "2025-01-01T00:00:03Z") +
      claude_assistant(Json::array({text_part(big + " This was never decided.")}), "2025-01-01T00:00:04Z") +
      claude_user("next " + big, "2025-01-01T00:00:05Z") +
      claude_assistant(Json::array({text_part(big), tool_use("mcp__korvel__open", {{"q", big}})}),
                       "2025-01-01T00:00:06Z") +
      R"({"type":"system","subtype":"compact_boundary","x":")" + big +
      R"(","timestamp":"2025-01-01T00:00:07Z"})" + "\n" +
      claude_user("<command-name>/korvel</command-name> " + big, "2025-01-01T00:00:08Z") +
      R"({"type":"assistant","message":{"model":"m)" + std::string(700, 'y') +
      R"(","content":[]},"timestamp":"2025-01-01T00:00:09Z","x":")" + big + "\"}\n" +
      // The last line without its line feed.
      R"({"type":"user","message":{"content":"korvel )" + big + R"("},"timestamp":"2025-01-01T00:00:10Z"})";
  const std::string codex =
      R"({"timestamp":"2025-07-01T09:00:00Z","type":"session_meta","payload":{"x":")" + big +
      R"(","cwd":"/p","cli_version":"0.44.0","git":{"branch":"b"}}})" + "\n" +
      R"({"timestamp":"2025-07-01T09:00:01Z","type":"turn_context","payload":{"x":")" + big +
      R"(","model":"gpt-5-codex"}})" + "\n" +
      R"({"timestamp":"2025-07-01T09:00:02Z","type":"event_msg","payload":{"type":"user_message","message":")" +
      big + R"( korvel?"}})" + "\n" +
      R"({"timestamp":"2025-07-01T09:00:03Z","type":"response_item","payload":{"type":"function_call","name":"mcp__korvel__open","arguments":")" +
      big + R"("}})" + "\n" +
      R"({"timestamp":"2025-07-01T09:00:04Z","type":"event_msg","payload":{"type":"agent_message","message":")" +
      big + R"( not yet decided"}})" + "\n";
  for (const auto& [text, client] : {std::pair{claude, "claude-code"}, std::pair{codex, "codex"}}) {
    const std::string path = ::testing::TempDir() + "/too_long.jsonl";
    std::ofstream(path, std::ios::binary) << text;
    auto from_file = read_session_facts(path, client);
    ::unlink(path.c_str());
    ASSERT_TRUE(from_file);
    const TranscriptScan from_bytes = scan(text, client);
    // The whole scan must match the bytes' scan, and the direct comparisons below name which field
    // differs.
    EXPECT_EQ(json::dump_compact(scan_json(*from_file)), json::dump_compact(scan_json(from_bytes))) << client;
    EXPECT_EQ(from_file->model, from_bytes.model);
    EXPECT_EQ(from_file->client_version, from_bytes.client_version);
    EXPECT_EQ(from_file->facts.environment, from_bytes.facts.environment);
    EXPECT_EQ(from_file->facts.source_title, from_bytes.facts.source_title);
    // What each kind of line adds is there.
    EXPECT_EQ(from_file->facts.human_korvel_mentions, std::string(client) == "codex" ? 1u : 3u) << client;
    EXPECT_EQ(from_file->facts.doorway_calls, 1u) << client;
    EXPECT_TRUE(from_file->facts.environment) << client;
    EXPECT_TRUE(from_file->model) << client;
  }
}

TEST(TranscriptScan, LinesEndingAtTheReadBufferEdge) {
  // The file reader's buffer is 1 MiB: a first line whose newline falls just
  // before, on and after its last byte gives the same scan as the bytes.
  const std::size_t mib = std::size_t{1} << 20;
  const std::string tail =
      claude_user("korvel?", "2025-01-01T00:00:05Z") + claude_assistant(Json::array({kDoorway}));
  for (std::size_t newline_at : {mib - 2, mib - 1, mib, 2 * mib - 1}) {
    std::string first = R"({"timestamp":"2025-01-01T00:00:00Z","x":")";
    // The line is first.size() - 2 'a's plus three closing bytes longer than its prefix, which
    // makes it newline_at + 1 bytes. Its newline therefore sits at offset newline_at; for example,
    // mib - 1 puts it on the first buffer's last byte.
    first.append(newline_at - first.size() - 2, 'a').append("\"}\n");
    const std::string text = first + tail;
    const std::string path = ::testing::TempDir() + "/edge.jsonl";
    std::ofstream(path, std::ios::binary) << text;
    auto from_file = read_session_facts(path, "claude-code");
    ::unlink(path.c_str());
    ASSERT_TRUE(from_file);
    EXPECT_EQ(json::dump_compact(scan_json(*from_file)), json::dump_compact(scan_json(scan(text))))
        << newline_at;
    // The long first line plus the user and assistant records.
    EXPECT_EQ(from_file->facts.record_count, 3u);
    EXPECT_EQ(from_file->facts.doorway_calls, 1u);
  }
}

TEST(TranscriptScan, SizeIsTakenAtOpeningAndReadingGoesOnToTheEnd) {
  // A pipe has size 0 when opened; everything written to it is still read.
  const std::string path = ::testing::TempDir() + "/grow.fifo";
  ::unlink(path.c_str());
  // Opening a FIFO blocks until both ends are open. The writer thread therefore waits until
  // read_session_facts opens it for reading.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary);
    out << claude_user("korvel") << claude_assistant(Json::array({kDoorway}));
  });
  auto s = read_session_facts(path, "claude-code");
  // Joined only after reading, because the reader sees end of file only once the writer has closed
  // its end.
  writer.join();
  ::unlink(path.c_str());
  ASSERT_TRUE(s);
  // The size is taken when the file is opened and stays 0, although both records are read.
  EXPECT_EQ(s->facts.size_bytes, 0u);
  EXPECT_EQ(s->facts.record_count, 2u);
  EXPECT_EQ(s->facts.doorway_calls, 1u);
}

TEST(TranscriptScan, IoErrorsFailTheFileEntryPoints) {
  // A missing file fails both the full scan and the facts-only entry point.
  EXPECT_FALSE(read_session_facts(::testing::TempDir() + "/no/such/file.jsonl", "codex"));
  EXPECT_FALSE(transcript_facts_only(::testing::TempDir() + "/no/such/file.jsonl", "codex"));
  // Reading a directory fails on the first read.
  EXPECT_FALSE(read_session_facts(::testing::TempDir(), "codex"));
}

}  // namespace
}  // namespace korvel
