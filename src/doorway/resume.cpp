/*
 * Runs in a freshly exec'd image. It reads the handoff document the previous image left on an
 * inherited descriptor and validates it with parse_handoff. It then deletes the staged executable
 * copy this image started from and decodes the pending bytes. consume_handoff does the work and
 * reports failures as text. resume_from_handoff supplies this process's staging directory and
 * executable path, and turns any failure into a message and an exit.
 */
#include "doorway/resume.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "doorway/refresh.hpp"
#include "facts/channel_entries.hpp"
#include "foundation/state_paths.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

constexpr int kResumeFailedStatus = 70;

std::expected<std::string, std::string> read_handoff(int fd) {
  // Ownership is taken at once, so fd is closed on every return path, the error ones included.
  UniqueFd owned(fd);
  // Reading starts at offset 0, whatever offset the descriptor was inherited with.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return std::unexpected("cannot position the handoff: " + os_error_text(errno));
  std::string text;
  char buf[std::size_t{64} << 10];
  // Each read is capped by the room left, so text never exceeds kHandoffMaxBytes. Longer content
  // is cut at that length and then goes through the same UTF-8 and parse checks.
  while (text.size() < kHandoffMaxBytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kHandoffMaxBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read the handoff: " + os_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::valid(text))
    return std::unexpected(std::string("cannot read the handoff: stream did not contain valid UTF-8"));
  return text;
}

// The staged copy has done its work once it runs: its name goes, and its
// directory with it when nothing else is left there.
void remove_staged_copy(const std::filesystem::path& staging,
                        const std::optional<std::filesystem::path>& running) {
  // Without a known running path, nothing is removed.
  if (!running || running->empty()) return;
  std::error_code ec;
  const auto canonical_staging = std::filesystem::weakly_canonical(staging, ec);
  // Removal happens only when running lies inside staging, compared as given or against staging's
  // weakly canonical form. unlink and rmdir errors are ignored, and rmdir fails on a directory
  // that still holds other entries.
  if (!path_inside(*running, staging) && (ec || !path_inside(*running, canonical_staging))) return;
  ::unlink(running->c_str());
  ::rmdir(running->parent_path().c_str());
}

}  // namespace

std::expected<ResumedImage, std::string> consume_handoff(
    int fd, const std::filesystem::path& staging, const std::optional<std::filesystem::path>& running) {
  // Descriptors 0 to 2 are refused before read_handoff could take them and close them.
  if (fd < 3) return std::unexpected(std::string("the resume descriptor is not a handoff"));
  auto text = read_handoff(fd);
  if (!text) return std::unexpected(text.error());
  auto handoff = parse_handoff(*text);
  if (!handoff) return std::unexpected(handoff.error());
  // The staged copy is removed only after the handoff parses, so a failed resume leaves it in
  // place.
  remove_staged_copy(staging, running);
  // parse_handoff proved that it decodes.
  std::string pending = encoding::base64_decode_canonical(handoff->pending).value_or(std::string());
  return ResumedImage{std::move(*handoff), std::move(pending)};
}

ResumedImage resume_from_handoff(int fd) {
  auto resumed = consume_handoff(fd, lifecycle_staging_dir(), current_executable_path());
  if (resumed) return std::move(*resumed);
  std::fprintf(stderr, "korvel: doorway refresh: the handoff could not be consumed after exec: %s\n",
               resumed.error().c_str());
  std::fflush(stderr);
  std::exit(kResumeFailedStatus);
}

}  // namespace korvel
