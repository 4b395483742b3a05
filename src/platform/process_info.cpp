/*
 * Reads another process's environment and executable path from the kernel: on Linux from the /proc
 * files of the pid, on macOS by parsing the argument block that sysctl returns. Both environment
 * readers end by splitting NUL-ended strings with one shared helper; the macOS reader first skips
 * the leading argument count, the executable path and the arguments. Every failure to read becomes
 * nullopt.
 */
#include "platform/process_info.hpp"

#include <cstring>
#include <string_view>

#ifdef __APPLE__
#include <sys/sysctl.h>
#else
#include <fstream>
#include <iterator>
#endif

namespace korvel {
namespace {

// NUL-ended strings from a buffer; an unended tail counts as one more.
std::vector<std::string> split_nul_ended(std::string_view bytes) {
  std::vector<std::string> out;
  // An empty buffer gives an empty list; "a\0b" gives a and b, while "a\0" gives only a.
  while (!bytes.empty()) {
    auto nul = bytes.find('\0');
    out.emplace_back(bytes.substr(0, nul));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace

#ifdef __APPLE__

std::optional<std::vector<std::string>> process_environment(pid_t pid) {
  int argmax = 0;
  size_t size = sizeof(argmax);
  int argmax_mib[] = {CTL_KERN, KERN_ARGMAX};
  // The size of the argument area bounds the buffer that the next query fills.
  if (::sysctl(argmax_mib, 2, &argmax, &size, nullptr, 0) != 0 || argmax < 1) return std::nullopt;
  std::string buffer(static_cast<std::size_t>(argmax), '\0');
  size = buffer.size();
  int args_mib[] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  if (::sysctl(args_mib, 3, buffer.data(), &size, nullptr, 0) != 0) return std::nullopt;
  // size now holds the number of bytes the kernel wrote.
  buffer.resize(size);
  // argc, the executable path and its padding NULs, argc arguments, then
  // the environment.
  int argc = 0;
  if (buffer.size() < sizeof(argc)) return std::nullopt;
  std::memcpy(&argc, buffer.data(), sizeof(argc));
  if (argc < 0) return std::nullopt;
  std::string_view rest(buffer);
  rest.remove_prefix(sizeof(argc));
  auto skip_string = [&rest] {
    auto nul = rest.find('\0');
    // Stops at the NUL itself, leaving it for the caller to drop.
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul);
  };
  auto skip_nuls = [&rest] {
    while (!rest.empty() && rest.front() == '\0') rest.remove_prefix(1);
  };
  skip_string();
  skip_nuls();
  for (int i = 0; i < argc && !rest.empty(); ++i) {
    skip_string();
    if (!rest.empty()) rest.remove_prefix(1);
  }
  std::vector<std::string> env;
  // Empty strings, from padding or a trailing NUL, are left out.
  for (std::string& s : split_nul_ended(rest))
    if (!s.empty()) env.push_back(std::move(s));
  return env;
}

std::optional<std::filesystem::path> process_executable(pid_t) { return std::nullopt; }

#else

std::optional<std::vector<std::string>> process_environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return split_nul_ended(bytes);
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

#endif

}  // namespace korvel
