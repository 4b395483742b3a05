/*
 * Reads the doorway log and the engagement log into one map of per-session counters keyed by
 * client and session id. The map is then rendered either as a fixed-width table with a totals line
 * or as a JSON object. count_open and count_action each filter one log's records, and count_action
 * also drops repeats through a Seen set that lasts for one count_engagement call. The JSON builder
 * consumes the sessions' event lists, so run_engagement renders the text first.
 */
#include "reports/engagement.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "foundation/output.hpp"
#include "foundation/state_paths.hpp"
#include "metrics/jsonl_read.hpp"
#include "util/display.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

using SessionKey = std::pair<std::string, std::string>;  // client, session id
using Sessions = std::map<SessionKey, EngagementCounts>;

constexpr std::string_view kNothingYet =
    "No doorway opens or Korvel actions recorded on this machine yet (logs: ~/.korvel/log/doorway.jsonl, ~/.korvel/log/engagement.jsonl).";

// The first record of a session creates its zeroed counts with the key copied in; later records
// reuse the same entry.
EngagementCounts& session_of(Sessions& sessions, const Json& record) {
  SessionKey key{json::get_string(record, "client"), json::get_string(record, "session_id")};
  auto it = sessions.find(key);
  if (it == sessions.end()) {
    EngagementCounts counts;
    counts.client = key.first;
    counts.session_id = key.second;
    it = sessions.emplace(std::move(key), std::move(counts)).first;
  }
  return it->second;
}

// True when the member is the string text; any other type never matches.
bool string_is(const Json& record, std::string_view key, std::string_view text) {
  const Json* value = json::find(record, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Each counted open adds to exactly one of opens or opens_without_joins, to exactly one of
// opens_cli or opens_mcp, and to opens_served, which keeps the header's sums true. An absent or
// non-string outcome or surface falls to the second counter of each pair.
void count_open(Sessions& sessions, const Json& record) {
  if (!string_is(record, "event", "open")) return;
  EngagementCounts& counts = session_of(sessions, record);
  (string_is(record, "outcome", "map") ? counts.opens : counts.opens_without_joins) += 1;
  counts.opens_served += 1;
  (string_is(record, "surface", "cli") ? counts.opens_cli : counts.opens_mcp) += 1;
}

// A member copied as it is, null when absent.
Json copied(const Json& record, std::string_view key) {
  const Json* value = json::find(record, key);
  return value ? *value : Json(nullptr);
}

using Seen = std::set<std::tuple<std::string, std::string, std::uint64_t>>;

// A repeat is dropped before any counting or session lookup, so it neither counts nor adds an
// event item.
void count_action(Sessions& sessions, Seen& seen, const Json& record) {
  if (!string_is(record, "event", "korvel_action")) return;
  const std::uint64_t ordinal = json::get_count(record, "ordinal");
  // The same action is logged once per channel it reached: the first counts.
  if (!seen.emplace(json::get_string(record, "client"), json::get_string(record, "session_id"), ordinal)
           .second)
    return;
  EngagementCounts& counts = session_of(sessions, record);
  const std::string kind = json::get_string(record, "kind");
  const bool prompted = json::get_bool(record, "prompted");
  // Kinds other than mirror and doorway still create the session and add an event item, but they
  // raise no counter.
  if (kind == "mirror") {
    counts.consultations += 1;
    (prompted ? counts.prompted : counts.unprompted) += 1;
  } else if (kind == "doorway") {
    counts.doorway_calls += 1;
    (string_is(record, "surface", "cli") ? counts.doorway_calls_cli : counts.doorway_calls_mcp) += 1;
  }
  Json item = Json::object();
  item["at"] = copied(record, "at");
  item["channel"] = json::get_string(record, "channel");
  item["kind"] = kind;
  item["ordinal"] = ordinal;
  item["prompted"] = prompted;
  item["surface"] = copied(record, "surface");
  item["tool"] = json::get_string(record, "tool");
  counts.events.push_back(std::move(item));
}

// Text padded with spaces to width characters, after it or before it.
enum class Align { Left, Right };
// Width counts UTF-8 characters, not bytes. Text at or over the width is returned whole, never
// cut, so a long id pushes the later columns right. E.g. "codex" at width 12, left-aligned, gets
// seven trailing spaces.
std::string cell(std::string text, std::size_t width, Align align) {
  const std::size_t chars = utf8::char_count(text);
  if (chars >= width) return text;
  const std::string pad(width - chars, ' ');
  return align == Align::Left ? text + pad : pad + text;
}

// The eight columns of the header and of each session row.
std::string table_line(const std::string& client, const std::string& session,
                       const std::array<std::string, 6>& numbers) {
  // Client and session take 12 and 40 columns, then the six numbers take these widths, each cell
  // preceded by one space; the header words fit exactly, e.g. "doorway-calls" is 13 characters.
  static constexpr std::size_t kNumberWidths[] = {5, 8, 13, 8, 10, 8};
  std::string line = cell(client, 12, Align::Left) + ' ' + cell(session, 40, Align::Left);
  for (std::size_t i = 0; i < numbers.size(); ++i)
    line += ' ' + cell(numbers[i], kNumberWidths[i], Align::Right);
  return line;
}

}  // namespace

std::vector<EngagementCounts> count_engagement(const std::filesystem::path& doorway_log,
                                               const std::filesystem::path& engagement_log) {
  Sessions sessions;
  // count_open still checks the event member itself, so the text passed as the last argument is
  // not what decides which records count.
  read_jsonl_values(
      doorway_log, [&](Json&& record) { count_open(sessions, record); }, "\"open\"");
  // One Seen set spans the whole engagement log, so repeats are dropped across the file, not only
  // between neighbouring lines.
  Seen seen;
  read_jsonl_values(
      engagement_log, [&](Json&& record) { count_action(sessions, seen, record); }, "\"korvel_action\"");

  std::vector<EngagementCounts> out;
  out.reserve(sessions.size());
  // The map iterates in byte order of client, then session id, and that gives the output its
  // order.
  for (auto& [key, counts] : sessions) {
    // After the repeats are dropped each ordinal appears once per session, so this sort only puts
    // items that were logged out of order back in ordinal sequence.
    std::stable_sort(counts.events.begin(), counts.events.end(), [](const Json& a, const Json& b) {
      return a["ordinal"].get<std::uint64_t>() < b["ordinal"].get<std::uint64_t>();
    });
    out.push_back(std::move(counts));
  }
  return out;
}

std::string engagement_text(const std::vector<EngagementCounts>& sessions) {
  if (sessions.empty()) return std::string(kNothingYet);
  std::string text = table_line("client", "session",
                                {"opens", "no-joins", "doorway-calls", "consults", "unprompted", "prompted"});
  // The totals also sum the mcp, cli and served counters that the rows do not show, for use in the
  // summary sentence.
  EngagementCounts sum;
  for (const auto& s : sessions) {
    // Session ids and clients in the logs come from other people's transcripts too.
    text += '\n';
    text += table_line(
        display_text(s.client), display_text(s.session_id),
        {std::to_string(s.opens), std::to_string(s.opens_without_joins), std::to_string(s.doorway_calls),
         std::to_string(s.consultations), std::to_string(s.unprompted), std::to_string(s.prompted)});
    sum.consultations += s.consultations;
    sum.unprompted += s.unprompted;
    sum.prompted += s.prompted;
    sum.doorway_calls += s.doorway_calls;
    sum.doorway_calls_mcp += s.doorway_calls_mcp;
    sum.doorway_calls_cli += s.doorway_calls_cli;
    sum.opens_served += s.opens_served;
    sum.opens_mcp += s.opens_mcp;
    sum.opens_cli += s.opens_cli;
    sum.opens += s.opens;
    sum.opens_without_joins += s.opens_without_joins;
  }
  using std::to_string;
  text += '\n' + to_string(sessions.size()) + " session(s): " + to_string(sum.consultations) +
          " consultation(s) (mirror reads) — " + to_string(sum.unprompted) + " unprompted, " +
          to_string(sum.prompted) + " prompted; " + to_string(sum.doorway_calls) +
          " doorway call(s) in transcripts (" + to_string(sum.doorway_calls_mcp) + " mcp, " +
          to_string(sum.doorway_calls_cli) + " cli); " + to_string(sum.opens_served) +
          " doorway open(s) served (" + to_string(sum.opens_mcp) + " mcp, " + to_string(sum.opens_cli) +
          " cli; " + to_string(sum.opens) + " returned a map, " + to_string(sum.opens_without_joins) +
          " had no joins).";
  return text;
}

// sessions is taken by value so that each event list can be moved into its row rather than copied.
Json engagement_json(const std::filesystem::path& doorway_log, const std::filesystem::path& engagement_log,
                     std::vector<EngagementCounts> sessions) {
  Json rows = Json::array();
  for (auto& s : sessions) {
    Json row = Json::object();
    row["client"] = s.client;
    row["session_id"] = s.session_id;
    row["opens"] = s.opens;
    row["opens_without_joins"] = s.opens_without_joins;
    row["opens_served"] = s.opens_served;
    row["opens_mcp"] = s.opens_mcp;
    row["opens_cli"] = s.opens_cli;
    row["doorway_calls"] = s.doorway_calls;
    row["doorway_calls_mcp"] = s.doorway_calls_mcp;
    row["doorway_calls_cli"] = s.doorway_calls_cli;
    row["consultations"] = s.consultations;
    row["unprompted"] = s.unprompted;
    row["prompted"] = s.prompted;
    row["events"] = std::move(s.events);
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["doorway_log"] = utf8::path_text(doorway_log);
  out["engagement_log"] = utf8::path_text(engagement_log);
  out["sessions"] = std::move(rows);
  return out;
}

Status run_engagement(const cmd::Engagement& command) {
  const auto doorway_log = doorway_log_path();
  const auto engagement_log = engagement_log_path();
  auto sessions = count_engagement(doorway_log, engagement_log);
  // The text is built before sessions is moved into engagement_json, which empties the event
  // lists; both forms are built whether or not --json was given.
  const std::string text = engagement_text(sessions);
  print_json_or_text(command.json, text, engagement_json(doorway_log, engagement_log, std::move(sessions)));
  return {};
}

}  // namespace korvel
