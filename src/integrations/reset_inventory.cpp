/*
 * Examines a state home before and during an operator reset. inventory_state_home checks the home
 * is proven and its integration records are classified, then gathers the integrated clients, the
 * lifecycle id, the managed Codex hook, the sign-out state, a content digest and the korvel
 * processes using the home into a new Receipt, writing nothing. The digest recurses through
 * directories in byte order of names, hashing each relative path and each file's bytes, so an
 * unchanged tree yields the same hex string. The process scan keeps this uid's processes whose
 * executable name begins with "korvel", takes each one's state home from its environment, and
 * takes its build from image records or the executable. check_running_processes repeats that scan
 * in later steps and rewrites the journal before refusing when a process is off the current build.
 */
#include "integrations/reset_inventory.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clients/client_files.hpp"
#include "clients/integration_records.hpp"
#include "clients/integration_state.hpp"
#include "doorway/process_table.hpp"
#include "doorway/registry.hpp"
#include "foundation/files.hpp"
#include "foundation/lifecycle.hpp"
#include "foundation/state_paths.hpp"
#include "integrations/purge_guard.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Files are hashed in chunks of this size, so a large file never has to be held in memory whole.
constexpr std::size_t kDigestReadBytes = 64 * 1024;
// Output cap and deadline for the single ps query that process_passed_over makes.
constexpr std::size_t kPsOutputCap = 64 * 1024;
constexpr double kPsDeadlineSecs = 60;

std::unexpected<CommandError> io_failure(const std::error_code& ec) {
  return std::unexpected(io_error_to_error(ec));
}

// The entries of dir in listing order.
Result<std::vector<fs::directory_entry>> list_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // A failure either opening the directory or advancing through it ends the loop, and the partial
  // list is then discarded in favour of the error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  if (ec) return io_failure(ec);
  return out;
}

// integration.json may name only the two clients, each integrated or removed.
Status classify_integration_record(const fs::path& state_home) {
  const fs::path path = integration_record_path(state_home);
  struct stat st {};
  // Any stat failure, a missing file included, counts as having no record, so there is nothing to
  // classify.
  if (::stat(path.c_str(), &st) != 0) return {};
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error().error));
  auto document = json::parse(*text);
  if (!document) return refuse("invalid integration inventory: " + document.error());
  if (!document->is_object()) return refuse("integration inventory is not an object");
  for (const auto& [key, value] : document->items()) {
    const Json* state = value.is_object() ? json::find(value, "state") : nullptr;
    const bool known_client = key == "claude-code" || key == "codex";
    const bool classified =
        state && state->is_string() && (*state == kStateIntegrated || *state == kStateRemoved);
    // One bad entry refuses the whole inventory: a key other than the two clients, a non-object
    // value, or a state that is missing, not a string, or neither integrated nor removed.
    if (!known_client || !classified)
      return refuse("unclassified integration record; resolve before inventory");
  }
  return {};
}

// Any failure to read the lifecycle id becomes nullopt, which the journal stores as null.
std::optional<std::string> lifecycle_id_text() {
  auto id = read_lifecycle_id();
  return id ? std::optional<std::string>(id->id) : std::nullopt;
}

bool exists_unfollowed(const fs::path& path) {
  struct stat st {};
  // lstat, so a dangling symlink still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

// The state home a process's environment names: the last non-empty
// KORVEL_HOME, else the last non-empty HOME joined with ".korvel".
std::optional<fs::path> home_from_environment(const std::vector<std::string>& env) {
  std::optional<std::string> korvel_home_value, home_value;
  for (const std::string& entry : env) {
    // Later entries overwrite earlier ones and empty values are skipped: ["HOME=/u",
    // "KORVEL_HOME="] leaves only HOME set and yields /u/.korvel.
    if (entry.starts_with("KORVEL_HOME=") && entry.size() > 12) korvel_home_value = entry.substr(12);
    if (entry.starts_with("HOME=") && entry.size() > 5) home_value = entry.substr(5);
  }
  // KORVEL_HOME wins over HOME wherever each appears in the environment.
  if (korvel_home_value) return fs::path(*korvel_home_value);
  if (home_value) return fs::path(*home_value) / ".korvel";
  return std::nullopt;
}

// Whether a process whose home could not be read is gone or a zombie, so
// that it can be passed over.
Result<bool> process_passed_over(std::uint32_t pid) {
  // Signal 0 only probes; ESRCH means the pid has exited since the table was read. Other failures,
  // such as EPERM, fall through to ps.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  auto stat =
      run_for_output("/bin/ps", {"-p", std::to_string(pid), "-o", "stat="}, kPsOutputCap, kPsDeadlineSecs);
  if (stat) {
    auto word = trim_white_space(*stat);
    // Empty output means ps no longer reports the pid; a leading Z marks a zombie. Either way the
    // process holds no state home.
    if (word.empty() || word.starts_with('Z')) return true;
  }
  // A live process, or a failed ps, stops the whole scan instead of being skipped.
  return refuse("cannot identify the state home of Korvel pid " + std::to_string(pid) +
                "; reset is incomplete");
}

// A plain name of at least six bytes that begins with "korvel".
bool korvel_program_name(const fs::path& executable) {
  // Only the final component counts: "/opt/bin/korvel-agent" qualifies, "/usr/bin/mykorvel" does
  // not.
  const std::string name = executable.filename().string();
  return name.size() >= 6 && name.starts_with("korvel");
}

std::string build_of(const ProcessEntry& entry, const fs::path& executable,
                     const std::vector<ImageRecord>& images, const fs::path& state_home) {
  for (const ImageRecord& image : images) {
    // Matching the start time as well as the pid keeps a record left by an earlier process with a
    // reused pid from applying.
    if (image.pid != entry.pid || image.started != entry.lstart) continue;
    if (image.home != state_home.string() && !same_path(image.home, state_home)) continue;
    // A record in transition reports "transitioning" instead of its build id, so the comparison in
    // the scan treats it as a different build.
    return image.state == "transitioning" ? std::string("transitioning") : image.build_id;
  }
  // With no matching record, the build is derived from the executable and the process start time.
  return own_build_identity(executable, entry.started);
}

}  // namespace

Status walk_state_home(const fs::path& path) {
  struct stat st {};
  // lstat sees links themselves; the walk is depth-first and stops at the first refusal or I/O
  // error.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_to_error());
  if (S_ISLNK(st.st_mode)) return refuse("reset refuses symlink " + path.string());
  if (S_ISREG(st.st_mode)) return {};
  if (!S_ISDIR(st.st_mode)) return refuse("reset refuses non-regular state entries");
  auto entries = list_entries(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const fs::directory_entry& entry : *entries)
    if (auto ok = walk_state_home(entry.path()); !ok) return ok;
  return {};
}

Status list_dir_sorted(const fs::path& root, const fs::path& dir, Hasher& digest) {
  auto entries = list_entries(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Byte order of the names: std::string compares as unsigned bytes.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const fs::directory_entry& a, const fs::directory_entry& b) {
                     return a.path().filename().string() < b.path().filename().string();
                   });
  // Bookkeeping names are skipped only directly under root; the same name deeper in the tree is
  // hashed.
  const bool at_top = dir == root;
  std::vector<char> buffer;
  for (const fs::directory_entry& entry : *entries) {
    const std::string name = entry.path().filename().string();
    if (at_top && is_bookkeeping_entry(name)) continue;
    // The path is hashed relative to root, so the same tree at another location digests the same,
    // while a rename changes the digest even when the bytes do not.
    digest.update(utf8::sanitize(entry.path().lexically_relative(root).string()));
    std::error_code ec;
    // symlink_status reports a link as a link, so a link to a directory is not descended into; it
    // goes to open_regular with LastLink::Refuse like any other non-directory.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return io_failure(ec);
    if (fs::is_directory(status)) {
      if (auto ok = list_dir_sorted(root, entry.path(), digest); !ok) return ok;
      continue;
    }
    auto file = open_regular(entry.path(), O_RDONLY, 0, LastLink::Refuse);
    if (!file) return std::unexpected(std::move(file.error().error));
    // Allocated on the first file and reused for every later one.
    buffer.resize(kDigestReadBytes);
    for (;;) {
      ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
      // A read interrupted by a signal is retried, not treated as failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_to_error());
      if (n == 0) break;
      digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  return {};
}

Result<std::string> inventory_digest(const fs::path& state_home) {
  Hasher digest = Hasher::sha256();
  if (auto ok = list_dir_sorted(state_home, state_home, digest); !ok)
    return std::unexpected(std::move(ok.error()));
  return digest.finish_hex();
}

Result<bool> classify_managed_codex_hook() {
  // ENOENT means no managed file and yields false; any other read error propagates.
  auto text = read_file(managed_requirements_path(), kClientFileCapBytes);
  if (!text) {
    if (text.error().errnum == ENOENT) return false;
    return std::unexpected(std::move(text.error().error));
  }
  // The package header marks the file as managed, whatever hooks it holds.
  if (text->starts_with(kManagedHeader)) return true;
  // Without the header, any one of these hook commands is refused so that reset does not install
  // user hooks alongside them.
  for (std::string_view hook : {"hook-rewrite codex", "hook-sync codex", "hook-authorize codex"})
    if (text->find(hook) != std::string::npos)
      return refuse("unclassified managed Codex Korvel hooks; refusing to install duplicate user hooks");
  return false;
}

Result<std::optional<std::string>> first_application_entry(const fs::path& state_home) {
  auto entries = list_entries(state_home);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Listing order, not sorted: with several application entries, which name is reported depends on
  // the directory.
  for (const fs::directory_entry& entry : *entries) {
    const std::string name = entry.path().filename().string();
    if (is_bookkeeping_entry(name) || name == "integration.json") continue;
    // An empty mirror directory is not application state; a non-empty one is reported as "mirror".
    if (name == "mirror") {
      auto inside = list_entries(entry.path());
      if (!inside) return std::unexpected(std::move(inside.error()));
      if (inside->empty()) continue;
    }
    return utf8::sanitize(name);
  }
  return std::nullopt;
}

Result<std::vector<RunningProcess>> scan_korvel_processes(const ResetTargets& targets, std::string_view exe) {
  auto table = list_processes(kResetPsFormat);
  // An unreadable process table refuses rather than assuming nothing is running.
  if (!table) return refuse("cannot inspect running Korvel processes; reset is incomplete");
  // Every matched process's build string is compared against this executable's build id.
  auto current = file_build_id(fs::path(std::string(exe)));
  if (!current) return refuse("cannot identify reset executable build");
  const std::vector<ImageRecord> images = read_image_records();
  const std::string own_uid = std::to_string(::geteuid());
  const auto own_pid = static_cast<std::uint32_t>(::getpid());

  std::vector<RunningProcess> found;
  for (const ProcessEntry& entry : *table) {
    // The table's user column is the numeric uid, so it is compared with the effective uid as
    // text.
    if (entry.pid == own_pid || entry.user != own_uid) continue;
    // The table's command column is the kernel's short name on Linux.
    const fs::path executable = process_executable(static_cast<pid_t>(entry.pid)).value_or(entry.command);
    if (!korvel_program_name(executable)) continue;

    std::optional<fs::path> home;
    if (auto env = process_environment(static_cast<pid_t>(entry.pid))) home = home_from_environment(*env);
    // A process with no readable home is skipped only when it has gone or is a zombie; otherwise
    // the scan refuses.
    if (!home) {
      auto passed = process_passed_over(entry.pid);
      if (!passed) return std::unexpected(std::move(passed.error()));
      continue;
    }
    if (!home->is_absolute())
      return refuse(
          "Korvel pid " + std::to_string(entry.pid) +
          " uses a relative state home which cannot be safely classified; let it finish before reset");
    std::error_code ec;
    // Canonicalizing resolves links to the target home; if it fails, for instance because the path
    // no longer exists, the raw path is compared.
    fs::path canonical = fs::canonical(*home, ec);
    if (ec) canonical = *home;
    if (!same_path(canonical, targets.state_home)) continue;

    std::string build = build_of(entry, executable, images, targets.state_home);
    // Exact string equality, so "transitioning" or a build derived another way counts as not
    // current.
    const bool current_build = build == *current;
    found.push_back(RunningProcess{entry.pid, entry.lstart, std::move(build), current_build});
  }
  return found;
}

Status check_running_processes(const ResetTargets& targets, Receipt& receipt, std::string_view exe,
                               const fs::path& journal) {
  auto scanned = scan_korvel_processes(targets, exe);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  receipt.running_processes = std::move(*scanned);
  // Pids of non-current processes joined, e.g. "41, 57".
  std::string others;
  for (const RunningProcess& p : receipt.running_processes) {
    if (p.current_build) continue;
    if (!others.empty()) others += ", ";
    others += std::to_string(p.pid);
  }
  if (others.empty()) return {};
  // Clears the empty and verified claims so the journal no longer vouches for a home these
  // processes can still write to.
  receipt.application_state_empty = false;
  receipt.integration_verified = false;
  receipt.verified_at.reset();
  // Moving back from verified to repaired makes check_mode_accepts require a fresh verify before
  // reopen.
  if (receipt.phase == reset_phase::kVerified) receipt.phase = std::string(reset_phase::kRepaired);
  // Written before refusing so the downgrade survives the failed run.
  if (auto ok = write_reset_receipt(journal, receipt); !ok) return ok;
  return refuse(
      "older or unidentifiable Korvel processes still use this home (pids " + others +
      "); let workers finish and reconnect doorways through the client, then resume reset; no application process was killed");
}

Result<Receipt> inventory_state_home(const ResetTargets& targets, std::string_view exe) {
  const fs::path& home = targets.state_home;
  // A home whose reset is already closed must be resumed from its own journal, not inventoried
  // again.
  if (reset_in_progress_in(home)) return refuse("a reset is already closed; resume its existing journal");
  PurgeTarget guard;
  guard.user_home = targets.user_home;
  guard.state_home = home;
  guard.executable = fs::path(std::string(exe));
  // Proof of the home and classification of its records both come before anything is gathered.
  if (auto ok = check_state_home_proven(guard); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = classify_integration_record(home); !ok) return std::unexpected(std::move(ok.error()));

  Receipt r;
  r.reset_id = targets.reset_id;
  r.user = targets.user;
  r.user_home = targets.user_home.string();
  r.state_home = home.string();
  r.phase = std::string(reset_phase::kInventoried);
  // Only clients in the integrated state are recorded; removed ones are left out.
  for (const ClientIntegration& client : inspect_client_integration(targets.user_home, home, exe))
    if (client.state == kStateIntegrated) r.integrated_clients.push_back(client.client);
  r.previous_lifecycle_id = lifecycle_id_text();
  // Both ids start as the current one; later phases may change lifecycle_id while
  // previous_lifecycle_id stays.
  r.lifecycle_id = lifecycle_id_text();
  auto managed = classify_managed_codex_hook();
  if (!managed) return std::unexpected(std::move(managed.error()));
  r.managed_codex_hook = *managed;
  // Signed out when nothing, not even a link, exists at the credentials path.
  r.signed_out = !exists_unfollowed(credentials_path());
  auto digest = inventory_digest(home);
  if (!digest) return std::unexpected(std::move(digest.error()));
  r.inventory_digest = std::move(*digest);
  // Processes are recorded here without the build check that check_running_processes applies.
  auto processes = scan_korvel_processes(targets, exe);
  if (!processes) return std::unexpected(std::move(processes.error()));
  r.running_processes = std::move(*processes);
  return r;
}

}  // namespace korvel
