// The new image's side of a self-refresh: consuming the handoff that the
// image before it left on an inherited descriptor, before anything else.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "doorway/handoff.hpp"

namespace korvel {

// A consumed handoff: the validated document and its pending bytes decoded.
struct ResumedImage {
  Handoff handoff;
  std::string pending;
};

// Reads the handoff from fd (from its start, at most 64 MiB, UTF-8),
// closes fd (unless it is below 3, which is refused untouched) and
// validates it; then removes the running file (the staged copy) and its
// directory when they lie inside `staging`. The failure's text otherwise.
[[nodiscard]] std::expected<ResumedImage, std::string> consume_handoff(
    int fd, const std::filesystem::path& staging, const std::optional<std::filesystem::path>& running);

// consume_handoff for this process under the state home's staging
// directory; a failure is told on standard error and the process exits
// with status 70.
ResumedImage resume_from_handoff(int fd);

}  // namespace korvel
