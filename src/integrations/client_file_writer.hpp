// Writing the files that belong to the user and to the clients: atomically,
// through a link only where that cannot reach someone else's file, and
// under root without handing the user's files to root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "foundation/error.hpp"

namespace korvel {

// The checks a planned client file must pass before anything is written:
// a link client_link refuses; under root, a directory (links resolved)
// that does not belong to the owner of home.
Status check_client_target(const std::filesystem::path& home, const std::filesystem::path& path);

// Replaces the file with contents (write_file_atomic, exact mode). A link
// that client_link follows gets its target replaced; any other link is
// replaced itself. Under root the file keeps its owner and group, a new one
// takes its directory's, and missing directories take their parent's.
Status write_client_file(const std::filesystem::path& path, std::string_view contents, mode_t mode);

}  // namespace korvel
