/*
 * Builds a channel mirror's file name for a session from a UTC start stamp, the client and the
 * session id, each cut down to a fixed set of characters so that peer data cannot shape the path.
 */
#include "sync/mirror_names.hpp"

#include "foundation/timefmt.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

// Its 16 characters set the only length stamp_of accepts; a filtered stamp of any other length
// falls back to this one.
constexpr std::string_view kUnknownStamp = "00000000T000000Z";

bool kept_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string stamp_of(const std::optional<std::string>& started_at) {
  if (!started_at) return std::string(kUnknownStamp);
  std::string stamp;
  for (char c : *started_at)
    if ((c >= '0' && c <= '9') || c == 'T' || c == 'Z') stamp.push_back(c);
  // Only digits, 'T' and 'Z' survive the filter, so a stamp with 8 date digits, 'T', 6 time digits
  // and 'Z' keeps exactly 16 characters.
  return stamp.size() == kUnknownStamp.size() ? stamp : std::string(kUnknownStamp);
}

}  // namespace

std::string mirror_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8::sequence_length(text, i);
    if (len == 1 && kept_in_name(text[i]))
      out.push_back(text[i]);
    else
      out.push_back('-');
    // A sequence length of 0 still advances one byte, so the loop always progresses and that byte
    // becomes a single '-'.
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::pair<SessionFacts, std::string> mirror_file_name(SessionFacts facts, const LinkedSession* row,
                                                      std::string_view session_id) {
  if (!facts.started_at && row && row->created_at)
    facts.started_at = normalize_utc_timestamp(*row->created_at);
  // A start time filled in from the row just above also becomes the last activity when that is
  // missing.
  if (!facts.last_activity_at) facts.last_activity_at = facts.started_at;
  std::string name = stamp_of(facts.started_at);
  name += "__";
  name += mirror_name_part(row ? std::string_view(row->client) : std::string_view("unknown"));
  name += "__";
  name += mirror_name_part(row ? std::string_view(row->vendor_session_id) : session_id);
  name += ".jsonl";
  return {std::move(facts), std::move(name)};
}

}  // namespace korvel
