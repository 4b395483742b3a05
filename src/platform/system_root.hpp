// Where the program's fixed system paths (/etc/codex/..., /usr/local/bin/korvel)
// live. A shipped build always uses the real ones: a binary that runs as root
// must never let the environment choose the files it writes or the tools it
// runs. Builds made with KORVEL_TEST_SEAMS let tests move them under a
// scratch directory named by KORVEL_TEST_SYSTEM_ROOT.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace korvel {

// "/", or in a test-seam build KORVEL_TEST_SYSTEM_ROOT when it names an
// existing absolute directory.
std::filesystem::path system_root();

// An absolute system path ("/etc/codex/requirements.toml") under system_root().
std::filesystem::path system_path(std::string_view absolute);

// The user that owns system files: root, or under a test system root the
// owner of that directory.
uid_t system_owner();

}  // namespace korvel
