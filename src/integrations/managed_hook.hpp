// `korvel install-managed-codex-hook`: the signed package's installer writes
// korvel's Codex hooks into the administrator-managed requirements file
// /etc/codex/requirements.toml, which Codex runs without a per-user review.
//
// It runs only as the package's own /usr/local/bin/korvel, never merges
// with or overwrites requirements an administrator wrote, and writes only
// into a root-owned /etc/codex that nobody else can change, naming a
// root-owned executable that nobody else can change.
#pragma once

#include <string>
#include <string_view>

#include "command/commands.hpp"
#include "foundation/error.hpp"

namespace korvel {

Status cmd_install_managed_codex_hook(const cmd::InstallManagedCodexHook& command);

// The requirements file naming exe, whose directory is managed_dir.
std::string managed_requirements_text(std::string_view exe, std::string_view managed_dir);

}  // namespace korvel
