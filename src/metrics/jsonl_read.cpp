#include "metrics/jsonl_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "foundation/files.hpp"
#include "metrics/outbox_reader.hpp"

namespace korvel {

std::optional<Json> parse_jsonl_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

void read_jsonl_values(const std::filesystem::path& path, const std::function<void(Json&&)>& visit,
                       std::string_view must_hold) {
  // Like the appender, the reader takes no link at the last component.
  auto fd = open_regular(path, O_RDONLY, 0, LastLink::Refuse);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return;

  LineReader lines(fd->get(), 0, static_cast<std::uint64_t>(st.st_size), kMaxJsonlLineBytes,
                   LastLine::MayEndAtEnd);
  for (;;) {
    auto line = lines.next();
    if (!line || !*line) return;
    if ((*line)->too_long) continue;
    const std::string_view text = (*line)->text;
    if (!must_hold.empty() && !::memmem(text.data(), text.size(), must_hold.data(), must_hold.size()) &&
        text.find("\\u") == std::string_view::npos)
      continue;
    if (auto value = parse_jsonl_line(text)) visit(std::move(*value));
  }
}

namespace {

// Calls visit with the values of the file's lines from its last line back,
// the same lines read_jsonl_values takes, until visit answers false. Only
// the chunks that hold those lines are read.
void read_jsonl_values_from_end(const std::filesystem::path& path, const std::function<bool(Json&&)>& visit) {
  auto fd = open_regular(path, O_RDONLY, 0, LastLink::Refuse);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return;

  constexpr std::size_t kChunk = 64 * 1024;
  std::string chunk(kChunk, '\0');
  std::string line;       // the end of a line whose start lies before what was read
  bool too_long = false;  // that line is over the cap: its bytes are dropped
  // false once visit asked to stop.
  auto emit = [&]() -> bool {
    bool more = true;
    if (!too_long)
      if (auto value = parse_jsonl_line(line)) more = visit(std::move(*value));
    line.clear();
    too_long = false;
    return more;
  };
  auto pos = static_cast<std::uint64_t>(st.st_size);
  while (pos > 0) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, pos));
    const std::uint64_t start = pos - len;
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd->get(), chunk.data() + got, len - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    std::size_t end = len;  // chunk bytes [.., end) still belong to line
    auto take = [&](std::size_t from) {
      if (too_long) return;
      if (end - from + line.size() > kMaxJsonlLineBytes) {
        too_long = true;
        line.clear();
      } else {
        line.insert(0, chunk, from, end - from);
      }
    };
    for (std::size_t i = len; i-- > 0;) {
      if (chunk[i] != '\n') continue;
      take(i + 1);
      if (!emit()) return;
      end = i;
    }
    take(0);
    pos = start;
  }
  emit();
}

}  // namespace

std::optional<Json> last_jsonl_value(const std::filesystem::path& path) {
  std::optional<Json> last;
  read_jsonl_values_from_end(path, [&](Json&& value) {
    last = std::move(value);
    return false;
  });
  return last;
}

std::vector<Json> jsonl_tail(const std::filesystem::path& path, std::size_t n) {
  std::vector<Json> tail;
  if (n == 0) return tail;
  read_jsonl_values_from_end(path, [&](Json&& value) {
    tail.push_back(std::move(value));
    return tail.size() < n;
  });
  std::reverse(tail.begin(), tail.end());
  return tail;
}

}  // namespace korvel
