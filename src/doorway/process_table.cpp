/*
 * Runs ps for every process with fixed columns, in the C locale and UTC, and turns each output
 * line that fits into a ProcessEntry: a pid, a user, five start-time words and the trimmed rest as
 * the command. The start words are also read as UTC unix seconds, so a row's start can be set
 * against a file's status-change time. Separately it picks out `korvel mcp` command lines and
 * derives build identities. A build identity is the SHA-256 of a program file, given to the
 * running image only when that image started after the file last changed.
 */
#include "doorway/process_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/digest.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

// ps output is small (a few hundred bytes a process); the cap only bounds a
// broken stand-in. A ps that hangs is not waited on for ever.
constexpr std::size_t kPsOutputCap = 64 * 1024 * 1024;
constexpr double kPsDeadlineSecs = 60;

// Words separated by runs of white space, with where each ends.
struct Word {
  std::string_view text;
  std::size_t end = 0;
};

// Skips white space from pos, then takes the following non-white run, leaving pos just past it.
// With "  12 root" and pos 0 this gives "12" with end 4. It returns nullopt when only white space
// remains.
std::optional<Word> next_word(std::string_view line, std::size_t& pos) {
  while (pos < line.size()) {
    std::size_t ws = white_space_at(line, pos);
    if (ws == 0) break;
    pos += ws;
  }
  if (pos >= line.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < line.size() && white_space_at(line, pos) == 0) ++pos;
  return Word{line.substr(start, pos - start), pos};
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "12x" fails, as does a value that overflows T.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// One leading '+' is dropped: "+42" gives 42, while "++42" and "-1" fail.
std::optional<std::uint32_t> parse_pid(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.starts_with('+') || word.starts_with('-')) return std::nullopt;
  return parse_decimal<std::uint32_t>(word);
}

// The words are weekday (unchecked), month, day, time and year. LC_ALL=C gives the English month
// names, and timegm reads the fields as UTC to match TZ=UTC. Colon parts that do not parse are
// left out, so "9::3" gives two values and fails.
std::optional<double> start_time(const std::array<std::string_view, 5>& w) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (w[1] == kMonths[i]) month = i;
  if (month < 0) return std::nullopt;
  std::vector<int> clock;
  std::string_view time = w[3];
  for (;;) {
    auto colon = time.find(':');
    if (auto n = parse_decimal<int>(time.substr(0, colon))) clock.push_back(*n);
    if (colon == std::string_view::npos) break;
    time.remove_prefix(colon + 1);
  }
  auto day = parse_decimal<int>(w[2]);
  auto year = parse_decimal<int>(w[4]);
  if (clock.size() != 3 || !day || !year) return std::nullopt;
  std::tm tm{};
  tm.tm_sec = clock[2];
  tm.tm_min = clock[1];
  tm.tm_hour = clock[0];
  tm.tm_mday = *day;
  tm.tm_mon = month;
  tm.tm_year = *year - 1900;
  const std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t);
}

}  // namespace

// Header lines or cut-off lines lack a field and give nullopt. started may stay nullopt while
// lstart still keeps the words. The command keeps its inner spacing and may be empty.
std::optional<ProcessEntry> parse_ps_line(std::string_view line) {
  std::size_t pos = 0;
  auto pid_word = next_word(line, pos);
  if (!pid_word) return std::nullopt;
  auto pid = parse_pid(pid_word->text);
  if (!pid) return std::nullopt;
  auto user = next_word(line, pos);
  if (!user) return std::nullopt;
  std::array<std::string_view, 5> words;
  for (auto& w : words) {
    auto word = next_word(line, pos);
    if (!word) return std::nullopt;
    w = word->text;
  }
  ProcessEntry entry;
  entry.pid = *pid;
  entry.user = std::string(user->text);
  for (const auto& w : words) {
    if (!entry.lstart.empty()) entry.lstart += ' ';
    entry.lstart += w;
  }
  entry.started = start_time(words);
  entry.command = std::string(trim_white_space(line.substr(pos)));
  return entry;
}

// -axww lists every process with uncut command lines. Rows that do not parse are skipped, and an
// empty output is an empty list, not nullopt.
std::optional<std::vector<ProcessEntry>> list_processes(std::string_view format, const std::string& ps_path) {
  auto output = run_for_output(ps_path, {"-axww", "-o", std::string(format)}, kPsOutputCap, kPsDeadlineSecs,
                               {{"LC_ALL", "C"}, {"TZ", "UTC"}});
  if (!output) return std::nullopt;
  const std::string text = utf8::sanitize(*output);
  std::vector<ProcessEntry> rows;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto row = parse_ps_line(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<std::string> is_doorway_command(std::string_view command) {
  std::size_t pos = 0;
  auto program = next_word(command, pos);
  if (!program) return std::nullopt;
  // "/opt/bin/korvel mcp --label x" yields "/opt/bin/korvel"; "korvel-dev mcp" and "korvel serve"
  // yield nullopt.
  if (std::filesystem::path(std::string(program->text)).filename() != "korvel") return std::nullopt;
  auto sub = next_word(command, pos);
  if (!sub || sub->text != "mcp") return std::nullopt;
  return std::string(program->text);
}

std::optional<std::string> file_build_id(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  UniqueFd fd(raw);
  Hasher hasher = Hasher::sha256();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // a directory fails here with EISDIR
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hasher.finish_hex();
}

std::optional<double> file_change_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const auto& ctime = st.st_ctimespec;
#else
  const auto& ctime = st.st_ctim;
#endif
  return static_cast<double>(ctime.tv_sec) + static_cast<double>(ctime.tv_nsec) / 1e9;
}

std::string own_build_identity(const std::filesystem::path& executable, std::optional<double> started) {
  auto changed = file_change_time(executable);
  // started comes from ps in whole seconds and changed has a fraction. A file changed at 100.4
  // gives "unknown" to a process started at 100, but is hashed for one started at 101. A file
  // changed after the start may no longer hold the running image's bytes.
  if (!changed || !started || !(*started > *changed)) return std::string(kUnknownBuild);
  return file_build_id(executable).value_or(std::string(kUnknownBuild));
}

}  // namespace korvel
