/*
 * Holds the one-pass reader read_assistant_text to a reference built on the full value tree.
 * Whenever the reader answers Text, its text must equal what parse_line and content_text give for
 * the same line. When it answers Unsure, the line is left to the parser. The table covers lines
 * the reader decides itself, valid lines it must hand off, and lines that are not JSON at all. Two
 * more tests slide special bytes across eight-byte word offsets and replay every assistant line of
 * a recorded transcript.
 */
#include "facts/assistant_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "facts/line_readers.hpp"

namespace korvel {
namespace {

using Outcome = AssistantTextRead::Outcome;

// The answer as the value tree gives it: what the one-pass reader must match
// whenever it decides a line itself.
std::optional<std::string> tree_text(std::string_view line) {
  // The reference answer needs an object whose "type" is the string "assistant" and whose
  // message.content is an array. content_text's parts are joined by newlines, so parts "a" and "b"
  // give "a\nb". No parts gives no answer.
  auto v = parse_line(line);
  if (!v || !v->is_object()) return std::nullopt;
  const Json* type = json::find(*v, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "assistant") return std::nullopt;
  const Json* message = json::find(*v, "message");
  const Json* content = message ? json::find(*message, "content") : nullptr;
  if (!content || !content->is_array()) return std::nullopt;
  std::vector<std::string> parts = content_text(*content);
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "\n" + parts[i];
  return out;
}

void expect_same_as_tree(std::string_view line) {
  AssistantTextRead read = read_assistant_text(line);
  // Only a Text outcome is compared, because Unsure makes no promise about the text.
  if (read.outcome == Outcome::Text) {
    EXPECT_EQ(read.text, tree_text(line)) << line;
  }
}

std::string assistant(std::string_view content) {
  // Wraps a content value in a full assistant line, so each case spells out only the content under
  // test.
  return R"({"type":"assistant","message":{"role":"assistant","content":)" + std::string(content) + "}}";
}

struct TextCase {
  std::string line;
  Outcome outcome;
  std::optional<std::string> text;
};

TEST(OnePassAssistantText, DecidesValidLinesAsTheValueTreeDoes) {
  // 600 opening brackets and 600 closing ones, nested deeply enough that the reader hands the line
  // off.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<TextCase> cases = {
      {assistant(R"([{"type":"text","text":"hello"}])"), Outcome::Text, "hello"},
      {assistant(R"([{"type":"text","text":"a"},{"type":"tool_use","input":{"x":[1,-2.5,true,null]}},)"
                 R"("s",7,{"text":"b","type":"text"}])"),
       Outcome::Text, "a\nb"},
      {assistant(R"([{"type":"text","text":"l\u00e9\n\t\"q\"\\\/ \ud83d\ude00 \u0000end"}])"), Outcome::Text,
       std::string("l\xC3\xA9\n\t\"q\"\\/ \xF0\x9F\x98\x80 ") + std::string(1, '\0') + "end"},
      {assistant(R"([{"type":"text","text":"caf)"
                 "\xC3\xA9"
                 R"("}])"),
       Outcome::Text, "caf\xC3\xA9"},
      {" \t" + assistant(R"( [ { "type" : "text" , "text" : "x" } ] )") + "\r ", Outcome::Text, "x"},
      // A repeated key counts with its last value.
      {R"({"type":"assistant","type":"user","message":{"content":[{"type":"text","text":"x"}]}})",
       Outcome::Text, std::nullopt},
      {R"({"type":"user","type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})",
       Outcome::Text, "x"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]},"message":{"content":[]}})",
       Outcome::Text, std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}],"content":"y"}})",
       Outcome::Text, std::nullopt},
      {assistant(R"([{"type":"text","text":"x","type":"tool_use"},{"text":"a","type":"text","text":"b"}])"),
       Outcome::Text, "b"},
      {assistant(R"([{"type":"text","text":1}])"), Outcome::Text, std::nullopt},
      {R"({"type":"assist\u0061nt","message":{"content":[{"type":"t\u0065xt","text":"x"}]}})", Outcome::Text,
       "x"},
      // Shapes without an answer.
      {assistant("[]"), Outcome::Text, std::nullopt},
      {assistant(R"("text")"), Outcome::Text, std::nullopt},
      {R"({"type":"assistant","message":"m"})", Outcome::Text, std::nullopt},
      {R"({"type":["assistant"],"message":{"content":[{"type":"text","text":"x"}]}})", Outcome::Text,
       std::nullopt},
      {R"({"type":"user","message":{"type":"assistant","content":[{"type":"text","text":"x"}]}})",
       Outcome::Text, std::nullopt},
      {R"({"n":[0,-0,12,3.25,-0.5,123456789012345]})", Outcome::Text, std::nullopt},
      // Left to the parser.
      {R"({"t\u0079pe":"assistant","message":{"content":[{"type":"text","text":"x"}]}})",
       Outcome::Unsure,
       {}},
      {"\xEF\xBB\xBF" + assistant(R"([{"type":"text","text":"x"}])"), Outcome::Unsure, {}},
      {R"({"n":1e400,"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})",
       Outcome::Unsure,
       {}},
      {R"({"n":1E2})", Outcome::Unsure, {}},
      {R"({"n":1234567890123456789012})", Outcome::Unsure, {}},
      {R"({"d":)" + deep + "}", Outcome::Unsure, {}},
      // Not JSON: the parser refuses them too.
      {assistant(R"([{"type":"text","text":"x"},])"), Outcome::Unsure, {}},
      {assistant(R"([{"type":"text","text":"x"}])") + "x", Outcome::Unsure, {}},
      {assistant(R"([{"type":"text","text":"x"}])").substr(1), Outcome::Unsure, {}},
      {assistant(R"([{"type":"text","text":"x"}])").substr(0, 40), Outcome::Unsure, {}},
      {assistant(R"([{"type":"text","text":"a)"
                 "\t"
                 R"(b"}])"),
       Outcome::Unsure,
       {}},
      {assistant(R"([{"type":"text","text":"a\xb"}])"), Outcome::Unsure, {}},
      {assistant(R"([{"type":"text","text":"a\ud800"}])"), Outcome::Unsure, {}},
      {assistant(R"([{"type":"text","text":"a\udc00\ud800"}])"), Outcome::Unsure, {}},
      {assistant(R"([{"type":"text","text":"a\u12g4"}])"), Outcome::Unsure, {}},
      {assistant(R"([{"type":"text","text":"a)"
                 "\xC3"
                 R"("}])"),
       Outcome::Unsure,
       {}},
      {assistant(R"([{"type":"text","text":"a)"
                 "\xC0\xAF"
                 R"("}])"),
       Outcome::Unsure,
       {}},
      {assistant(R"([{"type":"text","text":"a)"
                 "\xED\xA0\x80"
                 R"("}])"),
       Outcome::Unsure,
       {}},
      {R"({"n":01})", Outcome::Unsure, {}},
      {R"({"n":-})", Outcome::Unsure, {}},
      {R"({"n":1.})", Outcome::Unsure, {}},
      {R"({"n":tru})", Outcome::Unsure, {}},
      {R"({"n":1)"
       "\xC2\xA0"
       R"(})",
       Outcome::Unsure,
       {}},
      {R"({"a" "b"})", Outcome::Unsure, {}},
      {R"([1])", Outcome::Unsure, {}},
      {"", Outcome::Unsure, {}},
  };
  // Each case checks four things: the outcome, the text when the outcome is Text, agreement with
  // the reference, and, for Unsure lines, that the transcript-line path also finds no text.
  for (const auto& c : cases) {
    AssistantTextRead read = read_assistant_text(c.line);
    EXPECT_EQ(read.outcome, c.outcome) << c.line;
    if (c.outcome == Outcome::Text) {
      EXPECT_EQ(read.text, c.text) << c.line;
    }
    expect_same_as_tree(c.line);
    // The last check runs only when the reference also finds no text. Unsure lines where the
    // reference does find text are skipped, since the parser path may answer those.
    if (c.outcome == Outcome::Unsure && !tree_text(c.line)) {
      EXPECT_FALSE(claude_assistant_text(TranscriptLine(c.line))) << c.line;
    }
  }
}

// Long runs go through the eight-byte skip: a quote, backslash, control
// character or non-ASCII byte at every offset of a word still counts.
TEST(OnePassAssistantText, SpecialBytesAtEveryOffset) {
  // Offsets 0 to 23 put each special sequence at every position within three eight-byte words. The
  // 24 letters after it leave room for a full word skip.
  for (std::size_t at = 0; at < 24; ++at) {
    for (std::string special : {std::string("\\\""), std::string("\xC3\xA9"), std::string("\x01"),
                                std::string("\\n"), std::string("\xFF")}) {
      std::string text = std::string(at, 'a') + special + std::string(24, 'b');
      std::string line = assistant(R"([{"type":"text","text":")" + text + R"("}])");
      expect_same_as_tree(line);
      // The control byte and the lone 0xFF byte cannot stand in a JSON string, so the reader must
      // hand those lines off. The escaped quote, the "\n" escape and the non-ASCII pair must be
      // decided as Text.
      const bool valid = special != "\x01" && special != "\xFF";
      EXPECT_EQ(read_assistant_text(line).outcome, valid ? Outcome::Text : Outcome::Unsure) << line;
    }
  }
}

// Every assistant line of the recorded transcripts is decided in one pass,
// with the value tree's answer.
TEST(OnePassAssistantText, RecordedTranscriptLines) {
  // Binary mode makes getline keep any carriage return, so the reader sees the bytes as recorded.
  std::ifstream in(std::string(KORVEL_TESTDATA_DIR) + "/claude_session.jsonl", std::ios::binary);
  std::size_t decided = 0;
  for (std::string line; std::getline(in, line);) {
    // Only lines the probe marks as assistant are checked. Each one must agree with the reference
    // wherever the reader decides it.
    if (!TranscriptLine(line).has(Probe::TypeAssistant)) continue;
    expect_same_as_tree(line);
    decided += read_assistant_text(line).outcome == Outcome::Text;
  }
  // At least one line must be decided in one pass. Otherwise the test would pass when every line
  // is Unsure, or when the file fails to open and the loop never runs.
  EXPECT_GT(decided, 0u);
}

}  // namespace
}  // namespace korvel
