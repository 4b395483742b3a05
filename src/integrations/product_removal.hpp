// `korvel uninstall --all`: the administrator's removal of the product the
// macOS package installed. It runs the user-level uninstall as one desktop
// user (named, or the console user; never every user implicitly), then
// removes the managed Codex hooks, the app and the command-line tool where a
// package receipt or an earlier run's evidence lists them, and forgets the
// receipts. The evidence file is written before the first receipt is
// forgotten and deleted last, so an interrupted removal can be finished.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

// The fixed product paths, under the system root.
struct ProductPaths {
  std::filesystem::path tool;                  // /usr/local/bin/korvel, a file
  std::filesystem::path app;                   // /Applications/Korvel.app, a directory
  std::filesystem::path managed_requirements;  // /etc/codex/requirements.toml
  std::filesystem::path evidence;              // /var/db/com.orbelcast.korvel.uninstall.json
};
ProductPaths product_removal_paths();

// The package receipts in the order they are forgotten; the last is the
// product receipt, the only one whose file list is read.
inline constexpr std::string_view kReceiptIds[] = {
    "com.orbelcast.korvel.claude-code.pkg", "com.orbelcast.korvel.codex.pkg", "com.orbelcast.korvel.pkg"};

// The command: user and home lookups, the plan, then the dry run's listing
// or (as root only) the steps in order.
Status cmd_uninstall_all(const ProductPaths& paths, const cmd::Uninstall& command);

// Runs program (an absolute path, no shell) with standard input and error on
// the null device; its standard output, invalid UTF-8 replaced, when it
// exits with status 0; nullopt when it cannot start or fails.
std::optional<std::string> run_capture(const std::filesystem::path& program,
                                       const std::vector<std::string>& args);

// The paths a receipt lists, each line taken below the system root; nullopt
// when the receipt is not installed or pkgutil fails.
std::optional<std::vector<std::filesystem::path>> pkg_receipt_files(std::string_view id);
// The paths listed in pkgutil's output: one per non-empty line ("\n" or
// "\r\n" ends), below root.
std::vector<std::filesystem::path> listed_paths(std::string_view output, const std::filesystem::path& root);

// The removal evidence: the paths the product receipt verified, app first.
struct Evidence {
  std::vector<std::filesystem::path> files;
  double recorded_unix = 0;
};
// One compact JSON object: {"files":[...],"recorded_unix":...}.
std::string encode_evidence(const Evidence& evidence);
// Both keys required: a list of texts and a number.
[[nodiscard]] std::expected<Evidence, std::string> parse_evidence(std::string_view text);
// The evidence at path; missing, unreadable or unusable reads as none.
std::optional<Evidence> read_evidence(const std::filesystem::path& path);

// What happens to the app or the command-line tool.
struct PathDecision {
  enum class Kind { Nothing, Remove, Stays };
  Kind kind = Kind::Nothing;
  std::string reason;  // for Stays
  bool operator==(const PathDecision&) const = default;
};
// What the package installed at a path.
enum class PathKind { File, Directory };
// Absent: nothing; a link or the wrong kind of file: stays; otherwise
// removed when the receipt (or, without one, the evidence) lists it.
PathDecision explain_unreceipted_path(const std::optional<std::vector<std::filesystem::path>>& receipt,
                                      const std::optional<Evidence>& evidence,
                                      const std::filesystem::path& path, PathKind expected);

// The user whose integrations go, where the name came from, and the home.
struct TargetUser {
  std::string name;
  std::string source;  // "the console user" or "named with --user"
  std::filesystem::path home;
};

// One step of the plan.
struct RemovalStep {
  enum class Kind {
    TargetUser,
    RemoveManagedHooks,
    RecordEvidence,
    RemovePath,
    ForgetReceipt,
    ForgetEvidence,
    Stays
  };
  Kind kind;
  std::filesystem::path path;                // the file, or the evidence file
  std::string text;                          // the receipt id, or the reason a path stays
  std::vector<std::filesystem::path> files;  // RecordEvidence's paths
  bool operator==(const RemovalStep&) const = default;
};

// The steps in the order they run, from what is on disk now.
std::vector<RemovalStep> plan_product_removal(const ProductPaths& paths);

// The dry-run line of a step.
std::string dry_run_line(const RemovalStep& step, const TargetUser& user, bool purge_local);

}  // namespace korvel
