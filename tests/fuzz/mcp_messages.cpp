// The doorway's message handling: the input framed into lines (a small cap,
// so an oversized line is reached), each line read as the server reads it
// and answered by handle_message on one connection. The streamed answer
// must be the same JSON as the answer value.
#include "doorway/line_buffer.hpp"
#include "doorway/methods.hpp"
#include "facts/line_readers.hpp"
#include "facts/session_joins.hpp"
#include "foundation/state_paths.hpp"
#include "fuzz_input.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace {

// A session joined to one channel, so that `open` for it serves a map.
void join_one_session() {
  using namespace korvel;
  SessionJoins joins{.client = "claude-code", .session_id = "s1"};
  joins.channels["c1"] = JoinRecord{.joined_at = "2026-01-01T00:00:00Z",
                                    .baseline_complete = true,
                                    .channel_name = "general",
                                    .channel_created_at = "2026-01-01T00:00:00Z"};
  if (!write_session_joins(sessions_dir(), *SafeId::parse("claude-code"), *SafeId::parse("s1"), joins))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  static const bool ready = (fuzz::scratch_home(), join_one_session(), true);
  (void)ready;
  LineBuffer lines(4096, 1024);
  lines.append(fuzz::as_text(data, size));
  lines.finish();
  Connection connection;
  while (auto line = lines.take()) {
    if (line->kind == LineBuffer::Kind::TooLong) continue;
    if (!utf8::valid(line->text)) return 0;  // the server stops reading here
    std::string_view text = trim_white_space(line->text);
    if (text.empty()) continue;
    auto message = parse_line(text);
    if (!message) continue;
    auto answer = handle_message(*message, connection);
    if (!answer) continue;
    std::string written;
    write_answer(*answer, [&](std::string_view piece) { written += piece; });
    auto reread = json::parse(written);
    fuzz::require(reread.has_value(), "a written answer is JSON");
    fuzz::require(*reread == answer_json(std::move(*answer)), "the written answer is the answer");
  }
  return 0;
}
