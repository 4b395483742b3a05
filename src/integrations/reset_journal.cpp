/*
 * Turns the reset journal's Receipt into JSON and back, and holds the checks that tie a journal to
 * the command's targets and a mode to the journal's phase. receipt_json fixes the key order for
 * both the pretty journal file, written atomically with mode 0600, and the compact line the
 * command prints. Parsing keeps text positions, so every problem names a line and column:
 * StrictFields reads each record, then array elements are checked one by one. The admission marker
 * placed in the state home is a separate small JSON object carrying only the reset id.
 */
#include "integrations/reset_journal.hpp"

#include <utility>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "util/json.hpp"
#include "util/located_json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBindingMismatch = "explicit targets do not match the reset journal";

// Keys are written in a fixed order, and absent optional ids become JSON null.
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

// A field reader's problem with record, placed after the value it concerns.
std::string placed(const LocatedJson& doc, std::string_view text, const Json& record,
                   const std::string& problem) {
  // Appends the line and column just past the value the problem concerns, so the message points at
  // the offending field.
  return problem + at_line_column(position_after(text, doc.end_of_problem(record, problem)));
}

std::expected<RunningProcess, std::string> read_process(const LocatedJson& doc, std::string_view text,
                                                        const Json& value) {
  StrictFields f(value, "RunningProcess");
  RunningProcess p;
  p.pid = f.integer<std::uint32_t>("pid");
  p.started = f.text("started");
  p.build_id = f.text("build_id");
  p.current_build = f.flag("current_build");
  // A bad field is reported at the end of this process object.
  if (!f.ok()) return std::unexpected(placed(doc, text, value, f.error()));
  return p;
}

std::expected<Receipt, std::string> read_receipt(const LocatedJson& doc, std::string_view text) {
  const Json& value = doc.value();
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
  // The loops below test for null pointers, so an absent running_processes array yields an empty
  // list.
  const Json* processes = f.array_or_none("running_processes");
  if (!f.ok()) return std::unexpected(placed(doc, text, value, f.error()));

  for (std::size_t i = 0; clients && i < clients->size(); ++i) {
    // A non-string client is reported at that element's own position, not at the record.
    if (!(*clients)[i].is_string())
      return std::unexpected(placed(doc, text, (*clients)[i], "invalid type for field `integrated_clients`"));
    r.integrated_clients.push_back((*clients)[i].get<std::string>());
  }
  for (std::size_t i = 0; processes && i < processes->size(); ++i) {
    auto p = read_process(doc, text, (*processes)[i]);
    if (!p) return std::unexpected(std::move(p.error()));
    r.running_processes.push_back(std::move(*p));
  }
  return r;
}

}  // namespace

// Compares components without touching the filesystem: empty components and "." are dropped, so
// "/a/b/" equals "/a/./b", but ".." is not resolved, so "/a/x/../b" differs from "/a/b".
bool same_path(const fs::path& a, const fs::path& b) {
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& c : p)
      if (!c.empty() && c != ".") out.push_back(c);
    return out;
  };
  return components(a) == components(b);
}

// Phase rules: inventory only while inventoried; apply in any phase but reopened; verify after
// repaired or verified; reopen after verified, or again once reopened.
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

std::string encode_receipt(const Receipt& receipt) { return json::dump_pretty(receipt_json(receipt)); }

Status write_reset_receipt(const fs::path& journal, const Receipt& receipt) {
  return write_file_atomic(journal, encode_receipt(receipt), 0600);
}

std::string receipt_compact_json(const Receipt& receipt) { return json::dump_compact(receipt_json(receipt)); }

std::expected<Receipt, std::string> parse_receipt(std::string_view bytes) {
  auto doc = parse_located(bytes);
  if (doc) return read_receipt(*doc, bytes);
  const JsonTextProblem& p = doc.error();
  if (p.kind == JsonTextProblem::Kind::TooDeep)
    return std::unexpected("recursion limit exceeded" + at_line_column(position_after(bytes, bytes.size())));
  return std::unexpected(p.message + at_line_column(position_after(bytes, p.read)));
}

// "/r/reset.json" gives "/r/reset.lock"; a journal with no extension gets ".lock" appended.
fs::path journal_lock_path(const fs::path& journal) {
  fs::path lock = journal;
  lock.replace_extension("lock");
  return lock;
}

Status check_receipt_binding(const Receipt& receipt, const ResetTargets& targets) {
  // Only schema version 1 binds; home paths are compared by components, so a trailing slash on a
  // target does not cause a mismatch.
  if (receipt.schema_version != 1 || receipt.reset_id != targets.reset_id || receipt.user != targets.user ||
      !same_path(receipt.user_home, targets.user_home) || !same_path(receipt.state_home, targets.state_home))
    return refuse(kBindingMismatch);
  return {};
}

std::string encode_reset_marker(std::string_view reset_id) {
  OrderedJson marker = OrderedJson::object();
  marker["reset_id"] = reset_id;
  return json::dump_compact(marker);
}

std::expected<std::string, std::string> parse_reset_marker(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  const Json* id = value->is_object() ? json::find(*value, "reset_id") : nullptr;
  // Any JSON object with a string reset_id is accepted; other keys are ignored.
  if (!id || !id->is_string()) return std::unexpected("invalid reset admission marker");
  return id->get<std::string>();
}

Status write_reset_marker(const fs::path& home, std::string_view reset_id) {
  return write_file_atomic(reset_marker_path(home), encode_reset_marker(reset_id), 0600);
}

Result<std::string> read_reset_marker(const fs::path& home) {
  auto text = read_file(reset_marker_path(home));
  if (!text) return std::unexpected(std::move(text.error().error));
  auto id = parse_reset_marker(*text);
  // A read failure passes through unchanged, while an unparsable marker becomes a refusal.
  if (!id) return refuse(id.error());
  return std::move(*id);
}

}  // namespace korvel
