/*
 * Plans and carries out the administrator's removal of the packaged product. It finds one target
 * user, builds an ordered list of RemovalStep values from what is on disk now, then either prints
 * each step's dry-run line or, as root, runs the steps in order and stops at the first failure.
 * The plan starts with the per-user removal run through sudo. It then handles the managed hooks
 * file, the evidence record, the app, the receipts and the tool, and forgets the evidence last.
 * Receipt file lists come from pkgutil through run_capture. The evidence file lets a later run
 * still remove paths after their receipt was forgotten.
 */
#include "integrations/product_removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "clients/client_files.hpp"
#include "foundation/files.hpp"
#include "foundation/timefmt.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/standard_output.hpp"
#include "platform/system_root.hpp"
#include "platform/tree_remove.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Kind = RemovalStep::Kind;

// The only receipt whose file list decides what is removed. The planner reads it once and reuses
// that result for its forget step.
constexpr std::string_view kProductReceipt = "com.orbelcast.korvel.pkg";
// dscl prints the record as this prefix followed by the path, and the home is whatever follows it,
// trimmed.
constexpr std::string_view kHomePrefix = "NFSHomeDirectory:";
// What pkgutil, dscl or stat may print; a receipt list is the largest.
constexpr std::size_t kCaptureCap = std::size_t{64} << 20;
// The lookups and pkgutil have no time limit of their own; this only keeps
// a hung tool from holding the removal forever.
constexpr double kCaptureDeadlineSecs = 600;

// Reasons printed after "stays:", both in the dry-run listing and in a real run.
constexpr std::string_view kNotKorvels = "it is not Korvel's (its first line is not Korvel's marker)";
constexpr std::string_view kLink = "it is a symbolic link, not the file the package installed";
constexpr std::string_view kWrongKind = "it is not the kind of file the package installed";
constexpr std::string_view kNotListed = "the package's receipt does not list it";
constexpr std::string_view kNoReceipt =
    "no package receipt lists it (it was not installed by the Korvel package, or the receipt is gone); remove it by hand if it is Korvel's";

// Tools are resolved through system_path, the same mapping the product paths go through, so
// lookups and removals use one root.
fs::path tool_path(std::string_view absolute) { return system_path(absolute); }

// The comparison is purely lexical, with no file system access. "/a/./b" matches "/a/b", but a
// symbolic link never matches its target.
bool lexically_same(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// True when any entry names path after normalization; an empty list lists nothing.
bool lists(const std::vector<fs::path>& list, const fs::path& path) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& p) { return lexically_same(p, path); });
}

// An empty name (a failed or silent console lookup), root and two system account names are never
// taken as a desktop user.
bool refused_name(std::string_view name) {
  return name.empty() || name == "root" || name == "loginwindow" || name == "_mbsetupuser";
}

// The user comes from --user or else from the owner of /dev/console, and either way a refused name
// stops here. The home must come from the directory service and be an existing directory, or the
// command ends before any plan is made.
Result<TargetUser> find_target_user(const std::optional<std::string>& named) {
  TargetUser user;
  if (named) {
    if (refused_name(*named))
      return std::unexpected(CommandError::usage(
          "'" + *named + "' is not a desktop user whose Korvel integrations can be removed."));
    user.name = *named;
    user.source = "named with --user";
  } else {
    // stat -f %Su prints the user name owning the console device. A failed run gives an empty name
    // and so the refusal below.
    auto console = run_capture(tool_path("/usr/bin/stat"), {"-f", "%Su", "/dev/console"});
    std::string name = console ? std::string(trim_white_space(*console)) : "";
    if (refused_name(name))
      return std::unexpected(CommandError::usage(
          "No desktop user is logged in at the console. Name the user whose Korvel integrations to remove: `sudo korvel uninstall --all --user <name>`. Korvel never removes every user's implicitly."));
    user.name = std::move(name);
    user.source = "the console user";
  }
  auto record =
      run_capture(tool_path("/usr/bin/dscl"), {".", "-read", "/Users/" + user.name, "NFSHomeDirectory"});
  std::string_view text = record ? trim_white_space(*record) : std::string_view();
  // A record without the prefix, including a failed lookup, leaves home empty and ends in the
  // error below.
  std::string_view home =
      text.starts_with(kHomePrefix) ? trim_white_space(text.substr(kHomePrefix.size())) : "";
  // stat follows links, so a home that is a link to a directory passes.
  struct stat st {};
  if (home.empty() || ::stat(std::string(home).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(CommandError::usage("Cannot resolve the home directory of '" + user.name +
                                               "'; nothing was removed."));
  user.home = std::string(home);
  return user;
}

// Example: {"/a", "/b"} with ", " gives "/a, /b"; an empty list gives an empty string.
std::string joined(const std::vector<fs::path>& files, std::string_view separator) {
  std::string out;
  for (const fs::path& f : files) out += (out.empty() ? "" : std::string(separator)) + f.string();
  return out;
}

// A Nothing decision adds no step, so an absent app or tool leaves no trace in the plan.
void add_decision(std::vector<RemovalStep>& plan, const PathDecision& decision, const fs::path& path) {
  if (decision.kind == PathDecision::Kind::Remove) plan.push_back({Kind::RemovePath, path, "", {}});
  if (decision.kind == PathDecision::Kind::Stays) plan.push_back({Kind::Stays, path, decision.reason, {}});
}

// The user-level removal, run as the user through sudo and env.
Status run_as_target_user(const TargetUser& user, bool purge_local) {
  // The child is this same running binary, so the user-level removal runs the same build as the
  // system-level one.
  auto exe = current_executable_path();
  if (!exe)
    return std::unexpected(CommandError::other("cannot locate the korvel binary: " + os_error_text(ENOENT)));
  // sudo -H sets HOME, and env sets HOME, USER and LOGNAME explicitly, so the child sees the
  // target user even where sudo keeps the caller's environment.
  std::vector<std::string> args = {"-H",
                                   "-u",
                                   user.name,
                                   tool_path("/usr/bin/env").string(),
                                   "HOME=" + user.home.string(),
                                   "USER=" + user.name,
                                   "LOGNAME=" + user.name,
                                   exe->string(),
                                   "uninstall",
                                   "--all",
                                   "--as-target-user"};
  if (purge_local) args.emplace_back("--purge-local");
  // The user's state home is their own ~/.korvel: the administrator's
  // KORVEL_HOME must not reach the child where sudo keeps the environment.
  ::unsetenv("KORVEL_HOME");
  // Flushed first so the lines printed so far come out before anything the child prints.
  standard_output().flush();
  auto status = run_attached(tool_path("/usr/bin/sudo").string(), args);
  if (!status) return std::unexpected(io_error_to_error(status.error()));
  // A nonzero exit ends the whole plan here: TargetUser is the first step, so no system file has
  // been touched yet.
  if (*status != 0)
    return std::unexpected(CommandError::api(
        "the removal for " + user.name +
        " did not finish (see above); nothing of the system was removed. Run `sudo korvel uninstall --all` again once it can."));
  return {};
}

// Uses unlink rather than a tree removal because the hooks and evidence are single files, and
// unlink removes a link itself, not its target.
Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno_to_error());
  return {};
}

// Runs one step and reports it. Any error returns at once, so cmd_uninstall_all stops before the
// next step.
Status carry_out(const RemovalStep& step, const TargetUser& user, bool purge_local,
                 const ProductPaths& paths) {
  switch (step.kind) {
    case Kind::TargetUser:
      return run_as_target_user(user, purge_local);
    case Kind::RemoveManagedHooks:
      if (auto ok = remove_file(step.path); !ok) return ok;
      standard_output() << "removed managed hooks " << step.path.string() << "\n";
      return {};
    case Kind::RecordEvidence:
      // The write is atomic with mode 0644, so an interruption leaves either the old evidence or
      // the complete new one.
      if (auto ok = write_file_atomic(step.path, encode_evidence({step.files, now_unix()}), 0644); !ok)
        return ok;
      standard_output() << "recorded the removal evidence " << step.path.string() << "\n";
      return {};
    case Kind::RemovePath:
      // The app directory or tool file is removed without following symbolic links; the planner
      // never plans a removal for a link.
      if (auto ec = remove_tree_nofollow(step.path)) return std::unexpected(from_io_error(ec));
      standard_output() << "removed " << step.path.string() << "\n";
      return {};
    case Kind::ForgetReceipt:
      // Only pkgutil's exit status counts; its output is discarded.
      if (!run_capture(tool_path("/usr/sbin/pkgutil"), {"--forget", step.text}))
        return std::unexpected(CommandError::other("pkgutil could not forget the receipt " + step.text));
      standard_output() << "forgot the package receipt " << step.text << "\n";
      return {};
    case Kind::ForgetEvidence:
      // An evidence file that is already gone counts as forgotten, so this last step does not fail
      // on its absence.
      if (!exists_as_is(paths.evidence)) return {};
      if (auto ok = remove_file(paths.evidence); !ok) return ok;
      standard_output() << "forgot the removal evidence " << paths.evidence.string() << "\n";
      return {};
    case Kind::Stays:
      standard_output() << "note: " << step.path.string() << " stays: " << step.text << "\n";
      return {};
  }
  return {};
}

}  // namespace

// Every fixed path goes through system_path, so it compares with receipt paths anchored at
// system_root.
ProductPaths product_removal_paths() {
  return {system_path("/usr/local/bin/korvel"), system_path("/Applications/Korvel.app"),
          system_path("/etc/codex/requirements.toml"),
          system_path("/var/db/com.orbelcast.korvel.uninstall.json")};
}

// Output is capped at kCaptureCap bytes and the wait at kCaptureDeadlineSecs. Sanitizing keeps
// later text handling on valid UTF-8.
std::optional<std::string> run_capture(const fs::path& program, const std::vector<std::string>& args) {
  auto output = run_for_output(program.string(), args, kCaptureCap, kCaptureDeadlineSecs);
  if (!output) return std::nullopt;
  return utf8::sanitize(*output);
}

// Example: "Applications/X.app\r\n/usr/local/bin/t\n\n" under "/" gives "/Applications/X.app" and
// "/usr/local/bin/t". The \r is dropped, the leading slash is ignored, and the trailing empty line
// is skipped.
std::vector<fs::path> listed_paths(std::string_view output, const fs::path& root) {
  std::vector<fs::path> paths;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Relative below the root, whatever the line starts with.
    if (!line.empty()) paths.push_back(root / fs::path(line).relative_path());
    // A last line without a newline was still taken above; npos then ends the loop.
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return paths;
}

// Files are anchored at system_root so they compare equal with the product paths.
std::optional<std::vector<fs::path>> pkg_receipt_files(std::string_view id) {
  auto output = run_capture(tool_path("/usr/sbin/pkgutil"), {"--files", std::string(id)});
  if (!output) return std::nullopt;
  return listed_paths(*output, system_root());
}

// The lambda reads files and recorded_unix from the strict field reader. parse_record runs it
// under the record name "Evidence".
std::expected<Evidence, std::string> parse_evidence(std::string_view text) {
  return parse_record(text, "Evidence", [](StrictFields& f) {
    Evidence evidence;
    for (std::string& file : f.texts("files")) evidence.files.emplace_back(std::move(file));
    evidence.recorded_unix = f.number("recorded_unix");
    return evidence;
  });
}

std::optional<Evidence> read_evidence(const fs::path& path) {
  // Without usable evidence only what the receipt lists is removed.
  return or_absent(read_record_file(path, parse_evidence));
}

// Paths are written in list order; the planner pushes the app before the tool.
std::string encode_evidence(const Evidence& evidence) {
  Json files = Json::array();
  for (const fs::path& f : evidence.files) files.push_back(f.string());
  return Json{{"files", std::move(files)}, {"recorded_unix", evidence.recorded_unix}}.dump();
}

// Decides by lstat, so a link is seen as a link and never followed. Example: with a receipt that
// lists only the tool, a real app directory stays with kNotListed even if the evidence lists it.
// The evidence counts only when pkgutil gave no receipt at all.
PathDecision explain_unreceipted_path(const std::optional<std::vector<fs::path>>& receipt,
                                      const std::optional<Evidence>& evidence, const fs::path& path,
                                      PathKind expected) {
  using K = PathDecision::Kind;
  struct stat st {};
  // Any lstat failure, not only a missing path, yields Nothing, so the path gets no step.
  if (::lstat(path.c_str(), &st) != 0) return {K::Nothing, ""};
  if (S_ISLNK(st.st_mode)) return {K::Stays, std::string(kLink)};
  // A directory where a file was expected, or the reverse, is kept rather than removed.
  if (S_ISDIR(st.st_mode) != (expected == PathKind::Directory)) return {K::Stays, std::string(kWrongKind)};
  if (receipt)
    return lists(*receipt, path) ? PathDecision{K::Remove, ""}
                                 : PathDecision{K::Stays, std::string(kNotListed)};
  if (evidence && lists(evidence->files, path)) return {K::Remove, ""};
  return {K::Stays, std::string(kNoReceipt)};
}

// Example: the receipt lists both app and tool, and there is no evidence file. Both decide Remove
// and new_files is {app, tool}, both unrecorded. The plan is then TargetUser, RecordEvidence,
// remove the app, forget each installed receipt, remove the tool, ForgetEvidence.
std::vector<RemovalStep> plan_product_removal(const ProductPaths& paths) {
  std::vector<RemovalStep> plan{{Kind::TargetUser, {}, "", {}}};
  // The managed requirements file is removed only when its first line is the marker. A read error
  // or a different first line leaves it with a Stays note.
  if (exists_as_is(paths.managed_requirements)) {
    auto ours = file_starts_with(paths.managed_requirements, kManagedHeader);
    if (ours && *ours)
      plan.push_back({Kind::RemoveManagedHooks, paths.managed_requirements, "", {}});
    else
      plan.push_back({Kind::Stays, paths.managed_requirements, std::string(kNotKorvels), {}});
  }
  // Read once: this receipt drives both path decisions and whether the product receipt is
  // forgotten.
  const auto receipt = pkg_receipt_files(kProductReceipt);
  const auto evidence = read_evidence(paths.evidence);
  const PathDecision app = explain_unreceipted_path(receipt, evidence, paths.app, PathKind::Directory);
  const PathDecision tool = explain_unreceipted_path(receipt, evidence, paths.tool, PathKind::File);

  std::vector<fs::path> new_files;
  if (app.kind == PathDecision::Kind::Remove) new_files.push_back(paths.app);
  if (tool.kind == PathDecision::Kind::Remove) new_files.push_back(paths.tool);
  // Evidence is rewritten when any path to remove is missing from it. If the existing evidence
  // already lists every such path, nothing is written.
  const bool unrecorded = std::any_of(new_files.begin(), new_files.end(), [&](const fs::path& f) {
    return !evidence || !lists(evidence->files, f);
  });
  // RecordEvidence precedes every ForgetReceipt, so after a receipt is forgotten a rerun can still
  // authorize removal from the evidence.
  if (unrecorded) plan.push_back({Kind::RecordEvidence, paths.evidence, "", new_files});
  // The app's step comes before the receipts are forgotten and the tool's after them.
  add_decision(plan, app, paths.app);
  for (std::string_view id : kReceiptIds) {
    // Other receipts are probed with pkgutil --files; one whose lookup fails is treated as not
    // installed and gets no forget step.
    bool installed = id == kProductReceipt ? receipt.has_value() : pkg_receipt_files(id).has_value();
    if (installed) plan.push_back({Kind::ForgetReceipt, {}, std::string(id), {}});
  }
  add_decision(plan, tool, paths.tool);
  // Evidence is forgotten only when neither path stays and evidence exists or is about to be
  // written. When a path stays, the evidence is kept for a later run.
  const bool stays = app.kind == PathDecision::Kind::Stays || tool.kind == PathDecision::Kind::Stays;
  if (!stays && (evidence || !new_files.empty()))
    plan.push_back({Kind::ForgetEvidence, paths.evidence, "", {}});
  return plan;
}

// One line per step, in plan order. The TargetUser line names the state home under the target's
// home whether or not --purge-local is set.
std::string dry_run_line(const RemovalStep& step, const TargetUser& user, bool purge_local) {
  switch (step.kind) {
    case Kind::TargetUser: {
      const std::string state_home = (user.home / ".korvel").string();
      return "as " + user.name +
             ": record the removal once, remove Korvel's Claude Code and Codex integrations" +
             (purge_local ? ", and remove " + state_home + " through the common drain"
                          : " (" + state_home + " stays; --purge-local removes it too)");
    }
    case Kind::RemoveManagedHooks:
      return "remove the managed Codex hooks " + step.path.string();
    case Kind::RecordEvidence:
      return "record the removal evidence (" + joined(step.files, ", ") +
             " verified by the receipt), before any receipt is forgotten";
    case Kind::RemovePath:
      return "remove " + step.path.string();
    case Kind::ForgetReceipt:
      return "forget the package receipt " + step.text;
    case Kind::ForgetEvidence:
      return "forget the removal evidence, last";
    case Kind::Stays:
      return step.path.string() + " stays: " + step.text;
  }
  return {};
}

// The user lookup and plan come before the privilege check, so a dry run works without root. A
// real run needs effective user id 0 and then runs every step in order, stopping at the first
// error.
Status cmd_uninstall_all(const ProductPaths& paths, const cmd::Uninstall& command) {
  auto user = find_target_user(command.user);
  if (!user) return std::unexpected(user.error());
  const std::vector<RemovalStep> plan = plan_product_removal(paths);
  const std::string target_line =
      "target user: " + user->name + " (" + user->source + "), home " + user->home.string() + "\n";
  const bool root = ::geteuid() == 0;
  if (command.dry_run) {
    standard_output() << "DRY RUN — nothing removed and nothing recorded. `korvel uninstall --all` would:\n\n"
                      << target_line;
    for (const RemovalStep& step : plan)
      standard_output() << "  " << dry_run_line(step, *user, command.purge_local) << "\n";
    if (!root) standard_output() << "\nRun it as an administrator: `sudo korvel uninstall --all`.\n";
    return {};
  }
  if (!root)
    return std::unexpected(CommandError::usage(
        "Product uninstall removes files under /usr/local/bin, /Applications and /etc/codex and needs an administrator: run `sudo korvel uninstall --all` (add --dry-run to see the plan first). `korvel uninstall <client>` removes one integration without one."));

  standard_output() << target_line;
  for (const RemovalStep& step : plan)
    if (auto ok = carry_out(step, *user, command.purge_local, paths); !ok) return ok;

  // Only the app and the tool make the removal incomplete; a managed hooks file that stays does
  // not.
  std::string kept;
  for (const RemovalStep& step : plan)
    if (step.kind == Kind::Stays && (step.path == paths.app || step.path == paths.tool))
      kept += (kept.empty() ? "" : "; ") + step.path.string() + " (" + step.text + ")";
  // Example: if the tool stays because the receipt does not list it, the command fails naming the
  // tool path with kNotListed in parentheses.
  if (!kept.empty())
    return std::unexpected(CommandError::other(
        "Korvel is not fully removed: " + kept +
        " stays. A Korvel doorway that is still running ends when its client restarts it; none was stopped."));
  standard_output()
      << "Korvel is removed. A Korvel doorway that is still running ends when its client restarts it: restart the Codex (ChatGPT) app and reopen Claude Code sessions. None was stopped.\n";
  return {};
}

}  // namespace korvel
