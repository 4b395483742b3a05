#include "store/pinning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/fs.hpp"
#include "util/digest.hpp"
#include "util/utf8.hpp"

namespace korvel {

namespace {

constexpr std::uint64_t kMaxRead = 0x7fffffff;

Result<UniqueFd> open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_to_error());
  return UniqueFd(fd);
}

// A positioned read that retries on EINTR; 0 at end of file.
Result<std::size_t> read_at(int fd, char* buf, std::size_t len, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_to_error());
  }
}

// The running digests of the segment and part being pinned.
struct Cutter {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
  std::size_t index = 0;
  std::uint64_t part_start = 0;
  Hasher seg_sha = Hasher::sha256(), seg_md5 = Hasher::md5();
  Hasher part_sha = Hasher::sha256(), part_md5 = Hasher::md5();
  std::vector<PinnedSegment> done;
  PinnedSegment current;

  void begin_segment() {
    current = PinnedSegment{};
    if (index < bounds.size()) {
      current.start = bounds[index].first;
      current.end = bounds[index].second;
      part_start = current.start;
    }
  }

  std::uint64_t part_end() const {
    return std::min(current.end, part_start + std::min(kPartSize, current.end - part_start));
  }

  // Feeds bytes at absolute offset pos (all within [start, end)).
  void feed(const char* data, std::size_t len, std::uint64_t pos) {
    while (len > 0 && index < bounds.size()) {
      std::uint64_t stop = part_end();
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, stop - pos));
      seg_sha.update(data, take);
      seg_md5.update(data, take);
      part_sha.update(data, take);
      part_md5.update(data, take);
      data += take;
      len -= take;
      pos += take;
      if (pos == stop) close_part(stop);
    }
  }

  void close_part(std::uint64_t stop) {
    PinnedPart part;
    part.number = static_cast<std::uint32_t>(current.parts.size() + 1);
    part.offset = part_start;
    part.len = stop - part_start;
    part.sha256 = part_sha.finish_hex();
    part.md5 = part_md5.finish_hex();
    current.parts.push_back(std::move(part));
    part_sha = Hasher::sha256();
    part_md5 = Hasher::md5();
    part_start = stop;
    if (stop == current.end) {
      current.sha256 = seg_sha.finish_hex();
      current.md5 = seg_md5.finish_hex();
      seg_sha = Hasher::sha256();
      seg_md5 = Hasher::md5();
      done.push_back(std::move(current));
      ++index;
      begin_segment();
    }
  }
};

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> segment_bounds(std::uint64_t start, std::uint64_t end,
                                                                    std::uint64_t segment_size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const std::uint64_t s = std::max<std::uint64_t>(segment_size, 1);
  for (std::uint64_t b = start; b < end;) {
    std::uint64_t e =
        b > std::numeric_limits<std::uint64_t>::max() - s ? std::numeric_limits<std::uint64_t>::max() : b + s;
    e = std::min(e, end);
    out.emplace_back(b, e);
    b = e;
  }
  return out;
}

Result<PinResult> pin_segments(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end,
                               std::uint64_t segment_size, const PrefixCheck& prefix) {
  Cutter cutter;
  cutter.bounds = segment_bounds(start, end, segment_size);
  cutter.begin_segment();

  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());

  Hasher total = Hasher::sha256();
  std::optional<std::string> prefix_digest;
  if (prefix.length == 0) prefix_digest = sha256_hex("");

  std::string buffer(kPinReadChunk, '\0');
  std::uint64_t offset = 0;
  while (offset < end) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kPinReadChunk));
    auto got = read_at(fd->get(), buffer.data(), want, offset);
    if (!got) return std::unexpected(got.error());
    if (*got == 0)
      return std::unexpected(
          CommandError::transfer(Fault{path.string() + " is shorter than its pinned end (" +
                                           std::to_string(offset) + " of " + std::to_string(end) + " bytes)",
                                       "local_io", "integrity_size"}));
    const char* data = buffer.data();
    const std::uint64_t next = offset + *got;
    if (prefix.length > offset && prefix.length <= next && prefix.length < end) {
      // The prefix ends inside this read: finish a copy of the running state there.
      std::size_t head = static_cast<std::size_t>(prefix.length - offset);
      total.update(data, head);
      Hasher fork = total;
      prefix_digest = fork.finish_hex();
      total.update(data + head, *got - head);
    } else {
      total.update(data, *got);
    }
    if (next > start) {
      std::uint64_t from = std::max(offset, start);
      cutter.feed(data + (from - offset), static_cast<std::size_t>(next - from), from);
    }
    offset = next;
  }

  PinResult result;
  result.total_sha256 = total.finish_hex();
  if (prefix.length == end && end > 0) prefix_digest = result.total_sha256;
  result.segments = std::move(cutter.done);
  if (prefix.sha256) result.prefix_matches = prefix.length <= end && prefix_digest == *prefix.sha256;
  return result;
}

Obligation new_obligation(const PlannedPin& planned, const PinResult& pin) {
  Obligation o;
  o.session_id = planned.session_id;
  o.source = planned.source;
  o.mode = planned.mode;
  o.start = planned.start;
  o.end = planned.end;
  o.total_sha256 = pin.total_sha256;
  o.extends = planned.extends;
  o.prefix_segments = planned.prefix_segments;
  o.repair_of = planned.repair_of;
  o.pinned_unix = planned.pinned_unix;
  for (const auto& s : pin.segments) {
    SegmentUpload u;
    u.start = s.start;
    u.end = s.end;
    u.sha256 = s.sha256;
    u.md5 = s.md5;
    u.parts = s.parts;
    o.segments.push_back(std::move(u));
  }
  return o;
}

Result<PinPlan> plan_pin(const PlanInputs& in) {
  const std::string source = in.transcript.string();
  if (!utf8::valid(source))
    return std::unexpected(CommandError::transfer(
        Fault{"transcript path is not valid UTF-8: " + utf8::sanitize(source), "local_io", std::nullopt}));
  struct stat st {};
  if (::stat(in.transcript.c_str(), &st) != 0) return std::unexpected(errno_to_error());
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t d = std::max<std::uint64_t>(in.segment_size, 1);

  PlannedPin planned;
  planned.session_id = in.session_id;
  planned.source = source;
  planned.end = length;
  planned.pinned_unix = in.now;

  auto full = [&]() -> Result<PinPlan> {
    auto pin = pin_segments(in.transcript, 0, length, d, PrefixCheck{});
    if (!pin) return std::unexpected(pin.error());
    return PinPlan(new_obligation(planned, *pin));
  };

  const StoreLayout* r = in.policy == PinPolicy::Fresh ? nullptr : in.layout;
  // A layout without a snapshot digest cannot prove the transcript's prefix.
  if (!r || r->total_sha256.empty()) return full();
  const PrefixCheck committed{r->total_size, r->total_sha256};

  if (length == r->total_size) {
    auto pin = pin_segments(in.transcript, length, length, d, committed);
    if (!pin) return std::unexpected(pin.error());
    if (pin->prefix_matches) return PinPlan(PinUnchanged{});
    return full();
  }
  if (length < r->total_size || r->generation == 0 || r->segments.empty()) return full();

  if (in.policy == PinPolicy::Normal) {
    const std::uint64_t small = d / 4;
    auto count = std::count_if(r->segments.begin(), r->segments.end(),
                               [&](const SegmentRef& s) { return s.size < small; });
    if (static_cast<std::size_t>(count) >= kCompactionCount &&
        in.now - r->first_committed_unix >= kCompactionAgeSecs) {
      auto pin = pin_segments(in.transcript, 0, length, d, committed);
      if (!pin) return std::unexpected(pin.error());
      if (pin->prefix_matches) planned.repair_of = r->layout_sha256;
      return PinPlan(new_obligation(planned, *pin));
    }
  }

  auto pin = pin_segments(in.transcript, r->total_size, length, d, committed);
  if (!pin) return std::unexpected(pin.error());
  if (!pin->prefix_matches) return full();
  planned.mode = UploadMode::Delta;
  planned.start = r->total_size;
  planned.extends = r->generation;
  planned.prefix_segments = r->segments;
  return PinPlan(new_obligation(planned, *pin));
}

Result<std::optional<std::string>> reread_pinned_part(const std::filesystem::path& path,
                                                      const PinnedPart& part) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  std::string buffer(static_cast<std::size_t>(part.len), '\0');
  std::uint64_t done = 0;
  while (done < part.len) {
    std::size_t want = static_cast<std::size_t>(std::min(part.len - done, kMaxRead));
    auto got = read_at(fd->get(), buffer.data() + done, want, part.offset + done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::optional<std::string>();
    done += *got;
  }
  if (sha256_hex(buffer) != part.sha256) return std::optional<std::string>();
  return std::optional<std::string>(std::move(buffer));
}

}  // namespace korvel
