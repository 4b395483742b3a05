#include "store/pinning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/fs.hpp"
#include "util/digest.hpp"

namespace korvel {

namespace {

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

// One running digest over consecutive units of the pinned range (its
// segments or its parts): finished at each unit's end.
struct Lane {
  Hasher::Kind kind;
  const std::vector<std::uint64_t>* ends;  // end offset of each unit
  Hasher hasher;
  std::size_t unit = 0;
  std::vector<std::string> digests;

  Lane(Hasher::Kind k, const std::vector<std::uint64_t>* e) : kind(k), ends(e), hasher(k) {}

  // Bytes at absolute offset pos, all inside the pinned range.
  void feed(const char* data, std::size_t len, std::uint64_t pos) {
    while (len > 0 && unit < ends->size()) {
      const std::uint64_t stop = (*ends)[unit];
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, stop - pos));
      hasher.update(data, take);
      data += take;
      len -= take;
      pos += take;
      if (pos == stop) {
        digests.push_back(hasher.finish_hex());
        hasher = Hasher(kind);
        ++unit;
      }
    }
  }
};

// Hands each chunk read to groups of lanes, each group on a helper thread
// of its own, through a small ring of read buffers: a group takes the chunks
// in order at its own pace, and the reader waits only when the oldest buffer
// is still in use. Without helpers every lane runs on the reading thread.
class ChunkRing {
 public:
  static constexpr std::size_t kDepth = 4;

  ChunkRing(std::vector<std::vector<Lane*>> groups, bool threaded) : groups_(std::move(groups)) {
    slots_.resize(threaded ? kDepth : 1);
    for (Slot& slot : slots_) slot.buffer.resize(kPinReadChunk);
    if (!threaded) return;
    consumed_ = std::vector<std::atomic<std::uint64_t>>(groups_.size());
    inline_from_ = groups_.size();
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      try {
        helpers_.emplace_back([this, g] { consume(g); });
      } catch (const std::system_error&) {
        inline_from_ = g;  // the reading thread runs the groups left
        break;
      }
    }
  }
  ~ChunkRing() {
    published_.store(kClosed, std::memory_order_release);
    published_.notify_all();
  }
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  // The buffer the next chunk is read into, once every group is done with
  // the chunk it held.
  char* next_buffer() {
    const std::uint64_t k = next_;
    for (std::size_t g = 0; g < inline_from_; ++g)
      for (std::uint64_t c = consumed_[g].load(std::memory_order_acquire); c + slots_.size() <= k;
           c = consumed_[g].load(std::memory_order_acquire))
        consumed_[g].wait(c, std::memory_order_acquire);
    return slots_[k % slots_.size()].buffer.data();
  }

  // The chunk just read into next_buffer(): len bytes from data (inside it)
  // at absolute offset pos, for the lanes.
  void publish(const char* data, std::size_t len, std::uint64_t pos) {
    Slot& slot = slots_[next_ % slots_.size()];
    slot.data = data;
    slot.len = len;
    slot.pos = pos;
    ++next_;
    for (std::size_t g = inline_from_; g < groups_.size(); ++g) feed(g, slot);
    if (inline_from_ == 0) return;
    published_.store(next_, std::memory_order_release);
    published_.notify_all();
  }

  // Returns once every group has taken every chunk published.
  void drain() {
    for (std::size_t g = 0; g < inline_from_; ++g)
      for (std::uint64_t c = consumed_[g].load(std::memory_order_acquire); c < next_;
           c = consumed_[g].load(std::memory_order_acquire))
        consumed_[g].wait(c, std::memory_order_acquire);
  }

 private:
  static constexpr std::uint64_t kClosed = std::numeric_limits<std::uint64_t>::max();

  struct Slot {
    std::string buffer;
    const char* data = nullptr;
    std::size_t len = 0;
    std::uint64_t pos = 0;
  };

  void feed(std::size_t g, const Slot& slot) {
    for (Lane* lane : groups_[g]) lane->feed(slot.data, slot.len, slot.pos);
  }

  void consume(std::size_t g) {
    for (std::uint64_t k = 0;; ++k) {
      std::uint64_t p = published_.load(std::memory_order_acquire);
      while (p <= k) {
        published_.wait(p, std::memory_order_acquire);
        p = published_.load(std::memory_order_acquire);
      }
      if (p == kClosed) return;
      feed(g, slots_[k % slots_.size()]);
      consumed_[g].store(k + 1, std::memory_order_release);
      consumed_[g].notify_all();
    }
  }

  std::vector<std::vector<Lane*>> groups_;
  std::vector<Slot> slots_;
  std::uint64_t next_ = 0;  // chunks published; the reading thread's
  std::atomic<std::uint64_t> published_{0};
  std::vector<std::atomic<std::uint64_t>> consumed_;  // chunks each helper group has taken
  std::size_t inline_from_ = 0;        // groups before it run on helpers, the rest on the reading thread
  std::vector<std::jthread> helpers_;  // last: joined before the ring goes
};

// Below this many new bytes, helper threads cost more than they save.
constexpr std::uint64_t kThreadedPin = 8 * 1024 * 1024;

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
  const auto bounds = segment_bounds(start, end, segment_size);
  std::vector<std::uint64_t> segment_ends, part_ends;
  std::vector<std::size_t> parts_per_segment;
  for (const auto& [b, e] : bounds) {
    segment_ends.push_back(e);
    std::size_t n = 0;
    for (std::uint64_t p = b; p < e; p += std::min(kPartSize, e - p), ++n)
      part_ends.push_back(p + std::min(kPartSize, e - p));
    parts_per_segment.push_back(n);
  }

  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());

  Lane seg_sha(Hasher::Kind::Sha256, &segment_ends), seg_md5(Hasher::Kind::Md5, &segment_ends);
  Lane part_sha(Hasher::Kind::Sha256, &part_ends), part_md5(Hasher::Kind::Md5, &part_ends);
  Hasher total = Hasher::sha256();
  std::optional<std::string> prefix_digest;
  if (prefix.length == 0) prefix_digest = sha256_hex("");

  {
    // The reading thread keeps the total digest; MD5 being the slower
    // digest, each MD5 gets a thread and the SHA-256s share one.
    ChunkRing lanes({{&seg_md5}, {&part_md5}, {&seg_sha, &part_sha}},
                    end - std::min(start, end) >= kThreadedPin);
    std::uint64_t offset = 0;
    while (offset < end) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kPinReadChunk));
      char* buffer = lanes.next_buffer();
      auto got = read_at(fd->get(), buffer, want, offset);
      if (!got) return std::unexpected(got.error());
      if (*got == 0)
        return std::unexpected(CommandError::transfer(
            Fault{path.string() + " is shorter than its pinned end (" + std::to_string(offset) + " of " +
                      std::to_string(end) + " bytes)",
                  "local_io", "integrity_size"}));
      const char* data = buffer;
      const std::uint64_t next = offset + *got;
      const std::uint64_t from = std::clamp(start, offset, next);
      lanes.publish(data + (from - offset), static_cast<std::size_t>(next - from), from);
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
      offset = next;
    }
    lanes.drain();
  }

  PinResult result;
  result.total_sha256 = total.finish_hex();
  if (prefix.length == end && end > 0) prefix_digest = result.total_sha256;
  if (prefix.sha256) result.prefix_matches = prefix.length <= end && prefix_digest == *prefix.sha256;

  std::size_t part = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    PinnedSegment segment{bounds[i].first, bounds[i].second, seg_sha.digests[i], seg_md5.digests[i], {}};
    std::uint64_t at = segment.start;
    for (std::size_t n = 0; n < parts_per_segment[i]; ++n, ++part) {
      segment.parts.push_back(PinnedPart{static_cast<std::uint32_t>(n + 1), at, part_ends[part] - at,
                                         part_sha.digests[part], part_md5.digests[part]});
      at = part_ends[part];
    }
    result.segments.push_back(std::move(segment));
  }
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
  if (auto ok = check_source_path(source); !ok) return std::unexpected(std::move(ok.error()));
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

Result<bool> reread_pinned_part_into(const std::filesystem::path& path, const PinnedPart& part,
                                     std::string& buffer) {
  // No pinned part is longer than the part size; a record that says so
  // does not describe these bytes.
  if (part.len > kPartSize) return false;
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  // The buffer is read into as it is, without clearing it first: a part is
  // up to 8 MiB and every part of a publish comes through here.
  std::optional<CommandError> failed;
  bool short_read = false;
  buffer.resize_and_overwrite(static_cast<std::size_t>(part.len), [&](char* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
      auto got = read_at(fd->get(), data + done, len - done, part.offset + done);
      if (!got) failed = std::move(got.error());
      if (!got || *got == 0) break;
      done += *got;
    }
    short_read = done < len;
    return done;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return !short_read && sha256_hex(buffer) == part.sha256;
}

Result<std::optional<std::string>> reread_pinned_part(const std::filesystem::path& path,
                                                      const PinnedPart& part) {
  std::string buffer;
  auto same = reread_pinned_part_into(path, part, buffer);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return std::optional<std::string>();
  return std::optional<std::string>(std::move(buffer));
}

}  // namespace korvel
