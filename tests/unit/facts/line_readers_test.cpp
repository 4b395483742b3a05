/*
 * Tests the readers that scan one transcript line for fixed byte patterns (probes) and parse the
 * line as JSON only where an answer needs it: classifying user prompts, listing tool calls and
 * pulling out assistant text for the Claude and Codex readers. A TranscriptLine either indexes a
 * ProbeSet up front or searches for the other probes on demand; LinePass builds the same offsets
 * while the line's bytes are still arriving, and first_line cuts the first line out of a file.
 * Most checks compare the readers' offsets with a plain std::string_view::find over the same
 * bytes, so every fast path must agree with a naive search, misses included.
 */
#include "facts/line_readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// Wrap raw text in a TranscriptLine so the tables below can list their cases as plain strings.
PromptAnswer claude_prompt(std::string_view s) { return claude_user_prompt(TranscriptLine(s)); }
PromptAnswer codex_prompt(std::string_view s) { return codex_user_message(TranscriptLine(s)); }

TEST(TranscriptLine, FindsFirstOccurrenceOfEachProbe) {
  // The only unescaped "type":"user" in these bytes is the last key, so rfind shows the escaped
  // copy inside the first value is not a match; "type":"text" counts even though it sits in a
  // nested object, since probes match bytes, not JSON structure.
  const TranscriptLine line(
      R"({"a":"\"type\":\"user\"","type":"assistant","x":{"type":"text"},"type":"user"})");
  EXPECT_EQ(line.find(Probe::TypeUser), line.bytes().rfind(R"("type":"user")"));
  EXPECT_EQ(line.find(Probe::TypeAssistant), line.bytes().find(R"("type":"assistant")"));
  EXPECT_TRUE(line.has(Probe::TypeText));
  EXPECT_FALSE(line.has(Probe::TypeSystem));
  // Patterns that share a start, and a quote as the last byte.
  const TranscriptLine codex(R"({"type":"turn_context","x":"type","y":"cli_version":"0.1"")");
  EXPECT_TRUE(codex.has(Probe::TypeTurnContext));
  EXPECT_FALSE(codex.has(Probe::TypeText));
  // The value runs from the end of the probe's pattern to the next quote, giving "0.1" even though
  // one more quote follows as the line's last byte.
  EXPECT_EQ(codex.value_after(Probe::CliVersion), "0.1");
  // When no closing quote comes before the line ends, the value is absent rather than cut short.
  EXPECT_FALSE(TranscriptLine(R"({"timestamp":"2025)").value_after(Probe::Timestamp));
  EXPECT_FALSE(TranscriptLine("").has(Probe::Timestamp));
}

// Every probe's offset is its pattern's first occurrence in the bytes,
// wherever the line puts it: at any offset from the line's start (the scan
// reads a block of bytes at a time), cut off by the line's end, after partial
// and escaped copies of it, or inside a string.
TEST(TranscriptLine, EveryProbeAtEveryOffsetIsItsFirstOccurrence) {
  // Listed in the order of the Probe enum: each index p is cast to Probe below, and the assert
  // only checks the count, so a reordering would go unnoticed there. The spaced and unspaced
  // isMeta and isCompactSummary forms are separate probes.
  const std::vector<std::string_view> patterns = {R"("timestamp":")",
                                                  R"("type":"custom-title")",
                                                  R"("cwd":")",
                                                  R"("version":")",
                                                  R"("type":"system")",
                                                  R"("subtype":"compact_boundary")",
                                                  R"("type":"user")",
                                                  R"("tool_result")",
                                                  R"("isMeta":true)",
                                                  R"("isMeta": true)",
                                                  R"("isCompactSummary":true)",
                                                  R"("isCompactSummary": true)",
                                                  R"("type":"assistant")",
                                                  R"("model":")",
                                                  R"("tool_use")",
                                                  R"("type":"text")",
                                                  R"("event_msg")",
                                                  R"("user_message")",
                                                  R"("agent_message")",
                                                  R"("response_item")",
                                                  R"("function_call")",
                                                  R"("custom_tool_call")",
                                                  R"("session_meta")",
                                                  R"("cli_version":")",
                                                  R"("type":"compacted")",
                                                  R"("type":"turn_context")"};
  ASSERT_EQ(patterns.size(), static_cast<std::size_t>(Probe::Count));
  // Each filler goes before a pattern and holds bytes a scan could take for the start of a match:
  // lone and escaped quotes, the shared prefix "type":", a partial "type":"us", an escaped full
  // copy and a run of quotes.
  const std::vector<std::string> fillers = {"",
                                            "x",
                                            R"(")",
                                            R"(\")",
                                            R"("type":")",
                                            R"("type":"us")",
                                            R"(\"type\":\"user\")",
                                            R"({"a":"b\"",)",
                                            "\"\"\"\"\"\"\"\"\"",
                                            "abcdefgh"};
  // Indexed sets: all, a few (the rest found when asked), none, and a set
  // whose patterns start with more than four second bytes.
  const ProbeSet some = probe_bit(Probe::Timestamp) | probe_bit(Probe::TypeUser) | probe_bit(Probe::Model);
  // Second bytes: some covers t and m, and this set adds c, v, e and s, six distinct ones in all.
  const ProbeSet wide = some | probe_bit(Probe::Cwd) | probe_bit(Probe::Version) |
                        probe_bit(Probe::EventMsg) | probe_bit(Probe::SessionMeta);
  // For each indexed set, the line is built both directly and through first_line, and every
  // probe's offset must equal find on the line alone, npos included; ProbeSet{0} indexes nothing,
  // so each offset then comes from the on-demand search.
  auto check = [&](const std::string& bytes) {
    // The line followed by another that holds every pattern: the pass that
    // finds the line's end must not look past it.
    std::string file = bytes + "\n";
    for (const auto& pattern : patterns) file += pattern;
    for (ProbeSet indexed : {kEveryProbe, some, wide, ProbeSet{0}}) {
      const TranscriptLine line(bytes, indexed);
      // first_line must stop at the newline, or the patterns in the next line would show up as
      // offsets.
      const auto first = TranscriptLine::first_line(file, indexed);
      ASSERT_TRUE(first);
      ASSERT_EQ(first->bytes(), bytes);
      for (std::size_t p = 0; p < patterns.size(); ++p) {
        const std::size_t want = std::string_view(bytes).find(patterns[p]);
        ASSERT_EQ(line.find(static_cast<Probe>(p)), want) << "probe " << p << " in " << bytes;
        ASSERT_EQ(first->find(static_cast<Probe>(p)), want) << "probe " << p << " in " << bytes;
      }
    }
  };
  for (const auto& pattern : patterns) {
    for (const auto& filler : fillers) {
      for (std::size_t pad = 0; pad < 10; ++pad) {
        const std::string before = std::string(pad, 'a') + filler;
        // The pattern alone, twice (the first copy wins), with its last byte dropped so it must
        // not match, after a backslash, and after each other pattern.
        check(before + std::string(pattern));
        check(before + std::string(pattern) + "," + std::string(pattern));
        check(before + std::string(pattern.substr(0, pattern.size() - 1)));  // cut off by the end
        // find still matches the pattern one byte after the backslash, so probes must report
        // escaped copies byte for byte instead of skipping them.
        check(before + "\\" + std::string(pattern) + filler);
        // 26 patterns, 10 fillers and 10 pads make 2600 rounds, each calling check 30 times over 4
        // indexed sets.
        for (const auto& other : patterns) check(before + std::string(other) + std::string(pattern));
      }
    }
  }
}

// A line whose bytes arrive in pieces cut anywhere (the file reader's reads
// end inside lines) gets the probe offsets and the product word's answer of
// the line read whole.
TEST(LinePass, PiecesCutAnywhereGiveTheWholeLinesAnswers) {
  // The second line builds "korvel" from two pieces so the word is contiguous in the bytes and can
  // be split by any cut; the third only has "korve"; the fourth and the empty line test a probe
  // between long runs and a line with no bytes.
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"content":"use KorVel"},"timestamp":"2025-01-01T00:00:00Z","isMeta": true})",
      std::string(70, 'a') + R"("type":"assistant","model":"m","x":"kor)" + "vel" + std::string(40, '"') +
          R"("tool_use")",
      R"({"cwd":"/x","version":"1","type":"system","subtype":"compact_boundary","k":"korve"})",
      std::string(45, 'k') + R"("tool_result")" + std::string(45, 'o'),
      "",
  };
  const ProbeSet claude = probe_bit(Probe::Timestamp) | probe_bit(Probe::TypeUser) |
                          probe_bit(Probe::ToolResult) | probe_bit(Probe::IsMetaSpaced) |
                          probe_bit(Probe::Model) | probe_bit(Probe::ToolUse);
  for (const auto& text : lines) {
    // A following line holds "type":"user" and the word, so the pass must stop at the newline at
    // text.size() and take neither the probe nor the word from beyond it.
    const std::string bytes = text + "\n" + R"("type":"user","model":"korvel")";
    const TranscriptLine whole(text);
    for (ProbeSet indexed : {kEveryProbe, claude}) {
      // Each resume gets the whole buffer read so far, the same prefix grown, and must report npos
      // until the newline is in it. With an empty text and cut 0 the first two calls see no bytes
      // and the third returns 0.
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        for (std::size_t second : {cut, (cut + text.size()) / 2, text.size()}) {
          LinePass pass(indexed);
          ASSERT_EQ(pass.resume(std::string_view(bytes).substr(0, cut)), std::string_view::npos);
          ASSERT_EQ(pass.resume(std::string_view(bytes).substr(0, second)), std::string_view::npos);
          ASSERT_EQ(pass.resume(bytes), text.size());
          // The line handed to pass.line ends before the newline, the same bytes as whole.
          const TranscriptLine line = pass.line(std::string_view(bytes).substr(0, text.size()));
          for (std::size_t p = 0; p < static_cast<std::size_t>(Probe::Count); ++p)
            ASSERT_EQ(line.find(static_cast<Probe>(p)), whole.find(static_cast<Probe>(p)))
                << "probe " << p << " cut at " << cut << " and " << second << " in " << text;
          // The product word must be found even when "kor" and "vel" arrive in different calls.
          ASSERT_EQ(line.has_product_word(), whole.has_product_word()) << cut << " " << second << " " << text;
        }
      }
    }
  }
}

TEST(MentionsKorvel, Table) {
  EXPECT_TRUE(mentions_korvel("use KORVEL now"));
  EXPECT_TRUE(mentions_korvel("korvel"));
  // A false start on the extra k's must not hide the match that begins right after them.
  EXPECT_TRUE(mentions_korvel("kkKorVel"));
  EXPECT_FALSE(mentions_korvel("korve"));
  EXPECT_FALSE(mentions_korvel("k o r v e l"));
  EXPECT_FALSE(mentions_korvel("korvei"));
  // At every offset of a text searched a block of bytes at a time.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    for (std::size_t after = 0; after < 20; ++after) {
      const std::string before(pad, 'k'), rest(after, 'o');
      EXPECT_TRUE(mentions_korvel(before + "KoRvEl" + rest)) << pad << " " << after;
      // "ko" starts a match that fails on the second "k", which must itself begin the real match.
      EXPECT_TRUE(mentions_korvel(before + "kokorvel" + rest)) << pad << " " << after;
      // With after at 0 this is "korveorvel": both halves are there, but the whole word never is.
      EXPECT_FALSE(mentions_korvel(before + "korve" + rest + "orvel")) << pad << " " << after;
    }
  }
}

struct PromptCase {
  const char* line;
  PromptAnswer want;
};

TEST(ClaudeUserPrompt, Table) {
  // Plain for a user line whose content is a string or text parts, Mentions when that text holds
  // the word in any case. NotPrompt when the line holds a quoted "tool_result" anywhere, even as
  // an array element, an isMeta or isCompactSummary flag in either spacing, a top-level type other
  // than user, non-string content or bytes that are not UTF-8 once parsed. The non-JSON pair shows
  // a line without the word is answered from probes, while one with it is parsed and refused; the
  // empty-content case is Plain because the word sits outside the content.
  const PromptCase cases[] = {
      {R"({"type":"user","message":{"role":"user","content":"hello"}})", PromptAnswer::Plain},
      {R"({"type":"user","message":{"content":"ask korvel"}})", PromptAnswer::Mentions},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"Korvel b"}]}})",
       PromptAnswer::Mentions},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"korvel"}]}})",
       PromptAnswer::NotPrompt},
      {R"({"type":"user","x":"tool_result","message":{"content":"hi"}})", PromptAnswer::NotPrompt},
      {R"({"type":"user","x":"tool_results","message":{"content":"hi"}})", PromptAnswer::Plain},
      {R"({"type":"user","x":"\"tool_result\"","message":{"content":"hi"}})", PromptAnswer::Plain},
      {R"({"type":"user","x":["tool_result"],"message":{"content":"hi"}})", PromptAnswer::NotPrompt},
      {R"({"type":"user","isMeta": true,"message":{"content":"hi"}})", PromptAnswer::NotPrompt},
      {R"({"type":"user","isMeta":true,"message":{"content":"hi"}})", PromptAnswer::NotPrompt},
      {R"({"type":"user","isCompactSummary": true,"message":{"content":"hi"}})", PromptAnswer::NotPrompt},
      {R"({"type":"user" not json at all)", PromptAnswer::Plain},
      {R"({"type":"user" not json korvel)", PromptAnswer::NotPrompt},
      {R"({"x":{"type":"user"},"type":"other","message":{"content":"korvel"}})", PromptAnswer::NotPrompt},
      {R"({"type":"user","text":"korvel"})", PromptAnswer::NotPrompt},
      {R"({"type":"user","message":{"content":7},"k":"korvel"})", PromptAnswer::NotPrompt},
      {R"({"type":"user","message":{"content":[]},"k":"korvel"})", PromptAnswer::Plain},
      {R"({"type":"assistant","message":{"content":"korvel"}})", PromptAnswer::NotPrompt},
      {"{\"type\":\"user\",\"message\":{\"content\":\"korvel \xff\"}}", PromptAnswer::NotPrompt},
  };
  // Each failure prints the line so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(claude_prompt(c.line), c.want) << c.line;
}

TEST(CodexUserMessage, Table) {
  // The event_msg and user_message patterns may sit anywhere (the fourth case has event_msg as a
  // value), but the parsed payload type must be user_message and the outer type is not required to
  // be event_msg. Unlike the Claude reader, a non-string message gives Plain rather than
  // NotPrompt, and the word elsewhere in the line does not make it Mentions.
  const PromptCase cases[] = {
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})", PromptAnswer::Plain},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"run korvel"}})",
       PromptAnswer::Mentions},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":3},"k":"korvel"})",
       PromptAnswer::Plain},
      {R"({"type":"x","payload":{"type":"user_message","message":"KORVEL"},"e":"event_msg"})",
       PromptAnswer::Mentions},
      {R"({"type":"event_msg","payload":{"type":"agent_message","message":"korvel"},"t":"user_message"})",
       PromptAnswer::NotPrompt},
      {R"({"type":"event_msg","k":"korvel"})", PromptAnswer::NotPrompt},
      {R"({"type":"response_item","payload":{"type":"user_message"}})", PromptAnswer::NotPrompt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_prompt(c.line), c.want) << c.line;
}

TEST(ClaudeToolUses, ListsCallsInOrderWithSortedCompactInput) {
  const TranscriptLine line(
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},)"
      R"({"type":"tool_use","name":"mcp__korvel__open","input":{"z":1,"a":"b"}},)"
      R"({"type":"tool_use","name":"Bash","input":"korvel"},{"type":"tool_use","input":null},)"
      R"({"type":"tool_use","name":5}]}})");
  // Calls keep their order and skip text parts; an object input is dumped compactly with sorted
  // keys, a string input keeps its quotes, null gives "null", a missing input an empty string, and
  // a non-string name an empty name.
  const std::vector<ToolCall> want = {
      {"mcp__korvel__open", R"({"a":"b","z":1})"}, {"Bash", R"("korvel")"}, {"", "null"}, {"", ""}};
  EXPECT_EQ(claude_tool_uses(line), want);
  // Without any mention of the program the line is not parsed.
  EXPECT_TRUE(
      claude_tool_uses(
          TranscriptLine(
              R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})"))
          .empty());
  // The word is there but the line is not JSON, so no calls come back.
  EXPECT_TRUE(claude_tool_uses(TranscriptLine(R"({"type":"assistant","tool_use" korvel)")).empty());
  // Content that is an object instead of an array yields no calls even though it holds a tool_use
  // part.
  EXPECT_TRUE(
      claude_tool_uses(
          TranscriptLine(R"({"type":"assistant","message":{"content":{"type":"tool_use"}},"k":"korvel"})"))
          .empty());
}

TEST(CodexToolCall, Table) {
  struct Case {
    const char* line;
    std::optional<ToolCall> want;
  };
  // Arguments that parse as JSON are dumped again compactly, while text that does not parse, such
  // as "x", is kept as it stands; custom_tool_call takes its input object and sorts its keys. A
  // call comes back only when the parsed payload type is function_call or custom_tool_call under
  // response_item and the line mentions the word somewhere, so the last case gives nothing.
  const std::vector<Case> cases = {
      {R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"korvel\",\"sync\"]}"}})",
       ToolCall{"shell", R"({"command":["korvel","sync"]})"}},
      {R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":{"b":"korvel","a":1}}})",
       ToolCall{"apply_patch", R"({"a":1,"b":"korvel"})"}},
      {R"({"type":"response_item","payload":{"type":"function_call","arguments":"x"},"k":"korvel"})",
       ToolCall{"", "x"}},
      {R"({"type":"response_item","payload":{"type":"function_call","name":"mcp__korvel__open"}})",
       ToolCall{"mcp__korvel__open", ""}},
      {R"({"type":"response_item","payload":{"type":"function_call_output","output":"korvel"},"t":"function_call"})",
       std::nullopt},
      {R"({"type":"event_msg","payload":{"type":"function_call","name":"korvel"},"r":"response_item"})",
       std::nullopt},
      {R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"ls"}})",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_tool_call(TranscriptLine(c.line)), c.want) << c.line;
}

TEST(AssistantText, ClaudeAndCodex) {
  // Text parts are joined with a newline and parts of other types are left out.
  EXPECT_EQ(
      claude_assistant_text(TranscriptLine(
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]}})")),
      "a\nb");
  // A content array whose only text part has a number for text yields no value.
  EXPECT_FALSE(claude_assistant_text(
      TranscriptLine(R"({"type":"assistant","message":{"content":[{"type":"text","text":1}]}})")));
  // Bytes that are not JSON yield no value even though the probe matches.
  EXPECT_FALSE(
      claude_assistant_text(TranscriptLine(R"({"type":"assistant","message":{"content":"type":"text"}})")));
  EXPECT_EQ(codex_agent_message(TranscriptLine(
                R"({"type":"event_msg","payload":{"type":"agent_message","message":"done"}})")),
            "done");
  // A null message yields no value, not an empty string.
  EXPECT_FALSE(codex_agent_message(
      TranscriptLine(R"({"type":"event_msg","payload":{"type":"agent_message","message":null}})")));
}

TEST(ContentText, KeepsTextPartsOnly) {
  auto elements = Json::parse(
      R"([{"type":"text","text":"a"},{"type":"text"},"s",{"type":"image","text":"x"},{"type":"text","text":"b"}])");
  // Only the string text of parts typed "text" is kept: a text part with no text, a bare string
  // and an image part with text are all dropped.
  EXPECT_EQ(content_text(elements), (std::vector<std::string>{"a", "b"}));
}

TEST(ParseLine, RefusesWhatIsNotJsonAndDeepNesting) {
  EXPECT_TRUE(parse_line(R"({"a":[{"b":"x\\\"]]]"}]})"));
  // Duplicate keys do not make a line invalid.
  EXPECT_TRUE(parse_line(R"({"a":1,"a":2})"));
  // Anything after the top-level value makes the line invalid.
  EXPECT_FALSE(parse_line(R"({"a":1} x)"));
  EXPECT_FALSE(parse_line("{\"a\":\"\xff\"}"));
  // 512 nested arrays parse and 513 do not, so the limit sits exactly at 512 levels.
  EXPECT_TRUE(parse_line(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(parse_line(std::string(513, '[') + std::string(513, ']')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_line("[\"" + std::string(2000, '[') + "\\\"\"]"));
}

TEST(ParseLine, ANulByteMakesTheLineNotJson) {
  using namespace std::string_literals;
  // A NUL before, between or after objects, or inside a string, makes the line fail every time.
  for (const std::string& line : {R"({"a":1})"s + '\0' + R"({"a":2})", "\0"s + R"({"a":1})",
                                  R"({"a":1})"s + '\0', R"({"a":"x)"s + '\0' + R"("})"})
    EXPECT_FALSE(parse_line(line)) << line.size();
}

TEST(ClaudeToolUses, DeeplyNestedInputIsSkippedNotFatal) {
  // 100000 nested arrays, far past the 512 level limit, make the line fail to parse, so the call
  // is not listed.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string text =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"korvel sync","x":)" +
      deep + "}}]}}";
  const TranscriptLine line(text);
  EXPECT_TRUE(claude_tool_uses(line).empty());
}

}  // namespace
}  // namespace korvel
