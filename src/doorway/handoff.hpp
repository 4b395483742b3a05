// The two records of a self-refresh: the handoff a doorway passes to the
// image that replaces it, and the one-line answer a candidate build gives
// to a probe. Both are compact JSON objects in declared member order; the
// writers and decoders here are the only code that knows their layout.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorway/methods.hpp"
#include "foundation/lifecycle.hpp"
#include "util/digest.hpp"

namespace korvel {

// The one handoff format this build writes and accepts.
inline constexpr std::uint32_t kHandoffFormat = 1;

// A file as its status names it; equal when all five members are.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t ctime = 0;
  std::int64_t ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The lifecycle binding a doorway registered under (written as
// lifecycle_id and claimed_at_unix).
using HandoffBinding = LifecycleClaim;

struct HandoffRegistration {
  std::uint32_t pid = 0;
  std::string started;  // the process table's start text
  std::string program;  // the installed program watched, absolute
  std::optional<std::string> label{};
  bool label_explicit = false;
  std::string previous_build;
  std::uint32_t refresh_count = 0;  // refreshes completed before this one
  std::optional<HandoffBinding> binding{};
};

struct HandoffImage {
  std::string build_id;  // of the staged copy that was validated
  FileIdentity source;   // the installed file it was copied from
};

struct Handoff {
  std::uint32_t format = kHandoffFormat;
  HandoffRegistration registration;
  Connection connection;
  HandoffImage image;
  std::string pending;  // unhandled client input, standard base64
};

struct ProbeAnswer {
  std::uint32_t handoff = kHandoffFormat;
  bool resume_ok = false;
  std::string build_id;
  std::string version;
  std::vector<std::string> protocols;
  std::string surface;
};

// The handoff as one compact JSON object, no line feed; absent optionals
// are written as null.
std::string encode_handoff(const Handoff& handoff);
// The probe answer the same way, no line feed.
std::string encode_probe_answer(const ProbeAnswer& answer);

// Both readers decode alike: unknown members ignored, a required member
// missing, a member given twice, a wrong type or a number out of its width
// refused with a text naming the problem, the record and its line and column.
// The handoff is validated as well; the first failing check's text. On
// success `pending` is known to decode.
[[nodiscard]] std::expected<Handoff, std::string> parse_handoff(std::string_view text);
[[nodiscard]] std::expected<ProbeAnswer, std::string> parse_probe_answer(std::string_view text);

// Finishes a SHA-256 state as a build id: 64 lower-case hex digits.
std::string finish_sha256_hex(Hasher& state);

}  // namespace korvel
