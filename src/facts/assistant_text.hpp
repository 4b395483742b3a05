// The text of a Claude Code assistant line read in one pass over its bytes,
// without building the line's value tree: the scan asks for it on most
// assistant lines, which are the larger part of a transcript.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// What a one-pass read of a line found.
struct AssistantTextRead {
  enum class Outcome {
    Text,    // a valid line: `text` holds the answer (empty optional: none)
    Unsure,  // invalid, or a shape this reader leaves to the full parser
  };
  Outcome outcome = Outcome::Unsure;
  std::optional<std::string> text;
};

// For a line that is valid JSON, the "text" of every element of
// message.content that is an object of type "text", joined with "\n", when
// the line's top-level type is "assistant" and there is at least one; a
// repeated key counts with its last value, as the lenient parser has it.
// Unsure for a line that is not valid JSON and for what it does not decide
// itself: a key with an escape, a number that could overflow, a byte order
// mark, nesting deeper than the parser allows.
AssistantTextRead read_assistant_text(std::string_view line);

}  // namespace korvel
