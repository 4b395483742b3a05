#include "metrics/jsonl_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string.h>

#include <deque>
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

std::optional<Json> last_jsonl_value(const std::filesystem::path& path) {
  std::optional<Json> last;
  read_jsonl_values(path, [&](Json&& value) { last = std::move(value); });
  return last;
}

std::vector<Json> jsonl_tail(const std::filesystem::path& path, std::size_t n) {
  std::deque<Json> tail;
  if (n == 0) return {};
  read_jsonl_values(path, [&](Json&& value) {
    if (tail.size() == n) tail.pop_front();
    tail.push_back(std::move(value));
  });
  return {std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end())};
}

}  // namespace korvel
