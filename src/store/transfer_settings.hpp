// The settings of one upload: stop checks, part workers, segment size, an
// optional verified snapshot to publish, and the upload transport's limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "backend/transport.hpp"

namespace korvel {

struct TransferSettings {
  // Empty functions stand for no check.
  // Asked before each segment and each part; answers a reason word or nothing.
  StopCheck stop_check;
  // Handed to the storage POST and the part uploads ("drain" or nothing).
  StopCheck upload_stop_check;
  std::size_t workers = 4;
  std::uint64_t segment_size = 64ull << 20;
  // Both or neither: the snapshot the obligation must pin exactly.
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
  TransportLimits limits;

  bool has_expected_snapshot() const { return expected_size && expected_sha256; }
};

// The answer of a stop check; nothing when there is none.
inline std::optional<std::string> ask_stop_check(const StopCheck& check) {
  return check ? check() : std::nullopt;
}
// The check as the transport takes it: null when there is none.
inline const StopCheck* stop_check_ptr(const StopCheck& check) { return check ? &check : nullptr; }

}  // namespace korvel
