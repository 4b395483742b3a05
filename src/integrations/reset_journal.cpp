#include "integrations/reset_journal.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBindingMismatch = "explicit targets do not match the reset journal";

OrderedJson receipt_json(const Receipt& r) {
  OrderedJson processes = OrderedJson::array();
  for (const RunningProcess& p : r.running_processes) {
    OrderedJson entry = OrderedJson::object();
    entry["pid"] = p.pid;
    entry["started"] = p.started;
    entry["build_id"] = p.build_id;
    entry["current_build"] = p.current_build;
    processes.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = r.schema_version;
  out["reset_id"] = r.reset_id;
  out["user"] = r.user;
  out["user_home"] = r.user_home;
  out["state_home"] = r.state_home;
  out["phase"] = r.phase;
  out["previous_lifecycle_id"] = json::text_or_null<OrderedJson>(r.previous_lifecycle_id);
  out["lifecycle_id"] = json::text_or_null<OrderedJson>(r.lifecycle_id);
  out["admission_closed"] = r.admission_closed;
  out["integrated_clients"] = r.integrated_clients;
  out["managed_codex_hook"] = r.managed_codex_hook;
  out["signed_out"] = r.signed_out;
  out["application_state_empty"] = r.application_state_empty;
  out["integration_verified"] = r.integration_verified;
  out["verified_at"] = json::text_or_null<OrderedJson>(r.verified_at);
  out["inventory_digest"] = r.inventory_digest;
  out["running_processes"] = std::move(processes);
  return out;
}

// --- Reading with positions -------------------------------------------------

// Reads the text a character at a time, as the library's parser does, and
// notes how far it has read: that is where each parse event happened.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* begin, std::size_t* read)
      : at_(at), begin_(begin), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *read_ = std::max(*read_, static_cast<std::size_t>(at_ - begin_));
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* read_;
};

// A member's place in the document: its keys and indexes, each after '\x1f'.
using Place = std::string;
Place member_place(const Place& parent, std::string_view key) { return parent + '\x1f' + std::string(key); }
Place element_place(const Place& parent, std::size_t index) {
  return parent + '\x1f' + std::to_string(index);
}

// Where each value's text ends, and the first key repeated in an object.
struct TextPositions {
  std::map<Place, std::size_t> ends;
  std::optional<std::pair<std::string, std::size_t>> duplicate;
};

struct PositionRecorder {
  struct Frame {
    bool object = false;
    Place place;
    std::string key;
    std::size_t index = 0;
    std::set<std::string> keys;
  };
  const std::size_t* read;
  TextPositions* out;
  std::vector<Frame> open;

  Place next_place() const {
    if (open.empty()) return {};
    const Frame& f = open.back();
    return f.object ? member_place(f.place, f.key) : element_place(f.place, f.index);
  }
  void value_done(const Place& place) {
    out->ends[place] = *read;
    if (!open.empty() && !open.back().object) ++open.back().index;
  }
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        open.push_back(Frame{event == E::object_start, next_place(), {}, 0, {}});
        break;
      case E::key: {
        Frame& f = open.back();
        f.key = parsed.get<std::string>();
        if (!f.keys.insert(f.key).second && !out->duplicate) out->duplicate = {f.key, *read};
        break;
      }
      case E::object_end:
      case E::array_end: {
        Place place = open.back().place;
        open.pop_back();
        value_done(place);
        break;
      }
      case E::value:
        value_done(next_place());
        break;
    }
    return true;
  }
};

std::string at_line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// The library's own text of a syntax error, without its prefix and position.
std::string syntax_message(const std::string& what) {
  auto start = what.find("parse error");
  if (start == std::string::npos) return what;
  auto colon = what.find(": ", start);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

struct Located {
  std::string_view text;
  const TextPositions& positions;

  // A field reader's problem inside the value at place: a named field's own
  // end when it has one, else the end of the value that lacks it.
  std::string locate(const std::string& problem, const Place& place) const {
    std::size_t offset = text.size();
    if (auto it = positions.ends.find(place); it != positions.ends.end()) offset = it->second;
    auto open = problem.find('`'), close = problem.rfind('`');
    if (!problem.starts_with("missing") && open != std::string::npos && close > open) {
      auto member = positions.ends.find(member_place(place, problem.substr(open + 1, close - open - 1)));
      if (member != positions.ends.end()) offset = member->second;
    }
    return problem + at_line_column(text, offset);
  }
};

std::expected<RunningProcess, std::string> read_process(const Json& value, const Located& at,
                                                        const Place& place) {
  StrictFields f(value, "RunningProcess");
  RunningProcess p;
  p.pid = f.integer<std::uint32_t>("pid");
  p.started = f.text("started");
  p.build_id = f.text("build_id");
  p.current_build = f.flag("current_build");
  if (!f.ok()) return std::unexpected(at.locate(f.error(), place));
  return p;
}

std::expected<Receipt, std::string> read_receipt(const Json& value, const Located& at) {
  const Place top;
  StrictFields f(value, "Receipt");
  Receipt r;
  r.schema_version = f.integer<std::uint32_t>("schema_version");
  r.reset_id = f.text("reset_id");
  r.user = f.text("user");
  r.user_home = f.text("user_home");
  r.state_home = f.text("state_home");
  r.phase = f.text("phase");
  r.previous_lifecycle_id = f.nullable_text("previous_lifecycle_id");
  r.lifecycle_id = f.nullable_text("lifecycle_id");
  r.admission_closed = f.flag("admission_closed");
  const Json* clients = f.array("integrated_clients");
  r.managed_codex_hook = f.flag("managed_codex_hook");
  r.signed_out = f.flag("signed_out");
  r.application_state_empty = f.flag("application_state_empty");
  r.integration_verified = f.flag("integration_verified");
  r.verified_at = f.nullable_text("verified_at");
  r.inventory_digest = f.text("inventory_digest");
  const Json* processes = f.array_or_none("running_processes");
  if (!f.ok()) return std::unexpected(at.locate(f.error(), top));

  const Place clients_place = member_place(top, "integrated_clients");
  for (std::size_t i = 0; clients && i < clients->size(); ++i) {
    if (!(*clients)[i].is_string())
      return std::unexpected(
          at.locate("invalid type for field `integrated_clients`", element_place(clients_place, i)));
    r.integrated_clients.push_back((*clients)[i].get<std::string>());
  }
  const Place processes_place = member_place(top, "running_processes");
  for (std::size_t i = 0; processes && i < processes->size(); ++i) {
    auto p = read_process((*processes)[i], at, element_place(processes_place, i));
    if (!p) return std::unexpected(std::move(p.error()));
    r.running_processes.push_back(std::move(*p));
  }
  return r;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& c : p)
      if (!c.empty() && c != ".") out.push_back(c);
    return out;
  };
  return components(a) == components(b);
}

Status check_mode_accepts(ResetMode mode, std::string_view phase) {
  using namespace reset_phase;
  switch (mode) {
    case ResetMode::Inventory:
      if (phase != kInventoried)
        return refuse("reset has passed inventory; use its existing journal for apply, verify or reopen");
      break;
    case ResetMode::Apply:
      if (phase == kReopened)
        return refuse("this reset was completed and reopened; it cannot be replayed against fresh work");
      break;
    case ResetMode::Verify:
      if (phase != kRepaired && phase != kVerified) return refuse("resume apply before verification");
      break;
    case ResetMode::Reopen:
      if (phase != kVerified && phase != kReopened)
        return refuse("verified empty baseline is required before reopen");
      break;
  }
  return {};
}

Status write_reset_receipt(const fs::path& journal, const Receipt& receipt) {
  return write_file_atomic(journal, json::dump_pretty(receipt_json(receipt)), 0600);
}

std::string receipt_compact_json(const Receipt& receipt) { return json::dump_compact(receipt_json(receipt)); }

std::expected<Receipt, std::string> parse_receipt(std::string_view bytes) {
  if (!json::nesting_within(bytes, json::kMaxNesting))
    return std::unexpected("recursion limit exceeded" + at_line_column(bytes, bytes.size()));
  std::size_t read = 0;
  TextPositions positions;
  PositionRecorder recorder{&read, &positions, {}};
  const CountingIterator first(bytes.data(), bytes.data(), &read);
  const CountingIterator last(bytes.data() + bytes.size(), bytes.data(), &read);
  Json value;
  try {
    value = Json::parse(first, last,
                        [&recorder](int d, Json::parse_event_t e, Json& p) { return recorder(d, e, p); });
  } catch (const Json::parse_error& e) {
    if (positions.duplicate && positions.duplicate->second <= e.byte)
      return std::unexpected("duplicate field `" + positions.duplicate->first + "`" +
                             at_line_column(bytes, positions.duplicate->second));
    return std::unexpected(syntax_message(e.what()) + at_line_column(bytes, e.byte));
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()) + at_line_column(bytes, read));
  }
  if (positions.duplicate)
    return std::unexpected("duplicate field `" + positions.duplicate->first + "`" +
                           at_line_column(bytes, positions.duplicate->second));
  return read_receipt(value, Located{bytes, positions});
}

fs::path journal_lock_path(const fs::path& journal) {
  fs::path lock = journal;
  lock.replace_extension("lock");
  return lock;
}

Status check_receipt_binding(const Receipt& receipt, const ResetTargets& targets) {
  if (receipt.schema_version != 1 || receipt.reset_id != targets.reset_id || receipt.user != targets.user ||
      !same_path(receipt.user_home, targets.user_home) || !same_path(receipt.state_home, targets.state_home))
    return refuse(kBindingMismatch);
  return {};
}

Status write_reset_marker(const fs::path& home, std::string_view reset_id) {
  OrderedJson marker = OrderedJson::object();
  marker["reset_id"] = reset_id;
  return write_file_atomic(reset_marker_path(home), json::dump_compact(marker), 0600);
}

Result<std::string> read_reset_marker(const fs::path& home) {
  auto text = read_file(reset_marker_path(home));
  if (!text) return std::unexpected(std::move(text.error().error));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(CommandError::usage(std::move(value.error())));
  const Json* id = value->is_object() ? json::find(*value, "reset_id") : nullptr;
  if (!id || !id->is_string()) return refuse("invalid reset admission marker");
  return id->get<std::string>();
}

}  // namespace korvel
