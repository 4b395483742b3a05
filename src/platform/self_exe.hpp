// The path of the running executable, as the operating system reports it.
#pragma once

#include <filesystem>
#include <optional>

namespace korvel::platform {

std::optional<std::filesystem::path> self_executable();

}  // namespace korvel::platform
