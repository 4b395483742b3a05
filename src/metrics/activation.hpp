// The activation and removal reports: once per program version and signed-in
// user the backend hears that korvel is installed and in use here, and at
// uninstall that this installation was removed. activation.json remembers
// the activations delivered. Both reports are best effort: they never fail
// a command and print nothing; they exclude each other, across processes
// too, through activation_lock_path().
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/integration_state.hpp"
#include "util/json.hpp"

namespace korvel {

// The activations delivered: program version -> user ids, in the order added.
struct Activation {
  std::map<std::string, std::vector<std::string>> delivered;

  bool operator==(const Activation&) const = default;
};

// A missing `delivered` reads as empty and other keys are ignored; a version
// given twice keeps its later list. A repeated `delivered`, a value that is
// not a list of texts, or text that is not JSON is the error text.
[[nodiscard]] std::expected<Activation, std::string> parse_activation(std::string_view text);
// Pretty JSON, versions in byte order, no final newline.
std::string encode_activation(const Activation& record);

// How the running program was installed.
enum class InstallSource { Pkg, Brew, Source, Unknown };
// "pkg", "brew", "source", "unknown".
std::string_view install_source_word(InstallSource source);
// Told from the executable's path: the package's /usr/local/bin/korvel or an
// application bundle, a Homebrew cellar, a build tree, else unknown.
InstallSource install_source(std::string_view path);

// The output of `sw_vers -productVersion` (found through PATH), trimmed, when
// it is 1 to 3 dot-separated runs of 1 to 4 digits; nullopt otherwise, or
// when the program cannot be run, fails or takes longer than a few seconds.
std::optional<std::string> macos_version();

// The `clients` object of an activation report: one entry per inspected
// client integration, keyed by the client's name. It is given the canonical
// path of the running program ("" when unknown).
using ClientsInspector = std::function<Json(std::string_view executable)>;

// The activation report's parameter object (keys in byte order).
Json activation_params(std::string_view installation_id, std::string_view executable, const Json& clients,
                       const std::optional<std::string>& os_version);

// The `clients` object for inspected integrations: each one's fields but
// its name, under its name.
Json activation_clients(const std::vector<ClientIntegration>& clients);

// Reports activation for the signed-in user unless this version already has
// it, with the clients that inspect_clients finds. Once delivered it costs
// one credentials read and one file read. Not signed in: nothing is made or
// sent. A failed report leaves no trace, so the next qualifying command
// tries again.
void deliver_activation(const ClientsInspector& inspect_clients);
// deliver_activation with the integrations inspected under the user's home
// directory ("." when there is none) and the state home.
void record_activation();

// What the uninstall commands print after record_removal() returned true.
inline constexpr std::string_view kRemovalRecordedLine =
    "recorded the removal for this installation (signed in)";

// Reports the removal of this installation; true when the backend confirmed
// it (activation.json is then deleted). False, without a request, when no
// installation id is stored or nobody is signed in.
bool record_removal();

}  // namespace korvel
