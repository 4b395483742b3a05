#include "platform/process.hpp"

namespace korvel {

std::optional<std::uint64_t> process_start_time(pid_t) { return std::nullopt; }

std::optional<std::filesystem::path> current_executable_path() { return std::nullopt; }

}  // namespace korvel
